// Preloaded into a program under test (LD_PRELOAD): a thread that calls
// abort() once the file named by VANTER_TEST_ABORT_TRIGGER appears, as a GPU
// driver's worker does on a reset. The file is read and removed first, so
// the re-executed program, which inherits the environment and this library,
// is not aborted again until the file is made anew. Without the variable the
// library does nothing.
//
// The file's first word says when the abort comes, as seen from the render
// thread of game mode (the process's initial thread):
//   in-frame        while a frame is being presented: the render thread's
//                   next drmModeSetCrtc never returns, as on a hung GPU, and
//                   the abort comes while it waits there
//   between-frames  after a frame was presented, before the loop's next
//                   check: at the render thread's first eglGetCurrentContext
//                   after its drmModeSetCrtc returned (the renderer's cleanup
//                   of that pass), which goes on only once the guard's signal
//                   has reached the render thread and its handler has run
//   anything else   at once, wherever the render thread is
// Write the file whole (a rename into place), or its word may be read
// before it is there.
#include <EGL/egl.h>
#include <xf86drmMode.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

char trigger[PATH_MAX];

// Where the abort thread and the render thread's hooks are. Only the abort
// thread leaves Idle; the render thread moves an armed stage on.
enum Stage : int {
    Idle,
    InFrameArmed,       // the next drmModeSetCrtc hangs
    BetweenFramesArmed, // the next drmModeSetCrtc returns, then...
    LeavingFrame,       // ...the next eglGetCurrentContext waits for the abort
    RenderThreadReady,  // the render thread is where the abort should find it
};
std::atomic<int> stage{Idle};

void say(std::string_view text) {
    (void)!::write(2, text.data(), text.size());
}

void sleep_ms(long ms) {
    const timespec pause{0, ms * 1'000'000};
    ::nanosleep(&pause, nullptr);
}

bool on_render_thread() {
    return ::gettid() == ::getpid();
}

// The trigger's first word, once the file exists; the file is gone then.
std::string_view wait_for_trigger_word(char (&word)[32]) {
    for (;;) {
        const int fd = ::open(trigger, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = ::read(fd, word, sizeof word - 1);
            ::close(fd);
            ::unlink(trigger);
            std::string_view text(word, n > 0 ? static_cast<std::size_t>(n) : 0);
            return text.substr(0, text.find_first_of(" \t\n"));
        }
        sleep_ms(20);
    }
}

void* abort_when_triggered(void*) {
    char buffer[32];
    const std::string_view word = wait_for_trigger_word(buffer);
    if (word == "in-frame" || word == "between-frames") {
        const bool in_frame = word == "in-frame";
        stage.store(in_frame ? InFrameArmed : BetweenFramesArmed);
        while (stage.load() != RenderThreadReady) {
            sleep_ms(1);
        }
        say(in_frame ? "[abort-trigger] render thread held in drmModeSetCrtc, a frame in progress\n"
                     : "[abort-trigger] render thread between frames, after drmModeSetCrtc\n");
    }
    char line[80];
    const int n = std::snprintf(line, sizeof line, "[abort-trigger] calling abort() on thread %d\n",
                                static_cast<int>(::gettid()));
    say({line, static_cast<std::size_t>(n)});
    std::abort();
}

template <typename F> F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start_trigger_thread() {
    const char* path = std::getenv("VANTER_TEST_ABORT_TRIGGER");
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof trigger) {
        return;
    }
    std::strcpy(trigger, path);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, abort_when_triggered, nullptr) == 0) {
        ::pthread_detach(thread);
    }
}

} // namespace

// The hooks: the program's calls bind here before the libraries' own
// definitions, which they call on.
extern "C" {

int drmModeSetCrtc(int fd, uint32_t crtc, uint32_t fb, uint32_t x, uint32_t y, uint32_t* connectors,
                   int count, drmModeModeInfoPtr mode) {
    using SetCrtc =
        int (*)(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, int, drmModeModeInfoPtr);
    static const auto real = next_definition<SetCrtc>("drmModeSetCrtc");
    if (on_render_thread()) {
        int armed = InFrameArmed;
        if (stage.compare_exchange_strong(armed, RenderThreadReady)) {
            // A GPU that never finishes the frame: only the guard's signal
            // takes the render thread out of here.
            for (;;) {
                ::pause();
            }
        }
    }
    const int result =
        real != nullptr ? real(fd, crtc, fb, x, y, connectors, count, mode) : -ENOSYS;
    if (on_render_thread()) {
        int armed = BetweenFramesArmed;
        stage.compare_exchange_strong(armed, LeavingFrame);
    }
    return result;
}

EGLContext eglGetCurrentContext() {
    using GetCurrentContext = EGLContext (*)();
    static const auto real = next_definition<GetCurrentContext>("eglGetCurrentContext");
    if (on_render_thread() && stage.load() == LeavingFrame) {
        // The guard's SIGUSR1 is held back until it is pending and only then
        // let in, so that its handler runs here, between frames, whenever
        // the abort thread sends it: a signal that came between two sleeps
        // would otherwise go unnoticed. Ten seconds are plenty for it.
        sigset_t usr1;
        sigset_t before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
        stage.store(RenderThreadReady);
        for (int i = 0; i < 10'000; ++i) {
            sigset_t pending;
            if (::sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1) {
                break;
            }
            sleep_ms(1);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return real != nullptr ? real() : EGL_NO_CONTEXT;
}
}
