#pragma once
// The event-loop channel: unbounded and first-in first-out. Its receiving end
// is an event source of a callback event loop (the compositor's): every send, and
// the drop of the last sender, makes an eventfd readable, which ends the
// loop's wait. Messages sent before the source is registered wait in the
// channel.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/panic.hpp"
#include "core/unique_fd.hpp"

namespace vanter::core {

namespace detail {

template <typename T> struct EventLoopShared {
    std::mutex mutex;
    std::deque<T> queue;        // guarded by mutex
    std::size_t senders = 1;    // guarded by mutex
    bool receiver_alive = true; // guarded by mutex
    UniqueFd event_fd;          // set once at creation

    void signal() const {
        std::uint64_t one = 1;
        // The counter cannot overflow in practice; EAGAIN would mean it is
        // readable already, which is all a wake needs.
        while (::write(event_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
};

} // namespace detail

template <typename T> class EventLoopSender {
public:
    EventLoopSender() = default;
    explicit EventLoopSender(std::shared_ptr<detail::EventLoopShared<T>> shared)
        : shared_(std::move(shared)) {}
    EventLoopSender(const EventLoopSender& other)
        : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    EventLoopSender(EventLoopSender&& other) noexcept = default;
    EventLoopSender& operator=(EventLoopSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~EventLoopSender() { reset(); }

    // Never blocks. Fails (false) once the receiving end is gone.
    bool send(T message) const {
        if (!shared_) {
            return false;
        }
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) {
                return false;
            }
            shared_->queue.push_back(std::move(message));
        }
        shared_->signal();
        return true;
    }

    void reset() {
        if (!shared_) {
            return;
        }
        bool last;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) {
            shared_->signal();
        }
        shared_.reset();
    }

private:
    std::shared_ptr<detail::EventLoopShared<T>> shared_;
};

template <typename T> class EventLoopReceiver {
public:
    EventLoopReceiver() = default;
    explicit EventLoopReceiver(std::shared_ptr<detail::EventLoopShared<T>> shared)
        : shared_(std::move(shared)) {}
    EventLoopReceiver(EventLoopReceiver&&) noexcept = default;
    EventLoopReceiver& operator=(EventLoopReceiver&& other) noexcept {
        close();
        shared_ = std::move(other.shared_);
        closed_reported_ = other.closed_reported_;
        return *this;
    }
    ~EventLoopReceiver() { close(); }

    explicit operator bool() const { return bool(shared_); }

    // The descriptor to watch for readability.
    int fd() const { return shared_ ? shared_->event_fd.get() : -1; }

    // Delivers every message that arrived, in order, then reports the channel
    // closed once when every sender is gone and nothing is left.
    template <typename OnMessage, typename OnClosed>
    void dispatch(OnMessage&& on_message, OnClosed&& on_closed) {
        if (!shared_) {
            return;
        }
        std::uint64_t count;
        while (::read(shared_->event_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        for (;;) {
            std::optional<T> message;
            bool closed = false;
            {
                std::lock_guard lock(shared_->mutex);
                if (!shared_->queue.empty()) {
                    message.emplace(std::move(shared_->queue.front()));
                    shared_->queue.pop_front();
                } else {
                    closed = shared_->senders == 0;
                }
            }
            if (message) {
                on_message(std::move(*message));
                continue;
            }
            if (closed && !closed_reported_) {
                closed_reported_ = true;
                on_closed();
            }
            return;
        }
    }

private:
    void close() {
        if (!shared_) {
            return;
        }
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        shared_->queue.clear();
    }

    std::shared_ptr<detail::EventLoopShared<T>> shared_;
    bool closed_reported_ = false;
};

// Creates a channel with one sender. Running out of descriptors here is a
// fatal error of the start-up that creates it.
template <typename T>
std::pair<EventLoopSender<T>, EventLoopReceiver<T>> make_event_loop_channel() {
    auto shared = std::make_shared<detail::EventLoopShared<T>>();
    shared->event_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->event_fd) {
        panic(fmt::format("failed to create event-loop channel: {}", os_error_text(errno)));
    }
    return {EventLoopSender<T>(shared), EventLoopReceiver<T>(shared)};
}

} // namespace vanter::core
