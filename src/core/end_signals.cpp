/*
 * Turns SIGTERM, SIGINT and SIGHUP into data read from a descriptor: block_end_signals sets this
 * up, then take_end_signal fetches one signal per call.
 */
#include "core/end_signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vanter::core {

Result<UniqueFd> block_end_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The descriptor first: signals blocked without one would never be seen.
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd) {
        return fail("cannot watch the end signals: {}", os_error_text(errno));
    }
    // pthread_sigmask returns its error number and leaves errno alone, hence rc in the message.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return fail("cannot block the end signals: {}", os_error_text(rc));
    }
    return fd;
}

std::optional<int> take_end_signal(int fd) {
    signalfd_siginfo info{};
    ssize_t n;
    do {
        n = ::read(fd, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    // An empty descriptor gives -1 with EAGAIN; other read failures also end as nothing.
    if (n != ssize_t(sizeof info)) {
        return std::nullopt;
    }
    return static_cast<int>(info.ssi_signo);
}

} // namespace vanter::core
