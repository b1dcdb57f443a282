#pragma once

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "types/stats.hpp"

namespace vanter::platform {

// Takes statistics samples. snapshot() changes the provider's own state,
// so a provider serves one caller at a time.
class StatsProvider {
public:
    virtual ~StatsProvider() = default;
    virtual asio::awaitable<core::Result<types::StatsSnapshot>> snapshot() = 0;
};

} // namespace vanter::platform
