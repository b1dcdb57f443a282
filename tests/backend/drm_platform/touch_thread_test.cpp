// The touch thread on a scripted panel: decoding, the mapping onto the
// landscape interface, resynchronisation, its lines and failures; and the
// search of the input directory for the panel and the keyboard.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/drm_platform/touch.hpp"
#include "capture.hpp"
#include "input/evdev_device.hpp"
#include "scripted_device.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace vanter::backend::drm_platform {
namespace {

using test::ev;
using Kind = TouchEvent::Kind;
using namespace std::chrono_literals;

TouchEvent down(float x, float y) {
    return {Kind::Down, x, y};
}
TouchEvent motion(float x, float y) {
    return {Kind::Motion, x, y};
}
const TouchEvent up{Kind::Up, 0, 0};

// Positions are float arithmetic: equal to a thousandth of a pixel.
MATCHER(SameTouch, "") {
    const auto& [a, b] = arg;
    return a.kind == b.kind && std::abs(a.x - b.x) < 1e-3f && std::abs(a.y - b.y) < 1e-3f;
}
void expect_touches(const std::vector<TouchEvent>& got, const std::vector<TouchEvent>& want) {
    EXPECT_THAT(got, testing::Pointwise(SameTouch(), want));
}

void PrintTo(const TouchEvent& e, std::ostream* os) {
    *os << (e.kind == Kind::Down ? "Down" : e.kind == Kind::Motion ? "Motion" : "Up");
    if (e.kind != Kind::Up) {
        *os << "(" << e.x << "," << e.y << ")";
    }
}

input_event abs_x(int v) {
    return ev(EV_ABS, ABS_X, v);
}
input_event abs_y(int v) {
    return ev(EV_ABS, ABS_Y, v);
}
input_event touch(int v) {
    return ev(EV_KEY, BTN_TOUCH, v);
}

input::AbsAxis axis(std::uint16_t code, int maximum) {
    input::AbsAxis a;
    a.code = code;
    a.info.maximum = maximum;
    return a;
}

const std::string kPanelName = "Goodix Capacitive TouchScreen";

// A panel thread started on a scripted device at a node of its own input
// directory, 1620 x 1080 interface.
struct Panel {
    test::TempDir dir{"vanter-touch"};
    test::LiveNodes nodes;
    std::string path = dir.path("event7");
    std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
    std::optional<core::UnboundedReceiver<TouchEvent>> rx;

    Panel() {
        script->name = kPanelName;
        nodes.add(path, script);
        dir.write("event7", "");
    }

    void start(std::uint32_t w = 1620, std::uint32_t h = 1080) {
        auto [tx, receiver] = core::make_unbounded_channel<TouchEvent>();
        rx.emplace(std::move(receiver));
        spawn_touch_thread(std::move(tx), path, w, h, dir.root().string(), nodes.opener());
    }

    // The node goes as the kernel takes a device away: reads fail with
    // ENODEV and the node is removed.
    void unplug() {
        nodes.remove(path);
        std::filesystem::remove(path);
        script->fail_read(ENODEV);
    }
    // A panel comes at a node of the directory.
    std::shared_ptr<test::Script> plug(const std::string& file, std::string name = kPanelName) {
        auto next = std::make_shared<test::Script>();
        next->name = std::move(name);
        nodes.add(dir.path(file), next);
        dir.write(file, "");
        return next;
    }

    // The next n touches; fewer when they do not come within the limit.
    std::vector<TouchEvent> take(std::size_t n) {
        std::vector<TouchEvent> got;
        test::wait_until([&] {
            while (auto e = rx->try_receive()) {
                got.push_back(*e);
            }
            return got.size() >= n;
        });
        return got;
    }
};

bool has_line(const test::Capture& err, const std::string& line) {
    auto lines = err.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class TouchThread : public testing::Test {
protected:
    void SetUp() override { ::unsetenv("VANTER_DEBUG_TOUCH"); }
};

TEST_F(TouchThread, PressAtRawPointMapsOntoTheLandscapeInterface) {
    ::setenv("VANTER_DEBUG_TOUCH", "1", 1);
    test::Capture err(2);
    Panel p;
    p.start();
    p.script->report({abs_x(100), abs_y(200), touch(1)});
    expect_touches(p.take(1), {down(1420, 100)});
    EXPECT_TRUE(test::wait_until([&] {
        return has_line(err, "[touch] DOWN raw=(100,200) logical=(1420,100)");
    })) << err.text();
    // The far corner of the panel is the interface's left edge, bottom row.
    p.script->report({abs_x(1080), abs_y(1620)});
    p.script->report({abs_x(0), abs_y(0)});
    expect_touches(p.take(2), {motion(0, 1080), motion(1620, 0)});
}

// Reports and the touches they send, in order. Raw positions persist across
// reports, motion is sent only while touching, and any BTN_TOUCH value but 1
// releases.
TEST_F(TouchThread, ReportsBecomeTouches) {
    struct Case {
        const char* what;
        std::vector<std::vector<input_event>> reports;
        std::vector<TouchEvent> touches;
    };
    const std::vector<Case> cases = {
        {"press, move, release",
         {{abs_x(100), abs_y(200), touch(1)}, {abs_x(110)}, {touch(0)}},
         {down(1420, 100), motion(1420, 110), up}},
        {"motion before the press and after the release sends nothing",
         {{abs_x(50)}, {abs_x(100), abs_y(200), touch(1)}, {touch(0)}, {abs_y(300)}, {touch(1)}},
         {down(1420, 100), up, down(1320, 100)}},
        {"a report without new values repeats the position",
         {{abs_x(100), abs_y(200), touch(1)}, {}, {}},
         {down(1420, 100), motion(1420, 100), motion(1420, 100)}},
        {"value 2 is a release",
         {{abs_x(100), abs_y(200), touch(1)}, {touch(2)}},
         {down(1420, 100), up}},
        {"press and release in one report: Down, then Up at once",
         {{abs_x(100), abs_y(200), touch(1), touch(0)}},
         {down(1420, 100), up}},
        {"multi-touch codes and other types are ignored",
         {{abs_x(100), abs_y(200), touch(1)},
          {ev(EV_ABS, ABS_MT_POSITION_X, 900), ev(EV_ABS, ABS_MT_SLOT, 1),
           ev(EV_KEY, BTN_TOOL_FINGER, 0), ev(EV_MSC, MSC_TIMESTAMP, 5)}},
         {down(1420, 100), motion(1420, 100)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Panel p;
        p.start();
        for (const auto& r : c.reports) {
            p.script->report(r);
        }
        expect_touches(p.take(c.touches.size()), c.touches);
        // Nothing more follows.
        p.script->report({abs_x(1), abs_y(1), touch(1)});
        expect_touches(p.take(1), {down(1619, 1)});
    }
}

// The kernel dropped events while the finger moved and lifted: the resync
// reports the lift and the new position, and reading goes on after it.
TEST_F(TouchThread, DroppedEventsAreMadeGoodByTheResynchronisedState) {
    Panel p;
    p.start();
    p.script->report({abs_x(100), abs_y(200), touch(1)});
    p.script->push({abs_x(120)});
    p.script->drop({abs_x(540), abs_y(810), touch(0), test::syn_report()});
    p.script->report({touch(1)});
    expect_touches(p.take(3), {down(1420, 100), up, down(810, 540)});
}

TEST_F(TouchThread, PositionsAreLoggedOnlyWhenAskedFor) {
    for (const char* value : {static_cast<const char*>(nullptr), "0", "true", " 1", "1"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value) {
            ::setenv("VANTER_DEBUG_TOUCH", value, 1);
        }
        test::Capture err(2);
        Panel p;
        p.start();
        p.script->report({abs_x(100), abs_y(200), touch(1)});
        p.script->report({touch(0)});
        ASSERT_EQ(p.take(2).size(), 2u);
        ASSERT_TRUE(test::wait_until([&] { return has_line(err, "[touch] UP"); }));
        const bool wanted = value && std::string(value) == "1";
        EXPECT_EQ(!err.lines_starting("[touch] DOWN").empty(), wanted) << err.text();
    }
}

TEST_F(TouchThread, PanelRangesComeFromItsAxes) {
    struct Case {
        std::expected<std::vector<input::AbsAxis>, int> axes;
        std::vector<std::string> lines;
        int raw_x, raw_y; // the panel's bottom-left corner: interface (0, 1080)
    };
    const std::vector<Case> cases = {
        {std::vector{axis(ABS_X, 4095), axis(ABS_Y, 4095), axis(ABS_MT_POSITION_X, 4095)},
         {"[touch] ABS_X max = 4095", "[touch] ABS_Y max = 4095",
          "[touch] reading events (panel range: 0..4095 x 0..4095)"},
         4095,
         4095},
        // The query failed: the default ranges, silently.
        {std::unexpected(-EIO),
         {"[touch] reading events (panel range: 0..1080 x 0..1620)"},
         1080,
         1620},
        // A panel without ABS_Y keeps that axis's default.
        {std::vector{axis(ABS_X, 2000)},
         {"[touch] ABS_X max = 2000", "[touch] reading events (panel range: 0..2000 x 0..1620)"},
         2000,
         1620},
        // A range of 0 would put every touch at infinity: the default stays.
        {std::vector{axis(ABS_X, 0), axis(ABS_Y, 1620)},
         {"[touch] ABS_X max = 0", "[touch] ABS_Y max = 1620",
          "[touch] reading events (panel range: 0..1080 x 0..1620)"},
         1080,
         1620},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        test::Capture err(2);
        Panel p;
        p.script->axes = c.axes;
        p.start();
        p.script->report({abs_x(c.raw_x), abs_y(c.raw_y), touch(1)});
        expect_touches(p.take(1), {down(0, 1080)});
        EXPECT_EQ(err.lines_starting("[touch]"), c.lines);
    }
}

TEST_F(TouchThread, ADeviceThatCannotBeOpenedEndsTheThread) {
    test::Capture err(2);
    auto [tx, rx] = core::make_unbounded_channel<TouchEvent>();
    spawn_touch_thread(std::move(tx), "/dev/input/event3", 1620, 1080, "/dev/input",
                       test::ScriptedNodes{}.opener());
    // The thread drops its sender as it ends.
    ASSERT_TRUE(test::wait_until([&] {
        auto r = rx.try_receive();
        return !r && r.error() == core::ReceiveStatus::Closed;
    }));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[touch] failed to open "
                                                    "\"/dev/input/event3\": No such file or "
                                                    "directory (os error 2)"});
}

TEST_F(TouchThread, AFailedReadIsReportedAndReadingGoesOn) {
    test::Capture err(2);
    Panel p;
    p.start();
    p.script->fail_read(EIO);
    p.script->report({abs_x(100), abs_y(200), touch(1)});
    expect_touches(p.take(1), {down(1420, 100)});
    EXPECT_TRUE(has_line(err, "[touch] read error: Input/output error (os error 5)")) << err.text();
}

// A panel that goes away (a suspend, a controller reset) is found again by
// the rule of the start, without a line while it is away, and the touch
// that was down when it went is ended.
TEST_F(TouchThread, ALostPanelIsFoundAgainAndTheTouchThatWasDownEnds) {
    test::Capture err(2);
    Panel p;
    p.start();
    p.script->report({abs_x(100), abs_y(200), touch(1)});
    expect_touches(p.take(1), {down(1420, 100)});

    p.unplug();
    expect_touches(p.take(1), {up});
    ASSERT_TRUE(
        test::wait_until([&] { return has_line(err, "[touch] device lost: \"" + p.path + "\""); }));
    // Another device comes, and a panel that cannot be opened yet (its
    // permissions are set a moment later): nothing is written meanwhile.
    p.plug("event1", "AT Translated Set 2 keyboard");
    auto back = std::make_shared<test::Script>();
    back->name = kPanelName;
    back->axes = std::vector{axis(ABS_X, 4095), axis(ABS_Y, 4095)};
    p.nodes.add(p.dir.path("event3"), back);
    p.nodes.fail_opens(p.dir.path("event3"), EACCES);
    p.dir.write("event3", "");
    std::this_thread::sleep_for(1500ms);
    const std::size_t lost_lines = err.lines().size();
    p.nodes.add(p.dir.path("event3"), back); // it can be opened now
    std::filesystem::permissions(p.dir.path("event3"), std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::add);
    back->report({abs_x(4095), abs_y(4095), touch(1)});
    expect_touches(p.take(1), {down(0, 1080)});

    auto lines = err.lines_starting("[touch]");
    const std::vector<std::string> expected = {
        "[touch] device lost: \"" + p.path + "\"",
        "[touch] UP",
        "[touch] found Goodix at \"" + p.dir.path("event3") + "\": " + kPanelName,
        "[touch] ABS_X max = 4095",
        "[touch] ABS_Y max = 4095",
        "[touch] reading events (panel range: 0..4095 x 0..4095)",
    };
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()), expected) << err.text();
    // The start's line, then the loss and the touch it ended.
    EXPECT_EQ(lost_lines, 3u) << err.text();
}

TEST_F(TouchThread, TouchesForAGoneReceiverAreDropped) {
    Panel p;
    p.start();
    p.rx.reset();
    p.script->report({abs_x(100), abs_y(200), touch(1)});
    p.script->report({touch(0)});
    // The thread read on past both reports.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(p.script->mutex);
        return p.script->items.empty() && p.script->waiting == 1;
    }));
}

// The directory walk shared by the panel and the keyboard search.
class DeviceSearch : public testing::Test {
protected:
    test::TempDir dir;
    test::ScriptedNodes nodes;

    void node(const std::string& file, std::optional<std::string> name) {
        dir.write(file, "");
        auto script = std::make_shared<test::Script>();
        script->name = std::move(name);
        nodes.devices[dir.path(file)] = script;
    }
    // The entries in the order the directory yields them.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        DIR* d = ::opendir(dir.root().c_str());
        while (dirent* e = ::readdir(d)) {
            out.push_back(e->d_name);
        }
        ::closedir(d);
        return out;
    }
};

TEST_F(DeviceSearch, GoodixNameRules) {
    node("event0", "goodix touchscreen"); // lower case only
    node("event1", "GOODIX");             // upper case only
    node("mouse0", "Goodix Capacitive");  // no "event" in the path
    node("event2", std::nullopt);         // no name
    node("event3", "Goodix Capacitive");  // cannot be opened
    nodes.failures[dir.path("event3")] = EACCES;
    node("event4", "AT Translated Set 2 keyboard");
    test::Capture err(2);
    EXPECT_EQ(find_touch_panel(dir.root().string(), nodes.opener()), std::nullopt);
    EXPECT_EQ(err.text(), "");

    node("event5", "Touch-Goodix-TS"); // anywhere in the name
    EXPECT_EQ(find_touch_panel(dir.root().string(), nodes.opener()), dir.path("event5"));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[touch] found Goodix at \"" +
                                                    dir.path("event5") + "\": Touch-Goodix-TS"});
}

TEST_F(DeviceSearch, FirstMatchInDirectoryOrderWins) {
    for (int i = 0; i < 12; ++i) {
        node("event" + std::to_string(i),
             i % 3 == 0 ? "Goodix panel " + std::to_string(i) : "AT Translated Set 2 keyboard");
    }
    std::string first_goodix, first_keyboard;
    for (const auto& file : listed()) {
        auto it = nodes.devices.find(dir.path(file));
        if (it == nodes.devices.end()) {
            continue;
        }
        auto& slot = it->second->name->starts_with("Goodix") ? first_goodix : first_keyboard;
        if (slot.empty()) {
            slot = dir.path(file);
        }
    }
    EXPECT_EQ(find_touch_panel(dir.root().string(), nodes.opener()), first_goodix);
    auto keyboard =
        input::find_input_device(dir.root().string(), nodes.opener(), [](std::string_view n) {
            return n.find("AT Translated Set 2") != std::string_view::npos;
        });
    ASSERT_TRUE(keyboard);
    EXPECT_EQ(keyboard->path, first_keyboard);
}

TEST_F(DeviceSearch, UnreadableDirectoryFindsNothing) {
    EXPECT_EQ(find_touch_panel(dir.path("missing"), nodes.opener()), std::nullopt);
}

TEST_F(DeviceSearch, PathsThatAreNotUtf8AreSkipped) {
    node("event\xff", "Goodix");
    EXPECT_EQ(find_touch_panel(dir.root().string(), nodes.opener()), std::nullopt);
    node("event1", "Goodix");
    EXPECT_EQ(find_touch_panel(dir.root().string(), nodes.opener()), dir.path("event1"));
}

// With no evdev on this machine the real search finds no panel.
TEST_F(DeviceSearch, RealDevicesThatAreNotEvdevAreSkipped) {
    dir.write("event0", "not a device");
    test::Capture err(2);
    EXPECT_EQ(find_touch_panel(dir.root().string()), std::nullopt);
    EXPECT_EQ(err.text(), "");
}

} // namespace
} // namespace vanter::backend::drm_platform
