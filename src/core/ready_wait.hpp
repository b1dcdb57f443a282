#pragma once
// Waiting for what another thread announces by making a descriptor
// readable (an eventfd it writes once its result is in place).
//
// A readiness wake-up can be spurious: the reactor may pass on what it saw
// of an earlier descriptor that had the same number. So a wake-up only makes
// the waiter look at the result again, and only the deadline ends a wait
// that found none.

#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace vanter::core {

// Waits until done() holds, looking again each time `fd` becomes readable,
// but not past `deadline`. Yields whether done() held; a failed wait on the
// descriptor is an error. The descriptor stays with the caller.
template <typename Done>
asio::awaitable<Result<bool>> wait_until_done(int fd, asio::steady_timer::time_point deadline,
                                              Done done) {
    using namespace asio::experimental::awaitable_operators;
    using asio::experimental::as_tuple;
    const auto executor = co_await asio::this_coro::executor;
    struct Watch {
        asio::posix::stream_descriptor descriptor;
        ~Watch() { descriptor.release(); }
    } ready{asio::posix::stream_descriptor(executor, fd)};
    asio::steady_timer limit(executor, deadline);
    while (!done()) {
        if (asio::steady_timer::clock_type::now() >= deadline) {
            co_return false;
        }
        auto woken = co_await (ready.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                           as_tuple(asio::use_awaitable)) ||
                               limit.async_wait(as_tuple(asio::use_awaitable)));
        if (woken.index() == 0) {
            if (const auto [error] = std::get<0>(woken); error) {
                co_return fail("waiting for a descriptor failed: {}", error.message());
            }
        }
    }
    co_return true;
}

} // namespace vanter::core
