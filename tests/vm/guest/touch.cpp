/*
 * Simulates a finger on a virtual touch panel. Callers give landscape interface coordinates, which
 * interface_to_panel turns into raw portrait values; press, move and release build event lists
 * from them, and emit writes each list to uinput as one report. create must succeed first, as it
 * makes the device the other methods write to. Contacts use slot 0 only, so a press should be
 * released before the next one.
 */
#include "touch.hpp"

#include <linux/input.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/error.hpp"

namespace vanter::vm {

namespace {

input_event event(unsigned type, unsigned code, int value) {
    input_event e{};
    e.type = static_cast<__u16>(type);
    e.code = static_cast<__u16>(code);
    e.value = value;
    return e;
}

} // namespace

// The axes swap and one is reversed: (1420, 100) gives raw x 100 and raw y (1 - 1420 / 1620) *
// 1620 = 200. Interface x = 0 gives raw y 1620, the axis maximum. Points outside the interface are
// clamped to the nearest edge.
RawTouch interface_to_panel(double x, double y) {
    const double raw_x = y / kInterfaceSize.height * kPanelX;
    const double raw_y = (1.0 - x / kInterfaceSize.width) * kPanelY;
    return {std::clamp(static_cast<int>(std::lround(raw_x)), 0, kPanelX),
            std::clamp(static_cast<int>(std::lround(raw_y)), 0, kPanelY)};
}

core::Result<std::unique_ptr<TouchPanel>> TouchPanel::create(const std::string& name) {
    std::unique_ptr<TouchPanel> panel(new TouchPanel());
    panel->dev_.reset(libevdev_new());
    libevdev* dev = panel->dev_.get();
    libevdev_set_name(dev, name.c_str());
    libevdev_set_id_bustype(dev, BUS_I2C);
    // Marks a touchscreen, whose positions are places on a screen, rather than a touchpad that
    // moves a pointer.
    libevdev_enable_property(dev, INPUT_PROP_DIRECT);
    libevdev_enable_event_type(dev, EV_KEY);
    libevdev_enable_event_code(dev, EV_KEY, BTN_TOUCH, nullptr);
    libevdev_enable_event_type(dev, EV_ABS);
    // libevdev needs the range to enable an absolute axis; the zeroed struct makes each minimum 0.
    auto axis = [&](unsigned code, int maximum) {
        input_absinfo info{};
        info.maximum = maximum;
        libevdev_enable_event_code(dev, EV_ABS, code, &info);
    };
    axis(ABS_X, kPanelX);
    axis(ABS_Y, kPanelY);
    axis(ABS_MT_SLOT, 9);
    axis(ABS_MT_TRACKING_ID, 65535);
    axis(ABS_MT_POSITION_X, kPanelX);
    axis(ABS_MT_POSITION_Y, kPanelY);
    // In managed mode libevdev opens the uinput node itself and closes it in the destroy call.
    // Failure is a negative errno, hence the -rc below.
    int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &panel->uinput_);
    if (rc != 0) {
        return core::fail("creating the uinput touch panel: {}", core::os_error_text(-rc));
    }
    const char* node = libevdev_uinput_get_devnode(panel->uinput_);
    if (!node) {
        return core::fail("the uinput touch panel has no device node");
    }
    if (!wait_for_path(node, 5s)) {
        return core::fail("the touch panel's node {} did not appear", node);
    }
    return panel;
}

TouchPanel::~TouchPanel() {
    if (uinput_) {
        libevdev_uinput_destroy(uinput_);
    }
}

std::string TouchPanel::devnode() const {
    const char* node = libevdev_uinput_get_devnode(uinput_);
    return node ? node : "";
}

// Readers treat the events up to SYN_REPORT as one change. If a write fails, the closing
// SYN_REPORT is not sent.
core::Result<> TouchPanel::emit(const std::vector<input_event>& events) {
    for (const auto& e : events) {
        int rc = libevdev_uinput_write_event(uinput_, e.type, e.code, e.value);
        if (rc != 0) {
            return core::fail("writing to the touch panel: {}", core::os_error_text(-rc));
        }
    }
    int rc = libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
    if (rc != 0) {
        return core::fail("writing to the touch panel: {}", core::os_error_text(-rc));
    }
    return {};
}

std::vector<input_event> TouchPanel::press_events(double x, double y) {
    const RawTouch raw = interface_to_panel(x, y);
    // The position goes out both as a multi-touch contact and as plain ABS_X and ABS_Y, for
    // readers of either kind. Each press takes a new tracking id, which marks it as a new contact.
    return {event(EV_ABS, ABS_MT_SLOT, 0),
            event(EV_ABS, ABS_MT_TRACKING_ID, tracking_id_++),
            event(EV_ABS, ABS_MT_POSITION_X, raw.x),
            event(EV_ABS, ABS_MT_POSITION_Y, raw.y),
            event(EV_KEY, BTN_TOUCH, 1),
            event(EV_ABS, ABS_X, raw.x),
            event(EV_ABS, ABS_Y, raw.y)};
}

std::vector<input_event> TouchPanel::release_events() {
    // Tracking id -1 ends the contact in the current slot, which is still the slot 0 that press
    // selected.
    return {event(EV_ABS, ABS_MT_TRACKING_ID, -1), event(EV_KEY, BTN_TOUCH, 0)};
}

core::Result<> TouchPanel::press(double x, double y) {
    return emit(press_events(x, y));
}

core::Result<> TouchPanel::move(double x, double y) {
    const RawTouch raw = interface_to_panel(x, y);
    return emit({event(EV_ABS, ABS_MT_POSITION_X, raw.x), event(EV_ABS, ABS_MT_POSITION_Y, raw.y),
                 event(EV_ABS, ABS_X, raw.x), event(EV_ABS, ABS_Y, raw.y)});
}

core::Result<> TouchPanel::release() {
    return emit(release_events());
}

// BTN_TOUCH goes to 1 and back to 0 before the single SYN_REPORT, so a reader that looks only at
// the state after the report finds no touch.
core::Result<> TouchPanel::quick_tap(double x, double y) {
    std::vector<input_event> events = press_events(x, y);
    const std::vector<input_event> up = release_events();
    events.insert(events.end(), up.begin(), up.end());
    return emit(events);
}

core::Result<> TouchPanel::tap(double x, double y, std::chrono::milliseconds hold) {
    if (auto pressed = press(x, y); !pressed) {
        return pressed;
    }
    // The press has already gone out as its own report, so a reader can see the finger down during
    // the pause.
    std::this_thread::sleep_for(hold);
    return release();
}

} // namespace vanter::vm
