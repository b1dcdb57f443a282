// A library that the helper dlopens: its function starts a thread that calls
// abort(), as a GPU driver's worker does on a reset.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {
std::atomic<pid_t> aborting_thread{0};
}

extern "C" {

void vanter_test_abort_on_thread() {
    std::thread([] {
        aborting_thread = ::gettid();
        std::abort();
        constexpr char line[] = "[abort-thread] abort returned\n";
        (void)!::write(2, line, sizeof line - 1);
    }).detach();
}

pid_t vanter_test_abort_thread_id() {
    return aborting_thread;
}
}
