#include "stores.hpp"

#include <cstring>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QQmlEngine>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace vanter::ui {

const std::array<std::pair<const char*, AppEntryData::Getter>, 4>& AppEntryData::roles() {
    static const std::array<std::pair<const char*, Getter>, 4> table{{
        {"exec", [](const AppEntryData& r) { return QVariant(r.exec); }},
        {"icon", [](const AppEntryData& r) { return QVariant(r.icon); }},
        {"name", [](const AppEntryData& r) { return QVariant(r.name); }},
        {"url", [](const AppEntryData& r) { return QVariant(r.url); }},
    }};
    return table;
}

const std::array<std::pair<const char*, WindowEntry::Getter>, 3>& WindowEntry::roles() {
    static const std::array<std::pair<const char*, Getter>, 3> table{{
        {"caption", [](const WindowEntry& r) { return QVariant(r.caption); }},
        {"id", [](const WindowEntry& r) { return QVariant(r.id); }},
        {"output", [](const WindowEntry& r) { return QVariant(r.output); }},
    }};
    return table;
}

const std::array<std::pair<const char*, HistoryValue::Getter>, 1>& HistoryValue::roles() {
    static const std::array<std::pair<const char*, Getter>, 1> table{{
        {"value", [](const HistoryValue& r) { return QVariant(double(r.value)); }},
    }};
    return table;
}

bool HistoryValue::operator==(const HistoryValue& other) const {
    return std::memcmp(&value, &other.value, sizeof value) == 0;
}

void replace_model(QObject* owner, QPointer<QAbstractItemModel>& slot, QAbstractItemModel* model) {
    if (slot == model) {
        return;
    }
    QPointer<QAbstractItemModel> old = slot;
    if (model && !model->parent()) {
        model->setParent(owner);
    }
    slot = model;
    // Views drop their references when the property's change is announced;
    // the old model goes after that, on the next turn of the event loop.
    if (old && old->parent() == owner) {
        old->deleteLater();
    }
}

namespace {

// Rows equal to those of the current model are no change: the model stays
// and nothing is announced, so nothing that shows it is drawn again.
template <typename Row> bool holds_rows(QAbstractItemModel* current, const std::vector<Row>& rows) {
    const auto* model = dynamic_cast<const RowModel<Row>*>(current);
    return model && model->rows() == rows;
}

const char* const kStoresProperty = "_vanter_stores";

struct StoresHolder {
    Stores stores;
};

Stores* attached(QQmlEngine* engine) {
    auto v = engine->property(kStoresProperty);
    return v.isValid() ? static_cast<Stores*>(v.value<void*>()) : nullptr;
}

// The instance for this engine: the App's when it attached one, otherwise a
// new one owned by the engine.
template <typename T> T* instance_for(QQmlEngine* engine, T* Stores::*member) {
    if (Stores* s = attached(engine); s && s->*member) {
        QJSEngine::setObjectOwnership(s->*member, QJSEngine::CppOwnership);
        return s->*member;
    }
    return new T(nullptr);
}

} // namespace

void attach_stores(QQmlEngine* engine, const Stores& stores) {
    // The Stores value lives as long as the engine: it is owned by a child.
    auto* holder = new QObject(engine);
    auto* copy = new Stores(stores);
    QObject::connect(holder, &QObject::destroyed, [copy] { delete copy; });
    engine->setProperty(kStoresProperty, QVariant::fromValue(static_cast<void*>(copy)));
}

// ------------------------------------------------------------------ AppStore

AppStore::AppStore(QObject* parent)
    : QObject(parent) {}

AppStore* AppStore::create(QQmlEngine* qml, QJSEngine*) {
    return instance_for(qml, &Stores::app);
}

void AppStore::set_apps(QAbstractItemModel* model) {
    if (apps_ == model) {
        return;
    }
    replace_model(this, apps_, model);
    emit apps_changed();
}

void AppStore::set_app_rows(std::vector<AppEntryData> rows) {
    if (holds_rows(apps_, rows)) {
        return;
    }
    set_apps(new AppListModel(std::move(rows)));
}

std::vector<AppEntryData> AppStore::app_rows() const {
    if (auto* m = dynamic_cast<AppListModel*>(apps_.data())) {
        return m->rows();
    }
    return {};
}

void AppStore::set_running(bool running) {
    if (running_ != running) {
        running_ = running;
        emit running_changed();
    }
}

void AppStore::set_running_app_name(const QString& name) {
    if (running_app_name_ != name) {
        running_app_name_ = name;
        emit running_app_name_changed();
    }
}

// -------------------------------------------------------------- ShuttleStore

ShuttleStore::ShuttleStore(QObject* parent)
    : QObject(parent) {}

ShuttleStore* ShuttleStore::create(QQmlEngine* qml, QJSEngine*) {
    return instance_for(qml, &Stores::shuttle);
}

void ShuttleStore::set_windows(QAbstractItemModel* model) {
    if (windows_ == model) {
        return;
    }
    replace_model(this, windows_, model);
    emit windows_changed();
}

void ShuttleStore::set_window_rows(std::vector<WindowEntry> rows) {
    if (holds_rows(windows_, rows)) {
        return;
    }
    set_windows(new WindowListModel(std::move(rows)));
}

// ---------------------------------------------------------------- StatsStore

StatsStore::StatsStore(QObject* parent)
    : QObject(parent) {}

StatsStore* StatsStore::create(QQmlEngine* qml, QJSEngine*) {
    return instance_for(qml, &Stores::stats);
}

namespace {

// Floats compare bitwise here so that writing NaN over NaN is no change and
// writing -0 over 0 is one.
template <typename Obj, typename Signal>
void set_float(Obj* obj, float& field, float value, Signal signal) {
    if (std::memcmp(&field, &value, sizeof value) != 0) {
        field = value;
        emit(obj->*signal)();
    }
}

} // namespace

void StatsStore::set_battery_charging(bool v) {
    if (battery_charging_ != v) {
        battery_charging_ = v;
        emit battery_charging_changed();
    }
}
void StatsStore::set_battery_percent(float v) {
    set_float(this, battery_percent_, v, &StatsStore::battery_percent_changed);
}
void StatsStore::set_clock(const QString& v) {
    if (clock_ != v) {
        clock_ = v;
        emit clock_changed();
    }
}
void StatsStore::set_cpu_history(QAbstractItemModel* m) {
    if (cpu_history_ != m) {
        replace_model(this, cpu_history_, m);
        emit cpu_history_changed();
    }
}
void StatsStore::set_cpu_temp(float v) {
    set_float(this, cpu_temp_, v, &StatsStore::cpu_temp_changed);
}
void StatsStore::set_cpu_usage(float v) {
    set_float(this, cpu_usage_, v, &StatsStore::cpu_usage_changed);
}
void StatsStore::set_gpu_history(QAbstractItemModel* m) {
    if (gpu_history_ != m) {
        replace_model(this, gpu_history_, m);
        emit gpu_history_changed();
    }
}
void StatsStore::set_gpu_temp(float v) {
    set_float(this, gpu_temp_, v, &StatsStore::gpu_temp_changed);
}
void StatsStore::set_gpu_usage(float v) {
    set_float(this, gpu_usage_, v, &StatsStore::gpu_usage_changed);
}
void StatsStore::set_mem_history(QAbstractItemModel* m) {
    if (mem_history_ != m) {
        replace_model(this, mem_history_, m);
        emit mem_history_changed();
    }
}
void StatsStore::set_mem_total(float v) {
    set_float(this, mem_total_, v, &StatsStore::mem_total_changed);
}
void StatsStore::set_mem_used(float v) {
    set_float(this, mem_used_, v, &StatsStore::mem_used_changed);
}

void StatsStore::set_histories(std::vector<float> cpu, std::vector<float> gpu,
                               std::vector<float> mem) {
    auto replace = [this](void (StatsStore::*set)(QAbstractItemModel*), QAbstractItemModel* current,
                          const std::vector<float>& values) {
        std::vector<HistoryValue> rows;
        rows.reserve(values.size());
        for (float v : values) {
            rows.push_back(HistoryValue{v});
        }
        if (!holds_rows(current, rows)) {
            (this->*set)(new HistoryModel(std::move(rows)));
        }
    };
    replace(&StatsStore::set_cpu_history, cpu_history_, cpu);
    replace(&StatsStore::set_gpu_history, gpu_history_, gpu);
    replace(&StatsStore::set_mem_history, mem_history_, mem);
}

// -------------------------------------------------------------- StylePalette

StylePalette::StylePalette(QObject* parent)
    : QObject(parent) {}

StylePalette* StylePalette::create(QQmlEngine* qml, QJSEngine*) {
    return instance_for(qml, &Stores::palette);
}

QColor StylePalette::foreground() const {
    return dark_ ? QColor(255, 255, 255) : QColor(0, 0, 0, 230);
}

QColor StylePalette::scroll_track() const {
    return dark_ ? QColor(0x2e, 0x2e, 0x2e) : QColor(0xe6, 0xe6, 0xe6);
}

QColor StylePalette::scroll_thumb() const {
    return dark_ ? QColor(0x6b, 0x6b, 0x6b) : QColor(0xa3, 0xa3, 0xa3);
}

QColor StylePalette::scroll_thumb_pressed() const {
    return dark_ ? QColor(0x93, 0x93, 0x93) : QColor(0x7a, 0x7a, 0x7a);
}

QColor StylePalette::scroll_arrow() const {
    return dark_ ? QColor(0xd0, 0xd0, 0xd0) : QColor(0x4d, 0x4d, 0x4d);
}

void StylePalette::set_dark(bool dark) {
    if (dark_ != dark) {
        dark_ = dark;
        emit dark_changed();
    }
}

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
bool is_dark_scheme(QVariant v) {
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
        v = v.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    return ok && scheme == 1;
}

} // namespace

void StylePalette::follow_desktop_scheme() {
    // Opening the session bus waits for the bus's answers, which the window
    // has no need to wait for: a thread of its own opens it, and the palette
    // subscribes on its own thread once the bus is there. The default light
    // scheme holds until the answer comes.
    QPointer<StylePalette> self(this);
    auto opened = core::spawn_thread("palette-bus", [self] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            return;
        }
        // The application object outlives every thread that posts to it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, bus] {
                if (self) {
                    self->subscribe(bus);
                }
            },
            Qt::QueuedConnection);
    });
    if (!opened) {
        core::log("[warn] colour scheme: {}", opened.error().message());
    }
}

void StylePalette::subscribe(QDBusConnection bus) {
    // Qt's D-Bus finds a slot's parameter types by name, and Qt 6 names
    // QDBusVariant only once it is registered: without this the
    // subscription fails and changes of the scheme are never seen.
    qRegisterMetaType<QDBusVariant>();
    if (!bus.connect(kPortalService, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                     SLOT(on_setting_changed(QString, QString, QDBusVariant)))) {
        core::log("[warn] colour scheme: changes will not be followed: {}",
                  bus.lastError().message().toStdString());
    }
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettings,
                                                       QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    // Asked once without waiting: the window follows the answer when it
    // comes; no answer keeps the light default.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isValid()) {
            set_dark(is_dark_scheme(QVariant::fromValue(reply.value())));
        }
        w->deleteLater();
    });
}

void StylePalette::on_setting_changed(const QString& ns, const QString& key,
                                      const QDBusVariant& value) {
    if (ns == kAppearance && key == kColorScheme) {
        set_dark(is_dark_scheme(value.variant()));
    }
}

} // namespace vanter::ui
