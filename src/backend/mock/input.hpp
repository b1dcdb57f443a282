#pragma once
// Stands in for the uinput keyboard: reports each request on standard output.

#include "platform/input.hpp"

namespace vanter::backend::mock {

class MockInputInjector final : public platform::InputInjector {
public:
    asio::awaitable<core::Result<>> type_text(std::string text) override;
    asio::awaitable<core::Result<>> press_key(std::string name) override;
};

} // namespace vanter::backend::mock
