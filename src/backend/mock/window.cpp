#include "backend/mock/window.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter::backend::mock {

MockWindowManager::MockWindowManager()
    : windows_{{"1", "Firefox", "MOCK-TOP"},
               {"2", "Terminal", "MOCK-TOP"},
               {"3", "File Manager", "MOCK-BOTTOM"}} {}

asio::awaitable<core::Result<std::vector<types::WindowInfo>>> MockWindowManager::list_windows() {
    co_return windows_;
}

asio::awaitable<core::Result<>> MockWindowManager::shuttle_window(std::string id, bool to_bottom) {
    // The id is not looked up and the list does not change.
    core::out("[mock-window] shuttle {} \u2192 {}", core::quoted(id),
              to_bottom ? "MOCK-BOTTOM" : "MOCK-TOP");
    co_return core::Result<>{};
}

} // namespace vanter::backend::mock
