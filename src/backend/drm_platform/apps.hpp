#pragma once
// Game mode's launch and close of the apps of apps.toml: each app runs as a
// client of the nested compositor, in a process group of its own; a Flatpak
// app through "flatpak run" with sandbox arguments that point it at the
// compositor, and is stopped by "flatpak kill"; any other app with
// WAYLAND_DISPLAY set, and stopped by SIGTERM, then SIGKILL after 2 s.
//
// Everything here runs on the main thread, which is the render loop: nothing
// waits for a process. What the handlers learn later (an app that ended by
// itself, the end of a "flatpak kill") they learn from the per-pass hook,
// which looks at their children without waiting.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/drm_platform/game_state.hpp"
#include "backend/process_group.hpp"
#include "compositor/handoff.hpp"
#include "config.hpp"

namespace vanter::ui {
class App;
}

namespace vanter::backend::drm_platform {

// The nested compositor's socket, relative to XDG_RUNTIME_DIR.
inline constexpr const char* kAppWaylandDisplay = "orvel-wayland/wayland-0";

// The children the handlers started and have not reaped yet, and the
// "flatpak kill"s still awaited. Main thread only.
struct AppProcesses {
    struct Child {
        pid_t pid = 0;
        std::string app_name; // empty for a "flatpak kill"
        bool is_app = false;
        // An app whose first process has been reaped while its group
        // lives on; how that process ended, and whether that was said.
        bool reaped = false;
        ExitStatus status;
        bool lingering = false;
    };
    // A "flatpak kill" that has not ended yet, and the process group it is
    // meant to stop.
    struct PendingKill {
        pid_t kill_pid = 0;
        std::optional<std::uint32_t> group;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Child> children;
    std::vector<PendingKill> pending_kills;
};

// Installs the launch_app and close_app handlers on app and sets
// state->per_pass. Call on the main thread, which the handlers then take as
// the only thread on which they write the interface's stores.
void install_app_handlers(ui::App& app, std::shared_ptr<GameState> state,
                          std::vector<AppEntry> apps);

// Replaces the recorded Flatpak application id.
void set_app_flatpak_id(GameState& state, std::optional<std::string> id);

// Sends on the close handler's compositor sender, if there is one; a failed
// send is ignored.
void send_compositor_command(const GameState& state, compositor::CompositorCommand command);

// Stops the recorded app: "flatpak kill" with the recorded id (its result
// is looked at by the per-pass hook, which falls back to SIGTERM), or SIGTERM
// to the recorded process group at once, with SIGKILL 2 s later if the group
// still lives.
void kill_app(GameState& state, AppProcesses& processes);

} // namespace vanter::backend::drm_platform
