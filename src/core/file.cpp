#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vanter::core {

namespace {

// Appends up to `limit` bytes to text; false on a read error.
bool read_up_to(int fd, std::string& text, std::size_t limit) {
    char buf[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    if (!read_up_to(fd.get(), text, limit)) {
        return std::nullopt;
    }
    return text;
}

UniqueFd open_for_reading(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

std::variant<std::string, FileRefusal> read_regular_file(const std::string& path,
                                                         std::size_t limit) {
    // Looked at before it is opened: opening a device may already act on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return FileRefusal::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        return FileRefusal::NotRegular;
    }
    UniqueFd fd = open_for_reading(path);
    if (!fd) {
        return FileRefusal::Unreadable;
    }
    // The path may have been replaced in between; the descriptor tells.
    if (::fstat(fd.get(), &st) != 0) {
        return FileRefusal::Unreadable;
    }
    if (S_ISDIR(st.st_mode)) {
        return FileRefusal::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        return FileRefusal::NotRegular;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return FileRefusal::TooLarge;
    }
    std::string text;
    // One byte past the limit shows a file that grew meanwhile.
    const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    if (!read_up_to(fd.get(), text, wanted)) {
        return FileRefusal::Unreadable;
    }
    if (text.size() > limit) {
        return FileRefusal::TooLarge;
    }
    return text;
}

} // namespace vanter::core
