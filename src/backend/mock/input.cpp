/*
 * Prints the text or key name in quotes, unchecked, and succeeds at once; no key is pressed, and
 * an unknown name passes too.
 */
#include "backend/mock/input.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter::backend::mock {

asio::awaitable<core::Result<>> MockInputInjector::type_text(std::string text) {
    core::out("[mock-input] type_text: {}", core::quoted(text));
    co_return core::Result<>{};
}

asio::awaitable<core::Result<>> MockInputInjector::press_key(std::string name) {
    core::out("[mock-input] press_key: {}", core::quoted(name));
    co_return core::Result<>{};
}

} // namespace vanter::backend::mock
