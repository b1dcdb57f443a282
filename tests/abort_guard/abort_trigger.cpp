// Preloaded into a program under test (LD_PRELOAD): a thread that calls
// abort() once the file named by VANTER_TEST_ABORT_TRIGGER appears, as a GPU
// driver's worker does on a reset. The file is removed first, so the
// re-executed program, which inherits the environment and this library, is
// not aborted again until the file is made anew. Without the variable the
// library does nothing.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace {

char trigger[PATH_MAX];

void* wait_for_trigger(void*) {
    const timespec pause{0, 20'000'000};
    while (::unlink(trigger) != 0) {
        ::nanosleep(&pause, nullptr);
    }
    char line[80];
    const int n = std::snprintf(line, sizeof line, "[abort-trigger] calling abort() on thread %d\n",
                                static_cast<int>(::gettid()));
    (void)!::write(2, line, static_cast<std::size_t>(n));
    std::abort();
}

__attribute__((constructor)) void start_trigger_thread() {
    const char* path = std::getenv("VANTER_TEST_ABORT_TRIGGER");
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof trigger) {
        return;
    }
    std::strcpy(trigger, path);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, wait_for_trigger, nullptr) == 0) {
        ::pthread_detach(thread);
    }
}

} // namespace
