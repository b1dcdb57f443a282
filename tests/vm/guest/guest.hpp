#pragma once
// What guest tests share: the line channel to the host runner (which sends
// keys to the emulated keyboard and reads the emulated screens), waiting for
// device nodes, and evdev devices found by name. The screens are in
// display.hpp, child processes and the lease server in process.hpp, the
// touch panel in touch.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libevdev/libevdev.h>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter::vm {

using namespace std::chrono_literals;

// Sends one request to the host runner and returns the rest of its "ok"
// reply; an "error" reply, a closed console or no reply in time is an error.
core::Result<std::string> ask_host(std::string_view request, std::chrono::seconds timeout = 60s);

// Asks the host to press and release key combinations on the emulated PS/2
// keyboard, written as QEMU key codes joined by '-' ("a", "shift-a").
core::Result<> send_keys(std::string_view combos);

// Asks the host to press keys on the emulated PS/2 keyboard and hold them,
// or to release them (QEMU key codes separated by spaces).
core::Result<> key_down(std::string_view qcodes);
core::Result<> key_up(std::string_view qcodes);

// Sets the guest's wall clock (CLOCK_REALTIME), so that a test can have a
// minute turn soon, say.
core::Result<> set_wall_clock(std::chrono::system_clock::time_point when);

// Waits until path exists (device nodes appear when a driver has probed).
bool wait_for_path(const std::string& path, std::chrono::milliseconds timeout);

struct LibevdevFree {
    void operator()(libevdev* dev) const { libevdev_free(dev); }
};

// An evdev node opened for reading, with libevdev on it.
struct EvdevDevice {
    std::string path;
    core::UniqueFd fd;
    std::unique_ptr<libevdev, LibevdevFree> dev;
};

// Opens the /dev/input/event* node whose device has this name, waiting up to
// timeout for it to appear.
core::Result<EvdevDevice> open_evdev_named(std::string_view name,
                                           std::chrono::milliseconds timeout);

struct KeyEvent {
    unsigned code;
    int value;                      // 1 pressed, 0 released
    std::chrono::microseconds time; // the kernel's time stamp
    bool operator==(const KeyEvent& other) const {
        return code == other.code && value == other.value;
    }
};

// Discards what the device has queued so far.
void drain(EvdevDevice& device);

// Reads EV_KEY presses and releases (auto-repeats skipped) until count of
// them arrived; fewer within timeout, or a dropped-events report, is an error
// that names what did arrive.
core::Result<std::vector<KeyEvent>> read_key_events(EvdevDevice& device, std::size_t count,
                                                    std::chrono::milliseconds timeout);

// "KEY_A down" and the like, for messages.
std::string describe(const std::vector<KeyEvent>& events);

} // namespace vanter::vm
