#include "backend/abort_guard.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace vanter::backend::abort_guard {

namespace {

// Process-wide state, static and zero at start. Everything that abort() and
// the signal handler read is a lock-free atomic, or is written before
// RENDER_TID is published (release) and only read after it was seen.
using AbortFn = void (*)();
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<AbortFn>::is_always_lock_free);

std::atomic<std::int64_t> RENDER_TID{0}; // 0: not installed
std::atomic<AbortFn> REAL_ABORT{nullptr};
std::atomic<std::uint8_t> ABORT_INTERCEPTED{0};  // set once, never cleared
std::atomic<std::uint8_t> IN_RENDER{0};          // a frame is armed
std::atomic<std::uint32_t> FRAME_ERROR_COUNT{0}; // of the armed frame
std::atomic<std::uint32_t> APP_GROUP{0};         // the running app's process group

// What self_restart hands to execve; copied at install and never freed, so
// they stay valid whatever the program does to its argv or environment.
char** restart_argv = nullptr;
char** restart_envp = nullptr;
sigset_t restart_mask; // the render thread's mask at install, plus SIGUSR1

constexpr std::string_view warning_line =
    "[abort-guard] WARNING: dlsym(RTLD_NEXT, \"abort\") returned NULL\n";
constexpr std::string_view activation_line =
    "[abort-guard] abort() symbol interposition active (re-exec recovery)\n";
constexpr std::string_view interception_line = "[abort-guard] abort() intercepted on mesa worker "
                                               "thread, sending SIGUSR1 to render thread\n";
constexpr std::string_view fallback_line =
    "[abort-guard] fallback: real abort not resolved, raising SIGABRT\n";
constexpr std::string_view jump_line = "[abort-guard] SIGUSR1 during a frame: re-exec recovery\n";
constexpr std::string_view restart_line = "[abort-guard] re-execing process after GPU reset "
                                          "(waiting 2s for GPU to settle)...\n";
constexpr std::string_view exec_failure_line = "[abort-guard] execve failed, exiting\n";
// The render loop's own lines for a frame that the reset interrupted.
constexpr std::string_view frame_error_head = "[render] render_frame error (";
constexpr std::string_view frame_error_tail = "): GBM: GPU reset (signal recovery)\n";
constexpr std::string_view reset_in_frame_line =
    "[render] GPU reset detected during render_frame, re-execing...\n";

// One write of the exact bytes; there is nowhere to report a failure to.
void write_raw(std::string_view bytes) {
    (void)!::write(2, bytes.data(), bytes.size());
}

void write_frame_error_line(std::uint64_t count) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count != 0);
    char line[frame_error_head.size() + sizeof digits + frame_error_tail.size()];
    char* at = line;
    at = std::copy(frame_error_head.begin(), frame_error_head.end(), at);
    while (n > 0) {
        *at++ = digits[--n];
    }
    at = std::copy(frame_error_tail.begin(), frame_error_tail.end(), at);
    write_raw({line, static_cast<std::size_t>(at - line)});
}

AbortFn resolve_real_abort() {
    return reinterpret_cast<AbortFn>(::dlsym(RTLD_NEXT, "abort"));
}

// Resolved while the executable is loaded, so that an abort before install
// is the C library's exactly; install resolves it again as its contract says.
__attribute__((constructor)) void resolve_at_load() {
    REAL_ABORT.store(resolve_real_abort(), std::memory_order_release);
}

// What the C library's abort does when all else fails: SIGABRT unblocked
// and at its default action, so the process ends by that signal.
[[noreturn]] void die_of_sigabrt() {
    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    ::sigprocmask(SIG_UNBLOCK, &abrt, nullptr);
    ::raise(SIGABRT);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    ::raise(SIGABRT);
    ::_exit(134);
}

// The frame cannot finish: write what the render loop would have written
// for the failed frame and start afresh.
[[noreturn]] void restart_from_frame() {
    write_raw(jump_line);
    write_frame_error_line(std::uint64_t{FRAME_ERROR_COUNT.load(std::memory_order_relaxed)} + 1);
    write_raw(reset_in_frame_line);
    self_restart();
}

// Runs on the render thread (tgkill addresses it), with SIGUSR1 blocked.
// Outside a frame it returns and the render loop acts at its next check.
void sigusr1_handler(int, siginfo_t*, void*) {
    if (ABORT_INTERCEPTED.load(std::memory_order_acquire) == 0) {
        return;
    }
    if (IN_RENDER.load(std::memory_order_acquire) == 0) {
        return;
    }
    restart_from_frame();
}

// A copy of a null-terminated array of strings that is never freed.
char** copy_strings(char* const* from, std::size_t count) {
    auto** to = new char*[count + 1];
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = ::strdup(from[i]);
    }
    to[count] = nullptr;
    return to;
}

std::size_t count_strings(char* const* strings) {
    std::size_t n = 0;
    while (strings != nullptr && strings[n] != nullptr) {
        ++n;
    }
    return n;
}

} // namespace

void install(int argc, char** argv) {
    restart_argv = copy_strings(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    restart_envp = copy_strings(environ, count_strings(environ));
    // The new program starts with SIGUSR1 still blocked: a signal of a late
    // driver abort that is pending at execve must not end it by the default
    // action. Its own install unblocks SIGUSR1 once the handler is in place.
    ::pthread_sigmask(SIG_BLOCK, nullptr, &restart_mask);
    sigaddset(&restart_mask, SIGUSR1);

    AbortFn real = resolve_real_abort();
    if (real == nullptr) {
        write_raw(warning_line);
    }
    REAL_ABORT.store(real, std::memory_order_release);

    // Not SA_RESTART: a render thread blocked in a system call is woken.
    struct sigaction action {};
    action.sa_sigaction = sigusr1_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

    // Published last: a foreign abort never finds the guard half installed.
    RENDER_TID.store(::gettid(), std::memory_order_release);
    write_raw(activation_line);
}

bool intercepted() {
    return ABORT_INTERCEPTED.load(std::memory_order_acquire) != 0;
}

void arm_frame(std::uint32_t error_count) {
    FRAME_ERROR_COUNT.store(error_count, std::memory_order_relaxed);
    IN_RENDER.store(1, std::memory_order_seq_cst);
    if (ABORT_INTERCEPTED.load(std::memory_order_seq_cst) != 0) {
        // The signal came before this frame was armed and its handler found
        // no frame to end; this frame would wait on the dead GPU for ever.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        restart_from_frame();
    }
}

void disarm_frame() {
    IN_RENDER.store(0, std::memory_order_release);
}

void set_app_group(std::uint32_t pgid) {
    APP_GROUP.store(pgid, std::memory_order_release);
}

void self_restart() {
    IN_RENDER.store(0, std::memory_order_release); // a later SIGUSR1 returns at once
    write_raw(restart_line);
    // The app would outlive the old program untracked; the pause gives it
    // time to end.
    if (const std::uint32_t group = APP_GROUP.load(std::memory_order_acquire);
        group > 1 && group <= std::uint32_t(std::numeric_limits<pid_t>::max())) {
        ::kill(-static_cast<pid_t>(group), SIGTERM);
    }
    // The whole pause, whatever signals arrive meanwhile.
    timespec left{2, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    char* no_arguments[] = {nullptr};
    char** argv = restart_argv != nullptr ? restart_argv : no_arguments;
    char** envp = restart_envp != nullptr ? restart_envp : environ;
    if (restart_argv != nullptr) {
        ::pthread_sigmask(SIG_SETMASK, &restart_mask, nullptr);
    }
    ::execve("/proc/self/exe", argv, envp);
    write_raw(exec_failure_line);
    ::_exit(1);
}

namespace detail {
void forget_real_abort() {
    REAL_ABORT.store(nullptr, std::memory_order_release);
}
} // namespace detail

} // namespace vanter::backend::abort_guard

// The program's abort. The guard's target links with
// -Wl,--export-dynamic-symbol=abort, so this definition is in the
// executable's dynamic symbol table; the executable comes first in the
// dynamic linker's lookup order, so every library's call to abort (the GPU
// driver's, a dlopen'ed or a preloaded library's) binds here.
extern "C" void abort() noexcept {
    using namespace vanter::backend::abort_guard;
    const std::int64_t render = RENDER_TID.load(std::memory_order_acquire);
    if (render != 0 && static_cast<std::int32_t>(render) != static_cast<std::int32_t>(::gettid())) {
        // A foreign thread, normally a driver worker: it keeps whatever it
        // holds and never returns; the render thread takes over.
        ABORT_INTERCEPTED.store(1, std::memory_order_release);
        write_raw(interception_line);
        ::tgkill(::getpid(), static_cast<pid_t>(render), SIGUSR1);
        for (;;) {
            ::pause();
        }
    }
    if (AbortFn real = REAL_ABORT.load(std::memory_order_acquire)) {
        real();
    }
    write_raw(fallback_line);
    die_of_sigabrt();
}
