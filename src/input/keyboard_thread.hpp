#pragma once
// The physical keyboard ("AT Translated Set 2 keyboard") in game mode: a
// thread that holds its exclusive grab (released and retaken on command; a
// grab waits for held keys to come up) and forwards every press and release
// to the compositor as a KeyEvent. A keyboard that goes away is waited for
// and read again, with the grab in force at that moment; the keys it held
// come up for the compositor.
// Failing to start the thread is fatal.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compositor/handoff.hpp"
#include "core/event_loop_channel.hpp"
#include "core/unbounded_channel.hpp"
#include "input/evdev_device.hpp"

namespace vanter::input::keyboard_thread {

// The end of the program takes the grab away for good: the rest of the
// system gets the keyboard back before the program has gone.
class GrabEnd {
public:
    // Asks the thread to let go and waits at most `limit` for it; true when
    // it did (or had nothing to let go of).
    bool release(std::chrono::milliseconds limit);

    // The thread's side.
    bool requested();
    void done();

private:
    std::mutex mutex_; // guards the two flags
    std::condition_variable changed_;
    bool requested_ = false;
    bool done_ = false;
};

// Looks through input_dir for the keyboard and, when one is found, starts
// the detached thread "keyboard" on it and returns true (it prints the
// "[keyboard] found" line); false when there is none. The render loop
// prints its own line either way. `end` (may be null) is how the end of
// the program releases the grab.
bool spawn(core::EventLoopSender<compositor::KeyEvent> keys,
           core::UnboundedReceiver<compositor::GrabCommand> grabs, std::shared_ptr<GrabEnd> end,
           const std::string& input_dir = "/dev/input");
// The same with another way of opening devices (tests).
bool spawn(core::EventLoopSender<compositor::KeyEvent> keys,
           core::UnboundedReceiver<compositor::GrabCommand> grabs, std::shared_ptr<GrabEnd> end,
           const std::string& input_dir, EvdevOpener open);

} // namespace vanter::input::keyboard_thread
