// Single precision throughout, each a * b + c rounded twice: this file is
// compiled with -ffp-contract=off so that no fused multiply-add changes the
// last bits of the values.
#include "backend/mock/stats.hpp"

#include <cmath>

namespace vanter::backend::mock {

types::StatsSnapshot MockStatsProvider::sample(std::uint32_t tick) {
    const float a = static_cast<float>(tick) * 0.1f;
    const float s = std::sin(a) * 0.5f + 0.5f;
    const float mem_mib_bytes = (s * 4.0f + 4.0f) * 1024.0f * 1024.0f;

    types::StatsSnapshot snap;
    snap.cpu_usage = s * 50.0f + 15.0f;
    snap.cpu_temp = s * 20.0f + 45.0f;
    snap.gpu_usage = s * 40.0f + 10.0f;
    snap.gpu_temp = s * 15.0f + 40.0f;
    snap.battery_percent = s * -30.0f + 85.0f;
    snap.mem_total = 17179869184ull; // 16 GiB
    snap.mem_used = static_cast<std::uint64_t>(mem_mib_bytes * 1024.0f);
    snap.battery_charging = false;
    return snap;
}

asio::awaitable<core::Result<types::StatsSnapshot>> MockStatsProvider::snapshot() {
    ++tick_; // wraps from 4294967295 to 0
    co_return sample(tick_);
}

} // namespace vanter::backend::mock
