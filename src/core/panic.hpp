#pragma once
// The one fatal-error path of the program.
//
// panic() prints exactly one line on standard error,
//   [PANIC] thread '<name>' at <file>:<line>:<column>: <message>
// and then ends the failing thread only. On the main thread that ends the
// process with status 101 (through _exit: static destructors must not run
// under threads that are still working). On any other thread it unwinds to
// the thread's entry in spawn_thread(), which ends the thread quietly.
//
// abort() is never used for our own failures: game mode treats an abort on a
// foreign thread as a GPU reset.

#include <source_location>
#include <string>
#include <string_view>

namespace vanter::core {

// Installs the hook: records the calling thread as "main" and installs a
// terminate handler that reports an exception escaping a noexcept frame
// with the panic line. Call first thing in main().
void install_panic_hook();

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Runs before a fatal error ends the whole process (one on the main thread,
// or an exception that escaped a noexcept frame), after the panic line.
// One hook at a time; nullptr removes it.
void set_process_end_hook(void (*hook)());

// The name the hook prints for the calling thread: "main", the name given to
// spawn_thread(), or "<unnamed>".
std::string current_thread_name();

// True on the thread that called install_panic_hook().
bool is_main_thread();

// Prints the panic line for `message` at a location given as text (used by
// the Qt message handler, whose locations come as file/line/function).
[[noreturn]] void panic_at(std::string_view location, std::string_view message);

// Thrown by panic() on threads other than the main one; caught only by the
// entry of spawn_thread(). Not derived from std::exception, so ordinary
// handlers do not swallow it.
struct ThreadExit {};

} // namespace vanter::core
