// The stand-in for the KWin script's service as a program of its own, for
// the checks that run vanter: it starts a private bus, prints its address
// on one line and serves until SIGTERM or SIGINT. `--hang MEMBER` leaves
// every call of that member unanswered.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "fake_kwin.hpp"

int main(int argc, char** argv) {
    // Before the bus connection starts its thread, so the signals reach
    // only sigwait below.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    vanter::test::PrivateBus bus;
    vanter::test::FakeKWin kwin(bus.address());
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--hang") != 0) {
            std::fprintf(stderr, "usage: %s [--hang MEMBER]...\n", argv[0]);
            return 2;
        }
        kwin.answer(argv[i + 1], vanter::test::Answer::hang());
    }
    std::printf("%s\n", bus.address().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ending, &signal);
    return 0;
}
