/*
 * Passes descriptors between sockets beside a single data byte. Both functions lay the byte in an
 * iovec and the descriptors in a fixed, aligned stack buffer, and both refuse more than that
 * buffer holds with EINVAL before touching the socket. The receiver takes the byte and its
 * descriptors from one message.
 */
#include "fd_passing.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vanter::test {

namespace {

constexpr std::size_t kMostFds = 16;

} // namespace

// No allocation: a forked child of a threaded test sends with it.
ssize_t send_fds(int socket, std::span<const int> fds, char byte) {
    if (fds.size() > kMostFds) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostFds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        // Only the part filled here is announced: were the whole buffer given, its zeroed rest
        // would be read as a malformed second header.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ReceivedFds receive_fds(int socket, std::size_t most) {
    ReceivedFds r;
    if (most > kMostFds) {
        errno = EINVAL;
        r.bytes = -1;
        return r;
    }
    iovec iov{&r.byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostFds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * most);
    r.bytes = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (r.bytes <= 0) {
        return r;
    }
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len counts the header too; less CMSG_LEN(0), three 4-byte descriptors leave 12
        // bytes, so the vector gets three places.
        r.fds.resize((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(r.fds.data(), CMSG_DATA(c), r.fds.size() * sizeof(int));
    }
    return r;
}

} // namespace vanter::test
