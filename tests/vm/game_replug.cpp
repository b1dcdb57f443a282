// Input devices that go and come back while game mode runs, as a handheld's
// I2C panel and keyboard are re-created across a suspend or a controller
// reset, on the real program and the real kernel: the uinput touch panel
// removed and made again, then a tap that changes the page; and a uinput
// keyboard standing in for the built-in one, removed and made again while
// an app is shown, whose grab holds on the new device. Each loss and each
// return is one line, with nothing written while the device is away.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>

#include "game_road.hpp"
#include "logging_client.hpp"

namespace vanter::vm {
namespace {

constexpr const char* kAtkbd = "/sys/bus/serio/drivers/atkbd";

std::size_t count_lines(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                        std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from),
                      lines.begin() + static_cast<std::ptrdiff_t>(std::min(to, lines.size())),
                      [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// The machine's PS/2 keyboard taken from its driver for a while, so that a
// stand-in alone has its name; given back when this goes.
class Ps2KeyboardAway {
public:
    static core::Result<std::unique_ptr<Ps2KeyboardAway>> take() {
        std::unique_ptr<Ps2KeyboardAway> away(new Ps2KeyboardAway());
        if (DIR* dir = ::opendir(kAtkbd)) {
            while (dirent* e = ::readdir(dir)) {
                if (std::string_view(e->d_name).starts_with("serio")) {
                    away->port_ = e->d_name;
                }
            }
            ::closedir(dir);
        }
        if (away->port_.empty()) {
            return core::fail("no serio port is bound to atkbd");
        }
        if (!write_to(fmt::format("{}/unbind", kAtkbd), away->port_)) {
            return core::fail("cannot unbind {} from atkbd", away->port_);
        }
        if (open_evdev_named(kPs2Keyboard, 0ms)) {
            return core::fail("the PS/2 keyboard is still there");
        }
        return away;
    }
    ~Ps2KeyboardAway() {
        write_to(fmt::format("{}/bind", kAtkbd), port_);
        // The tests after this one type on it.
        (void)open_evdev_named(kPs2Keyboard, 20s);
    }

private:
    Ps2KeyboardAway() = default;
    static bool write_to(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return bool(out);
    }
    std::string port_;
};

// A uinput keyboard under the built-in keyboard's name.
class StandInKeyboard {
public:
    static core::Result<std::unique_ptr<StandInKeyboard>> create() {
        std::unique_ptr<StandInKeyboard> kb(new StandInKeyboard());
        kb->dev_.reset(libevdev_new());
        libevdev* dev = kb->dev_.get();
        libevdev_set_name(dev, kPs2Keyboard);
        libevdev_set_id_bustype(dev, BUS_I8042);
        libevdev_enable_event_type(dev, EV_KEY);
        for (unsigned code = KEY_ESC; code <= KEY_KPDOT; ++code) {
            libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
        }
        const int rc =
            libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &kb->uinput_);
        if (rc != 0) {
            return core::fail("creating the stand-in keyboard: {}", core::os_error_text(-rc));
        }
        const char* node = libevdev_uinput_get_devnode(kb->uinput_);
        if (!node || !wait_for_path(node, 10s)) {
            return core::fail("the stand-in keyboard has no device node");
        }
        return kb;
    }
    ~StandInKeyboard() { libevdev_uinput_destroy(uinput_); }

    std::string devnode() const { return libevdev_uinput_get_devnode(uinput_); }

    void tap(unsigned code) {
        for (int value : {1, 0}) {
            libevdev_uinput_write_event(uinput_, EV_KEY, code, value);
            libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
        }
    }

private:
    StandInKeyboard() = default;
    std::unique_ptr<libevdev, LibevdevFree> dev_;
    libevdev_uinput* uinput_ = nullptr;
};

void expect_no_panic(const GuestProcess& vanter) {
    for (const std::string& line : vanter.lines()) {
        EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
    }
}

TEST(GameReplug, TheTouchPanelIsFoundAgainAndTapsWork) {
    auto started = start_game_mode(kRoadApps);
    ASSERT_TRUE(started) << started.error().message();
    GameModeRun& run = **started;
    GuestProcess& vanter = run.program();

    const std::string old_node = run.panel->devnode();
    run.panel.reset();
    auto lost = vanter.wait_for_line(fmt::format("[touch] device lost: \"{}\"", old_node), 30s);
    ASSERT_TRUE(lost) << lost.error().message();
    // Away for a while: no line a second meanwhile.
    std::this_thread::sleep_for(4s);
    auto panel = TouchPanel::create();
    ASSERT_TRUE(panel) << panel.error().message();
    run.panel = std::move(*panel);
    auto found = vanter.wait_for_line(
        fmt::format("[touch] found Goodix at \"{}\": {}", run.panel->devnode(), TouchPanel::kName),
        60s, lost->index + 1);
    ASSERT_TRUE(found) << found.error().message();
    auto reading = vanter.wait_for_line("[touch] reading events (panel range: 0..1080 x 0..1620)",
                                        30s, found->index + 1);
    ASSERT_TRUE(reading) << reading.error().message();
    const auto lines = vanter.lines();
    EXPECT_EQ(found->index, lost->index + 1) << vanter.transcript();
    EXPECT_EQ(count_lines(lines, 0, lines.size(), "[touch] device lost"), 1u);
    EXPECT_EQ(count_lines(lines, 0, lines.size(), "[touch] read error"), 0u);

    // A tap on the statistics tab changes the page.
    auto before = save_screen(Screen::Lower, "game-replug-touch-before");
    ASSERT_TRUE(before) << before.error().message();
    ASSERT_TRUE(run.tap(tab_centre(1)));
    const std::vector<Point> tabs = {tab_corner(0), tab_corner(1), tab_corner(2)};
    const std::vector<std::uint32_t> stats_selected = {kBarColour, kActiveColour, kBarColour};
    auto seen = wait_for_pixels(tabs, stats_selected, 30s);
    ASSERT_TRUE(seen) << seen.error().message();
    auto shot = save_screen(Screen::Lower, "game-replug-touch-statistics");
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_EQ(*seen, stats_selected) << colours_text(*seen) << "; see " << *shot << "\n"
                                     << vanter.transcript();
    EXPECT_TRUE(vanter.running()) << vanter.transcript();
    expect_no_panic(vanter);
}

TEST(GameReplug, TheKeyboardIsFoundAgainWithTheGrabThatAShownAppHolds) {
    auto away = Ps2KeyboardAway::take();
    ASSERT_TRUE(away) << away.error().message();
    auto keyboard = StandInKeyboard::create();
    ASSERT_TRUE(keyboard) << keyboard.error().message();
    auto started = start_game_mode(kRoadApps);
    ASSERT_TRUE(started) << started.error().message();
    GameModeRun& run = **started;
    GuestProcess& vanter = run.program();
    std::string node = (*keyboard)->devnode();
    auto found = vanter.wait_for_line(
        fmt::format("[keyboard] found AT Translated Set 2 keyboard at \"{}\"", node), 30s);
    ASSERT_TRUE(found) << found.error().message();
    // No app is shown: released after the start.
    auto released = vanter.wait_for_line("[keyboard] EVIOCGRAB released", 30s, found->index);
    ASSERT_TRUE(released) << released.error().message();

    // The logging client, shown on the apps tab: the keyboard is grabbed.
    auto grabbed = show_first_app(run);
    ASSERT_TRUE(grabbed) << grabbed.error().message();
    auto focused =
        vanter.wait_for_line("[logging-client] wl_keyboard.enter main", 120s, released->index);
    ASSERT_TRUE(focused) << focused.error().message();

    // Keys reach the client, and only the client, before and after the
    // keyboard went and came back.
    auto typed_only_to_client = [&](unsigned code, std::size_t from) {
        auto other = open_evdev_named(kPs2Keyboard, 10s);
        ASSERT_TRUE(other) << other.error().message();
        drain(*other);
        (*keyboard)->tap(code);
        auto up = vanter.wait_for_line(fmt::format("[logging-client] wl_keyboard.key {} 0", code),
                                       30s, from);
        ASSERT_TRUE(up) << up.error().message();
        auto leaked = read_key_events(*other, 1, 2s);
        EXPECT_FALSE(leaked) << "another reader saw " << describe(*leaked);
    };
    ASSERT_NO_FATAL_FAILURE(typed_only_to_client(KEY_A, focused->index));

    keyboard->reset();
    auto lost = vanter.wait_for_line(fmt::format("[keyboard] device lost: \"{}\"", node), 30s,
                                     grabbed->index);
    ASSERT_TRUE(lost) << lost.error().message();
    std::this_thread::sleep_for(4s);
    keyboard = StandInKeyboard::create();
    ASSERT_TRUE(keyboard) << keyboard.error().message();
    node = (*keyboard)->devnode();
    auto again = vanter.wait_for_line(
        fmt::format("[keyboard] found AT Translated Set 2 keyboard at \"{}\"", node), 60s,
        lost->index + 1);
    ASSERT_TRUE(again) << again.error().message();
    auto regrabbed = vanter.wait_for_line("[keyboard] EVIOCGRAB acquired", 30s, again->index);
    ASSERT_TRUE(regrabbed) << regrabbed.error().message();
    const auto lines = vanter.lines();
    EXPECT_EQ(count_lines(lines, lost->index + 1, again->index, "[keyboard]"), 0u)
        << vanter.transcript();
    EXPECT_EQ(count_lines(lines, 0, lines.size(), "[keyboard] read error"), 0u);
    EXPECT_EQ(count_lines(lines, 0, lines.size(), "[keyboard] poll error"), 0u);
    ASSERT_NO_FATAL_FAILURE(typed_only_to_client(KEY_B, again->index));
    EXPECT_TRUE(vanter.running()) << vanter.transcript();
    expect_no_panic(vanter);
}

} // namespace
} // namespace vanter::vm
