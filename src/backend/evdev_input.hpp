#pragma once
// The virtual keyboard "vanter-kb": the key-name and character maps, the
// timed keystroke, and the InputInjector that types through uinput.

#include <linux/input.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "backend/async_mutex.hpp"
#include "core/error.hpp"
#include "platform/input.hpp"

namespace vanter::backend {

// A key and whether it is typed with the left Shift key held.
struct KeyMapping {
    std::uint16_t code;
    bool shift;

    bool operator==(const KeyMapping&) const = default;
};

// The interface's key names: "Tab", "Alt", "Ctrl", "space", "Shift", "Return",
// "Escape" and "BackSpace" by name, any other single character through
// map_char. Case-sensitive; everything else has no key.
std::optional<KeyMapping> map_key_name(std::string_view name);

// One character on the US QWERTY layout: tab, line feed and printable ASCII.
std::optional<KeyMapping> map_char(char32_t c);

using KeySet = std::bitset<KEY_CNT>;

// The 59 keys the virtual keyboard offers.
KeySet all_key_codes();

// What a uinput keyboard is created with.
struct KeyboardSetup {
    std::string name;
    std::uint16_t bustype;
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t version;
    KeySet keys;
};

// "vanter-kb": BUS_USB, 1234:5678 version 0x111, the keys of all_key_codes.
KeyboardSetup vanter_keyboard_setup();

// The kernel side of a uinput keyboard, the one place where events leave the
// program. Production writes to the uinput descriptor; tests record.
class UinputDevice {
public:
    virtual ~UinputDevice() = default;
    // One write(2): the number of bytes taken, or -errno.
    virtual long write(std::span<const std::byte> bytes) = 0;
};

using UinputDeviceFactory =
    std::function<core::Result<std::unique_ptr<UinputDevice>>(const KeyboardSetup&)>;

// Creates the device through libevdev on `path` (opened read-write). Fails
// with the system's error text of the first failing step: opening the node,
// enabling the keys, or setting up and creating the device.
core::Result<std::unique_ptr<UinputDevice>> create_uinput_device(const KeyboardSetup& setup,
                                                                 const char* path = "/dev/uinput");

// create_uinput_device on "/dev/uinput".
UinputDeviceFactory uinput_device_factory();

// Writes the events in full: an interrupted write is repeated, a short one
// continued with the rest.
core::Result<> write_events(UinputDevice& device, std::span<const input_event> events);

// The pause between the steps of a keystroke.
inline constexpr std::chrono::milliseconds keystroke_pause{20};

// The steps of one keystroke: the key pressed and released, with left Shift
// pressed before and released after it when the mapping asks for shift. Each
// step is written as key event + SYN_REPORT, then one more SYN_REPORT. The
// typists wait keystroke_pause between steps, each in its own way.
class Keystroke {
public:
    Keystroke(UinputDevice& device, KeyMapping key);

    std::size_t steps() const { return count_; }
    // Writes step `step` (in order). When the write fails, what this
    // keystroke pressed is released (the key, then Shift; best effort) before
    // the error is returned.
    core::Result<> write(std::size_t step);
    // The keystroke ends early: releases what it pressed, as above.
    void abandon();

private:
    struct Step {
        std::uint16_t code;
        std::int32_t value;
    };
    UinputDevice& device_;
    std::array<Step, 4> steps_{};
    std::size_t count_ = 0;
    // Keys pressed and not yet released, in the order they went down.
    std::array<std::uint16_t, 2> held_{};
    std::size_t held_count_ = 0;
};

// Types one keystroke, waiting between steps with the run time's timers.
asio::awaitable<core::Result<>> emit_keystroke(UinputDevice& device, std::uint16_t code,
                                               bool shift);

// The same, sleeping on the calling thread between steps.
core::Result<> emit_keystroke_blocking(UinputDevice& device, std::uint16_t code, bool shift);

class EvdevInputInjector final : public platform::InputInjector {
public:
    explicit EvdevInputInjector(std::unique_ptr<UinputDevice> device);

    asio::awaitable<core::Result<>> type_text(std::string text) override;
    asio::awaitable<core::Result<>> press_key(std::string name) override;

private:
    // One keystroke or one whole text at a time, so events never interleave.
    AsyncMutex lock_;
    std::unique_ptr<UinputDevice> device_; // guarded by lock_
};

// The desktop injector on "vanter-kb" through /dev/uinput.
core::Result<std::unique_ptr<platform::InputInjector>> make_evdev_input_injector();
// The same with another way of creating the device.
core::Result<std::unique_ptr<platform::InputInjector>>
make_evdev_input_injector(const UinputDeviceFactory& factory);

} // namespace vanter::backend
