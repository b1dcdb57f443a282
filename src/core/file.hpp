#pragma once
// Reading a whole file through a close-on-exec descriptor, so that a process
// started meanwhile on another thread does not inherit it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "core/unique_fd.hpp"

namespace vanter::core {

// The file's bytes, at most `limit` of them; nothing when it cannot be
// opened or read (a directory, for one). An interrupted read is repeated.
std::optional<std::string> read_file(const std::string& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// Opens path for reading: close-on-exec, never as a controlling terminal,
// and without waiting (a FIFO that has no writer opens at once). An invalid
// descriptor when it cannot be opened.
UniqueFd open_for_reading(const std::string& path);

// Why read_regular_file gave no text.
enum class FileRefusal {
    Unreadable, // missing, no permission, a directory, or a failed read
    NotRegular, // a FIFO, a socket, a device
    TooLarge,   // more bytes than the limit
};

// The bytes of a regular file of at most `limit` bytes. Nothing else is
// opened for reading, so a FIFO or a device can neither block the caller nor
// feed it without end; a file that grows past the limit while it is read
// counts as too large.
std::variant<std::string, FileRefusal> read_regular_file(const std::string& path,
                                                         std::size_t limit);

} // namespace vanter::core
