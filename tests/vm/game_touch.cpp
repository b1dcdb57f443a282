// Game mode's touch thread on a touch panel that the test creates through
// the guest's real uinput: found by its name, read with the panel's own axis
// ranges, decoded onto the landscape interface, and resynchronised after the
// kernel dropped events.
#include <linux/input.h>

#include <libevdev/libevdev-uinput.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "backend/drm_platform/touch.hpp"
#include "capture.hpp"
#include "guest.hpp"
#include "input/evdev_device.hpp"
#include "wait.hpp"

namespace vanter::vm {
namespace {

using backend::drm_platform::TouchEvent;
using Kind = TouchEvent::Kind;

constexpr const char* kPanelName = "Goodix Capacitive TouchScreen";

// The lower screen's panel: portrait, 1080 x 1620, single touch.
class Panel {
public:
    Panel() {
        std::unique_ptr<libevdev, LibevdevFree> dev(libevdev_new());
        libevdev_set_name(dev.get(), kPanelName);
        libevdev_set_id_bustype(dev.get(), BUS_I2C);
        libevdev_enable_property(dev.get(), INPUT_PROP_DIRECT);
        libevdev_enable_event_code(dev.get(), EV_KEY, BTN_TOUCH, nullptr);
        input_absinfo x{0, 0, 1080, 0, 0, 0};
        input_absinfo y{0, 0, 1620, 0, 0, 0};
        input_absinfo pressure{0, 0, 255, 0, 0, 0};
        libevdev_enable_event_code(dev.get(), EV_ABS, ABS_X, &x);
        libevdev_enable_event_code(dev.get(), EV_ABS, ABS_Y, &y);
        libevdev_enable_event_code(dev.get(), EV_ABS, ABS_PRESSURE, &pressure);
        rc_ = libevdev_uinput_create_from_device(dev.get(), LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput_);
    }
    ~Panel() {
        if (uinput_) {
            libevdev_uinput_destroy(uinput_);
        }
    }
    int error() const { return rc_; }

    // One report: the events, then SYN_REPORT.
    void report(std::initializer_list<std::array<int, 3>> events) {
        for (const auto& [type, code, value] : events) {
            libevdev_uinput_write_event(uinput_, type, code, value);
        }
        libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
    }

private:
    libevdev_uinput* uinput_ = nullptr;
    int rc_ = 0;
};

// One panel for the whole program: the touch thread reads it to the end.
Panel& panel() {
    static Panel* p = new Panel;
    return *p;
}

bool same(const TouchEvent& a, const TouchEvent& b) {
    return a.kind == b.kind && std::abs(a.x - b.x) < 1e-3f && std::abs(a.y - b.y) < 1e-3f;
}

std::string describe(const std::vector<TouchEvent>& touches) {
    std::string out;
    for (const auto& t : touches) {
        out += t.kind == Kind::Down ? "Down" : t.kind == Kind::Motion ? "Motion" : "Up";
        if (t.kind != Kind::Up) {
            out += fmt::format("({},{})", t.x, t.y);
        }
        out += " ";
    }
    return out;
}

TEST(GameTouch, PanelIsFoundReadAndMapped) {
    ASSERT_TRUE(wait_for_path("/dev/uinput", 5s)) << "no /dev/uinput: the uinput module is missing";
    ASSERT_EQ(panel().error(), 0) << core::os_error_text(-panel().error());
    // A second reader of the panel: the touch thread does not grab it.
    auto other = open_evdev_named(kPanelName, 5s);
    ASSERT_TRUE(other) << other.error().message();
    drain(*other);

    test::Capture err(2);
    auto path = backend::drm_platform::find_touch_panel();
    ASSERT_EQ(path, other->path);
    auto [tx, rx] = core::make_unbounded_channel<TouchEvent>();
    backend::drm_platform::spawn_touch_thread(std::move(tx), *path, 1620, 1080);
    const std::vector<std::string> start = {
        "[touch] found Goodix at \"" + other->path + "\": " + kPanelName,
        "[touch] ABS_X max = 1080", "[touch] ABS_Y max = 1620",
        "[touch] reading events (panel range: 0..1080 x 0..1620)"};
    EXPECT_TRUE(test::wait_until([&] { return err.lines().size() >= start.size(); }));
    EXPECT_EQ(err.lines(), start);

    // A press, a move and a lift; then a quick tap, pressed and lifted in
    // one report.
    panel().report({{EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, 200}, {EV_KEY, BTN_TOUCH, 1}});
    panel().report({{EV_ABS, ABS_X, 300}});
    panel().report({{EV_KEY, BTN_TOUCH, 0}});
    panel().report({{EV_ABS, ABS_X, 540},
                    {EV_ABS, ABS_Y, 810},
                    {EV_KEY, BTN_TOUCH, 1},
                    {EV_KEY, BTN_TOUCH, 0}});
    const std::vector<TouchEvent> want = {{Kind::Down, 1420, 100},
                                          {Kind::Motion, 1420, 300},
                                          {Kind::Up, 0, 0},
                                          {Kind::Down, 810, 540},
                                          {Kind::Up, 0, 0}};
    std::vector<TouchEvent> got;
    test::wait_until([&] {
        while (auto t = rx.try_receive()) {
            got.push_back(*t);
        }
        return got.size() >= want.size();
    });
    ASSERT_EQ(got.size(), want.size()) << describe(got);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), same)) << describe(got);
    EXPECT_EQ(err.lines_starting("[touch] UP").size(), 2u);
    // Positions stay out of the log unless asked for.
    EXPECT_TRUE(err.lines_starting("[touch] DOWN").empty()) << err.text();

    auto seen = read_key_events(*other, 4, 10s);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(seen->size(), 4u);
}

// A reader that falls behind loses events to the kernel; what it reads next
// still adds up to the panel's state.
TEST(GameTouch, DroppedEventsAreResynchronised) {
    ASSERT_EQ(panel().error(), 0);
    auto path = backend::drm_platform::find_touch_panel();
    ASSERT_TRUE(path);
    auto device = input::open_evdev_device(*path);
    ASSERT_TRUE(device) << core::os_error_text(-device.error());

    // The press, then far more reports than the reader's buffer holds: the
    // kernel throws the press away with the rest.
    panel().report({{EV_ABS, ABS_X, 123}, {EV_ABS, ABS_Y, 456}, {EV_KEY, BTN_TOUCH, 1}});
    for (int i = 0; i < 2000; ++i) {
        panel().report({{EV_ABS, ABS_PRESSURE, 1 + i % 200}});
    }
    std::map<int, int> state; // BTN_TOUCH, ABS_X, ABS_Y as read
    int batches = 0;
    for (;;) {
        auto batch = input::read_batch(**device);
        ASSERT_TRUE(batch) << core::os_error_text(-batch.error());
        if (batch->empty()) {
            break;
        }
        ++batches;
        for (const auto& e : *batch) {
            if ((e.type == EV_KEY && e.code == BTN_TOUCH) ||
                (e.type == EV_ABS && (e.code == ABS_X || e.code == ABS_Y))) {
                state[e.type * 1000 + e.code] = e.value;
            }
        }
    }
    EXPECT_GE(batches, 1);
    EXPECT_EQ(state[EV_KEY * 1000 + BTN_TOUCH], 1);
    EXPECT_EQ(state[EV_ABS * 1000 + ABS_X], 123);
    EXPECT_EQ(state[EV_ABS * 1000 + ABS_Y], 456);
    panel().report({{EV_KEY, BTN_TOUCH, 0}});
}

} // namespace
} // namespace vanter::vm
