#pragma once
// Desktop mode's glue between the interface and the rest of the program: the
// commands the interface sends, the queue they travel through, and the
// backend loop that serves them with a one-second statistics tick.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "backend/app_launcher.hpp"
#include "config.hpp"
#include "core/queue.hpp"
#include "platform/input.hpp"
#include "platform/stats.hpp"
#include "platform/window.hpp"
#include "ui/app_handle.hpp"

namespace vanter {

class StatsHistory;

// One request of the interface to the backend loop. Commands own their texts.
struct UICommand {
    struct PressKey {
        std::string key;
    };
    struct ShuttleWindow {
        std::string id;
        std::string direction; // "up" or "down" as the interface sends it
    };
    struct RefreshWindows {};
    struct LaunchApp {
        std::int32_t index;
    };
    struct CloseApp {};

    std::variant<PressKey, ShuttleWindow, RefreshWindows, LaunchApp, CloseApp> value;
};

using CommandSender = core::QueueSender<UICommand>;
using CommandReceiver = core::QueueReceiver<UICommand>;

inline constexpr std::size_t kCommandQueueCapacity = 100;

// The command queue, with room for 100 commands.
std::pair<CommandSender, CommandReceiver> make_command_queue();

// Installs the handlers of key_pressed, shuttle_window, refresh_windows,
// launch_app and close_app. Each sends one command without waiting; a
// command that finds the queue full or closed is dropped without notice.
// The last handler takes tx itself, so the caller keeps no sending end.
void wire_callbacks(ui::App& app, CommandSender tx);

// The three platform backends, chosen once at start.
struct Backends {
    std::unique_ptr<platform::InputInjector> input;
    std::unique_ptr<platform::WindowManager> window;
    std::unique_ptr<platform::StatsProvider> stats;
};

// The statistics tick's time base. The loop asks it for the time and, before
// it suspends with nothing to do, for a notification at the next due time.
class TickClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TickClock() = default;
    virtual time_point now() = 0;
    // Notifies waker once deadline has come. Replaces any earlier request.
    virtual void notify_at(time_point deadline, std::shared_ptr<core::Waker> waker) = 0;
};

// What the loop takes from outside besides its sources. The program sets
// only `workers`; tests replace time, randomness and the report queue.
struct LoopEnvironment {
    // Runs the launcher's exit watchers.
    asio::any_io_executor workers;
    // The tick's clock; the steady clock when unset.
    std::shared_ptr<TickClock> clock;
    // Seed of the random start of each pass; from std::random_device when
    // unset.
    std::optional<std::uint64_t> seed;
    // The launcher's report queue; a new one with room for 4 when unset.
    std::optional<std::pair<backend::ReportSender, backend::ReportReceiver>> reports;
};

// Serves the interface's commands, the launcher's exit reports and a
// statistics tick every second (the first at once), one event per pass,
// until the command queue closes; then stops a running app and returns.
// Window-manager commands are handed to a strand of their own, which serves
// them in order without holding up the loop, and which finishes what it
// holds after the loop has returned. Refreshes tapped while one is under way
// are merged into one more, which follows whatever was sent before the last
// of them.
asio::awaitable<void> backend_loop(Backends backends, std::vector<AppEntry> apps,
                                   CommandReceiver commands, ui::WeakApp app, LoopEnvironment env);

// One tick: a snapshot into the history and, through a post, into StatsStore.
asio::awaitable<void> handle_stats_tick(platform::StatsProvider& stats, StatsHistory& history,
                                        const ui::WeakApp& app);
asio::awaitable<void> handle_refresh_windows(platform::WindowManager& window,
                                             const ui::WeakApp& app);
asio::awaitable<void> handle_shuttle(platform::WindowManager& window, const std::string& id,
                                     const std::string& direction);

} // namespace vanter
