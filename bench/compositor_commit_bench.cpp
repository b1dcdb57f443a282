// One commit of a 1620x1080 shared-memory buffer, from the client's commit to
// the layer list stored for the render loop, through the real compositor
// thread; next to a plain memcpy of the same bytes, the copy the commit
// cannot avoid. Each reports the median and the 99th percentile of its
// iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;

namespace {

constexpr int width = 1620;
constexpr int height = 1080;
constexpr std::size_t bytes = std::size_t(width) * height * 4;

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) {
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ShmCommitToStoredLayers(benchmark::State& state) {
    CompositorHarness harness;
    if (!harness.started()) {
        state.SkipWithError("the compositor did not start");
        return;
    }
    TestClient client(harness.socket_path);
    auto& window = client.create_window("main");
    wl_buffer* buffer = client.create_buffer("frame", width, height);
    client.roundtrip();
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        wl_surface_attach(window.surface, buffer, 0, 0);
        wl_surface_damage_buffer(window.surface, 0, 0, width, height);
        wl_surface_commit(window.surface);
        wl_display_flush(client.display());
        std::vector<SurfaceLayer> layers;
        // Spin rather than wait on the waker: a wake that comes before the
        // wait would cost a whole 16 ms time-out.
        while ((layers = harness.layers->take()).empty()) {
            std::this_thread::yield();
        }
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(layers.data());
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    report(state, std::move(ms));
}
BENCHMARK(BM_ShmCommitToStoredLayers)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheSameBytes(benchmark::State& state) {
    std::vector<std::uint8_t> from(bytes, 0x5a);
    std::vector<std::uint8_t> to(bytes);
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        auto end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    report(state, std::move(ms));
}
BENCHMARK(BM_MemcpyOfTheSameBytes)->Iterations(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
