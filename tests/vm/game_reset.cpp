// A GPU reset in game mode on the real kernel: a library preloaded into the
// real program plays the GPU driver whose worker thread calls abort(). The
// guard intercepts it, the lower screen keeps its last picture through the
// pause, the program re-executes itself, takes a new lease from the lease
// server (the old one ended with the old program's descriptors) and shows a
// live interface again. Both roads: an abort between frames, which the loop
// finds at its next check, and one while a frame hangs in the kernel's mode
// set, which the guard's signal ends.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "core/log.hpp"
#include "display.hpp"
#include "guest.hpp"
#include "process.hpp"

namespace vanter::vm {
namespace {

constexpr const char* kSocket = "/tmp/vm-game-reset-lease.sock";
constexpr const char* kRuntimeDir = "/tmp/vm-game-reset-runtime";
constexpr const char* kTrigger = "/tmp/vm-game-reset-abort";
constexpr const char* kTriggerLibrary = "/usr/lib/vanter-vm/libvanter_test_abort_trigger.so";
constexpr int W = kInterfaceSize.width;
constexpr int H = kInterfaceSize.height;

const std::string kActivationLine =
    "[abort-guard] abort() symbol interposition active (re-exec recovery)";
const std::string kInterceptionLine = "[abort-guard] abort() intercepted on mesa worker thread, "
                                      "sending SIGUSR1 to render thread";
const std::string kRestartLine =
    "[abort-guard] re-execing process after GPU reset (waiting 2s for GPU to settle)...";
const std::string kCallingAbort = "[abort-trigger] calling abort() on thread ";

void set_clock(std::time_t seconds) {
    auto set = set_wall_clock(std::chrono::system_clock::from_time_t(seconds));
    ASSERT_TRUE(set) << set.error().message();
}

// Two seconds before the current minute ends.
void turn_a_minute_soon() {
    const std::time_t now = ::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(set_clock(now - now % 60 + 58));
}

// The interface as the start-up shows it (the keyboard page): the top bar, a
// key cap and the page between the caps, the tab bar with the keyboard's tab
// selected.
const std::vector<Point> kProbes = {{4, 4},     {W - 4, 36},    {2, 60},      {80, 120},
                                    {4, H - 2}, {W - 4, H - 2}, {100, H - 28}};
const std::vector<std::uint32_t> kStartPicture = {0x16213e, 0x16213e, 0x1a1a2e, 0x16213e,
                                                  0x16213e, 0x16213e, 0x0f3460};

long long ms_since(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 then)
        .count();
}

// Points of a rectangle of the interface, every step pixels.
std::vector<Point> grid(int x0, int x1, int y0, int y1, int dx, int dy) {
    std::vector<Point> points;
    for (int y = y0; y < y1; y += dy) {
        for (int x = x0; x < x1; x += dx) {
            points.push_back({x, y});
        }
    }
    return points;
}

// The clock's text in the top bar.
const std::vector<Point> kClock = grid(14, 70, 10, 30, 4, 5);

// The whole interface, coarsely, and the clock finely: what must not change
// while the program pauses before it re-executes.
std::vector<Point> whole_picture() {
    std::vector<Point> points = grid(7, W, 5, H, 90, 90);
    points.insert(points.end(), kClock.begin(), kClock.end());
    return points;
}

// Polls the interface once a second until the probes show the start
// picture and the clock differs from `old_clock` (a frame drawn since);
// returns the clock then.
core::Result<std::vector<std::uint32_t>>
wait_for_interface(const std::vector<std::uint32_t>& old_clock, std::chrono::seconds within) {
    std::vector<Point> points = kProbes;
    points.insert(points.end(), kClock.begin(), kClock.end());
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto seen = interface_pixels(points);
        if (!seen) {
            return seen;
        }
        const std::vector<std::uint32_t> probes(seen->begin(), seen->begin() + kProbes.size());
        std::vector<std::uint32_t> clock(seen->begin() + kProbes.size(), seen->end());
        if (probes == kStartPicture && clock != old_clock) {
            return clock;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return core::fail("the interface did not come back: the probes show {:06x}, the clock "
                              "{}",
                              fmt::join(probes, " "), clock == old_clock ? "unchanged" : "changed");
        }
        std::this_thread::sleep_for(1s);
    }
}

// The clock once two readings 2 s apart agree (the first sample may not have
// reached the top bar yet).
core::Result<std::vector<std::uint32_t>> settled_clock() {
    auto seen = interface_pixels(kClock);
    for (int i = 0; seen && i < 30; ++i) {
        std::this_thread::sleep_for(2s);
        auto again = interface_pixels(kClock);
        if (!again || *again == *seen) {
            return again;
        }
        seen = again;
    }
    return seen;
}

// Writes the trigger whole: the library reads its word as soon as the file
// appears, and removes the file once it has armed itself. Both roads wait
// for a frame, which comes only with something new on the screen: the
// clock is then set two seconds before a minute turns, so that the next
// frame comes soon rather than at the minute after the last setting.
void pull_trigger(const std::string& word) {
    const std::string staging = std::string(kTrigger) + ".new";
    std::ofstream(staging) << word << "\n";
    ASSERT_EQ(std::rename(staging.c_str(), kTrigger), 0) << "rename " << staging;
    const auto pulled = std::chrono::steady_clock::now();
    std::error_code error;
    while (std::filesystem::exists(kTrigger, error)) {
        ASSERT_LT(std::chrono::steady_clock::now() - pulled, 30s) << "the trigger was not taken";
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NO_FATAL_FAILURE(turn_a_minute_soon());
}

// The lines of the guard, the render loop and the trigger from `from` up to
// the re-executed program's activation line, the aborting thread's id left
// out.
std::vector<std::string> reset_lines(const GuestProcess& vanter, std::size_t from) {
    const std::vector<std::string> all = vanter.lines();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (line.starts_with(kCallingAbort)) {
            out.push_back(kCallingAbort + "N");
        } else if (line.starts_with("[abort-guard]") || line.starts_with("[render]") ||
                   line.starts_with("[abort-trigger]")) {
            out.push_back(line);
        }
        if (line == kActivationLine) {
            break;
        }
    }
    return out;
}

std::size_t count_lines(const GuestProcess& process, std::string_view text, std::size_t from = 0) {
    const std::vector<std::string> all = process.lines();
    return std::count_if(all.begin() + std::min(from, all.size()), all.end(),
                         [&](const std::string& line) { return line.find(text) != line.npos; });
}

// How many input devices of this name the kernel has.
int input_devices_named(std::string_view name) {
    std::ifstream devices("/proc/bus/input/devices");
    const std::string wanted = fmt::format("N: Name=\"{}\"", name);
    int n = 0;
    for (std::string line; std::getline(devices, line);) {
        n += line == wanted;
    }
    return n;
}

// The devices that the program holds open, sorted: every generation holds
// the same, none inherited from the one before.
std::vector<std::string> device_descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("/dev/")) {
            out.push_back(std::move(target));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One program's start-up from line `from` on, up to the render loop: the
// main thread's lines in order, the compositor's and the physical
// keyboard's among them.
core::Result<> started(GuestProcess& vanter, std::size_t from) {
    const std::vector<std::string> steps = {
        std::string("[game-mode] connecting to '") + kSocket + "'...",
        "[game-mode] received DRM lease fd ",
        kActivationLine,
        "[gpu] ready: double-buffered 1080x1620 XRGB8888",
        "[game-mode] interface created, entering the render loop",
        "[drm-platform] entering render loop (logical 1620x1080, GPU accelerated)",
    };
    std::size_t at = from;
    for (const std::string& step : steps) {
        auto line = vanter.wait_for_line(step, 180s, at);
        if (!line) {
            return std::unexpected(line.error());
        }
        at = line->index + 1;
    }
    // Each needs the devices of the program before it gone: the socket's
    // lock, the keyboard's grab.
    for (std::string_view other : {"[compositor] listening on \"orvel-wayland/wayland-0\"",
                                   "[keyboard] initial EVIOCGRAB acquired",
                                   "[input] created uinput virtual keyboard (sync)"}) {
        if (auto line = vanter.wait_for_line(other, 30s, from); !line) {
            return std::unexpected(line.error());
        }
    }
    return {};
}

struct Road {
    std::string word;               // the trigger's, and the pictures' names
    std::vector<std::string> lines; // from the trigger to the new program's activation
    std::time_t clock_after;        // set during the pause: what the new program shows
};

// Pulls the trigger with the program running on the start picture and
// follows the road to the re-executed program's live interface. `first`
// are the first program's lease grant and device_descriptors; `grants` is
// the index after the lease server's last grant, and is moved on.
struct FirstProgram {
    std::string grant;
    std::vector<std::string> devices;
};
void reset_and_recover(GuestProcess& vanter, GuestProcess& server, const Road& road,
                       const FirstProgram& first, std::size_t& grants) {
    SCOPED_TRACE(road.word);
    auto clock = settled_clock();
    ASSERT_TRUE(clock) << clock.error().message();
    const std::vector<Point> picture = whole_picture();
    auto before = interface_pixels(picture);
    ASSERT_TRUE(before) << before.error().message();
    auto shown = save_screen(Screen::Lower, "game-reset-" + road.word + "-before");
    ASSERT_TRUE(shown) << shown.error().message();

    const std::size_t pulled = vanter.lines().size();
    ASSERT_NO_FATAL_FAILURE(pull_trigger(road.word));
    auto restarting = vanter.wait_for_line(kRestartLine, 60s, pulled);
    ASSERT_TRUE(restarting) << restarting.error().message();
    const auto restart_seen = std::chrono::steady_clock::now();

    // The 2 s pause: the screen holds the last frame shown, untouched.
    // Sampled at once, and it must still be the old program's (no new
    // start-up yet). Held in a frame, that is the picture from before the
    // trigger; between frames, the frame the trigger let through, which may
    // be newer (only a frame with something new is shown): sampled twice.
    auto paused = interface_pixels(picture);
    auto paused_again = interface_pixels(picture);
    const auto sampled = ms_since(restart_seen);
    ASSERT_TRUE(paused) << paused.error().message();
    ASSERT_TRUE(paused_again) << paused_again.error().message();
    EXPECT_EQ(count_lines(vanter, "[game-mode] connecting", restarting->index), 0u)
        << "sampled after the pause (" << sampled << " ms)";
    const std::vector<std::uint32_t>& held_frame =
        road.word == "in-frame" ? *before : *paused_again;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < picture.size(); ++i) {
        differing += (*paused)[i] != held_frame[i];
    }
    EXPECT_EQ(differing, 0u) << "of " << picture.size() << " points during the pause";
    auto held = save_screen(Screen::Lower, "game-reset-" + road.word + "-pause");
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_NO_FATAL_FAILURE(set_clock(road.clock_after));

    // Between the old program's end and the new one's first frame the screen
    // is the kernel's: the old lease went with the old descriptors.
    auto execed = vanter.wait_for_line("[game-mode] connecting", 30s, restarting->index);
    ASSERT_TRUE(execed) << execed.error().message();
    const auto execed_after = ms_since(restart_seen);
    auto between = save_screen(Screen::Lower, "game-reset-" + road.word + "-restarting");
    ASSERT_TRUE(between) << between.error().message();

    // The re-executed program: the same process, a fresh start-up, a new
    // lease (the server would refuse one while the old lessee lived on).
    auto next = started(vanter, restarting->index + 1);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(reset_lines(vanter, pulled), road.lines) << vanter.transcript();
    auto grant = server.wait_for_line("[lease-server] lease granted", 30s, grants);
    ASSERT_TRUE(grant) << grant.error().message() << server.transcript();
    grants = grant->index + 1;
    // The same lessee id: the old lessee is gone, not merely its objects.
    EXPECT_EQ(grant->text, first.grant);
    EXPECT_EQ(count_lines(server, "lease refused"), 0u) << server.transcript();
    EXPECT_EQ(input_devices_named("vanter-kb"), 1);

    // Its frames on the screen: the start picture, with the clock it read.
    auto back = wait_for_interface(*clock, 120s);
    const auto back_after = ms_since(restart_seen);
    auto again = save_screen(Screen::Lower, "game-reset-" + road.word + "-after");
    ASSERT_TRUE(again) << again.error().message();
    core::out("[game-reset] {}: after the restart line, the pause sampled at {} ms, the new "
              "program's first line at {} ms, its interface seen at {} ms",
              road.word, sampled, execed_after, back_after);
    core::out("[game-reset] {}: the lower screen before, in the pause, while restarting and "
              "after: {} {} {} {}",
              road.word, *shown, *held, *between, *again);
    ASSERT_TRUE(back) << back.error().message() << vanter.transcript();
    EXPECT_EQ(device_descriptors(vanter.pid()), first.devices);
}

TEST(GameReset, AnAbortOnADriverThreadReexecutesTheProgramOntoANewLease) {
    // 10:20:00 UTC: no minute turns while a picture is compared.
    ASSERT_NO_FATAL_FAILURE(set_clock(1767262800));
    auto server = start_lease_server(kSocket);
    ASSERT_TRUE(server) << server.error().message();
    ::mkdir(kRuntimeDir, 0700);
    std::remove(kTrigger);

    auto spawned = spawn_vanter({"--lease-socket", kSocket, "--apps-config", kAppsFixture},
                                {{"XDG_RUNTIME_DIR", kRuntimeDir},
                                 {"TZ", "UTC"},
                                 {"LD_PRELOAD", kTriggerLibrary},
                                 {"VANTER_TEST_ABORT_TRIGGER", kTrigger}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    GuestProcess& vanter = **spawned;
    auto up = started(vanter, 0);
    ASSERT_TRUE(up) << up.error().message();
    auto shown = wait_for_interface({}, 120s);
    ASSERT_TRUE(shown) << shown.error().message();
    auto grant = (*server)->wait_for_line("[lease-server] lease granted", 30s);
    ASSERT_TRUE(grant) << grant.error().message();
    std::size_t grants = grant->index + 1;
    const FirstProgram first{grant->text, device_descriptors(vanter.pid())};
    core::out("[game-reset] the first program holds {}", fmt::join(first.devices, " "));
    // At least the renderer's duplicates of the lease and the spare.
    ASSERT_GE(std::count(first.devices.begin(), first.devices.end(), "/dev/dri/card1"), 2);

    const std::vector<Road> roads = {
        {"between-frames",
         {"[abort-trigger] render thread between frames, after drmModeSetCrtc", kCallingAbort + "N",
          kInterceptionLine, "[render] GPU reset detected via abort() interposition", kRestartLine,
          kActivationLine},
         1767271200 /* 12:40 */},
        {"in-frame",
         {"[abort-trigger] render thread held in drmModeSetCrtc, a frame in progress",
          kCallingAbort + "N", kInterceptionLine,
          "[abort-guard] SIGUSR1 during a frame: re-exec recovery",
          "[render] render_frame error (1): GBM: GPU reset (signal recovery)",
          "[render] GPU reset detected during render_frame, re-execing...", kRestartLine,
          kActivationLine},
         1767279600 /* 15:00 */},
    };
    for (const Road& road : roads) {
        ASSERT_NO_FATAL_FAILURE(reset_and_recover(vanter, **server, road, first, grants));
    }

    // The last program's interface is live: its clock follows the wall clock
    // across a minute.
    auto clock = settled_clock();
    ASSERT_TRUE(clock) << clock.error().message();
    ASSERT_NO_FATAL_FAILURE(turn_a_minute_soon());
    auto turned = wait_for_interface(*clock, 60s);
    ASSERT_TRUE(turned) << turned.error().message();
    EXPECT_TRUE(vanter.running()) << vanter.transcript();
    EXPECT_EQ(count_lines(vanter, "[PANIC]"), 0u) << vanter.transcript();
    EXPECT_EQ(count_lines(vanter, "[abort-trigger] calling abort()"), 2u) << vanter.transcript();
}

} // namespace
} // namespace vanter::vm
