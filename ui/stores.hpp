#pragma once
// The interface's global stores. One instance of each belongs to an App and
// is shared with its QML engine as a singleton, so C++ and the markup read
// and write the same object. Written only on the interface thread.

#include <array>
#include <utility>
#include <vector>

#include <QAbstractItemModel>
#include <QColor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "row_model.hpp"

class QQmlEngine;
class QJSEngine;

namespace vanter::ui {

// One row of the app list: the four strings of an apps.toml entry, `url`
// empty when the entry has none.
struct AppEntryData {
    QString exec;
    QString icon;
    QString name;
    QString url;

    bool operator==(const AppEntryData&) const = default;

    using Getter = QVariant (*)(const AppEntryData&);
    static const std::array<std::pair<const char*, Getter>, 4>& roles();
};

// One row of the window list.
struct WindowEntry {
    QString caption;
    QString id;
    QString output; // empty when the window manager names none

    bool operator==(const WindowEntry&) const = default;

    using Getter = QVariant (*)(const WindowEntry&);
    static const std::array<std::pair<const char*, Getter>, 3>& roles();
};

// One value of a statistics history, role "value".
struct HistoryValue {
    float value;

    // Bitwise, like the stores' floats: NaN equals NaN, -0 differs from 0.
    bool operator==(const HistoryValue& other) const;

    using Getter = QVariant (*)(const HistoryValue&);
    static const std::array<std::pair<const char*, Getter>, 1>& roles();
};

using AppListModel = RowModel<AppEntryData>;
using WindowListModel = RowModel<WindowEntry>;
using HistoryModel = RowModel<HistoryValue>;

// Replaces a store's model property: the new model is owned by the store,
// the old one is deleted once nothing shows it any more.
void replace_model(QObject* owner, QPointer<QAbstractItemModel>& slot, QAbstractItemModel* model);

// The stores take their parent as a required argument: Qt 6.4 constructs a
// default-constructible singleton itself and would never ask create() for the
// App's instance.
class AppStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QAbstractItemModel* apps READ apps WRITE set_apps NOTIFY apps_changed)
    Q_PROPERTY(bool running READ running WRITE set_running NOTIFY running_changed)
    Q_PROPERTY(QString running_app_name READ running_app_name WRITE set_running_app_name NOTIFY
                   running_app_name_changed)

public:
    explicit AppStore(QObject* parent);
    static AppStore* create(QQmlEngine* qml, QJSEngine* js);

    QAbstractItemModel* apps() const { return apps_; }
    void set_apps(QAbstractItemModel* model);
    // A new model of these rows, unless the current one holds them already.
    void set_app_rows(std::vector<AppEntryData> rows);
    // The rows of the current model; empty when there is none.
    std::vector<AppEntryData> app_rows() const;

    bool running() const { return running_; }
    void set_running(bool running);
    QString running_app_name() const { return running_app_name_; }
    void set_running_app_name(const QString& name);

signals:
    void apps_changed();
    void running_changed();
    void running_app_name_changed();

private:
    QPointer<QAbstractItemModel> apps_;
    bool running_ = false;
    QString running_app_name_;
};

class ShuttleStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QAbstractItemModel* windows READ windows WRITE set_windows NOTIFY windows_changed)

public:
    explicit ShuttleStore(QObject* parent);
    static ShuttleStore* create(QQmlEngine* qml, QJSEngine* js);

    QAbstractItemModel* windows() const { return windows_; }
    void set_windows(QAbstractItemModel* model);
    // A new model of these rows, unless the current one holds them already.
    void set_window_rows(std::vector<WindowEntry> rows);

signals:
    void windows_changed();

private:
    QPointer<QAbstractItemModel> windows_;
};

class StatsStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool battery_charging READ battery_charging WRITE set_battery_charging NOTIFY
                   battery_charging_changed)
    Q_PROPERTY(float battery_percent READ battery_percent WRITE set_battery_percent NOTIFY
                   battery_percent_changed)
    Q_PROPERTY(QString clock READ clock WRITE set_clock NOTIFY clock_changed)
    Q_PROPERTY(QAbstractItemModel* cpu_history READ cpu_history WRITE set_cpu_history NOTIFY
                   cpu_history_changed)
    Q_PROPERTY(float cpu_temp READ cpu_temp WRITE set_cpu_temp NOTIFY cpu_temp_changed)
    Q_PROPERTY(float cpu_usage READ cpu_usage WRITE set_cpu_usage NOTIFY cpu_usage_changed)
    Q_PROPERTY(QAbstractItemModel* gpu_history READ gpu_history WRITE set_gpu_history NOTIFY
                   gpu_history_changed)
    Q_PROPERTY(float gpu_temp READ gpu_temp WRITE set_gpu_temp NOTIFY gpu_temp_changed)
    Q_PROPERTY(float gpu_usage READ gpu_usage WRITE set_gpu_usage NOTIFY gpu_usage_changed)
    Q_PROPERTY(QAbstractItemModel* mem_history READ mem_history WRITE set_mem_history NOTIFY
                   mem_history_changed)
    Q_PROPERTY(float mem_total READ mem_total WRITE set_mem_total NOTIFY mem_total_changed)
    Q_PROPERTY(float mem_used READ mem_used WRITE set_mem_used NOTIFY mem_used_changed)

public:
    explicit StatsStore(QObject* parent);
    static StatsStore* create(QQmlEngine* qml, QJSEngine* js);

    bool battery_charging() const { return battery_charging_; }
    void set_battery_charging(bool v);
    float battery_percent() const { return battery_percent_; }
    void set_battery_percent(float v);
    QString clock() const { return clock_; }
    void set_clock(const QString& v);
    QAbstractItemModel* cpu_history() const { return cpu_history_; }
    void set_cpu_history(QAbstractItemModel* m);
    float cpu_temp() const { return cpu_temp_; }
    void set_cpu_temp(float v);
    float cpu_usage() const { return cpu_usage_; }
    void set_cpu_usage(float v);
    QAbstractItemModel* gpu_history() const { return gpu_history_; }
    void set_gpu_history(QAbstractItemModel* m);
    float gpu_temp() const { return gpu_temp_; }
    void set_gpu_temp(float v);
    float gpu_usage() const { return gpu_usage_; }
    void set_gpu_usage(float v);
    QAbstractItemModel* mem_history() const { return mem_history_; }
    void set_mem_history(QAbstractItemModel* m);
    float mem_total() const { return mem_total_; }
    void set_mem_total(float v);
    float mem_used() const { return mem_used_; }
    void set_mem_used(float v);

    // Each history replaced by a new model holding these values, unless its
    // model holds them already.
    void set_histories(std::vector<float> cpu, std::vector<float> gpu, std::vector<float> mem);

signals:
    void battery_charging_changed();
    void battery_percent_changed();
    void clock_changed();
    void cpu_history_changed();
    void cpu_temp_changed();
    void cpu_usage_changed();
    void gpu_history_changed();
    void gpu_temp_changed();
    void gpu_usage_changed();
    void mem_history_changed();
    void mem_total_changed();
    void mem_used_changed();

private:
    bool battery_charging_ = false;
    float battery_percent_ = 0;
    QString clock_ = QStringLiteral("--:--");
    QPointer<QAbstractItemModel> cpu_history_;
    float cpu_temp_ = 0;
    float cpu_usage_ = 0;
    QPointer<QAbstractItemModel> gpu_history_;
    float gpu_temp_ = 0;
    float gpu_usage_ = 0;
    QPointer<QAbstractItemModel> mem_history_;
    float mem_total_ = 16;
    float mem_used_ = 0;
};

// The standard style's palette: it follows the window's colour scheme, which
// Qt 6.4 cannot tell by itself; the desktop portal's colour-scheme setting is
// read over the session bus. Unknown means not dark.
class StylePalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY dark_changed)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY dark_changed)
    // The scroll bars of the list views: trough, thumb (resting and pressed)
    // and the arrow glyphs.
    Q_PROPERTY(QColor scroll_track READ scroll_track NOTIFY dark_changed)
    Q_PROPERTY(QColor scroll_thumb READ scroll_thumb NOTIFY dark_changed)
    Q_PROPERTY(QColor scroll_thumb_pressed READ scroll_thumb_pressed NOTIFY dark_changed)
    Q_PROPERTY(QColor scroll_arrow READ scroll_arrow NOTIFY dark_changed)

public:
    explicit StylePalette(QObject* parent);
    static StylePalette* create(QQmlEngine* qml, QJSEngine* js);

    bool dark() const { return dark_; }
    QColor foreground() const;
    QColor scroll_track() const;
    QColor scroll_thumb() const;
    QColor scroll_thumb_pressed() const;
    QColor scroll_arrow() const;
    void set_dark(bool dark);
    // Starts following the desktop portal's colour scheme, if a session bus
    // and the portal are there. Returns at once: the bus is opened on a
    // thread of its own, and the palette subscribes on its own thread when
    // the bus is there.
    void follow_desktop_scheme();

signals:
    void dark_changed();

private slots:
    void on_setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    void subscribe(QDBusConnection bus);

    bool dark_ = false;
};

// The store instances that an App shares with its engine. Without an App
// (the markup's own tests), each engine gets fresh instances of its own.
struct Stores {
    AppStore* app = nullptr;
    ShuttleStore* shuttle = nullptr;
    StatsStore* stats = nullptr;
    StylePalette* palette = nullptr;
};
void attach_stores(QQmlEngine* engine, const Stores& stores);

} // namespace vanter::ui
