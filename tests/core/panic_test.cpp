// The fatal-error path, exercised in child processes: the main thread ends
// the process with 101, any other thread ends alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/panic.hpp"
#include "core/thread.hpp"

using namespace vanter::core;

namespace {

// A child killed by a signal gets a negative status, so it cannot be mistaken for one that exited
// with the same number.
struct ChildResult {
    int status;      // exit status, or -signal
    std::string err; // everything written on standard error
};

// Forks, points the child's standard error at a pipe and runs body there. The forking thread is
// the child's only thread and so its main thread. A body that returns gives status 0, and _exit
// keeps the child from running the test program's own exit handlers.
template <typename F> ChildResult run_child(F body) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        // Installed after the fork, so the test process itself keeps its behaviour.
        install_panic_hook();
        body();
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // The pipe is drained before the wait: a child blocked on a full pipe would never exit. End of
    // file arrives only when all write ends are closed, which is why the parent closes its own
    // first.
    std::string err;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) {
        err.append(buf, std::size_t(n));
    }
    ::close(pipefd[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus), err};
}

} // namespace

TEST(Panic, OnTheMainThreadEndsTheProcessWith101) {
    auto r = run_child([] { panic("boom"); });
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.err.starts_with("[PANIC] thread 'main' at tests/core/panic_test.cpp:")) << r.err;
    EXPECT_TRUE(r.err.ends_with(": boom\n")) << r.err;
    // A single newline means that the whole report is one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(Panic, OnAnotherThreadEndsOnlyThatThread) {
    const struct {
        std::optional<std::string> name;
        std::string shown;
    } cases[] = {{"compositor", "compositor"}, {std::nullopt, "<unnamed>"}};
    for (const auto& c : cases) {
        // The child's status tells the outcomes apart: 7 when the thread unwound and went no
        // further, 4 when it did not, 3 when it could not be started. A panic that took down the
        // process would give 101 instead.
        auto r = run_child([&] {
            std::atomic<bool> after{false};
            std::atomic<bool> done{false};
            auto spawned = spawn_thread(c.name, [&] {
                struct Flag {
                    std::atomic<bool>& done;
                    ~Flag() { done = true; } // unwinding runs destructors
                } flag{done};
                panic("thread failed");
                // Reached only if panic() returns, which would turn the status into 4.
                after = true;
            });
            if (!spawned) {
                ::_exit(3);
            }
            // Waits at most 500 times 10 ms, about five seconds, so a stuck thread cannot hang the
            // test.
            for (int i = 0; i < 500 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The process is still here and the thread stopped at the panic.
            ::_exit(done && !after ? 7 : 4);
        });
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_TRUE(r.err.starts_with("[PANIC] thread '" + c.shown + "' at ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(": thread failed\n")) << r.err;
    }
}

TEST(Panic, AnEscapedExceptionIsReportedAsTheThreadsFatalError) {
    auto r = run_child([] {
        // Static, so the captureless thread function can set them and they outlive the lambda's
        // frame.
        static std::atomic<bool> done{false};
        static std::atomic<bool> ended{false};
        (void)spawn_thread("worker", [] {
            // The line is written by the thread's entry after the unwinding;
            // the thread's own objects go only when the entry has returned.
            struct OnExit {
                ~OnExit() { ended = true; }
            };
            // Must come before the throw, because a thread_local in a function is constructed, and
            // later destroyed, only if control has passed through it.
            thread_local OnExit on_exit;
            struct Flag {
                ~Flag() { done = true; }
            } flag;
            throw std::runtime_error("unexpected state");
        });
        for (int i = 0; i < 500 && !ended; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::_exit(done && ended ? 7 : 4);
    });
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(r.err.starts_with("[PANIC] thread 'worker' at ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(": unexpected state\n")) << r.err;
}
