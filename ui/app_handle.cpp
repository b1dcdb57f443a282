/*
 * Builds the QML interface on one thread and hands out shared and weak handles over it.
 * App::create() fills an AppInner in dependency order: the stores, the engine that reads them,
 * then the window and its callbacks. Copies of an App share that object, and it is destroyed with
 * the last of them. Signals of the root window pass through the CallbackHub to the installed
 * handlers, while the setters write properties of the window directly. Work from other threads
 * goes through WeakApp::post(), which queues it on the event loop and turns the weak handle back
 * into an App there.
 */
#include "app_handle.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "callback_hub.hpp"
#include "qt_platform_setup.hpp"
#include "stores.hpp"
#include "text_widths.hpp"

namespace vanter::ui {

// Everything one App owns. Members are destroyed in reverse order: the
// window goes first, then the engine, then the stores that the engine's
// singletons pointed at, then the handlers.
struct AppInner {
    // The thread that ran create(). weak() copies it into each WeakApp, so upgrade() can compare
    // threads before it touches the shared pointer.
    std::thread::id owner;
    std::unique_ptr<CallbackHub> hub;
    std::unique_ptr<AppStore> app_store;
    std::unique_ptr<ShuttleStore> shuttle_store;
    std::unique_ptr<StatsStore> stats_store;
    std::unique_ptr<StylePalette> palette;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
};

namespace {

const QUrl kRootUrl(QStringLiteral("qrc:/qt/qml/Vanter/App.qml"));

core::Result<> connect_callbacks(QObject* root, CallbackHub* hub) {
    struct Link {
        const char* signal;
        const char* slot;
    };
    // SIGNAL()/SLOT() strings: the root's signals are declared in the markup.
    const Link links[] = {
        {SIGNAL(active_tab_changed(int)), SLOT(active_tab_changed(int))},
        {SIGNAL(close_app()), SLOT(close_app())},
        {SIGNAL(key_pressed(QString)), SLOT(key_pressed(QString))},
        {SIGNAL(launch_app(int)), SLOT(launch_app(int))},
        {SIGNAL(refresh_windows()), SLOT(refresh_windows())},
        {SIGNAL(shuttle_window(QString, QString)), SLOT(shuttle_window(QString, QString))},
        {SIGNAL(ui_focus_changed(bool)), SLOT(ui_focus_changed(bool))},
    };
    for (const Link& l : links) {
        // String connections are resolved at run time, so a signal missing from the markup shows
        // up only as a false result here. Failing at once keeps the callback from staying silent
        // later.
        if (!QObject::connect(root, l.signal, hub, l.slot)) {
            // SIGNAL() puts a one-character code before the signature; the + 1 skips it, so the
            // message says "close_app()".
            return core::fail("the root component has no callback {}", l.signal + 1);
        }
    }
    return {};
}

} // namespace

core::Result<App> App::create() {
    start_font_configuration();
    if (auto ok = ensure_platform(); !ok) {
        return std::unexpected(ok.error());
    }
    auto inner = std::make_shared<AppInner>();
    inner->owner = std::this_thread::get_id();
    inner->hub = std::make_unique<CallbackHub>();

    inner->app_store = std::make_unique<AppStore>(nullptr);
    inner->shuttle_store = std::make_unique<ShuttleStore>(nullptr);
    inner->stats_store = std::make_unique<StatsStore>(nullptr);
    inner->palette = std::make_unique<StylePalette>(nullptr);
    inner->palette->follow_desktop_scheme();

    inner->engine = std::make_unique<QQmlEngine>();
    // Qt 6.4 does not look into the resource tree of static modules itself.
    inner->engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Comes before the component is created, because the markup's bindings are first evaluated
    // then and may read the stores.
    attach_stores(inner->engine.get(), Stores{inner->app_store.get(), inner->shuttle_store.get(),
                                              inner->stats_store.get(), inner->palette.get()});

    // The engine's loader thread reads the markup and registers its types;
    // meanwhile this thread sets up the fonts, which creating the interface
    // would otherwise do one by one. The second component waits for the load
    // that the first one started.
    QQmlComponent ahead(inner->engine.get(), kRootUrl, QQmlComponent::Asynchronous);
    prepare_interface_fonts();
    QQmlComponent component(inner->engine.get(), kRootUrl);
    // Until the window is handed to inner, this pointer owns the root. Locals are destroyed in
    // reverse order, so an early return deletes the root before the engine.
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
        return core::fail("failed to build the interface: {}",
                          component.errorString().trimmed().toStdString());
    }
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
        return core::fail("failed to build the interface: the root component is not a window");
    }
    // Ownership moves from root to inner->window; without the release both pointers would delete
    // the same object.
    root.release();
    inner->window.reset(window);
    if (auto ok = connect_callbacks(window, inner->hub.get()); !ok) {
        return std::unexpected(ok.error());
    }
    window->setProperty("active_tab", 0);
    return App(std::move(inner));
}

core::Result<> App::run() {
    QQuickWindow* w = inner_->window.get();
    if (!w) {
        return core::fail("the interface has no window");
    }
    w->show();
    // An installed loop replaces QGuiApplication::exec() altogether, and its result becomes the
    // result of run().
    if (const EventLoop& loop = event_loop()) {
        auto ran = loop();
        w->hide();
        return ran;
    }
    const int status = QGuiApplication::exec();
    if (status != 0) {
        return core::fail("the interface's event loop ended with status {}", status);
    }
    w->hide();
    return {};
}

int App::active_tab() const {
    return inner_->window->property("active_tab").toInt();
}

void App::set_active_tab(int tab) {
    // The property is found by name at run time. For a name the markup does not declare,
    // setProperty() would add a dynamic property that no binding sees, so a rename must be made on
    // both sides.
    inner_->window->setProperty("active_tab", tab);
}

void App::set_desktop_mode(bool desktop) {
    inner_->window->setProperty("desktop_mode", desktop);
}

// The hub calls handlers without a lock, so this and the setters below belong on the interface
// thread. A handler that needs the App should capture weak(): the hub lives in AppInner, and a
// captured App would keep that object alive for good.
void App::on_active_tab_changed(std::function<void(int)> h) {
    inner_->hub->active_tab_changed_ = std::move(h);
}
void App::on_close_app(std::function<void()> h) {
    inner_->hub->close_app_ = std::move(h);
}
void App::on_key_pressed(std::function<void(const std::string&)> h) {
    inner_->hub->key_pressed_ = std::move(h);
}
void App::on_launch_app(std::function<void(int)> h) {
    inner_->hub->launch_app_ = std::move(h);
}
void App::on_refresh_windows(std::function<void()> h) {
    inner_->hub->refresh_windows_ = std::move(h);
}
void App::on_shuttle_window(std::function<void(const std::string&, const std::string&)> h) {
    inner_->hub->shuttle_window_ = std::move(h);
}
void App::on_ui_focus_changed(std::function<void(bool)> h) {
    inner_->hub->ui_focus_changed_ = std::move(h);
}

void App::report_ui_focus() {
    // Calls the markup's function by name. On the interface thread the call is direct, so it has
    // finished when this returns.
    QMetaObject::invokeMethod(inner_->window.get(), "reportUiFocus");
}

// The references returned here and below stay valid only while some App keeps the AppInner alive.
AppStore& App::app_store() const {
    return *inner_->app_store;
}
ShuttleStore& App::shuttle_store() const {
    return *inner_->shuttle_store;
}
StatsStore& App::stats_store() const {
    return *inner_->stats_store;
}
StylePalette& App::palette() const {
    return *inner_->palette;
}
QQuickWindow& App::window() const {
    return *inner_->window;
}
QQmlEngine& App::engine() const {
    return *inner_->engine;
}

WeakApp App::weak() const {
    return WeakApp(inner_, inner_->owner);
}

std::optional<App> WeakApp::upgrade() const {
    // Checked before lock(): a strong reference taken on another thread could become the last one
    // and destroy the window there. A default-made WeakApp holds the id of no thread, so it ends
    // here too.
    if (std::this_thread::get_id() != owner_) {
        return std::nullopt;
    }
    if (auto inner = inner_.lock()) {
        return App(std::move(inner));
    }
    return std::nullopt;
}

core::Result<> WeakApp::post(std::function<void(App&)> fn) const {
    QCoreApplication* loop = QCoreApplication::instance();
    if (!loop) {
        return core::fail("the interface has no event loop to post to");
    }
    // The functor runs on the thread of the application object. It holds a copy of the WeakApp,
    // since this one may be gone by then, and the queued connection defers fn even when post() is
    // called on the interface thread. Success means queued, not run.
    QMetaObject::invokeMethod(
        loop,
        [weak = *this, fn = std::move(fn)] {
            if (auto app = weak.upgrade()) {
                fn(*app);
            }
        },
        Qt::QueuedConnection);
    return {};
}

} // namespace vanter::ui
