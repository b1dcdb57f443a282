/*
 * Turns the callback-style D-Bus calls of sdbus-c++ into coroutines that yield a text or an error.
 * connect() opens the bus connection on a helper thread, then builds the proxy around it. Each
 * request hops onto the strand, sends its message, joins pending_ and sleeps on its own timer. One
 * drive() loop serves the pending calls together; a reply callback or a broken connection leads to
 * finish(), which stores the outcome and wakes the sleeper. The loop ends when pending_ is empty,
 * and the next call starts it again.
 */
#include "backend/kwin_proxy.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "core/ready_wait.hpp"
#include "core/thread.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

namespace {

std::string dbus_error_text(const sdbus::Error& e) {
    if (e.getMessage().empty()) {
        return e.getName();
    }
    return fmt::format("{}: {}", e.getName(), e.getMessage());
}

} // namespace

// Shared by the waiting coroutine and pending_; the reply callback holds it weakly. The timer
// serves as a signal: it is set to the end of time, so in practice only cancel() ends the wait.
struct VanterShuttleProxy::PendingCall {
    explicit PendingCall(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}

    std::optional<core::Result<std::string>> outcome;
    asio::steady_timer wake; // cancelled once outcome is set
    // Kept so that drive() can withdraw the call when the connection breaks.
    sdbus::PendingAsyncCall handle;
};

namespace {

// sdbus-c++ opens a connection synchronously, through the bus's handshake,
// and waits as long as a silent bus lets it. So the opening runs on a thread
// of its own that reports through an eventfd; the run time waits for that
// with a time limit and leaves a hung opening behind. The thread touches
// nothing of the run time, which may be gone by the time it ends.
struct Opening {
    core::UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // written once when done
    std::mutex mutex;                                             // guards the three fields below
    bool done = false;
    std::unique_ptr<sdbus::IConnection> connection;
    std::string error;
};

asio::awaitable<core::Result<std::unique_ptr<sdbus::IConnection>>>
open_connection(std::string address) {
    // Owned by both the thread and this coroutine. After a time-out the thread holds the last
    // reference, so a connection that opens late is destroyed along with the eventfd.
    auto opening = std::make_shared<Opening>();
    if (!opening->ready) {
        co_return core::fail("cannot open the D-Bus connection: {}", core::os_error_text(errno));
    }
    auto started = core::spawn_thread("dbus-open", [opening, address] {
        std::unique_ptr<sdbus::IConnection> connection;
        std::string error;
        try {
            connection = sdbus::createSessionBusConnectionWithAddress(address);
        } catch (const sdbus::Error& e) {
            error = dbus_error_text(e);
        }
        // Taken only after the opening has ended: held during the handshake, it would block the
        // predicate below on a silent bus.
        std::lock_guard lock(opening->mutex);
        opening->done = true;
        opening->connection = std::move(connection);
        opening->error = std::move(error);
        const std::uint64_t one = 1;
        // Adding 1 makes the counter non-zero and so the descriptor readable. done is set first,
        // so whoever this wakes finds the result in place.
        [[maybe_unused]] auto written = ::write(opening->ready.get(), &one, sizeof one);
    });
    if (!started) {
        co_return core::fail("cannot open the D-Bus connection: {}", started.error().message());
    }

    auto answered = co_await core::wait_until_done(
        opening->ready.get(), asio::steady_timer::clock_type::now() + kDBusCallTimeout, [&] {
            std::lock_guard lock(opening->mutex);
            return opening->done;
        });
    if (!answered) {
        co_return core::fail("cannot open the D-Bus connection: {}", answered.error().message());
    }
    if (!*answered) {
        co_return core::fail("no answer from the D-Bus bus at {} within {} s", address,
                             kDBusCallTimeout.count());
    }
    std::lock_guard lock(opening->mutex);
    if (!opening->connection) {
        co_return core::fail(opening->error);
    }
    co_return std::move(opening->connection);
}

} // namespace

asio::awaitable<core::Result<std::shared_ptr<VanterShuttleProxy>>>
VanterShuttleProxy::connect(asio::any_io_executor executor, std::string address) {
    auto connection = co_await open_connection(std::move(address));
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        // The proxy keeps a reference to the connection. Moving the unique_ptr later does not move
        // the object itself, so that reference stays valid.
        proxy = sdbus::createProxy(**connection, kKWinService, kShuttleObjectPath);
    } catch (const sdbus::Error& e) {
        co_return core::fail(dbus_error_text(e));
    }
    try {
        // The constructor is private, out of reach of make_shared. It throws std::system_error
        // when asio cannot register the socket.
        co_return std::shared_ptr<VanterShuttleProxy>(
            new VanterShuttleProxy(std::move(executor), std::move(*connection), std::move(proxy)));
    } catch (const std::system_error& e) {
        co_return core::fail("cannot watch the D-Bus connection: {}", e.what());
    }
}

VanterShuttleProxy::VanterShuttleProxy(asio::any_io_executor executor,
                                       std::unique_ptr<sdbus::IConnection> connection,
                                       std::unique_ptr<sdbus::IProxy> proxy)
    : strand_(asio::make_strand(executor))
    , connection_(std::move(connection))
    , proxy_(std::move(proxy))
    , socket_(strand_)
    , driver_wake_(strand_) {
    socket_.assign(connection_->getEventLoopPollData().fd);
}

VanterShuttleProxy::~VanterShuttleProxy() {
    // The socket belongs to the connection; forget it before that closes it.
    socket_.release();
    // The proxy refers to the connection and must go before it.
    proxy_.reset();
    connection_.reset();
}

asio::awaitable<core::Result<std::string>> VanterShuttleProxy::list_windows() {
    return call("listWindows", {});
}

asio::awaitable<core::Result<std::string>> VanterShuttleProxy::list_outputs() {
    return call("listOutputs", {});
}

asio::awaitable<core::Result<std::string>>
VanterShuttleProxy::move_window_to_output(std::string window_id, std::string output) {
    return call("moveWindowToOutput", {std::move(window_id), std::move(output)});
}

asio::awaitable<core::Result<std::string>> VanterShuttleProxy::call(std::string method,
                                                                    std::vector<std::string> args) {
    // The body runs on strand_, while the caller resumes on its own executor with the result.
    co_return co_await asio::co_spawn(strand_, call_on_strand(std::move(method), std::move(args)),
                                      asio::use_awaitable);
}

asio::awaitable<core::Result<std::string>>
VanterShuttleProxy::call_on_strand(std::string method, std::vector<std::string> args) {
    // Keeps the proxy alive until the reply is in, even if the caller drops its pointer.
    auto self = shared_from_this();
    auto call = std::make_shared<PendingCall>(strand_);
    try {
        sdbus::MethodCall message = proxy_->createMethodCall(kShuttleInterface, method);
        for (const std::string& arg : args) {
            message << arg;
        }
        // Weak, so that a callback stored in the proxy does not keep the call alive.
        std::weak_ptr<PendingCall> weak = call;
        call->handle = proxy_->callMethod(
            message,
            [this, weak](sdbus::MethodReply& reply, const sdbus::Error* error) {
                auto call = weak.lock();
                if (!call) {
                    return;
                }
                if (error) {
                    finish(call, core::fail(dbus_error_text(*error)));
                    return;
                }
                // Extraction throws when the reply does not hold a string; the call must still get
                // an outcome, or its coroutine would sleep on.
                try {
                    std::string text;
                    reply >> text;
                    finish(call, std::move(text));
                } catch (const sdbus::Error& e) {
                    finish(call, core::fail(dbus_error_text(e)));
                }
            },
            kDBusCallTimeout);
    } catch (const sdbus::Error& e) {
        co_return core::fail(dbus_error_text(e));
    }
    // Reached only when sending succeeded, so pending_ holds no call that can't be answered. The
    // callback cannot have run yet, as nothing has been awaited since the send.
    pending_.push_back(call);
    if (driving_) {
        // The driver waits with a deadline computed before this call.
        driver_wake_.cancel();
    } else {
        // Set before the spawn, so that a call arriving before drive() first runs does not start a
        // second loop.
        driving_ = true;
        asio::co_spawn(strand_, drive(), asio::detached);
    }
    // The outcome is tested before each wait because a cancel() with no wait under way wakes
    // nobody. as_tuple returns the cancellation as a value instead of throwing it.
    while (!call->outcome) {
        call->wake.expires_at(asio::steady_timer::time_point::max());
        co_await call->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return std::move(*call->outcome);
}

// Ends a call, whatever its result. The reference must not point into pending_, since the erase
// shifts or destroys the elements there.
void VanterShuttleProxy::finish(const std::shared_ptr<PendingCall>& call,
                                core::Result<std::string> outcome) {
    std::erase(pending_, call);
    call->outcome = std::move(outcome);
    call->wake.cancel();
}

// Runs sd-bus's processing while calls are pending: everything that is
// ready, then a wait for the socket or sd-bus's next deadline (the calls'
// time-outs), whichever comes first. Replies run their callbacks from
// processPendingRequest, here on the strand.
asio::awaitable<void> VanterShuttleProxy::drive() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    while (!pending_.empty()) {
        sdbus::IConnection::PollData poll{};
        try {
            // True means something was handled and more may be ready, so the loop goes round
            // without waiting, unless that was the last pending call.
            if (connection_->processPendingRequest()) {
                continue;
            }
            poll = connection_->getEventLoopPollData();
        } catch (const sdbus::Error& e) {
            // The connection is broken; nothing will answer these calls.
            const std::string text = dbus_error_text(e);
            // Iterates over a copy, because finish() erases from pending_.
            for (auto& call : std::vector(pending_)) {
                call->handle.cancel();
                finish(call, core::fail(text));
            }
            break;
        }
        if (pending_.empty()) {
            break;
        }
        const auto direction = (poll.events & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                                       : asio::posix::descriptor_base::wait_read;
        // With a single call sent 2 s ago and a limit of 5 s, this is about 3 s. Without a
        // deadline the hour merely leads to another round.
        const auto timeout = poll.getRelativeTimeout();
        driver_wake_.expires_after(timeout ? *timeout : std::chrono::hours(1));
        // The operator || waits for the first branch that does not throw. as_tuple makes a
        // cancelled timer count as finished; otherwise driver_wake_.cancel() would leave the loop
        // waiting on the socket.
        co_await (
            socket_.async_wait(direction, asio::experimental::as_tuple(asio::use_awaitable)) ||
            driver_wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
    // No await lies between finding pending_ empty and this line, so no call can slip in and rely
    // on a loop that is ending.
    driving_ = false;
}

} // namespace vanter::backend
