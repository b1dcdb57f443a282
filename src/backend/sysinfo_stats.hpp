#pragma once
// Statistics from procfs and sysfs: CPU load and memory from /proc, CPU
// temperature from the hwmon sensors, GPU load and temperature from the DRM
// cards, the battery from the power supplies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/stats.hpp"

namespace vanter::backend {

// The first existing path that `pattern` matches, in glob(3)'s sorted order
// (in the last component `*` matches names starting with a dot too; glibc
// leaves them out of the components before it); invalid UTF-8 replaced.
// Entries that cannot be examined are skipped. Nothing when no path matches
// or the pattern is invalid.
std::optional<std::string> find_sysfs_glob(const std::string& pattern);

// The number in a small sysfs file, white space trimmed at both ends; nothing
// when the file cannot be read, is not UTF-8, or holds no decimal number.
// The read is done inline: sysfs attributes are a few bytes from kernel
// memory, cheaper than a hop to another thread.
asio::awaitable<std::optional<float>> read_sysfs_f32(std::string path);

// The readers of the files' texts. Only plain decimal numbers count:
// "nan", "inf", hexadecimal and values beyond the type are unreadable.

// A sysfs attribute: one number, white space trimmed at both ends.
std::optional<float> parse_sysfs_number(std::string_view text);

// MemTotal and MemAvailable of /proc/meminfo, in bytes (the file gives kB);
// a missing MemAvailable counts as 0. Nothing when MemTotal is missing or
// either value is no number or does not fit in bytes.
struct MemInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
std::optional<MemInfo> parse_meminfo(std::string_view text);

// The cumulative jiffies of the "cpu" line, the first of /proc/stat.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

class SysinfoStatsProvider final : public platform::StatsProvider {
public:
    // Takes the first CPU and memory reading, picks the CPU's temperature
    // sensor and resolves the sysfs paths, all under `root` (tests point it
    // at a fixture tree). Never fails and writes nothing.
    explicit SysinfoStatsProvider(std::filesystem::path root = "/");

    // Never fails: what cannot be read stays absent.
    asio::awaitable<core::Result<types::StatsSnapshot>> snapshot() override;

private:
    void refresh_system();

    std::string root_;
    // system: CPU load over the time since the previous refresh, memory
    std::optional<CpuTimes> cpu_times_;
    float cpu_usage_ = 0;
    std::uint64_t mem_total_ = 0;
    std::uint64_t mem_available_ = 0;
    // The CPU's hwmon input (millidegrees Celsius), chosen once by label
    std::optional<std::string> cpu_temp_input_;
    std::optional<std::string> gpu_busy_path_;
    std::optional<std::string> gpu_temp_path_;
    std::optional<std::string> battery_capacity_path_;
    std::optional<std::string> battery_status_path_;
};

std::unique_ptr<platform::StatsProvider> make_sysinfo_stats_provider();

} // namespace vanter::backend
