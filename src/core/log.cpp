/*
 * Builds text and line feed in one buffer, then writes until nothing is left or an error other
 * than EINTR occurs.
 */
#include "core/log.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace vanter::core {

void write_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nowhere left to report to
        }
        // If 10 of 25 bytes went out, the next turn sends the other 15.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace vanter::core
