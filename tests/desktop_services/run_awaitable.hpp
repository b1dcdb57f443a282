#pragma once
// Runs one coroutine to its end on a private io_context.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace vanter::test {

template <typename T> T run_awaitable(asio::awaitable<T> body) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
        error = e;
        out.emplace(std::move(value));
    });
    io.run();
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*out);
}

} // namespace vanter::test
