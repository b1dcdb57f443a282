#pragma once
// Receives the root component's seven callbacks and calls the program's
// handlers. A handler is copied before the call, so one that replaces
// itself while it runs is safe.

#include <functional>
#include <string>

#include <QObject>
#include <QString>

namespace vanter::ui {

class CallbackHub : public QObject {
    Q_OBJECT

public:
    std::function<void(int)> active_tab_changed_;
    std::function<void()> close_app_;
    std::function<void(const std::string&)> key_pressed_;
    std::function<void(int)> launch_app_;
    std::function<void()> refresh_windows_;
    std::function<void(const std::string&, const std::string&)> shuttle_window_;
    std::function<void(bool)> ui_focus_changed_;

public slots:
    void active_tab_changed(int tab) { call(active_tab_changed_, tab); }
    void close_app() { call(close_app_); }
    void key_pressed(const QString& key) { call(key_pressed_, key.toStdString()); }
    void launch_app(int index) { call(launch_app_, index); }
    void refresh_windows() { call(refresh_windows_); }
    void shuttle_window(const QString& id, const QString& direction) {
        call(shuttle_window_, id.toStdString(), direction.toStdString());
    }
    void ui_focus_changed(bool focused) { call(ui_focus_changed_, focused); }

private:
    template <typename F, typename... Args> static void call(const F& handler, Args&&... args) {
        if (F copy = handler) {
            copy(std::forward<Args>(args)...);
        }
    }
};

} // namespace vanter::ui
