#pragma once
// The guard against GPU resets. The program exports its own abort(), which
// every library of the process binds to: a call on a foreign thread (a GPU
// driver's worker) parks that thread and signals the render thread instead
// of ending the process; the render loop then re-executes the program, which
// starts afresh with a new lease.
//
// From the interception on, everything up to execve is async-signal-safe.

#include <cstdint>

namespace vanter::backend::abort_guard {

// Records the calling (initial) thread as the render thread, resolves the C
// library's abort, installs the SIGUSR1 handler, and captures the arguments
// and the environment for self_restart. Prints the activation line.
void install(int argc, char** argv);

// Whether an abort was intercepted on another thread (never cleared).
bool intercepted();

// The render loop brackets each frame with these: while a frame is armed,
// an intercepted abort recovers from that frame (the frame counts as failed
// with error_count + 1, "GPU reset (signal recovery)"), and the program is
// re-executed.
void arm_frame(std::uint32_t error_count);
void disarm_frame();

// Re-executes /proc/self/exe with the program's own arguments and
// environment after a 2 s pause. Async-signal-safe. Never returns.
[[noreturn]] void self_restart();

} // namespace vanter::backend::abort_guard
