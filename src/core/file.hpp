#pragma once
// Reading a whole file through a close-on-exec descriptor, so that a process
// started meanwhile on another thread does not inherit it.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace vanter::core {

// The file's bytes, at most `limit` of them; nothing when it cannot be
// opened or read (a directory, for one). An interrupted read is repeated.
std::optional<std::string> read_file(const std::string& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace vanter::core
