#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "types/window.hpp"

namespace vanter::platform {

// Lists desktop windows and moves them between the two screens.
class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual asio::awaitable<core::Result<std::vector<types::WindowInfo>>> list_windows() = 0;
    virtual asio::awaitable<core::Result<>> shuttle_window(std::string id, bool to_bottom) = 0;
};

} // namespace vanter::platform
