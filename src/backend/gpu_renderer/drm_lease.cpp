#include "backend/gpu_renderer/drm_lease.hpp"

#include <drm.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace vanter::backend {

namespace {

// The reason stands in the text too: a refused connection, a missing path
// and a symlink loop must not look alike.
core::Error connect_error(const std::string& path, std::string cause) {
    std::string text = fmt::format("connect to '{}': {}", path, cause);
    return core::Error(std::move(cause)).context(std::move(text));
}

using Clock = std::chrono::steady_clock;

// What is left until the deadline, in whole milliseconds, 0 once it passed.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// A blocking connect waits while the server's backlog is full, for at most
// the send time-out.
bool set_send_timeout(int fd, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Every descriptor that arrived with the message except the one taken.
void close_other_fds(msghdr& msg, const cmsghdr* lease_cmsg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
        const std::size_t count = bytes / sizeof(int);
        for (std::size_t i = lease_cmsg == c ? 1 : 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

// Invalid sequences become U+FFFD, one for each maximal run that could
// begin a valid sequence.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (auto cp = core::decode_utf8(bytes)) {
            out.append(bytes.substr(0, cp->length));
            bytes.remove_prefix(cp->length);
            continue;
        }
        // Skip the lead byte and the continuation bytes that still fit a
        // sequence it could start.
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        std::size_t len = (b0 & 0xE0) == 0xC0   ? 2
                          : (b0 & 0xF0) == 0xE0 ? 3
                          : (b0 & 0xF8) == 0xF0 ? 4
                                                : 1;
        std::size_t skip = 1;
        while (skip < len && skip < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[skip]);
            if ((b & 0xC0) != 0x80) {
                break;
            }
            // A prefix no valid sequence has (overlong, surrogate, too
            // large) ends at its lead byte.
            if (skip == 1 &&
                ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                 (b0 == 0xF4 && b > 0x8F) || b0 < 0xC2 || b0 > 0xF4)) {
                break;
            }
            ++skip;
        }
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(skip);
    }
    return out;
}

} // namespace

core::Result<core::UniqueFd> receive_lease_fd(const std::string& path, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    auto too_late = [&] { return core::fail("no lease within {} s", limit.count()); };
    core::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return std::unexpected(connect_error(path, core::os_error_text(errno)));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(connect_error(path, "the path holds a NUL byte"));
    }
    if (path.size() >= sizeof addr.sun_path) {
        return std::unexpected(connect_error(
            path, fmt::format("the path is longer than a Unix socket address holds ({} bytes)",
                              sizeof addr.sun_path - 1)));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    int rc;
    do {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            return too_late();
        }
        if (!set_send_timeout(sock.get(), left)) {
            return std::unexpected(connect_error(path, core::os_error_text(errno)));
        }
        rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EAGAIN) {
        return too_late(); // the backlog stayed full until the time-out
    }
    if (rc < 0) {
        return std::unexpected(connect_error(path, core::os_error_text(errno)));
    }

    // The default path lies in world-writable /tmp: only a server of our
    // own user, or root, may hand us a display.
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) < 0) {
        return core::fail("SO_PEERCRED: {}", core::os_error_text(errno));
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        return core::fail("lease socket peer uid {} is neither ours nor root", peer.uid);
    }

    char data[1] = {0};
    alignas(cmsghdr) char control[64] = {};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    for (;;) {
        pollfd ready{sock.get(), POLLIN, 0};
        const int left = remaining_ms(deadline);
        const int polled = left == 0 ? 0 : ::poll(&ready, 1, left);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            return core::fail("poll: {}", core::os_error_text(errno));
        }
        if (polled == 0) {
            return too_late();
        }
        n = ::recvmsg(sock.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        break;
    }
    if (n < 0) {
        return core::fail("recvmsg: {}", core::os_error_text(errno));
    }
    if (n == 0) {
        close_other_fds(msg, nullptr);
        return core::fail("connection closed before receiving fd");
    }
    if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(cmsghdr)) {
        return core::fail("no control message in response");
    }
    cmsghdr* first = CMSG_FIRSTHDR(&msg);
    if (first->cmsg_level != SOL_SOCKET || first->cmsg_type != SCM_RIGHTS) {
        close_other_fds(msg, nullptr);
        return core::fail("unexpected cmsg type {}/{}", first->cmsg_level, first->cmsg_type);
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(first), sizeof fd);
    close_other_fds(msg, first);
    if (fd < 0) {
        return core::fail("received invalid fd: {}", fd);
    }
    return core::UniqueFd(fd);
}

core::Result<std::string> verify_drm_fd(int fd) {
    drm_version version{};
    if (drmIoctl(fd, DRM_IOCTL_VERSION, &version) != 0) {
        return core::fail("DRM_IOCTL_VERSION (probe): {}", core::os_error_text(errno));
    }
    if (version.name_len == 0) {
        return core::fail("DRM driver name is empty");
    }
    std::vector<char> name(version.name_len + 1, 0);
    const std::size_t capacity = version.name_len;
    version.name = name.data();
    // The date and description pointers stay null: only the name is copied.
    if (drmIoctl(fd, DRM_IOCTL_VERSION, &version) != 0) {
        return core::fail("DRM_IOCTL_VERSION (read): {}", core::os_error_text(errno));
    }
    const std::size_t length = std::min<std::size_t>(version.name_len, capacity);
    return lossy_utf8(std::string_view(name.data(), length));
}

} // namespace vanter::backend
