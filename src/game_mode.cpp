// Game mode's start-up: every step once, in order, on the main thread. A
// failure before the display exists ends the process with status 1 after one
// "[game-mode]" line; a step that cannot fail in a sound system (a thread,
// the platform, the interface) is fatal.

#include "game_mode.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "backend/abort_guard.hpp"
#include "backend/drm_platform/apps.hpp"
#include "backend/gpu_renderer/drm_lease.hpp"
#include "core/end_signals.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "ui/store_feed.hpp"

namespace vanter {

namespace {

// Ends the process at once: no other thread exists yet, and nothing needs
// unwinding.
[[noreturn]] void exit_now(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace

void run_game_mode(const std::string& lease_socket, const Config& config, int argc, char** argv) {
    run_game_mode(lease_socket, config, argc, argv,
                  backend::drm_platform::default_platform_devices());
}

void run_game_mode(const std::string& lease_socket, const Config& config, int argc, char** argv,
                   backend::drm_platform::PlatformDevices devices) {
    namespace dp = backend::drm_platform;

    core::log("[game-mode] connecting to '{}'...", lease_socket);
    auto lease = backend::receive_lease_fd(lease_socket);
    if (!lease) {
        core::log("[game-mode] failed to receive lease fd: {}", lease.error().message());
        exit_now(1);
    }
    core::log("[game-mode] received DRM lease fd {}", lease->get());

    // Before any other thread exists, so that the signals reach only the
    // descriptor, which the render loop watches: the program ends in order.
    auto end_signals = core::block_end_signals();
    if (!end_signals) {
        core::log("[game-mode] warning: {}", end_signals.error().message());
    }

    backend::abort_guard::install(argc, argv);

    if (auto driver = backend::verify_drm_fd(lease->get())) {
        core::log("[game-mode] DRM driver: {}", *driver);
    } else {
        core::log("[game-mode] warning: could not verify DRM fd: {}", driver.error().message());
    }

    auto state = std::make_shared<dp::GameState>();
    auto platform = dp::create_platform(std::move(*lease), state, std::move(devices));
    if (!platform) {
        core::log("[game-mode] failed to create DRM platform: {}", platform.error().message());
        exit_now(1);
    }
    if (end_signals) {
        (*platform)->end_signals = std::move(*end_signals);
    }

    if (auto installed = dp::install_platform(*platform); !installed) {
        core::panic(
            fmt::format("failed to set the interface platform: {}", installed.error().message()));
    }

    auto [key_tx, key_rx] = core::make_unbounded_channel<std::string>();
    state->key_receiver.emplace(std::move(key_rx));
    auto [grab_tx, grab_rx] = core::make_unbounded_channel<compositor::GrabCommand>();
    state->grab_receiver.emplace(std::move(grab_rx));

    auto created = ui::App::create();
    if (!created) {
        core::panic(
            fmt::format("failed to create the game-mode interface: {}", created.error().message()));
    }
    std::optional<ui::App> app = std::move(*created);

    std::vector<AppEntry> apps = load_apps(config);
    ui::populate_app_store(*app, apps);
    app->set_active_tab(0);

    game_mode::install_handlers(*app, state, std::move(key_tx), std::move(grab_tx));
    dp::install_app_handlers(*app, state, apps);

    auto slot = std::make_shared<dp::StatsSlot>();
    if (auto started = game_mode::start_statistics_thread(slot); !started) {
        core::panic(fmt::format("failed to spawn thread: {}", started.error().message()));
    }
    state->stats_slot = slot;
    state->stats_callback = game_mode::make_statistics_callback(app->weak());

    core::log("[game-mode] interface created, entering the render loop");
    if (auto ran = app->run(); !ran) {
        core::panic(fmt::format("the game-mode event loop failed: {}", ran.error().message()));
    }
    app.reset();
}

} // namespace vanter
