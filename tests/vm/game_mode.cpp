// Game mode end to end on the real kernel: the real program takes its lease
// of the lower screen from the guest's lease server, prints its start-up in
// order, shows the interface turned onto the portrait panel, keeps its clock
// live, and its nested compositor serves a real Wayland client.
#include <sys/stat.h>

#include <ctime>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "display.hpp"
#include "guest.hpp"
#include "process.hpp"

namespace vanter::vm {
namespace {

constexpr const char* kSocket = "/tmp/gamescope-lease.sock";
constexpr const char* kRuntimeDir = "/tmp/vm-game-mode-runtime";
constexpr int W = kInterfaceSize.width;
constexpr int H = kInterfaceSize.height;

void set_clock(std::time_t seconds) {
    auto set = set_wall_clock(std::chrono::system_clock::from_time_t(seconds));
    ASSERT_TRUE(set) << set.error().message();
}

// The colours at points once they differ from `from`, polled once a second;
// the last ones seen when they did not within the time.
core::Result<std::vector<std::uint32_t>> changed_pixels(const std::vector<Point>& points,
                                                        const std::vector<std::uint32_t>& from,
                                                        std::chrono::seconds within) {
    auto seen = interface_pixels(points);
    for (auto end = std::chrono::steady_clock::now() + within;
         seen && *seen == from && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1s);
        seen = interface_pixels(points);
    }
    return seen;
}

// Points of a rectangle of the interface.
std::vector<Point> grid(int x0, int x1, int y0, int y1) {
    std::vector<Point> points;
    for (int y = y0; y < y1; y += 5) {
        for (int x = x0; x < x1; x += 4) {
            points.push_back({x, y});
        }
    }
    return points;
}

TEST(GameMode, RunsOnTheLeasedLowerScreen) {
    // 10:20:00 UTC: the start-up shows a known minute.
    ASSERT_NO_FATAL_FAILURE(set_clock(1767262800));
    auto server = start_lease_server(kSocket);
    ASSERT_TRUE(server) << server.error().message();
    ::mkdir(kRuntimeDir, 0700);

    auto spawned = spawn_vanter({"--lease-socket", kSocket, "--apps-config", kAppsFixture},
                                {{"XDG_RUNTIME_DIR", kRuntimeDir}, {"TZ", "UTC"}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    GuestProcess& vanter = **spawned;

    // Start-up, in order (the compositor thread's lines come in between).
    const std::vector<std::string> steps = {
        std::string("[game-mode] connecting to '") + kSocket + "'...",
        "[game-mode] received DRM lease fd ",
        "[abort-guard] abort() symbol interposition active (re-exec recovery)",
        "[game-mode] DRM driver: virtio_gpu",
        "[gpu] physical: 1080x1620@75Hz",
        "[gpu] EGL ",
        "[gpu] ready: double-buffered 1080x1620 XRGB8888",
        "[drm-platform] GPU advertises ",
        "[drm-platform] clients render on /dev/dri/renderD",
        "[drm-platform] physical: 1080x1620, logical (landscape): 1620x1080",
        "[drm-platform] warning: no touch input device found",
        "[config] loaded 2 apps from",
        "[game-mode] interface created, entering the render loop",
        "[drm-platform] entering render loop (logical 1620x1080, GPU accelerated)",
    };
    std::size_t from = 0;
    for (const std::string& step : steps) {
        auto line = vanter.wait_for_line(step, 180s, from);
        ASSERT_TRUE(line) << line.error().message();
        from = line->index + 1;
    }
    ASSERT_TRUE(vanter.running()) << vanter.transcript();

    // The interface, turned onto the portrait panel: the top bar, the
    // keyboard page (a key cap and the page between the caps), the tab bar
    // with the keyboard's tab selected. Under emulation the first frames take
    // a while.
    const std::vector<Point> probes = {{4, 4},     {W - 4, 36},    {2, 60},      {80, 120},
                                       {4, H - 2}, {W - 4, H - 2}, {100, H - 28}};
    const std::vector<std::uint32_t> expected = {0x16213e, 0x16213e, 0x1a1a2e, 0x16213e,
                                                 0x16213e, 0x16213e, 0x0f3460};
    auto seen = interface_pixels(probes);
    if (seen && *seen != expected) {
        seen = changed_pixels(probes, *seen, 90s);
    }
    auto first = save_screen(Screen::Lower, "game-mode-start");
    ASSERT_TRUE(first) << first.error().message();
    core::out("[game-mode] the lower screen at start is in {}", *first);
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_EQ(*seen, expected) << vanter.transcript();

    // The clock shows the first sample's minute (it may still show "--:--"
    // here), then, once the wall clock crosses a minute, the next one.
    const std::vector<Point> clock_area = grid(14, 70, 10, 30);
    auto start_clock = interface_pixels(clock_area);
    ASSERT_TRUE(start_clock) << start_clock.error().message();
    auto clock_before = changed_pixels(clock_area, *start_clock, 20s);
    ASSERT_TRUE(clock_before) << clock_before.error().message();
    const std::time_t now = ::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(set_clock(now - now % 60 + 58));
    auto clock_after = changed_pixels(clock_area, *clock_before, 60s);
    ASSERT_TRUE(clock_after) << clock_after.error().message();
    EXPECT_NE(*clock_after, *clock_before) << "the clock text did not change";
    auto second = save_screen(Screen::Lower, "game-mode-next-minute");
    ASSERT_TRUE(second) << second.error().message();
    core::out("[game-mode] the lower screen a minute on is in {}", *second);

    // The nested compositor takes a real client, which keeps drawing.
    auto client = GuestProcess::spawn(
        {.argv = {kWestonSimpleShm},
         .env = {{"XDG_RUNTIME_DIR", kRuntimeDir}, {"WAYLAND_DISPLAY", "orvel-wayland/wayland-0"}},
         .label = "simple-shm"});
    ASSERT_TRUE(client) << client.error().message();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE((*client)->running()) << (*client)->transcript() << vanter.transcript();
    EXPECT_TRUE(vanter.running()) << vanter.transcript();
    for (const std::string& line : vanter.lines()) {
        EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
        EXPECT_EQ(line.find("render_frame error"), std::string::npos) << line;
    }
}

} // namespace
} // namespace vanter::vm
