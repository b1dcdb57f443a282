#pragma once
// The compositor thread: creates the Wayland display and its globals,
// listens on "orvel-wayland/wayland-0" under XDG_RUNTIME_DIR and runs the
// event loop forever. A set-up step that fails ends this thread through the
// panic hook; the rest of the program goes on without a compositor.

#include "compositor/handoff.hpp"
#include "core/error.hpp"

namespace vanter::compositor {
class OrvelCompositor;
}

namespace vanter::compositor::wayland_thread {

// The socket's name under XDG_RUNTIME_DIR, as clients give it in
// WAYLAND_DISPLAY.
inline constexpr const char* socket_name = "orvel-wayland/wayland-0";

// Removes the listening socket and its lock file, once bound (the end of
// the program: no client finds a socket that nobody serves). Any thread.
void remove_socket_files();

// Starts the thread "compositor" running run(config). The thread is detached
// and never joined. Fails with "failed to spawn compositor thread".
core::Result<> spawn(CompositorConfig config);

// The thread's body: the set-up, then the loop. Never returns.
[[noreturn]] void run(CompositorConfig config);

// Answers the frame callbacks of the window's surface tree and of every live
// popup, taken from their committed state.
void fire_frame_callbacks(OrvelCompositor& state);

} // namespace vanter::compositor::wayland_thread
