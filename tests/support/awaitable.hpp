#pragma once
// Running a coroutine to its end from a test.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace vanter::test {

// Runs body on ctx until it completes; rethrows what it threw.
template <typename T> T run_to_end(asio::io_context& ctx, asio::awaitable<T> body) {
    std::exception_ptr failure;
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
    });
    ctx.restart();
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

inline void run_to_end(asio::io_context& ctx, asio::awaitable<void> body) {
    std::exception_ptr failure;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) { failure = e; });
    ctx.restart();
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The same on a private io_context.
template <typename T> T run_to_end(asio::awaitable<T> body) {
    asio::io_context ctx;
    return run_to_end(ctx, std::move(body));
}

} // namespace vanter::test
