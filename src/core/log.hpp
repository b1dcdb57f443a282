#pragma once
// One diagnostic line per event. Each line goes out with a single write(2),
// so lines of different threads never interleave.

#include <string_view>

#include <fmt/format.h>

namespace vanter::core {

// Writes text plus a line feed to descriptor fd in one write (retried on
// EINTR and continued on a short write).
void write_line(int fd, std::string_view text);

template <typename... Args> void log(fmt::format_string<Args...> f, Args&&... args) {
    write_line(2, fmt::format(f, std::forward<Args>(args)...));
}

// Standard output: the mock backends report there.
template <typename... Args> void out(fmt::format_string<Args...> f, Args&&... args) {
    write_line(1, fmt::format(f, std::forward<Args>(args)...));
}

} // namespace vanter::core
