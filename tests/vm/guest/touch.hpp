#pragma once
// A touch panel as the device's lower screen has one, made with uinput: a
// name holding "Goodix", a direct (on-screen) single touch with ABS_X 0..1080
// and ABS_Y 0..1620 across the portrait panel and BTN_TOUCH, plus the
// multi-touch slot axes of a real panel. Game mode looks for the panel once
// at start: create it before the program starts.
//
// The test drives it at landscape interface coordinates (1620x1080), the
// inverse of the program's mapping from raw panel values to the interface:
// raw x = y / 1080 * 1080, raw y = (1 - x / 1620) * 1620.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "core/error.hpp"
#include "display.hpp"
#include "guest.hpp"

namespace vanter::vm {

struct RawTouch {
    int x; // ABS_X, 0..kPanelX
    int y; // ABS_Y, 0..kPanelY
};

inline constexpr int kPanelX = 1080;
inline constexpr int kPanelY = 1620;

// The raw panel values that the program maps to interface (x, y).
RawTouch interface_to_panel(double x, double y);

class TouchPanel {
public:
    static constexpr const char* kName = "Goodix Capacitive TouchScreen";

    // Creates the device and waits for its evdev node.
    static core::Result<std::unique_ptr<TouchPanel>> create(const std::string& name = kName);
    ~TouchPanel();
    TouchPanel(const TouchPanel&) = delete;
    TouchPanel& operator=(const TouchPanel&) = delete;

    // The device's /dev/input/event* node.
    std::string devnode() const;

    // One report each, at interface coordinates.
    core::Result<> press(double x, double y);
    core::Result<> move(double x, double y);
    core::Result<> release();
    // A press, a pause, and a release in a later report.
    core::Result<> tap(double x, double y, std::chrono::milliseconds hold = 50ms);
    // A press and its release in one report, as a panel reports a touch too
    // short for two.
    core::Result<> quick_tap(double x, double y);

private:
    TouchPanel() = default;
    core::Result<> emit(const std::vector<input_event>& events);
    std::vector<input_event> press_events(double x, double y);
    static std::vector<input_event> release_events();

    std::unique_ptr<libevdev, LibevdevFree> dev_;
    libevdev_uinput* uinput_ = nullptr;
    int tracking_id_ = 0;
};

} // namespace vanter::vm
