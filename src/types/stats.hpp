#pragma once

#include <cstdint>
#include <optional>

namespace vanter::types {

// One sample of the system's state. Absent values are shown as 0.
struct StatsSnapshot {
    float cpu_usage = 0;                  // percent, 0 to 100
    std::optional<float> cpu_temp;        // degrees Celsius; may be NaN (sensor without reading)
    std::optional<float> gpu_usage;       // percent
    std::optional<float> gpu_temp;        // degrees Celsius
    std::uint64_t mem_used = 0;           // bytes
    std::uint64_t mem_total = 0;          // bytes
    std::optional<float> battery_percent; // percent
    bool battery_charging = false;
};

} // namespace vanter::types
