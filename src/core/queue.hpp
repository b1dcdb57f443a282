#pragma once
// A bounded first-in, first-out queue between threads: several sending ends,
// one receiving end.
//
// A send either places the value at the tail at once or fails because the
// queue is full or closed; the value is then dropped. send() can instead
// wait for room. The receiver takes values without waiting and learns about
// new ones (and about the queue closing) through a Waker it attaches.
//
// Closing: the queue is closed for senders once the receiving end is gone,
// and closed for the receiver once every sending end is gone and the values
// left have been taken.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/waker.hpp"

namespace vanter::core {

enum class SendStatus { Sent, Full, Closed };
enum class ReceiveStatus { Empty, Closed };

namespace detail {

template <typename T> struct QueueState {
    explicit QueueState(std::size_t capacity)
        : capacity(capacity) {}

    std::mutex mutex; // guards every member below
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Waker> receiver_waker;
    std::vector<std::shared_ptr<Waker>> room_waiters; // senders waiting in send()

    // Called with the lock held; the wakers only post.
    void wake_receiver() {
        if (receiver_waker) {
            receiver_waker->notify();
        }
    }
    void wake_room_waiters() {
        for (auto& w : room_waiters) {
            w->notify();
        }
        room_waiters.clear();
    }
};

} // namespace detail

template <typename T> class QueueReceiver;

// A sending end. Copies are further sending ends of the same queue.
template <typename T> class QueueSender {
public:
    QueueSender(const QueueSender& other)
        : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept
        : state_(std::move(other.state_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Never waits.
    SendStatus try_send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return SendStatus::Closed;
        }
        if (state_->items.size() >= state_->capacity) {
            return SendStatus::Full;
        }
        state_->items.push_back(std::move(value));
        state_->wake_receiver();
        return SendStatus::Sent;
    }

    // Waits while the queue is full; Closed when the receiver is gone.
    asio::awaitable<SendStatus> send(T value) const {
        std::shared_ptr<Waker> room;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) {
                    co_return SendStatus::Closed;
                }
                if (state_->items.size() < state_->capacity) {
                    state_->items.push_back(std::move(value));
                    state_->wake_receiver();
                    co_return SendStatus::Sent;
                }
                if (!room) {
                    room = std::make_shared<Waker>();
                }
                state_->room_waiters.push_back(room);
            }
            co_await room->wait();
        }
    }

    // Releases this end now (as its destruction would).
    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->wake_receiver();
            }
        }
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s)
        : state_(std::move(s)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

// The receiving end; there is exactly one.
template <typename T> class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // The oldest value, or why there is none. Never waits.
    std::expected<T, ReceiveStatus> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) {
            return std::unexpected(state_->senders == 0 ? ReceiveStatus::Closed
                                                        : ReceiveStatus::Empty);
        }
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->wake_room_waiters();
        return value;
    }

    // The waker notified on every send and when the last sender goes.
    void set_waker(std::shared_ptr<Waker> waker) {
        std::lock_guard lock(state_->mutex);
        state_->receiver_waker = std::move(waker);
        // Something may have arrived before the waker was attached.
        if (!state_->items.empty() || state_->senders == 0) {
            state_->wake_receiver();
        }
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s)
        : state_(std::move(s)) {}

    void close() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
        state_->receiver_waker.reset();
        state_->wake_room_waiters();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T> std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

} // namespace vanter::core
