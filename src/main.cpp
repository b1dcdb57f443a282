// The program's entry: panic hook, command line, mode choice, and desktop
// mode's start-up.

#include <cstdlib>

#include "app.hpp"
#include "config.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "platform.hpp"

using namespace vanter;

int main(int argc, char** argv) {
    core::install_panic_hook();
    ui::install_qt_message_handler();
    Config config = parse_command_line_or_exit(argc, argv);

    if (config.lease_socket) {
        core::log("[game-mode] game mode is not available in this build");
        return 1;
    }

    auto created = ui::App::create();
    if (!created) {
        core::panic(fmt::format("failed to create the interface application: {}",
                                created.error().message()));
    }
    ui::App app = std::move(*created);
    std::vector<AppEntry> apps = load_apps(config);
    populate_app_store(app, apps);

    if (auto ran = app.run(); !ran) {
        core::panic(fmt::format("the interface's event loop failed: {}", ran.error().message()));
    }
    return 0;
}
