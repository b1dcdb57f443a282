// One pass of game mode's render loop at 1620x1080: the real interface in
// Qt Quick's software renderer on the game-mode platform, uploaded to a real
// GpuRenderer on Mesa's surfaceless EGL and presented on the recording DRM
// device. Each case reports the CPU time of the whole process per pass
// (the renderer's own threads included; the pass's 16 ms wait costs none),
// median and p99, next to the 16.7 ms frame budget ("x_budget": the median
// over the budget).
//
//   idle        nothing changed: nothing is repainted or uploaded
//   clock       the clock text changed: its rectangle repainted and uploaded
//   tab_switch  another page shown: most of the picture repainted
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <QQuickWindow>
#include <QtPlugin>

#include "app_handle.hpp"
#include "backend/drm_platform/platform.hpp"
#include "backend/drm_platform/render_loop.hpp"
#include "fake_display.hpp"
#include "stores.hpp"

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
    compositor::Receiver<compositor::CompositorCommand> commands;
    compositor::Receiver<compositor::TouchEvent> touches;
    compositor::Receiver<compositor::KeyEvent> keys;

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

template <typename Change> void passes(benchmark::State& state, Change&& change) {
    Game& g = game();
    std::vector<double> ms;
    for (auto _ : state) {
        change(g);
        const double start = process_cpu_ms();
        g.loop->pass();
        ms.push_back(process_cpu_ms() - start);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["budget_ms"] = kBudgetMs;
    state.counters["x_budget"] = median / kBudgetMs;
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
BENCHMARK_MAIN();
