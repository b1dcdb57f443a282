// One pass of game mode's render loop at 1620x1080: the real interface in
// Qt Quick's software renderer on the game-mode platform, uploaded to a real
// GpuRenderer on Mesa's surfaceless EGL and presented on the recording DRM
// device. Each case reports the wall time of the pass's work, median and
// p99, next to the 16.7 ms frame budget ("x_budget": the median over the
// budget): a helper ends the pass's 16 ms wait as soon as it begins, so that
// the wait is not counted. Beside it, labelled "cpu_", the CPU time of the
// whole process in the pass (llvmpipe's threads, which do the GPU's work on
// this machine, included): on the device a GPU takes that part.
//
//   idle        nothing changed: nothing is repainted, uploaded or presented
//   clock       the clock text changed: its rectangle repainted and uploaded
//   tab_switch  another page shown: most of the picture repainted
//   client_unscaled  on the apps tab, a client commits a full-band frame
//                    (1620x984, drawn one to one) before every pass
//   client_scaled    the same with a 1280x720 frame that its viewport
//                    scales to the band
//   client_16x16_damage  the full-band client, of which a 16x16 square
//                    changed: only that is uploaded and drawn
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QQuickWindow>
#include <QtPlugin>

#include "backend/drm_platform/platform.hpp"
#include "backend/drm_platform/render_loop.hpp"
#include "fake_display.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"

Q_IMPORT_PLUGIN(VanterDrmIntegrationPlugin)

namespace {

using namespace vanter;
using namespace vanter::backend::drm_platform;

constexpr std::uint32_t W = 1620;
constexpr std::uint32_t H = 1080;
constexpr double kBudgetMs = 1000.0 / 60;

double process_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The platform, the interface and the loop, built once for every case.
struct Game {
    test::FakeDisplay display;
    std::shared_ptr<DrmPlatform> platform = std::make_shared<DrmPlatform>();
    std::optional<ui::App> app;
    std::optional<RenderLoop> loop;
    core::EventLoopReceiver<compositor::CompositorCommand> commands;
    core::EventLoopReceiver<compositor::TouchEvent> touches;
    core::EventLoopReceiver<compositor::KeyEvent> keys;

    Game() {
        platform->gpu = std::move(*display.create());
        platform->window = std::make_shared<SoftwareWindow>(W, H);
        auto ends = backend::drm_platform::share_with_compositor(*platform);
        touches = std::move(ends.touch_rx);
        keys = std::move(ends.key_rx);
        commands = std::move(ends.command_rx);
        platform->logical_width = W;
        platform->logical_height = H;
        platform->start = std::chrono::steady_clock::now();
        platform->state = std::make_shared<GameState>();
        platform->hooks.make_renderer = display.factory();
        (void)install_platform(platform);
        app.emplace(std::move(*ui::App::create()));
        app->window().show();
        loop.emplace(*platform);
        loop->start();
        for (int i = 0; i < 3; ++i) {
            loop->pass();
        }
    }
};

Game& game() {
    static Game g;
    return g;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A client's frame of w x h, drawn at the band's size.
compositor::SurfaceLayer client_frame(std::int32_t w, std::int32_t h) {
    compositor::ShmPixels shm;
    shm.fourcc = compositor::fourcc_xrgb8888;
    shm.width = w;
    shm.height = h;
    shm.stride = w * 4;
    std::vector<std::uint8_t> bytes(std::size_t(shm.stride) * std::size_t(h));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = std::uint8_t(i * 7 / 3);
    }
    shm.data = std::move(bytes);
    compositor::SurfaceLayer layer{std::move(shm), 0, 0};
    layer.width = 1620;
    layer.height = 984;
    layer.source = compositor::SourceRect{0, 0, double(w), double(h)};
    return layer;
}

// Ends the loop's wait as soon as it begins, while it lives.
class WaitEnder {
public:
    explicit WaitEnder(compositor::RenderWaker& waker)
        : thread_([this, &waker] {
            while (running_.load()) {
                waker.wake();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }) {}
    ~WaitEnder() {
        running_.store(false);
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

template <typename Change> void passes(benchmark::State& state, Change&& change) {
    Game& g = game();
    std::vector<double> cpu, wall;
    {
        WaitEnder ender(*g.platform->waker);
        for (auto _ : state) {
            change(g);
            const double cpu_start = process_cpu_ms();
            const double wall_start = wall_ms();
            g.loop->pass();
            wall.push_back(wall_ms() - wall_start);
            cpu.push_back(process_cpu_ms() - cpu_start);
            g.commands.dispatch([](compositor::CompositorCommand) {}, [] {});
        }
    }
    state.counters["median_ms"] = median(wall);
    state.counters["p99_ms"] = p99(wall);
    state.counters["budget_ms"] = kBudgetMs;
    state.counters["x_budget"] = median(wall) / kBudgetMs;
    state.counters["cpu_median_ms"] = median(cpu);
    state.counters["cpu_x_budget"] = median(cpu) / kBudgetMs;
}

void BM_ClientPass(benchmark::State& state, std::int32_t w, std::int32_t h, bool small_damage) {
    Game& g = game();
    compositor::SurfaceLayer frame = client_frame(w, h);
    if (small_damage) {
        // The same surface again, with a 16 x 16 square that changed.
        compositor::SurfaceLayer first = client_frame(w, h);
        first.surface = frame.surface = 1;
        frame.damage = std::vector<compositor::BufferRect>{{700, 300, 16, 16}};
        g.platform->state->current_tab = 2;
        g.platform->client_active->store(true);
        g.platform->layers->replace({first});
        g.loop->pass();
    }
    g.platform->state->current_tab = 2;
    g.platform->client_active->store(true);
    passes(state, [&](Game& game) { game.platform->layers->replace({frame}); });
    g.platform->client_active->store(false);
    g.platform->state->current_tab = 0;
    g.loop->pass();
}

void BM_IdlePass(benchmark::State& state) {
    passes(state, [](Game&) {});
}

void BM_ClockPass(benchmark::State& state) {
    int minute = 0;
    passes(state, [&](Game& g) {
        g.app->stats_store().set_clock(
            QStringLiteral("12:%1").arg(minute++ % 60, 2, 10, QChar('0')));
    });
}

void BM_TabSwitchPass(benchmark::State& state) {
    int tab = 0;
    passes(state, [&](Game& g) { g.app->set_active_tab(tab++ % 2); });
}

} // namespace

BENCHMARK(BM_IdlePass)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockPass)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabSwitchPass)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientPass, client_unscaled, 1620, 984, false)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientPass, client_scaled, 1280, 720, false)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientPass, client_16x16_damage, 1620, 984, true)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
