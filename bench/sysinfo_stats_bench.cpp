// One statistics snapshot: on this machine's own procfs and sysfs, and on a
// tree that also offers what a handheld has (CPU sensors, GPU, battery),
// with the real procfs behind it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "backend/sysinfo_stats.hpp"

namespace {

namespace fs = std::filesystem;

// Only the loop body is timed, so building the provider stays out of the figure. One provider
// serves all iterations, so whatever it keeps between snapshots carries over.
void take_snapshots(benchmark::State& state, vanter::platform::StatsProvider& provider) {
    asio::io_context io;
    for (auto _ : state) {
        std::optional<vanter::types::StatsSnapshot> out;
        // The handler writes to out by reference, so io.run() must finish before out goes out of
        // scope. A result without a value leaves out empty.
        asio::co_spawn(io, provider.snapshot(), [&](std::exception_ptr, auto s) {
            if (s) {
                out = *s;
            }
        });
        io.run();
        // Running out of work leaves the context stopped; without a restart the next run() would
        // return at once and the coroutine would never start.
        io.restart();
        benchmark::DoNotOptimize(out);
    }
}

void BM_SnapshotThisMachine(benchmark::State& state) {
    vanter::backend::SysinfoStatsProvider provider;
    take_snapshots(state, provider);
}
BENCHMARK(BM_SnapshotThisMachine)->Unit(benchmark::kMicrosecond);

void BM_SnapshotHandheldTree(benchmark::State& state) {
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "vanter-statsXXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    // An ofstream creates no directories, so the parents come first; the temporary stream closes,
    // and so flushes, before the next put.
    auto put = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    fs::create_directory_symlink("/proc", root / "proc");
    put("sys/class/hwmon/hwmon0/name", "nvme\n");
    put("sys/class/hwmon/hwmon0/temp1_label", "Composite\n");
    // hwmon gives temperatures in thousandths of a degree: 38850 is 38.85 °C.
    put("sys/class/hwmon/hwmon0/temp1_input", "38850\n");
    put("sys/class/hwmon/hwmon1/name", "amdgpu\n");
    put("sys/class/hwmon/hwmon1/temp1_label", "edge\n");
    put("sys/class/hwmon/hwmon1/temp1_input", "47000\n");
    put("sys/class/hwmon/hwmon2/name", "k10temp\n");
    put("sys/class/hwmon/hwmon2/temp1_label", "Tctl\n");
    put("sys/class/hwmon/hwmon2/temp1_input", "55500\n");
    put("sys/class/hwmon/hwmon2/temp3_label", "Tccd1\n");
    put("sys/class/hwmon/hwmon2/temp3_input", "53000\n");
    put("sys/class/hwmon/hwmon3/name", "BAT0\n");
    put("sys/class/hwmon/hwmon3/temp1_input", "31000\n");
    put("sys/class/drm/card0/device/gpu_busy_percent", "12\n");
    put("sys/class/drm/card0/device/hwmon/hwmon1/temp1_input", "47000\n");
    put("sys/class/power_supply/BAT0/capacity", "81\n");
    put("sys/class/power_supply/BAT0/status", "Discharging\n");
    {
        // The inner scope destroys the provider before its tree is removed.
        vanter::backend::SysinfoStatsProvider provider(root);
        take_snapshots(state, provider);
    }
    // remove_all deletes the proc link itself and does not follow it into /proc.
    fs::remove_all(root);
}
BENCHMARK(BM_SnapshotHandheldTree)->Unit(benchmark::kMicrosecond);

} // namespace
