#pragma once
// Stands in for the KWin window manager: three fixed windows that never move;
// each move request is reported on standard output.

#include <vector>

#include "platform/window.hpp"

namespace vanter::backend::mock {

class MockWindowManager final : public platform::WindowManager {
public:
    // Windows "1" Firefox and "2" Terminal on MOCK-TOP, "3" File Manager on
    // MOCK-BOTTOM.
    MockWindowManager();

    asio::awaitable<core::Result<std::vector<types::WindowInfo>>> list_windows() override;
    asio::awaitable<core::Result<>> shuttle_window(std::string id, bool to_bottom) override;

private:
    const std::vector<types::WindowInfo> windows_;
};

} // namespace vanter::backend::mock
