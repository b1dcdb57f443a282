#pragma once
// What game mode's threads, handlers and render loop share.
//
// The interface, its handlers and the render loop all run on the main
// thread; GameState holds what they hand each other there. It is owned by
// game-mode start-up and shared (shared_ptr) with the handlers and the
// platform; only the main thread touches it, so it needs no lock. Other
// threads reach the main thread only through the channels below, the
// statistics slot and the compositor's hand-off types.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "compositor/handoff.hpp"
#include "core/event_loop_channel.hpp"
#include "core/unbounded_channel.hpp"
#include "types/stats.hpp"

namespace vanter::backend::drm_platform {

// One touch report of the panel, in landscape interface pixels. (The
// compositor's TouchEvent, for the client, is a different type.)
struct TouchEvent {
    enum class Kind : std::uint8_t { Down = 0, Motion = 1, Up = 2 };
    Kind kind = Kind::Down;
    float x = 0; // Down and Motion only
    float y = 0;
    friend bool operator==(const TouchEvent&, const TouchEvent&) = default;
};

// The newest statistics sample, replaced once a second by the statistics
// thread and taken out by the render loop. The lock is held only for one
// replacement or one take.
class StatsSlot {
public:
    void put(types::StatsSnapshot sample) {
        std::lock_guard lock(mutex_);
        sample_ = sample;
    }
    std::optional<types::StatsSnapshot> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sample_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<types::StatsSnapshot> sample_; // guarded by mutex_
};

struct GameState {
    // The selected tab as the tab handler last reported it (0 at start, as
    // start-up sets active_tab). Client layers are drawn, and a new touch may
    // go to the client, only while it is 2.
    int current_tab = 0;

    // The on-screen keyboard's key names, drained by the render loop.
    std::optional<core::UnboundedReceiver<std::string>> key_receiver;
    // Taken out once by the render loop for the physical-keyboard thread.
    std::optional<core::UnboundedReceiver<compositor::GrabCommand>> grab_receiver;
    // The close handler's sender of compositor commands.
    std::optional<core::EventLoopSender<compositor::CompositorCommand>> compositor_sender;
    // Called by the render loop with each statistics sample it takes.
    std::function<void(const types::StatsSnapshot&)> stats_callback;
    // Set once, after the statistics thread has started; the render loop
    // skips its statistics step while it is empty.
    std::shared_ptr<StatsSlot> stats_slot;

    // The launched app's process id (its process group), and the Flatpak id
    // of a "flatpak run" launch.
    std::optional<std::uint32_t> running_pid;
    std::optional<std::string> flatpak_id;
    // Set by the close handler, cleared by a successful launch: while set,
    // the render loop drops the client's textures and queued layers.
    std::atomic<bool> app_closing{false};

    // Called by the render loop once per pass, after its statistics step:
    // whatever the handlers need to look at on the main thread (the launched
    // app's exit, the end of a "flatpak kill").
    std::function<void()> per_pass;

    // The end of the program: closes the running app as the close handler
    // does and ends whatever it left behind, waiting for all of it within a
    // few seconds. `hurry` is asked now and then while it waits; when it
    // says so, everything left is killed at once and stop_apps returns
    // false.
    std::function<bool(const std::function<bool()>& hurry)> stop_apps;
};

} // namespace vanter::backend::drm_platform
