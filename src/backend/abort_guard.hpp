#pragma once
// The guard against GPU resets. The program exports its own abort(), which
// every library of the process binds to: a call on a foreign thread (a GPU
// driver's worker) parks that thread and signals the render thread instead
// of ending the process; the program is then re-executed, and the new
// program starts afresh with a new lease.
//
// From the interception on, everything up to execve is async-signal-safe:
// the arguments, the environment and the signal mask for the new program
// are captured at install, every line is prebuilt bytes written with one
// write(2), and nothing unwinds or jumps across the frames it interrupts.
//
// Before install, abort() is the C library's. glibc's own aborts (assert,
// the allocator's checks, fortified functions) never reach ours: glibc
// calls its abort internally. libstdc++'s terminate and every other
// library's abort() do.

#include <cstdint>

namespace vanter::backend::abort_guard {

// Records the calling (initial) thread as the render thread, resolves the C
// library's abort, installs the SIGUSR1 handler and unblocks SIGUSR1 on this
// thread, and captures the arguments, the environment and the signal mask
// for self_restart. Prints the activation line. Call once, before any other
// thread exists.
void install(int argc, char** argv);

// Whether an abort was intercepted on another thread (never cleared).
bool intercepted();

// The render loop brackets each frame with these. While a frame is armed,
// an intercepted abort recovers from that frame inside the signal handler:
// it writes the lines the render loop would have written for a failed frame
// ("[render] render_frame error (error_count + 1): GBM: GPU reset (signal
// recovery)", then "[render] GPU reset detected during render_frame,
// re-execing...") and re-executes the program, so render_frame never
// returns. arm_frame itself does the same when the interception came
// before the frame was armed: a frame is never started on a GPU that is
// known to be gone.
void arm_frame(std::uint32_t error_count);
void disarm_frame();

// The process group of the app that game mode is running, 0 for none. The
// new program knows nothing of the old one's app, so self_restart ends it.
void set_app_group(std::uint32_t pgid);

// Sends SIGTERM to the recorded app group, then re-executes /proc/self/exe
// with the program's own arguments (empty ones included) and environment,
// as captured at install, after a 2 s pause. Async-signal-safe. Never
// returns.
[[noreturn]] void self_restart();

namespace detail {
// Tests only: behave as if the C library's abort had not been resolved.
void forget_real_abort();
} // namespace detail

} // namespace vanter::backend::abort_guard
