// The program's entry: panic hook, command line, mode choice, and desktop
// mode's start-up. Game mode runs on this, the initial, thread: the abort
// guard records it as the render thread.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <QQuickWindow>
#include <QtPlugin>

#include "app.hpp"
#include "backend/app_launcher.hpp"
#include "backend_thread.hpp"
#include "config.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "desktop_end.hpp"
#include "game_mode.hpp"
#include "ui/qt_platform_setup.hpp"
#include "ui/store_feed.hpp"

using namespace vanter;

// Game mode's Qt platform, a static plugin.
Q_IMPORT_PLUGIN(VanterDrmIntegrationPlugin)

namespace {

// How long the end of desktop mode waits for the backend loop to stop a
// running app (SIGTERM, and SIGKILL 2 s later, then 100 ms).
constexpr std::chrono::milliseconds kBackendStopWait{2500};

} // namespace

int main(int argc, char** argv) {
    // A write to a pipe whose reader has gone (a launcher, a journal that
    // restarted) is an error of that write, not the end of the program.
    // Started programs get the default action back.
    ::signal(SIGPIPE, SIG_IGN);
    core::install_panic_hook();
    ui::install_qt_message_handler();
    Config config = parse_command_line_or_exit(argc, argv);

    if (config.lease_socket) {
        const std::string path =
            config.lease_socket->empty() ? std::string(kDefaultLeaseSocket) : *config.lease_socket;
        run_game_mode(path, config, argc, argv);
        return 0;
    }

    // Before the toolkit starts its threads, which would otherwise take
    // these signals by their default action.
    auto end_signals = EndSignals::block();
    if (!end_signals) {
        core::panic(end_signals.error().message());
    }
    auto created = ui::App::create();
    if (!created) {
        core::panic(fmt::format("failed to create the interface application: {}",
                                created.error().message()));
    }
    std::optional<ui::App> app = std::move(*created);
    ui::WeakApp weak = app->weak();
    app->set_desktop_mode(true);
    // The on-screen keyboard types into the application that has the focus:
    // taps must not take it (on X11 the input hint is false).
    app->window().setFlag(Qt::WindowDoesNotAcceptFocus);
    end_signals->watch(*app);
    guard_exit_roads();
    std::vector<AppEntry> apps = load_apps(config);
    ui::populate_app_store(*app, apps);

    auto [tx, rx] = make_command_queue();
    wire_callbacks(*app, std::move(tx));

    auto backend = start_backend_thread(
        BackendThreadArgs{std::move(config), std::move(apps), std::move(rx), std::move(weak)});
    if (!backend) {
        core::panic(fmt::format("failed to spawn thread: {}", backend.error().message()));
    }

    if (auto ran = app->run(); !ran) {
        core::panic(fmt::format("the interface's event loop failed: {}", ran.error().message()));
    }
    // The handlers go with the App, and with them the command queue's last
    // sending end: the backend loop stops a running app and returns.
    app.reset();
    (void)(*backend)->wait_for(kBackendStopWait);
    // Whatever the loop did not stop in time (nothing when it finished).
    backend::stop_started_apps();
    // The backend thread may still run: end without static destructors.
    std::fflush(nullptr);
    ::_exit(0);
}
