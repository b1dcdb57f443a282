#pragma once
// A lock for coroutines: a holder that has to wait is suspended instead of
// blocking its thread, and the lock passes to waiters in the order they came.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace vanter::backend {

class AsyncMutex {
public:
    // Held lock; releases on destruction.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_ != nullptr) {
                mutex_->unlock();
            }
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex)
            : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        {
            std::lock_guard lock(state_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { enqueue(std::move(handler)); }, asio::use_awaitable);
        // unlock() handed the lock over without clearing locked_.
        co_return Guard(this);
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
    };

    template <typename Handler> struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler h)
            : handler(std::move(h))
            , work(asio::get_associated_executor(handler)) {}
        void resume() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        }
        Handler handler;
        // Keeps the waiter's executor running while it is parked here.
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };

    template <typename Handler> void enqueue(Handler handler) {
        std::unique_lock lock(state_);
        if (!locked_) {
            // Released between the fast path and here.
            locked_ = true;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
        }
        waiters_.push_back(std::make_unique<HandlerWaiter<Handler>>(std::move(handler)));
    }

    void unlock() {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lock(state_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->resume();
    }

    // Guards locked_ and waiters_: lock() and unlock() may run on different
    // worker threads of the run time.
    std::mutex state_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

} // namespace vanter::backend
