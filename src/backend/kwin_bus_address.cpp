/*
 * Works out which session bus to dial from the environment, trying the most specific source first.
 */
#include "backend/kwin_proxy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vanter::backend {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !core::is_valid_utf8(value)) {
        return std::nullopt;
    }
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    return std::string(value);
}

} // namespace

std::string session_bus_address() {
    if (auto address = env_text("DBUS_SESSION_BUS_ADDRESS")) {
        return *address;
    }
    // An empty directory still counts as set and gives "unix:path=/bus".
    if (auto dir = env_text("XDG_RUNTIME_DIR")) {
        return fmt::format("unix:path={}/bus", *dir);
    }
    return fmt::format("unix:path=/run/user/{}/bus", geteuid());
}

} // namespace vanter::backend
