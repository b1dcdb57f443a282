#pragma once
// A wake-up signal for one waiting coroutine, notified from any thread.
//
// notify() either resumes the coroutine that waits right now or, when none
// does, makes the next wait() complete at once, so a notification that comes
// between "nothing to do" and "wait" is never lost. Spurious wake-ups are
// allowed: a woken coroutine looks at its sources again.
//
// Asio 1.22's channels lose messages under `||` and misbehave after a
// cancelled receive, so the program's queues signal through this instead.

#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace vanter::core {

class Waker {
public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Safe from any thread.
    void notify() {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) {
                notified_ = true;
                return;
            }
            waiter = std::move(waiter_);
        }
        waiter->resume();
    }

    // Completes once notify() has been called since the previous wait
    // completed. Only one coroutine may wait at a time. The coroutine resumes
    // on its own executor.
    asio::awaitable<void> wait() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (notified_) {
                    notified_ = false;
                    lock.unlock();
                    Holder<decltype(handler)>(std::move(handler)).resume();
                    return;
                }
                waiter_ = std::make_unique<Holder<decltype(handler)>>(std::move(handler));
            },
            asio::use_awaitable);
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
    };

    template <typename Handler> struct Holder final : Waiter {
        explicit Holder(Handler h)
            : handler(std::move(h)) {}
        // Always through the handler's executor: never inline in notify(),
        // which may run on a foreign thread or under the notifier's lock.
        void resume() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
        }
        Handler handler;
    };

    std::mutex mutex_; // guards notified_ and waiter_
    bool notified_ = false;
    std::unique_ptr<Waiter> waiter_;
};

} // namespace vanter::core
