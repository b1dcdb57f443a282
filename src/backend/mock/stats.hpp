#pragma once
// Stands in for the system statistics: a synthetic sample that rises and
// falls on a sine of the call count.

#include <cstdint>

#include "platform/stats.hpp"

namespace vanter::backend::mock {

class MockStatsProvider final : public platform::StatsProvider {
public:
    // tick counts the snapshots taken; the next one uses tick + 1.
    explicit MockStatsProvider(std::uint32_t tick = 0)
        : tick_(tick) {}

    asio::awaitable<core::Result<types::StatsSnapshot>> snapshot() override;

    // The sample for a given call count, as snapshot() computes it.
    static types::StatsSnapshot sample(std::uint32_t tick);

private:
    std::uint32_t tick_;
};

} // namespace vanter::backend::mock
