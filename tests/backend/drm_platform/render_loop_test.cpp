// The render loop in process: the real interface rendered by Qt Quick's
// software renderer on the game-mode platform, a real GpuRenderer on Mesa's
// surfaceless EGL over the recording DRM device, and the layer list, waker
// and channels that the compositor would share, fed and read by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <QQuickWindow>
#include <QtPlugin>

#include "backend/drm_platform/platform.hpp"
#include "backend/drm_platform/render_loop.hpp"
#include "capture.hpp"
#include "core/end_signals.hpp"
#include "descriptors.hpp"
#include "fake_display.hpp"
#include "harness.hpp"
#include "test_client.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"

Q_IMPORT_PLUGIN(VanterDrmIntegrationPlugin)

using namespace vanter;
using backend::drm_platform::DrmPlatform;
using backend::drm_platform::GameState;
using backend::drm_platform::RenderLoop;
using backend::drm_platform::SoftwareWindow;
using compositor::CompositorCommand;
using compositor::ShmPixels;
using compositor::SurfaceLayer;
using test::DrmCall;

namespace {

constexpr std::uint32_t W = 1620;
constexpr std::uint32_t H = 1080;
constexpr std::uint32_t kLayerColour = 0x00c03020;

// What the restart hook throws, so that a test sees the pass end there.
struct Restarted {};

// A w x h XRGB layer of one colour at (x, y) of the client area; a stride
// below w x 4 makes its import fail.
SurfaceLayer layer(std::int32_t x, std::int32_t y, std::int32_t w = 100, std::int32_t h = 50,
                   std::int32_t stride = 0) {
    ShmPixels shm;
    shm.fourcc = compositor::fourcc_xrgb8888;
    shm.width = w;
    shm.height = h;
    shm.stride = stride ? stride : w * 4;
    std::vector<std::uint8_t> bytes(std::size_t(shm.stride) * std::size_t(h));
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const std::uint32_t word = 0xff000000u | kLayerColour;
        std::memcpy(bytes.data() + i, &word, 4);
    }
    shm.data = std::move(bytes);
    return SurfaceLayer{std::move(shm), x, y};
}

std::vector<SurfaceLayer> layers(std::initializer_list<SurfaceLayer> list) {
    std::vector<SurfaceLayer> out;
    for (const SurfaceLayer& l : list) {
        out.push_back(SurfaceLayer{l.buffer, l.x, l.y});
    }
    return out;
}

class Loop : public ::testing::Test {
protected:
    test::FakeDisplay display;
    std::shared_ptr<GameState> state = std::make_shared<GameState>();
    std::shared_ptr<DrmPlatform> platform = std::make_shared<DrmPlatform>();
    core::EventLoopReceiver<CompositorCommand> commands;
    core::EventLoopReceiver<compositor::TouchEvent> touches;
    core::EventLoopReceiver<compositor::KeyEvent> keys;
    std::optional<ui::App> app;
    std::optional<RenderLoop> loop;
    bool intercepted = false;
    int restarts = 0;
    test::Capture err{2};

    void SetUp() override {
        auto gpu = display.create();
        ASSERT_TRUE(gpu) << gpu.error().display();
        platform->gpu = std::move(*gpu);
        platform->window = std::make_shared<SoftwareWindow>(W, H);
        platform->spare_lease_fd = test::FakeDisplay::lease();
        auto ends = backend::drm_platform::share_with_compositor(*platform);
        touches = std::move(ends.touch_rx);
        keys = std::move(ends.key_rx);
        commands = std::move(ends.command_rx);
        platform->logical_width = W;
        platform->logical_height = H;
        platform->start = std::chrono::steady_clock::now();
        platform->state = state;

        auto& hooks = platform->hooks;
        hooks.make_renderer = display.factory();
        hooks.abort_intercepted = [this] { return intercepted; };
        hooks.self_restart = [this] {
            ++restarts;
            throw Restarted{};
        };

        auto installed = backend::drm_platform::install_platform(platform);
        ASSERT_TRUE(installed) << installed.error().message();
        auto created = ui::App::create();
        ASSERT_TRUE(created) << created.error().message();
        app.emplace(std::move(*created));
        app->window().show();
        loop.emplace(*platform);
        loop->start();
    }

    int frame_dones() {
        int n = 0;
        commands.dispatch(
            [&](CompositorCommand c) {
                if (c == CompositorCommand::FrameDone) {
                    ++n;
                }
            },
            [] {});
        return n;
    }
    int mode_sets() { return int(display.drm().mode_sets().size()); }
    int count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : err.lines()) {
            n += l == line;
        }
        return n;
    }
    // What the screen shows at landscape pixel (x, y), without the X byte.
    std::uint32_t shown(std::uint32_t x, std::uint32_t y) const {
        auto picture = display.screen();
        return picture ? picture->landscape(x, y) : 0xdeadbeef;
    }
    void client(bool active) { platform->client_active->store(active); }
    // A client's first frame on the apps tab, shown and answered.
    void first_client_frame() {
        client(true);
        state->current_tab = 2;
        platform->layers->replace(layers({layer(0, 0)}));
        loop->pass();
        ASSERT_EQ(frame_dones(), 1);
    }
    // Something new for the next pass to show: a frame with nothing new is
    // not presented.
    void change() {
        app->stats_store().set_clock(
            QStringLiteral("12:%1").arg(minute_++ % 60, 2, 10, QChar('0')));
    }
    int minute_ = 0;
};

} // namespace

TEST_F(Loop, OnlyAPassWithSomethingNewPresentsAndWithoutAClientNoFrameDoneGoes) {
    EXPECT_EQ(count("[drm-platform] entering render loop (logical 1620x1080, GPU accelerated)"), 1);
    const int before = mode_sets();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        loop->pass();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 15));
    // The first frame; then nothing changed.
    EXPECT_EQ(mode_sets(), before + 1);
    // The interface is on screen: the top bar and the page background.
    EXPECT_EQ(shown(4, 4), 0x16213eu);
    EXPECT_EQ(shown(2, 60), 0x1a1a2eu);
    // A change is presented by the next pass.
    app->stats_store().set_clock(QStringLiteral("23:59"));
    loop->pass();
    EXPECT_EQ(mode_sets(), before + 2);
    EXPECT_EQ(frame_dones(), 0);
}

TEST_F(Loop, TwoSecondsOfNothingNewPresentNothingAndTellTheClientNothing) {
    ASSERT_NO_FATAL_FAILURE(first_client_frame());
    const int before = mode_sets();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int passes = 0;
    while (std::chrono::steady_clock::now() < end) {
        loop->pass();
        ++passes;
    }
    EXPECT_GT(passes, 20);
    EXPECT_EQ(mode_sets(), before);
    EXPECT_EQ(frame_dones(), 0);
    // The next commit is on screen after the very next pass.
    platform->layers->replace(layers({layer(200, 0)}));
    loop->pass();
    EXPECT_EQ(mode_sets(), before + 1);
    EXPECT_EQ(shown(250, 60), kLayerColour);
    EXPECT_EQ(frame_dones(), 1);
}

// A client paced by its frame callbacks gets the next one when it falls
// due, during the wait of the pass that showed its frame: the pass its
// next commit ends is the next one.
TEST_F(Loop, AFrameDoneThatFallsDueDuringTheWaitGoesThen) {
    ASSERT_NO_FATAL_FAILURE(first_client_frame());
    // Committed at once: one frame interval has not passed when it is shown.
    platform->layers->replace(layers({layer(200, 0)}));
    const int before = mode_sets();
    loop->pass();
    EXPECT_EQ(mode_sets(), before + 1);
    EXPECT_EQ(frame_dones(), 1);
}

TEST_F(Loop, EveryFrameShowsExactlyTheInterfacePicture) {
    loop->pass();
    app->stats_store().set_clock(QStringLiteral("23:59"));
    loop->pass();
    loop->pass(); // an idle pass changes nothing either
    auto picture = display.screen();
    ASSERT_TRUE(picture);
    const QImage& ui = platform->window->image();
    int differing = 0;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            differing += picture->landscape(x, y) != (ui.pixel(int(x), int(y)) & 0xffffff);
        }
    }
    EXPECT_EQ(differing, 0);
}

TEST_F(Loop, AWakeEndsTheWaitAndItsLayersComeInTheNextPass) {
    client(true);
    // The median pass, so that a pass slowed by a busy machine does not count.
    auto median_pass = [&] {
        std::vector<std::chrono::steady_clock::duration> d;
        for (int i = 0; i < 15; ++i) {
            const auto start = std::chrono::steady_clock::now();
            loop->pass();
            d.push_back(std::chrono::steady_clock::now() - start);
        }
        std::sort(d.begin(), d.end());
        return d[d.size() / 2];
    };
    const auto idle = median_pass();
    std::atomic<bool> waking{true};
    std::thread waker([&] {
        while (waking) {
            platform->waker->wake();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const auto woken = median_pass();
    waking = false;
    waker.join();
    // An idle pass waits its 16 ms; a woken one hardly waits.
    EXPECT_GE(idle, std::chrono::milliseconds(16));
    EXPECT_LT(woken, idle - std::chrono::milliseconds(8));

    platform->layers->replace(layers({layer(0, 0)}));
    platform->waker->wake();
    loop->pass();
    EXPECT_EQ(loop->layer_textures().size(), 1u);
}

TEST_F(Loop, LayersThatFailToImportAreLeftOutAndAllFailingKeepsTheOldTextures) {
    client(true);
    state->current_tab = 2;
    platform->layers->replace(layers({layer(0, 0), layer(300, 20, 100, 50, 200)}));
    loop->pass();
    EXPECT_EQ(loop->layer_textures().size(), 1u);
    EXPECT_EQ(err.lines_starting("[render] import shm layer at (300,20): ").size(), 1u);
    EXPECT_EQ(shown(10, 40 + 10), kLayerColour);

    platform->layers->replace(layers({layer(500, 0, 10, 10, 8), layer(600, 0, 10, 10, 8)}));
    loop->pass();
    ASSERT_EQ(loop->layer_textures().size(), 1u);
    EXPECT_EQ(loop->layer_textures()[0].x, 0);
    EXPECT_EQ(shown(10, 40 + 10), kLayerColour);
}

TEST_F(Loop, AClientGoingAwayIsSeenOnceAndLaterLayersWait) {
    client(true);
    platform->layers->replace(layers({layer(0, 0)}));
    loop->pass();
    ASSERT_EQ(loop->layer_textures().size(), 1u);

    client(false);
    platform->layers->replace(layers({layer(0, 0)}));
    loop->pass();
    loop->pass();
    EXPECT_EQ(count("[drm-platform] client deactivated, clearing cached textures"), 1);
    EXPECT_TRUE(loop->layer_textures().empty());
    EXPECT_FALSE(loop->client_seen());
    // Delivered after the flag fell: they wait for the client to be active.
    EXPECT_EQ(platform->layers->take().size(), 1u);
}

TEST_F(Loop, WhileAnAppClosesEveryPassEmptiesTheListAndForgetsTheTextures) {
    client(true);
    platform->layers->replace(layers({layer(0, 0)}));
    loop->pass();
    ASSERT_EQ(loop->layer_textures().size(), 1u);
    EXPECT_EQ(frame_dones(), 1);

    state->app_closing = true;
    for (int i = 0; i < 3; ++i) {
        platform->layers->replace(layers({layer(0, 0)}));
        loop->pass();
        EXPECT_TRUE(platform->layers->take().empty()) << "pass " << i;
    }
    EXPECT_EQ(count("[drm-platform] force-clear: dropping cached client textures"), 1);
    EXPECT_TRUE(loop->layer_textures().empty());
    EXPECT_FALSE(loop->client_seen());
    EXPECT_EQ(frame_dones(), 0);
}

TEST_F(Loop, LayersAreDrawnOnlyOnTheAppsTabAndFrameDoneGoesOnEveryTab) {
    client(true);
    for (int tab : {0, 1, 2, 0}) {
        state->current_tab = tab;
        platform->layers->replace(layers({layer(0, 0)}));
        loop->pass();
        EXPECT_EQ(loop->layer_textures().size(), 1u) << "tab " << tab;
        EXPECT_EQ(frame_dones(), 1) << "tab " << tab;
        if (tab == 2) {
            EXPECT_EQ(shown(50, 60), kLayerColour);
        } else {
            EXPECT_NE(shown(50, 60), kLayerColour) << "tab " << tab;
        }
    }
}

TEST_F(Loop, OneFailedFrameIsReportedAndTheNextSuccessResetsTheCount) {
    client(true);
    display.drm().fail_next(DrmCall::SetCrtc, EBUSY);
    platform->layers->replace(layers({layer(0, 0)}));
    loop->pass();
    EXPECT_EQ(err.lines_starting("[render] render_frame error (1): IO: ").size(), 1u);
    EXPECT_EQ(loop->error_count(), 1u);
    EXPECT_EQ(frame_dones(), 0) << "a frame that was not shown answers no frame callback";
    loop->pass();
    EXPECT_EQ(loop->error_count(), 0u);
    EXPECT_EQ(frame_dones(), 1);
    EXPECT_EQ(restarts, 0);
}

TEST_F(Loop, TwoFailedFramesRebuildTheRendererFromTheSpare) {
    client(true);
    platform->layers->replace(layers({layer(0, 0)}));
    loop->pass();
    backend::GpuRenderer* old = platform->gpu.get();
    const int old_spare = platform->spare_lease_fd.get();

    display.drm().fail_next(DrmCall::SetCrtc, EBUSY, 2);
    change();
    loop->pass();
    (void)frame_dones();
    platform->layers->replace(layers({layer(20, 0)}));
    loop->pass();
    EXPECT_EQ(err.lines_starting("[render] render_frame error (2): IO: ").size(), 1u);
    EXPECT_EQ(count("[render] GPU context likely lost, attempting recreation..."), 1);
    EXPECT_EQ(count("[render] GPU renderer recreated (the old one goes after the next frame)"), 1);
    EXPECT_NE(platform->gpu.get(), old);
    EXPECT_EQ(loop->error_count(), 0u);
    EXPECT_TRUE(loop->layer_textures().empty());
    EXPECT_EQ(frame_dones(), 0) << "no FrameDone in a pass that rebuilt the GPU state";
    // The spare was consumed and replaced by its duplicate.
    EXPECT_TRUE(platform->spare_lease_fd);
    EXPECT_NE(platform->spare_lease_fd.get(), old_spare);

    // The new renderer draws the whole interface; the client's textures come
    // back only with the next list.
    state->current_tab = 2;
    loop->pass();
    EXPECT_EQ(shown(4, 4), 0x16213eu);
    EXPECT_NE(shown(50, 60), kLayerColour);
    platform->layers->replace(layers({layer(0, 0)}));
    loop->pass();
    EXPECT_EQ(shown(50, 60), kLayerColour);
    EXPECT_EQ(restarts, 0);
}

// Each rebuild's old renderer goes with the new one's first frame, and
// with it every descriptor it held; rebuilds that keep coming end in a
// fresh start of the program.
TEST_F(Loop, FailedFramePairsRebuildThreeTimesAMinuteThenRestart) {
    loop->pass();
    const int baseline = test::open_descriptors();
    int rebuilt = 0;
    for (int pair = 1; pair <= 20 && restarts == 0; ++pair) {
        SCOPED_TRACE(pair);
        display.drm().fail_next(DrmCall::SetCrtc, EBUSY, 2);
        change();
        loop->pass();
        try {
            loop->pass();
        } catch (const Restarted&) {
            EXPECT_EQ(pair, 4);
            break;
        }
        ++rebuilt;
        // The old renderer and the new spare, until the next frame is shown.
        EXPECT_GT(test::open_descriptors(), baseline);
        loop->pass();
        EXPECT_EQ(test::open_descriptors(), baseline);
        EXPECT_EQ(shown(4, 4), 0x16213eu);
    }
    EXPECT_EQ(rebuilt, 3);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(count("[render] 3 GPU rebuilds within 60 s, re-execing..."), 1);
}

TEST_F(Loop, WithoutASpareOrWithAFailedRebuildTheProgramRestarts) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* line;
    };
    // A failed rebuild uses up the spare, so "no spare" comes second.
    const Case cases[] = {
        {"failed rebuild", [&] { display.drm().fail_next(DrmCall::Resources, EIO); },
         "[render] GPU recreation FAILED: IO: "},
        {"no spare", [&] { platform->spare_lease_fd.reset(); },
         "[render] no spare lease fd for GPU recreation"},
    };
    for (const Case& c : cases) {
        c.arrange();
        display.drm().fail_next(DrmCall::SetCrtc, EBUSY, 2);
        const int before = restarts;
        change();
        loop->pass();
        change();
        EXPECT_THROW(loop->pass(), Restarted) << c.what;
        EXPECT_EQ(restarts, before + 1) << c.what;
        EXPECT_EQ(err.lines_starting(c.line).size(), 1u) << c.what;
        // The next frame works again (the hook returned here).
        change();
        loop->pass();
    }
}

TEST_F(Loop, AnInterceptedAbortRestartsTheProgram) {
    loop->pass();
    intercepted = true;
    // Outside a frame: after the software render, before anything is drawn.
    const int before = mode_sets();
    EXPECT_THROW(loop->pass(), Restarted);
    EXPECT_EQ(count("[render] GPU reset detected via abort() interposition"), 1);
    EXPECT_EQ(mode_sets(), before);

    // Seen after a failed frame: no rebuild from the spare.
    intercepted = false;
    platform->hooks.arm_frame = [&](std::uint32_t) {};
    platform->hooks.disarm_frame = [&] { intercepted = true; };
    display.drm().fail_next(DrmCall::SetCrtc, EBUSY);
    app->stats_store().set_clock(QStringLiteral("23:59"));
    EXPECT_THROW(loop->pass(), Restarted);
    EXPECT_EQ(count("[render] GPU reset detected during render_frame, re-execing..."), 1);
    EXPECT_EQ(count("[render] GPU context likely lost, attempting recreation..."), 0);
    EXPECT_EQ(restarts, 2);
}

// What the end of game mode does, and in which order, from an end signal
// that a pass finds; a second one on the way ends it at once.
TEST_F(Loop, AnEndSignalEndsTheProgramInOrder) {
    struct Exited {
        int status;
    };
    // To this thread: the toolkit's and the driver's threads, started
    // before the signals were blocked here, would take a signal for the
    // process by its default action.
    auto raise_here = [](int sig) { ::tgkill(::getpid(), ::gettid(), sig); };
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a second signal" : "one signal");
        auto fd = core::block_end_signals();
        ASSERT_TRUE(fd) << fd.error().message();
        platform->end_signals = std::move(*fd);
        std::vector<std::string> steps;
        state->stop_apps = [&](const std::function<bool()>& hurry) {
            steps.push_back("apps");
            if (twice) {
                raise_here(SIGINT);
            }
            return !hurry();
        };
        platform->hooks.remove_socket = [&] { steps.push_back("socket"); };
        platform->hooks.exit_program = [&](int status) {
            steps.push_back("exit " + std::to_string(status));
            throw Exited{status};
        };
        loop->pass();
        EXPECT_TRUE(steps.empty());
        raise_here(SIGTERM);
        EXPECT_THROW(loop->pass(), Exited);
        const std::vector<std::string> expected = {"apps", "socket", twice ? "exit 130" : "exit 0"};
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(count("[game-mode] SIGTERM received, ending"), twice ? 2 : 1);
        EXPECT_EQ(count(twice ? "[game-mode] SIGINT received again, ending at once"
                              : "[game-mode] ended"),
                  1);
    }
}

TEST_F(Loop, APassDeliversOnlyTheNewestStatisticsSample) {
    std::vector<float> seen;
    state->stats_slot = std::make_shared<backend::drm_platform::StatsSlot>();
    state->stats_callback = [&](const types::StatsSnapshot& s) { seen.push_back(s.cpu_usage); };
    loop->pass();
    state->stats_slot->put(types::StatsSnapshot{.cpu_usage = 1});
    state->stats_slot->put(types::StatsSnapshot{.cpu_usage = 2});
    state->stats_slot->put(types::StatsSnapshot{.cpu_usage = 3});
    loop->pass();
    loop->pass();
    EXPECT_EQ(seen, std::vector<float>{3});
}

// A client that commits only frame callbacks, against the real compositor
// thread and this loop: it keeps getting them at about the panel's rate,
// and nothing is presented for them.
TEST_F(Loop, AClientCommittingOnlyFrameCallbacksKeepsItsPaceWithoutModeSets) {
    compositor::test::CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    platform->layers = harness.layers;
    platform->waker = harness.waker;
    platform->client_active = harness.client_active;
    platform->command_tx = harness.commands;
    state->current_tab = 2;

    std::atomic<bool> shown{false}, stop{false};
    std::atomic<int> callbacks{0};
    std::atomic<int> errors{0};
    std::thread app([&] {
        compositor::test::TestClient client(harness.socket_path);
        auto& w = client.create_window("main");
        client.show(w.surface, client.create_buffer("B", 1620, 984));
        shown = true;
        int asked = 0;
        while (!stop) {
            if (asked == callbacks) {
                client.frame(w.surface, "frame");
                wl_surface_commit(w.surface);
                ++asked;
            }
            const std::size_t before = client.events.size();
            client.wait_for([&] { return client.events.size() > before; }, 0.05);
            for (std::size_t i = before; i < client.events.size(); ++i) {
                callbacks += client.events[i] == "wl_callback.done frame";
            }
            errors = client.error();
        }
    });
    // The buffer on screen first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(shown && !loop->layer_textures().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        loop->pass();
    }
    for (int i = 0; i < 5; ++i) {
        loop->pass();
    }
    const int before_sets = mode_sets();
    const int before = callbacks;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        loop->pass();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = (callbacks - before) / seconds;
    stop = true;
    app.join();
    std::printf("frame callbacks: %.1f a second, %d mode sets\n", rate, mode_sets() - before_sets);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(mode_sets(), before_sets);
    // Paced by the loop: never faster than the panel, and not starved (a
    // generous floor for a loaded machine).
    EXPECT_LE(rate, 70);
    EXPECT_GE(rate, 20);
}
