#pragma once
// Game mode: the start-up on the DRM lease of the lower screen, the
// statistics thread and its callback, and the handlers of the interface's
// tab, key and focus callbacks. Everything here runs on the main thread
// except the statistics thread.

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "backend/drm_platform/game_state.hpp"
#include "backend/drm_platform/platform.hpp"
#include "config.hpp"
#include "core/unbounded_channel.hpp"
#include "platform/stats.hpp"
#include "stats_history.hpp"
#include "ui/app_handle.hpp"

namespace vanter {

// The whole of game mode on the calling (initial) thread: takes the lease,
// builds the platform, starts the touch, compositor and statistics threads,
// wires the interface and runs it, which enters the render loop and never
// returns. A failure before the display exists ends the process with status
// 1 after its "[game-mode]" line.
void run_game_mode(const std::string& lease_socket, const Config& config, int argc, char** argv);

// The same with the platform's devices given (tests).
void run_game_mode(const std::string& lease_socket, const Config& config, int argc, char** argv,
                   backend::drm_platform::PlatformDevices devices);

namespace game_mode {

using backend::drm_platform::GameState;
using backend::drm_platform::StatsSlot;

// Installs the tab, key and focus handlers (in that order), then reports the
// interface's focus once, so the physical keyboard follows it from the start.
void install_handlers(ui::App& app, std::shared_ptr<GameState> state,
                      core::UnboundedSender<std::string> keys,
                      core::UnboundedSender<compositor::GrabCommand> grabs);

// The statistics task: one sample a second from the provider into the slot,
// the first at once; late ticks are made up back to back. Never completes.
asio::awaitable<void> statistics_task(std::shared_ptr<StatsSlot> slot,
                                      std::unique_ptr<platform::StatsProvider> provider);

// Starts the unnamed, detached statistics thread: its own asynchronous run
// time, a SysinfoStatsProvider built there, and the task.
core::Result<> start_statistics_thread(std::shared_ptr<StatsSlot> slot);

// The callback the render loop calls with each sample it takes: the history,
// the clock text and StatsStore, on the App's thread while it exists.
// `now` gives the wall clock in seconds since the epoch.
std::function<void(const types::StatsSnapshot&)>
make_statistics_callback(ui::WeakApp app, std::function<std::time_t()> now = nullptr);

} // namespace game_mode

} // namespace vanter
