#pragma once
// The root component as the program sees it: a shared handle over the QML
// root window, its stores and its callbacks, plus weak handles through which
// other threads post work to the interface thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"

class QQuickWindow;
class QQmlEngine;

namespace vanter::ui {

class AppStore;
class ShuttleStore;
class StatsStore;
class StylePalette;
struct AppInner;
class WeakApp;

class App {
public:
    // Creates the component on the calling thread, which becomes the
    // interface thread: the platform (see qt_platform_setup.hpp), the stores
    // with their initial values, the markup with its bindings, and the
    // window, created but not shown.
    static core::Result<App> create();

    // Shows the window, runs the event loop until it ends (the installed
    // platform's loop when there is one, see qt_platform_setup.hpp;
    // otherwise until the window is closed), then hides it.
    core::Result<> run();

    int active_tab() const;
    // A write from the program raises no callback.
    void set_active_tab(int tab);

    // Desktop mode shows the window-shuttle tab in the tab bar; set it
    // before the App runs.
    void set_desktop_mode(bool desktop);

    // One handler per callback; installing one replaces the previous one. A
    // callback without a handler does nothing.
    void on_active_tab_changed(std::function<void(int)> handler);
    void on_close_app(std::function<void()> handler);
    void on_key_pressed(std::function<void(const std::string&)> handler);
    void on_launch_app(std::function<void(int)> handler);
    void on_refresh_windows(std::function<void()> handler);
    void on_shuttle_window(std::function<void(const std::string&, const std::string&)> handler);
    void on_ui_focus_changed(std::function<void(bool)> handler);

    // Raises ui_focus_changed with the interface's current focus: false while
    // a running app is shown on the apps tab, true otherwise. The markup
    // raises it by itself whenever that value changes.
    void report_ui_focus();

    AppStore& app_store() const;
    ShuttleStore& shuttle_store() const;
    StatsStore& stats_store() const;
    StylePalette& palette() const;

    QQuickWindow& window() const;
    QQmlEngine& engine() const;

    WeakApp weak() const;

    bool operator==(const App& other) const { return inner_ == other.inner_; }

private:
    friend class WeakApp;
    explicit App(std::shared_ptr<AppInner> inner)
        : inner_(std::move(inner)) {}
    std::shared_ptr<AppInner> inner_;
};

// A non-owning reference to an App that may be copied to any thread.
class WeakApp {
public:
    WeakApp() = default;

    // The App again, but only on the thread that created it and only while
    // it exists.
    std::optional<App> upgrade() const;

    // Queues fn on the interface thread's event loop. When it runs there, fn
    // is called with the App if it still exists and skipped otherwise. Fails
    // (and drops fn) when the toolkit has no event loop to post to.
    core::Result<> post(std::function<void(App&)> fn) const;

private:
    friend class App;
    WeakApp(std::weak_ptr<AppInner> inner, std::thread::id owner)
        : inner_(std::move(inner))
        , owner_(owner) {}
    std::weak_ptr<AppInner> inner_;
    std::thread::id owner_;
};

} // namespace vanter::ui
