#pragma once
// The physical keyboard ("AT Translated Set 2 keyboard") in game mode: a
// thread that holds its exclusive grab (released and retaken on command; a
// grab waits for held keys to come up) and forwards every press and release
// to the compositor as a KeyEvent.
// Failing to start the thread is fatal.

#include <optional>
#include <string>

#include "backend/drm_platform/game_state.hpp"
#include "compositor/channel.hpp"
#include "compositor/handoff.hpp"
#include "input/evdev_device.hpp"

namespace vanter::input::keyboard_thread {

// Looks through input_dir for the keyboard and, when one is found, starts
// the detached thread "keyboard" on it and returns true (it prints the
// "[keyboard] found" line); false when there is none. The render loop
// prints its own line either way.
bool spawn(compositor::Sender<compositor::KeyEvent> keys,
           backend::drm_platform::ChannelReceiver<compositor::GrabCommand> grabs,
           const std::string& input_dir = "/dev/input");
// The same with another way of opening devices (tests).
bool spawn(compositor::Sender<compositor::KeyEvent> keys,
           backend::drm_platform::ChannelReceiver<compositor::GrabCommand> grabs,
           const std::string& input_dir, EvdevOpener open);

} // namespace vanter::input::keyboard_thread
