// One render pass of the GPU renderer on Mesa's surfaceless EGL: the
// 1620x1080 interface uploaded and a frame drawn with one full-band shm
// layer. Each case reports the median and p99 of its passes, next to a
// plain memcpy of the same interface bytes from cold memory measured in the
// same run ("x_memcpy": the case's median over the memcpy's).
//
//   full      the whole interface uploaded, the whole frame drawn
//   client    the client committed: its layer imported again, the band drawn
//   one_text  one 200x40 rectangle of the interface changed
//   idle      nothing changed: the frame is only shown again
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "fake_display.hpp"

namespace {

using namespace vanter;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t W = 1620;
constexpr std::uint32_t H = 1080;

double memcpy_median_ms = 0;

// Times each pass and reports median and p99 in milliseconds.
// The memcpy case is the reference: it runs first and sets memcpy_median_ms.
template <typename Pass> void timed(benchmark::State& state, bool reference, Pass&& pass) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        pass();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    if (reference) {
        memcpy_median_ms = median;
    } else if (memcpy_median_ms > 0) {
        state.counters["x_memcpy"] = median / memcpy_median_ms;
    }
}

// From cold memory, as frames come: 24 pictures (168 MB) in turn, more than
// the caches hold.
void BM_Memcpy(benchmark::State& state) {
    constexpr std::size_t frames = 24;
    std::vector<std::vector<std::uint32_t>> from(
        frames, std::vector<std::uint32_t>(std::size_t(W) * H, 0xff336699));
    std::vector<std::vector<std::uint32_t>> to(frames,
                                               std::vector<std::uint32_t>(std::size_t(W) * H));
    std::size_t i = 0;
    timed(state, true, [&] {
        const std::size_t k = i++ % frames;
        std::memcpy(to[k].data(), from[k].data(), from[k].size() * 4);
        benchmark::DoNotOptimize(to[k].data());
        benchmark::ClobberMemory();
    });
}

compositor::SurfaceLayer band_layer() {
    compositor::ShmPixels shm;
    shm.fourcc = compositor::fourcc_xrgb8888;
    shm.width = W;
    shm.height = 984;
    shm.stride = W * 4;
    shm.data = std::vector<std::uint8_t>(std::size_t(shm.stride) * shm.height, 0x7f);
    return {std::move(shm), 0, 0};
}

enum class Pass { Full, Client, OneText, Idle };

void BM_Frame(benchmark::State& state, Pass kind) {
    test::FakeDisplay display;
    auto gpu = display.create();
    if (!gpu) {
        state.SkipWithError(gpu.error().display().c_str());
        return;
    }
    backend::GpuRenderer& r = **gpu;
    std::vector<std::uint32_t> ui(std::size_t(W) * H, 0xff1a1a2e);
    const compositor::SurfaceLayer layer = band_layer();
    std::vector<backend::LayerTexture> layers = {*r.import_layer(layer)};
    if (!r.import_ui_texture(ui, W, H)) {
        state.SkipWithError("interface upload failed");
        return;
    }
    const backend::PixelRect text{700, 10, 200, 40};
    std::uint32_t frame = 0;
    timed(state, false, [&] {
        backend::RendererResult<backend::TextureHandle> texture;
        switch (kind) {
        case Pass::Full:
            texture = r.import_ui_texture(ui, W, H);
            break;
        case Pass::Client:
            layers = {*r.import_layer(layer)};
            texture = r.import_ui_texture(ui, W, H, {});
            break;
        case Pass::OneText:
            for (std::int32_t y = text.y; y < text.y + text.height; ++y) {
                std::fill_n(&ui[std::size_t(y) * W + text.x], text.width, 0xff000000 | ++frame);
            }
            texture = r.import_ui_texture(ui, W, H, std::span(&text, 1));
            break;
        case Pass::Idle:
            texture = r.import_ui_texture(ui, W, H, {});
            break;
        }
        if (!texture || !r.render_frame(&*texture, layers, true, W, H) || !r.cleanup()) {
            state.SkipWithError("frame failed");
        }
    });
}

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Frame, full, Pass::Full)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Frame, client, Pass::Client)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Frame, one_text, Pass::OneText)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Frame, idle, Pass::Idle)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_MAIN();
