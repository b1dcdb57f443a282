// Waiting for another thread's result announced on an eventfd, on the real
// run time.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "core/ready_wait.hpp"
#include "core/unique_fd.hpp"

using namespace std::chrono_literals;
using Clock = asio::steady_timer::clock_type;
using vanter::core::wait_until_done;

namespace {

// An eventfd takes writes of eight bytes, added to its counter; the descriptor stays readable
// until a read resets that counter.
void signal(int fd) {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
}

struct Waited {
    vanter::core::Result<bool> result;
    std::chrono::milliseconds took;
};

// Runs wait_until_done on a pool of its own while the calling thread blocks in get(). The limit
// becomes an absolute deadline from the same start that took is measured from, on the timer's own
// clock.
template <typename Done> Waited wait(int fd, std::chrono::milliseconds limit, Done done) {
    asio::thread_pool pool(2);
    const auto start = Clock::now();
    auto result =
        asio::co_spawn(pool, wait_until_done(fd, start + limit, std::move(done)), asio::use_future)
            .get();
    return {std::move(result),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

} // namespace

TEST(ReadyWait, AWakeUpWithoutTheResultWaitsOnForIt) {
    vanter::core::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    ASSERT_TRUE(fd);
    std::atomic<bool> done = false;
    // The descriptor turns readable before there is a result: a wake-up with
    // nothing behind it, whose readiness the second look takes back.
    signal(fd.get());
    // Needs no atomic: done is called from the one coroutine, and the test does not touch the
    // counter meanwhile.
    int looks = 0;
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        // The result is stored before the signal, so whoever wakes on the descriptor finds it.
        done = true;
        signal(fd.get());
    });
    // The first look finds no result, the second empties the counter and still finds none, so the
    // wait must go on to the signal at 200 ms. The lower bound leaves 10 ms for timing, and the
    // upper one stays below the limit of 5000 ms, which shows that the deadline did not end the
    // wait.
    const Waited w = wait(fd.get(), 5000ms, [&] {
        if (++looks == 2) {
            std::uint64_t value = 0;
            (void)::read(fd.get(), &value, sizeof value);
        }
        return done.load();
    });
    later.join();
    ASSERT_TRUE(w.result.has_value()) << w.result.error().message();
    EXPECT_TRUE(*w.result);
    EXPECT_GE(w.took, 190ms);
    EXPECT_LT(w.took, 4000ms);
}

TEST(ReadyWait, OnlyTheDeadlineEndsAWaitWithoutAResult) {
    vanter::core::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    ASSERT_TRUE(fd);
    // Nothing signals the descriptor. Running out of time is not an error: the result has a value,
    // and that value is false.
    const Waited w = wait(fd.get(), 300ms, [] { return false; });
    ASSERT_TRUE(w.result.has_value()) << w.result.error().message();
    EXPECT_FALSE(*w.result);
    EXPECT_GE(w.took, 290ms);
}

TEST(ReadyWait, AResultAlreadyThereNeedsNoWait) {
    vanter::core::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    ASSERT_TRUE(fd);
    // The descriptor is never signalled, so only a look at done before waiting can return this far
    // ahead of the deadline.
    const Waited w = wait(fd.get(), 5000ms, [] { return true; });
    ASSERT_TRUE(w.result.has_value());
    EXPECT_TRUE(*w.result);
    EXPECT_LT(w.took, 1000ms);
}
