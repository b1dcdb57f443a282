#pragma once
// Descriptors over a Unix socket as SCM_RIGHTS, the way a lease server hands
// out its lease: one data byte, the descriptors beside it.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

namespace vanter::test {

// Sends the data byte with `fds` as SCM_RIGHTS (the byte alone when there are
// none, at most 16 descriptors), again when a signal interrupts it. What
// sendmsg returned: 1, or -1 with errno set.
ssize_t send_fds(int socket, std::span<const int> fds, char byte = 'L');

// One message of a single data byte and at most `most` descriptors (at most
// 16), taken close-on-exec. `bytes` is what recvmsg returned (-1 with errno
// set, 0 at the end of the stream); `fds` what came as SCM_RIGHTS, which the
// caller then owns.
struct ReceivedFds {
    ssize_t bytes = 0;
    char byte = 0;
    std::vector<int> fds;
};
ReceivedFds receive_fds(int socket, std::size_t most);

} // namespace vanter::test
