#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace vanter::platform {

// Types into whatever application has the keyboard focus.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual asio::awaitable<core::Result<>> type_text(std::string text) = 0;
    // One key by its key name, as the on-screen keyboard sends it.
    virtual asio::awaitable<core::Result<>> press_key(std::string name) = 0;
};

} // namespace vanter::platform
