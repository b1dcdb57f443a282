// Game mode's input as a user meets it, on the real program and the real
// kernel: taps on the uinput touch panel switch pages and type on the game
// mode's own uinput keyboard; the machine's PS/2 keyboard, fed by the host,
// is grabbed at start and released while no app is shown, so that the rest
// of the system gets its keys, and every press and release also reaches the
// client that holds the compositor's keyboard focus.
#include <linux/input.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "game_road.hpp"
#include "logging_client.hpp"

namespace vanter::vm {
namespace {

class GameInputRoad : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = start_game_mode(kRoadApps);
        ASSERT_TRUE(started) << started.error().message();
        run_ = std::move(*started);
    }
    static void TearDownTestSuite() { run_.reset(); }

    void SetUp() override {
        if (!run_) {
            GTEST_SKIP() << "game mode did not start";
        }
    }
    void TearDown() override {
        for (const std::string& line : run_->program().lines()) {
            EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
        }
        EXPECT_TRUE(run_->program().running()) << run_->program().transcript();
    }

    static std::unique_ptr<GameModeRun> run_;
};

std::unique_ptr<GameModeRun> GameInputRoad::run_;

std::size_t count_lines(const std::vector<std::string>& lines, std::size_t from,
                        std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                      [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// Points across the page area.
std::vector<Point> page_grid() {
    std::vector<Point> points;
    for (int y = 60; y < 1020; y += 80) {
        for (int x = 30; x < 1620; x += 130) {
            points.push_back({x, y});
        }
    }
    return points;
}

TEST_F(GameInputRoad, TapsSwitchPagesAndTypeOnTheUinputKeyboard) {
    GuestProcess& vanter = run_->program();
    const std::size_t from = vanter.lines().size();
    auto typed = open_evdev_named(kUiKeyboard, 10s);
    ASSERT_TRUE(typed) << typed.error().message();
    drain(*typed);

    const std::vector<Point> tabs = {tab_corner(0), tab_corner(1), tab_corner(2)};
    auto keyboard_page = interface_pixels(page_grid());
    ASSERT_TRUE(keyboard_page) << keyboard_page.error().message();
    auto shot = save_screen(Screen::Lower, "game-input-keyboard");
    ASSERT_TRUE(shot) << shot.error().message();

    // The statistics tab: its button lights up and the page area changes.
    ASSERT_TRUE(run_->tap(tab_centre(1)));
    const std::vector<std::uint32_t> stats_selected = {kBarColour, kActiveColour, kBarColour};
    auto seen = wait_for_pixels(tabs, stats_selected, 30s);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen, stats_selected) << colours_text(*seen);
    auto stats_page = interface_pixels(page_grid());
    ASSERT_TRUE(stats_page) << stats_page.error().message();
    shot = save_screen(Screen::Lower, "game-input-statistics");
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_NE(*stats_page, *keyboard_page) << "the page area did not change; see " << *shot;

    // And back: the keyboard page as it was.
    ASSERT_TRUE(run_->tap(tab_centre(0)));
    const std::vector<std::uint32_t> keyboard_selected = {kActiveColour, kBarColour, kBarColour};
    seen = wait_for_pixels(tabs, keyboard_selected, 30s);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen, keyboard_selected) << colours_text(*seen);
    auto back = wait_for_pixels(page_grid(), *keyboard_page, 10s);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *keyboard_page);

    // "q", then the one-shot shift and "q": vanter-kb types q and Q.
    ASSERT_TRUE(run_->tap(kKeyQ));
    auto q = read_key_events(*typed, 2, 30s);
    ASSERT_TRUE(q) << q.error().message() << "\n" << vanter.transcript();
    EXPECT_EQ(*q, (std::vector<KeyEvent>{{KEY_Q, 1, {}}, {KEY_Q, 0, {}}})) << describe(*q);
    ASSERT_TRUE(run_->tap(kKeyShift));
    ASSERT_TRUE(run_->tap(kKeyQ));
    auto shifted = read_key_events(*typed, 4, 30s);
    ASSERT_TRUE(shifted) << shifted.error().message() << "\n" << vanter.transcript();
    EXPECT_EQ(*shifted,
              (std::vector<KeyEvent>{
                  {KEY_LEFTSHIFT, 1, {}}, {KEY_Q, 1, {}}, {KEY_Q, 0, {}}, {KEY_LEFTSHIFT, 0, {}}}))
        << describe(*shifted);
    // Two taps on "e" too short for two reports each, one right after the
    // other: two e's.
    ASSERT_TRUE(run_->panel->quick_tap(kKeyE.x, kKeyE.y));
    ASSERT_TRUE(run_->panel->quick_tap(kKeyE.x, kKeyE.y));
    auto quick = read_key_events(*typed, 4, 30s);
    ASSERT_TRUE(quick) << quick.error().message() << "\n" << vanter.transcript();
    EXPECT_EQ(*quick, (std::vector<KeyEvent>{
                          {KEY_E, 1, {}}, {KEY_E, 0, {}}, {KEY_E, 1, {}}, {KEY_E, 0, {}}}))
        << describe(*quick);
    auto more = read_key_events(*typed, 1, 1s);
    EXPECT_FALSE(more) << "vanter-kb typed more: " << describe(*more);

    // Every tap arrived once, and the log spells out no touch position.
    const std::vector<std::string> lines = vanter.lines();
    EXPECT_EQ(count_lines(lines, from, "[touch] UP"), 7u) << vanter.transcript();
    EXPECT_EQ(count_lines(lines, from, "[touch] DOWN"), 0u);
    EXPECT_EQ(count_lines(lines, from, "[touch-dispatch]"), 0u);
}

TEST_F(GameInputRoad, PhysicalKeyboardReleasedWhileNoAppIsShown) {
    GuestProcess& vanter = run_->program();
    auto other = open_evdev_named(kPs2Keyboard, 10s);
    ASSERT_TRUE(other) << other.error().message();

    // Found, grabbed at start, and released at once: the keyboard page shows.
    std::size_t from = 0;
    for (const std::string& step :
         {"[keyboard] found AT Translated Set 2 keyboard at \"" + other->path + "\"",
          std::string("[keyboard] initial EVIOCGRAB acquired"),
          std::string("[keyboard] EVIOCGRAB released")}) {
        auto line = vanter.wait_for_line(step, 30s, from);
        ASSERT_TRUE(line) << line.error().message();
        from = line->index + 1;
    }

    // A client of the compositor with the keyboard focus.
    auto client = GuestProcess::spawn({.argv = {kLoggingClient},
                                       .env = {{"XDG_RUNTIME_DIR", kRoadRuntimeDir},
                                               {"WAYLAND_DISPLAY", "orvel-wayland/wayland-0"}},
                                       .label = "logging-client"});
    ASSERT_TRUE(client) << client.error().message();
    auto focused = (*client)->wait_for_line("[logging-client] wl_keyboard.enter main", 60s);
    ASSERT_TRUE(focused) << focused.error().message() << "\n" << vanter.transcript();

    drain(*other);
    ASSERT_TRUE(send_keys("shift-a"));
    // The rest of the system gets the keys...
    auto seen = read_key_events(*other, 4, 20s);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen,
              (std::vector<KeyEvent>{
                  {KEY_LEFTSHIFT, 1, {}}, {KEY_A, 1, {}}, {KEY_A, 0, {}}, {KEY_LEFTSHIFT, 0, {}}}))
        << describe(*seen);
    // ...and so does the client, through the compositor's XKB keymap: the
    // wire carries the Linux codes again, and shift counts as the Shift
    // modifier only when the compositor fed XKB the code plus 8.
    auto last_key =
        (*client)->wait_for_line("[logging-client] wl_keyboard.key 42 0", 20s, focused->index + 1);
    ASSERT_TRUE(last_key) << last_key.error().message();
    auto unshifted = (*client)->wait_for_line("[logging-client] wl_keyboard.modifiers 0 0 0 0", 10s,
                                              last_key->index + 1);
    ASSERT_TRUE(unshifted) << unshifted.error().message();
    std::vector<std::string> keys = client_lines(**client, focused->index + 1, "wl_keyboard.key");
    EXPECT_EQ(keys, (std::vector<std::string>{"wl_keyboard.key 42 1", "wl_keyboard.key 30 1",
                                              "wl_keyboard.key 30 0", "wl_keyboard.key 42 0"}));
    std::vector<std::string> typed;
    for (const std::string& line : client_lines(**client, focused->index + 1, "wl_keyboard.")) {
        if (line.starts_with("wl_keyboard.key ") || line.starts_with("wl_keyboard.modifiers ")) {
            typed.push_back(line);
        }
    }
    // The modifiers as they stood when the focus came are the first line.
    if (!typed.empty() && typed.front().starts_with("wl_keyboard.modifiers ")) {
        typed.erase(typed.begin());
    }
    EXPECT_EQ(typed,
              (std::vector<std::string>{"wl_keyboard.key 42 1", "wl_keyboard.modifiers 1 0 0 0",
                                        "wl_keyboard.key 30 1", "wl_keyboard.key 30 0",
                                        "wl_keyboard.key 42 0", "wl_keyboard.modifiers 0 0 0 0"}));

    // No app was shown: the grab was never taken again.
    EXPECT_FALSE(vanter.wait_for_line("[keyboard] EVIOCGRAB acquired", 1s, from));
    EXPECT_TRUE((*client)->running()) << (*client)->transcript();
}

} // namespace
} // namespace vanter::vm
