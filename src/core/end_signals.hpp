#pragma once
// The signals that end the program from outside: SIGTERM, SIGINT and SIGHUP
// (a logout, a service stop, a terminal's Ctrl-C or hang-up). Both modes
// take them from a signal descriptor instead of dying by their default
// action, so that each ends in its own orderly way.

#include <optional>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter::core {

// Blocks the three signals for the calling thread and every thread started
// from it later, so that they reach only the returned descriptor
// (non-blocking, close-on-exec). Call before any other thread starts. A
// signal that comes before the descriptor is read waits for it.
Result<UniqueFd> block_end_signals();

// Takes one waiting end signal from the descriptor: its number, or nothing
// when none waits.
std::optional<int> take_end_signal(int fd);

} // namespace vanter::core
