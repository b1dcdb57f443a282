// Game mode's apps as a user walks the road, on the real program and the real
// kernel, driven only through the uinput touch panel and the host's PS/2
// keys: the apps tab, the tile of a real Wayland client, the client's own
// pixels in the band under the top bar, a touch and keys that reach it (and
// keys that nobody else sees), another tab and back, ✕, the apps page again
// with the keyboard released; the same once more; and an app that ends by
// itself.
#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game_road.hpp"
#include "logging_client.hpp"

namespace vanter::vm {
namespace {

constexpr int W = kInterfaceSize.width;
// The band shows the client's rows 0 to 983, from interface row 40.
constexpr int kBandTop = 40;
constexpr int kBandBottom = 1024;

// Where the band shows the client's quadrants, and its edges next to the
// bars, with what each point must show.
struct Probe {
    Point at;
    std::uint32_t colour;
};
std::vector<Probe> client_probes() {
    const auto [tl, tr, bl, br] = kClientQuadrants;
    return {
        {{W / 4, kBandTop + 270}, tl},
        {{3 * W / 4, kBandTop + 270}, tr},
        {{W / 4, kBandTop + 760}, bl},
        {{3 * W / 4, kBandTop + 760}, br},
        {{0, kBandTop}, tl},
        {{W - 1, kBandTop}, tr},
        {{0, kBandBottom - 1}, bl},
        {{W - 1, kBandBottom - 1}, br},
        {{100, kBandTop - 1}, kBarColour},
        {{100, kBandBottom}, kBarColour},
        {tab_corner(2), kActiveColour},
    };
}

// Points across the band.
std::vector<Point> band_grid() {
    std::vector<Point> points;
    for (int y = kBandTop + 10; y < kBandBottom; y += 70) {
        for (int x = 10; x < W; x += 150) {
            points.push_back({x, y});
        }
    }
    return points;
}

// The road, one step at a time, on one run of the program.
class GameAppsRoad : public testing::Test {
protected:
    void SetUp() override {
        auto started = start_game_mode(kRoadApps);
        ASSERT_TRUE(started) << started.error().message();
        run_ = std::move(*started);
        auto other = open_evdev_named(kPs2Keyboard, 10s);
        ASSERT_TRUE(other) << other.error().message();
        other_.emplace(std::move(*other));
        auto released = vanter().wait_for_line("[keyboard] EVIOCGRAB released", 30s);
        ASSERT_TRUE(released) << released.error().message();
        for (const Probe& p : client_probes()) {
            client_points_.push_back(p.at);
            client_colours_.push_back(p.colour);
        }
    }

    GuestProcess& vanter() { return run_->program(); }

    // The apps tab: its button lit, the client's tile first; what the band
    // shows of the page is kept.
    void open_apps_page() {
        ASSERT_TRUE(run_->tap(tab_centre(2)));
        const std::vector<Point> probes = {
            tab_corner(0), tab_corner(2), tile_centre(0).pixel(), {800, kBandTop + 6}};
        const std::vector<std::uint32_t> apps_page = {kBarColour, kActiveColour, kActiveColour,
                                                      kPageColour};
        auto seen = wait_for_pixels(probes, apps_page, 30s);
        ASSERT_TRUE(seen) << seen.error().message();
        auto shot = save_screen(Screen::Lower, "game-apps-page");
        ASSERT_TRUE(shot) << shot.error().message();
        ASSERT_EQ(*seen, apps_page) << colours_text(*seen) << "; see " << *shot;
        auto band = interface_pixels(band_grid());
        ASSERT_TRUE(band) << band.error().message();
        page_band_ = *band;
    }

    // Until the client's own pixels fill the band between the bars, with the
    // apps button offering ✕ (lit).
    void expect_client_shown(const std::string& picture) {
        auto seen = wait_for_pixels(client_points_, client_colours_, 120s);
        ASSERT_TRUE(seen) << seen.error().message();
        auto shot = save_screen(Screen::Lower, picture);
        ASSERT_TRUE(shot) << shot.error().message();
        ASSERT_EQ(*seen, client_colours_) << colours_text(*seen) << "; see " << *shot << "\n"
                                          << vanter().transcript();
    }

    // A tap on the tile: the app starts, takes the keyboard and is shown.
    void launch(int n, pid_t& pid) {
        const std::size_t from = vanter().lines().size();
        ASSERT_TRUE(run_->tap(tile_centre(0)));
        auto spawned =
            vanter().wait_for_match(std::regex(R"(^\[game-mode\] spawned pid [0-9]+$)"), 30s, from);
        ASSERT_TRUE(spawned) << spawned.error().message();
        pid = std::stoi(spawned->text.substr(spawned->text.rfind(' ') + 1));
        auto grabbed = vanter().wait_for_line("[keyboard] EVIOCGRAB acquired", 30s, from);
        ASSERT_TRUE(grabbed) << grabbed.error().message();
        ASSERT_NO_FATAL_FAILURE(expect_client_shown(fmt::format("game-apps-client-{}", n)));
    }

    // A touch in the band reaches the client at client-area coordinates (the
    // pointer enters the window at the first, and stays on it); keys from
    // the PS/2 keyboard reach the client, and only the client.
    void touch_and_type(bool first_touch = true) {
        const std::size_t touched = vanter().lines().size();
        ASSERT_TRUE(run_->panel->press(400, 300));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(run_->panel->move(500, 350));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(run_->panel->release());
        auto up = vanter().wait_for_line("[logging-client] wl_pointer.button 272 0", 30s, touched);
        ASSERT_TRUE(up) << up.error().message();
        std::vector<std::string> pointer;
        for (const std::string& line : client_lines(vanter(), touched, "wl_pointer.")) {
            if (line != "wl_pointer.frame") {
                pointer.push_back(line);
            }
        }
        ASSERT_EQ(pointer.size(), 4u) << vanter().transcript();
        EXPECT_TRUE(
            pointer[0].starts_with(first_touch ? "wl_pointer.enter main " : "wl_pointer.motion "))
            << pointer[0];
        EXPECT_EQ(pointer[1], "wl_pointer.button 272 1");
        EXPECT_EQ(pointer[3], "wl_pointer.button 272 0");
        const auto down_at = pointer_position(pointer[0]);
        const auto moved_to = pointer_position(pointer[2]);
        ASSERT_TRUE(down_at && moved_to) << pointer[0] << ", " << pointer[2];
        EXPECT_NEAR(down_at->x, 400, 0.5);
        EXPECT_NEAR(down_at->y, 300 - kBandTop, 0.5);
        EXPECT_NEAR(moved_to->x, 500, 0.5);
        EXPECT_NEAR(moved_to->y, 350 - kBandTop, 0.5);

        drain(*other_);
        const std::size_t keyed = vanter().lines().size();
        ASSERT_TRUE(send_keys("shift-a"));
        auto last = vanter().wait_for_line("[logging-client] wl_keyboard.key 42 0", 30s, keyed);
        ASSERT_TRUE(last) << last.error().message();
        EXPECT_EQ(client_lines(vanter(), keyed, "wl_keyboard.key"),
                  (std::vector<std::string>{"wl_keyboard.key 42 1", "wl_keyboard.key 30 1",
                                            "wl_keyboard.key 30 0", "wl_keyboard.key 42 0"}));
        auto leaked = read_key_events(*other_, 1, 2s);
        EXPECT_FALSE(leaked) << "another reader saw " << describe(*leaked);
    }

    // The rest of the system gets the PS/2 keys.
    void expect_keyboard_free() {
        drain(*other_);
        ASSERT_TRUE(send_keys("b"));
        auto seen = read_key_events(*other_, 2, 20s);
        ASSERT_TRUE(seen) << seen.error().message();
        EXPECT_EQ(*seen, (std::vector<KeyEvent>{{KEY_B, 1, {}}, {KEY_B, 0, {}}}))
            << describe(*seen);
    }

    // After the app went, from line `from` on: it was reaped, the keyboard
    // is released, and the band shows the apps page as before the launch.
    void expect_apps_page_back(std::size_t from, pid_t pid, const std::string& picture) {
        EXPECT_TRUE(process_gone(pid, 20s)) << "pid " << pid << " is still there";
        auto released = vanter().wait_for_line("[keyboard] EVIOCGRAB released", 30s, from);
        ASSERT_TRUE(released) << released.error().message();
        auto band = wait_for_pixels(band_grid(), page_band_, 60s);
        ASSERT_TRUE(band) << band.error().message();
        auto shot = save_screen(Screen::Lower, picture);
        ASSERT_TRUE(shot) << shot.error().message();
        EXPECT_EQ(*band, page_band_) << "the band does not show the apps page; see " << *shot;
        ASSERT_NO_FATAL_FAILURE(expect_keyboard_free());
    }

    // ✕ stops the app, which ends at SIGTERM: nothing to escalate.
    void close(pid_t pid, const std::string& picture) {
        const std::size_t closing = vanter().lines().size();
        ASSERT_TRUE(run_->tap(tab_centre(2)));
        auto called = vanter().wait_for_line("[game-mode] on_close_app called", 30s, closing);
        ASSERT_TRUE(called) << called.error().message();
        auto term = vanter().wait_for_line(
            fmt::format("[game-mode] sending SIGTERM to process group {}", pid), 10s, closing);
        ASSERT_TRUE(term) << term.error().message();
        ASSERT_NO_FATAL_FAILURE(expect_apps_page_back(closing, pid, picture));
        EXPECT_FALSE(vanter().wait_for_line("[game-mode] SIGTERM timeout", 3s, closing));
    }

    void TearDown() override {
        if (!run_) {
            return;
        }
        EXPECT_TRUE(vanter().running()) << vanter().transcript();
        for (const std::string& line : vanter().lines()) {
            EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
            EXPECT_EQ(line.find("render_frame error"), std::string::npos) << line;
        }
    }

    std::unique_ptr<GameModeRun> run_;
    std::optional<EvdevDevice> other_;
    std::vector<Point> client_points_;
    std::vector<std::uint32_t> client_colours_;
    std::vector<std::uint32_t> page_band_;
};

TEST_F(GameAppsRoad, LaunchShowTouchTypeCloseAndLaunchAgain) {
    ASSERT_NO_FATAL_FAILURE(open_apps_page());
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(launch(1, pid));
    ASSERT_NO_FATAL_FAILURE(touch_and_type());

    // Another tab while the app runs: its page in the band, the keyboard
    // released; back on the apps tab, the app again, with the keyboard.
    std::size_t from = vanter().lines().size();
    ASSERT_TRUE(run_->tap(tab_centre(1)));
    const std::vector<Point> quadrants(client_points_.begin(), client_points_.begin() + 4);
    auto stats = wait_for_pixels(
        quadrants,
        [&](const std::vector<std::uint32_t>& seen) {
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (seen[i] == client_colours_[i]) {
                    return false;
                }
            }
            return true;
        },
        30s);
    ASSERT_TRUE(stats) << stats.error().message();
    auto shot = save_screen(Screen::Lower, "game-apps-running-statistics");
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_NE(stats->front(), client_colours_.front())
        << "the client is still shown; see " << *shot;
    auto released = vanter().wait_for_line("[keyboard] EVIOCGRAB released", 30s, from);
    ASSERT_TRUE(released) << released.error().message();
    ASSERT_NO_FATAL_FAILURE(expect_keyboard_free());
    from = vanter().lines().size();
    ASSERT_TRUE(run_->tap(tab_centre(2)));
    auto grabbed = vanter().wait_for_line("[keyboard] EVIOCGRAB acquired", 30s, from);
    ASSERT_TRUE(grabbed) << grabbed.error().message();
    ASSERT_NO_FATAL_FAILURE(expect_client_shown("game-apps-client-back"));
    ASSERT_NO_FATAL_FAILURE(touch_and_type(false));
    ASSERT_NO_FATAL_FAILURE(close(pid, "game-apps-closed-1"));

    // A second launch walks the same road.
    ASSERT_NO_FATAL_FAILURE(launch(2, pid));
    ASSERT_NO_FATAL_FAILURE(touch_and_type());
    ASSERT_NO_FATAL_FAILURE(close(pid, "game-apps-closed-2"));

    // An app that ends by itself leaves the apps page as ✕ would.
    ASSERT_NO_FATAL_FAILURE(launch(3, pid));
    from = vanter().lines().size();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto ended = vanter().wait_for_line(
        fmt::format("[game-mode] app 'Logger' (pid {}) ended by itself: killed by signal 9", pid),
        30s, from);
    ASSERT_TRUE(ended) << ended.error().message();
    ASSERT_NO_FATAL_FAILURE(expect_apps_page_back(from, pid, "game-apps-ended"));
    EXPECT_FALSE(vanter().wait_for_line("[game-mode] on_close_app called", 1s, from));
}

// Keys held down while the program changes hands stay in step on both sides:
// a shift held over ✕ and let go while no app is shown is up for the next
// app, and a key held while the grab is asked for is let go where it was
// pressed.
TEST_F(GameAppsRoad, KeysHeldWhileTheKeyboardChangesHandsDoNotStick) {
    ASSERT_NO_FATAL_FAILURE(open_apps_page());
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(launch(1, pid));
    std::size_t from = vanter().lines().size();
    ASSERT_TRUE(key_down("shift"));
    auto shifted =
        vanter().wait_for_line("[logging-client] wl_keyboard.modifiers 1 0 0 0", 30s, from);
    ASSERT_TRUE(shifted) << shifted.error().message();
    ASSERT_TRUE(run_->tap(tab_centre(2)));
    auto released = vanter().wait_for_line("[keyboard] EVIOCGRAB released", 30s, from);
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_TRUE(process_gone(pid, 20s)) << "pid " << pid << " is still there";
    drain(*other_);
    ASSERT_TRUE(key_up("shift"));
    auto up = read_key_events(*other_, 1, 20s);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(*up, (std::vector<KeyEvent>{{KEY_LEFTSHIFT, 0, {}}})) << describe(*up);

    // The next app finds no key pressed, and types lower case.
    from = vanter().lines().size();
    ASSERT_NO_FATAL_FAILURE(launch(2, pid));
    auto entered = vanter().wait_for_line("[logging-client] wl_keyboard.enter main ", 30s, from);
    ASSERT_TRUE(entered) << entered.error().message();
    EXPECT_EQ(entered->text, "[logging-client] wl_keyboard.enter main []");
    const std::size_t typing = vanter().lines().size();
    ASSERT_TRUE(send_keys("a"));
    auto a_up = vanter().wait_for_line("[logging-client] wl_keyboard.key 30 0", 30s, typing);
    ASSERT_TRUE(a_up) << a_up.error().message();
    EXPECT_EQ(client_lines(vanter(), from, "wl_keyboard.modifiers"),
              (std::vector<std::string>{"wl_keyboard.modifiers 0 0 0 0"}));

    // A key held on another tab, while the grab is released, and let go
    // after the apps tab took the keyboard back: the rest of the system,
    // which saw it go down, sees it come up.
    ASSERT_TRUE(run_->tap(tab_centre(1)));
    released = vanter().wait_for_line("[keyboard] EVIOCGRAB released", 30s, typing);
    ASSERT_TRUE(released) << released.error().message();
    drain(*other_);
    ASSERT_TRUE(key_down("d"));
    auto d_down = read_key_events(*other_, 1, 20s);
    ASSERT_TRUE(d_down) << d_down.error().message();
    from = vanter().lines().size();
    ASSERT_TRUE(run_->tap(tab_centre(2)));
    ASSERT_NO_FATAL_FAILURE(expect_client_shown("game-apps-client-held-key"));
    auto deferred = vanter().wait_for_line(
        "[keyboard] EVIOCGRAB deferred until the held keys are up", 30s, from);
    ASSERT_TRUE(deferred) << deferred.error().message();
    ASSERT_TRUE(key_up("d"));
    auto d_up = read_key_events(*other_, 1, 20s);
    EXPECT_TRUE(d_up) << "the rest of the system still holds D down: " << d_up.error().message();
    auto grabbed = vanter().wait_for_line("[keyboard] EVIOCGRAB acquired", 30s, from);
    ASSERT_TRUE(grabbed) << grabbed.error().message();
    // Grabbed once the key was up: the next keys reach the app alone.
    drain(*other_);
    const std::size_t keyed = vanter().lines().size();
    ASSERT_TRUE(send_keys("e"));
    auto e_up = vanter().wait_for_line("[logging-client] wl_keyboard.key 18 0", 30s, keyed);
    ASSERT_TRUE(e_up) << e_up.error().message();
    auto leaked = read_key_events(*other_, 1, 2s);
    EXPECT_FALSE(leaked) << "another reader saw " << describe(*leaked);
    ASSERT_NO_FATAL_FAILURE(close(pid, "game-apps-closed-held-key"));
}

} // namespace
} // namespace vanter::vm
