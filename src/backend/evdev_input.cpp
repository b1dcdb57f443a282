/*
 * Turns characters and key names into key events and writes them to a uinput virtual keyboard. A
 * character or name is first mapped to a key code and a shift flag; Keystroke lays these out as
 * two or four steps, and each step passes through report_key and write_events to the device. Two
 * typists run the steps in order, one as a coroutine on a timer and one sleeping on its thread.
 * Keystroke remembers which keys are down, so that a stroke that ends early can release them. The
 * injector holds its lock for a whole keystroke or text.
 */
#include "backend/evdev_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

namespace {

// The keys of the virtual keyboard, in the order they are enabled.
constexpr std::array<std::uint16_t, 59> kKeys = {
    // letters
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
    // digits
    KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
    // control
    KEY_ENTER, KEY_BACKSPACE, KEY_SPACE, KEY_TAB, KEY_ESC, KEY_CAPSLOCK, KEY_LEFTSHIFT,
    KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_RIGHTALT,
    // punctuation
    KEY_MINUS, KEY_EQUAL, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_SEMICOLON, KEY_APOSTROPHE, KEY_GRAVE,
    KEY_BACKSLASH, KEY_COMMA, KEY_DOT, KEY_SLASH};

// Indexed by distance from the letter A. Evdev codes follow the rows of the keyboard and not the
// alphabet (KEY_A is 30, KEY_B is 48), so the code cannot be computed from the letter.
constexpr std::array<std::uint16_t, 26> kLetterKeys = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

// "0" is KEY_0 (11); "1" to "9" are KEY_1 (2) to KEY_9 (10).
constexpr std::array<std::uint16_t, 10> kDigitKeys = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                      KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};

input_event event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{}; // time left zero: the kernel stamps uinput events
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

// One step: key event and SYN_REPORT in one write, then one more SYN_REPORT.
core::Result<> report_key(UinputDevice& device, std::uint16_t code, std::int32_t value) {
    const std::array<input_event, 2> key = {event(EV_KEY, code, value),
                                            event(EV_SYN, SYN_REPORT, 0)};
    if (auto written = write_events(device, key); !written) {
        return written;
    }
    const std::array<input_event, 1> syn = {event(EV_SYN, SYN_REPORT, 0)};
    return write_events(device, syn);
}

// An aborted wait arrives in ec instead of as an exception, so emit_keystroke gets an ordinary
// failed Result and can release the keys that are still down.
asio::awaitable<core::Result<>> pause(asio::steady_timer& timer) {
    timer.expires_after(keystroke_pause);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return core::fail("keystroke interrupted: {}", ec.message());
    }
    co_return core::Result<>{};
}

class LibevdevUinputDevice final : public UinputDevice {
public:
    // Takes over both handles. libevdev does not close a descriptor that its caller supplied, so
    // fd_ has to be owned here, and it must still be open when the destructor body removes the
    // device through it.
    LibevdevUinputDevice(core::UniqueFd fd, libevdev_uinput* uinput)
        : fd_(std::move(fd))
        , uinput_(uinput) {}
    ~LibevdevUinputDevice() override {
        // Removes the device; fd_ is closed after it.
        libevdev_uinput_destroy(uinput_);
    }

    long write(std::span<const std::byte> bytes) override {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        // errno is folded into the return value at once, so write_events can tell an interrupted
        // write from a real failure without reading errno later.
        return n < 0 ? -errno : n;
    }

private:
    core::UniqueFd fd_;
    libevdev_uinput* uinput_;
};

} // namespace

// Letters and digits are looked up by their distance from the start of their range: 'C' is index
// 2, which gives KEY_C with shift, and 'c' gives the same code without it. The rest goes through
// the switch, and a character with no case there yields nothing.
std::optional<KeyMapping> map_char(char32_t c) {
    auto plain = [](std::uint16_t code) { return KeyMapping{code, false}; };
    auto shifted = [](std::uint16_t code) { return KeyMapping{code, true}; };
    if (c >= U'a' && c <= U'z') {
        return plain(kLetterKeys[c - U'a']);
    }
    if (c >= U'A' && c <= U'Z') {
        return shifted(kLetterKeys[c - U'A']);
    }
    if (c >= U'0' && c <= U'9') {
        return plain(kDigitKeys[c - U'0']);
    }
    switch (c) {
    case U'\t':
        return plain(KEY_TAB);
    case U'\n':
        return plain(KEY_ENTER);
    case U' ':
        return plain(KEY_SPACE);
    case U'-':
        return plain(KEY_MINUS);
    case U'=':
        return plain(KEY_EQUAL);
    case U'[':
        return plain(KEY_LEFTBRACE);
    case U']':
        return plain(KEY_RIGHTBRACE);
    case U'\\':
        return plain(KEY_BACKSLASH);
    case U';':
        return plain(KEY_SEMICOLON);
    case U'\'':
        return plain(KEY_APOSTROPHE);
    case U'`':
        return plain(KEY_GRAVE);
    case U',':
        return plain(KEY_COMMA);
    case U'.':
        return plain(KEY_DOT);
    case U'/':
        return plain(KEY_SLASH);
    // From here on each symbol shares its key with an unshifted character and differs only in the
    // flag: '%' is KEY_5 with shift. The events carry keys and not characters, so a reader using
    // another layout than US QWERTY will see other symbols.
    case U'!':
        return shifted(KEY_1);
    case U'@':
        return shifted(KEY_2);
    case U'#':
        return shifted(KEY_3);
    case U'$':
        return shifted(KEY_4);
    case U'%':
        return shifted(KEY_5);
    case U'^':
        return shifted(KEY_6);
    case U'&':
        return shifted(KEY_7);
    case U'*':
        return shifted(KEY_8);
    case U'(':
        return shifted(KEY_9);
    case U')':
        return shifted(KEY_0);
    case U'_':
        return shifted(KEY_MINUS);
    case U'+':
        return shifted(KEY_EQUAL);
    case U'{':
        return shifted(KEY_LEFTBRACE);
    case U'}':
        return shifted(KEY_RIGHTBRACE);
    case U'|':
        return shifted(KEY_BACKSLASH);
    case U':':
        return shifted(KEY_SEMICOLON);
    case U'"':
        return shifted(KEY_APOSTROPHE);
    case U'<':
        return shifted(KEY_COMMA);
    case U'>':
        return shifted(KEY_DOT);
    case U'?':
        return shifted(KEY_SLASH);
    case U'~':
        return shifted(KEY_GRAVE);
    default:
        return std::nullopt;
    }
}

// The named keys are compared first and as whole strings, and they never ask for shift; "Shift"
// itself is a plain stroke of the left Shift key. Any other name has to be one character, so "A"
// comes back from map_char as KEY_A with shift.
std::optional<KeyMapping> map_key_name(std::string_view name) {
    struct Named {
        std::string_view name;
        std::uint16_t code;
    };
    static constexpr std::array<Named, 8> kNamed = {{{"Tab", KEY_TAB},
                                                     {"Alt", KEY_LEFTALT},
                                                     {"Ctrl", KEY_LEFTCTRL},
                                                     {"space", KEY_SPACE},
                                                     {"Shift", KEY_LEFTSHIFT},
                                                     {"Return", KEY_ENTER},
                                                     {"Escape", KEY_ESC},
                                                     {"BackSpace", KEY_BACKSPACE}}};
    for (const auto& named : kNamed) {
        if (named.name == name) {
            return KeyMapping{named.code, false};
        }
    }
    const auto cp = core::decode_utf8(name);
    // The character must span the whole name. "ab" decodes to 'a' with length 1 against a size of
    // 2, and is rejected instead of being typed as its first letter.
    if (cp && cp->length == name.size()) {
        return map_char(cp->value);
    }
    return std::nullopt;
}

// The set is indexed by key code. The kernel drops events for codes that a device did not enable,
// so a key newly returned by map_char or map_key_name must be added to kKeys as well, or it is
// typed without effect.
KeySet all_key_codes() {
    KeySet keys;
    for (auto code : kKeys) {
        keys.set(code);
    }
    return keys;
}

KeyboardSetup vanter_keyboard_setup() {
    return KeyboardSetup{.name = "vanter-kb",
                         .bustype = BUS_USB,
                         .vendor = 0x1234,
                         .product = 0x5678,
                         .version = 0x111,
                         .keys = all_key_codes()};
}

// The descriptor and the libevdev description are owned by locals until the end, so each early
// return closes and frees what was opened so far. Only success moves the descriptor into the
// returned device.
core::Result<std::unique_ptr<UinputDevice>> create_uinput_device(const KeyboardSetup& setup,
                                                                 const char* path) {
    core::UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        return core::fail(core::os_error_text(errno));
    }
    // Only the description of the device; the uinput device keeps none of it.
    std::unique_ptr<libevdev, decltype(&libevdev_free)> dev(libevdev_new(), libevdev_free);
    if (!dev) {
        return core::fail(core::os_error_text(ENOMEM));
    }
    libevdev_set_name(dev.get(), setup.name.c_str());
    libevdev_set_id_bustype(dev.get(), setup.bustype);
    libevdev_set_id_vendor(dev.get(), setup.vendor);
    libevdev_set_id_product(dev.get(), setup.product);
    libevdev_set_id_version(dev.get(), setup.version);
    // libevdev reports a refused key without an errno.
    if (libevdev_enable_event_type(dev.get(), EV_KEY) != 0) {
        return core::fail(core::os_error_text(EINVAL));
    }
    // The index is the key code itself, so keys are enabled in ascending code order whatever order
    // they were added to the set.
    for (std::size_t code = 0; code < setup.keys.size(); ++code) {
        if (setup.keys.test(code) &&
            libevdev_enable_event_code(dev.get(), EV_KEY, static_cast<unsigned>(code), nullptr) !=
                0) {
            return core::fail(core::os_error_text(EINVAL));
        }
    }
    // Sets the event and key bits, sets the device up and creates it; a
    // negative errno of the first ioctl that failed.
    libevdev_uinput* uinput = nullptr;
    // Passing our own descriptor means libevdev neither opens nor closes one; the created keyboard
    // exists only as long as this descriptor stays open.
    const int rc = libevdev_uinput_create_from_device(dev.get(), fd.get(), &uinput);
    if (rc < 0) {
        return core::fail(core::os_error_text(-rc));
    }
    return std::make_unique<LibevdevUinputDevice>(std::move(fd), uinput);
}

// An empty span succeeds without touching the device.
core::Result<> write_events(UinputDevice& device, std::span<const input_event> events) {
    auto rest = std::as_bytes(events);
    while (!rest.empty()) {
        const long n = device.write(rest);
        if (n == -EINTR) {
            continue;
        }
        if (n < 0) {
            return core::fail(core::os_error_text(static_cast<int>(-n)));
        }
        if (n == 0) {
            // Nothing taken and no error: retrying would spin.
            return core::fail(core::os_error_text(EIO));
        }
        // The device counts bytes, not events. With the 24-byte input_event of 64-bit Linux, a key
        // event and its SYN_REPORT make 48 bytes; if 24 are taken, the next round sends just the
        // SYN_REPORT.
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// For 'A' the steps are Shift down, A down, A up, Shift up; for 'a' only the middle two. The
// device is kept by reference and has to outlive the keystroke.
Keystroke::Keystroke(UinputDevice& device, KeyMapping key)
    : device_(device) {
    if (key.shift) {
        steps_[count_++] = {KEY_LEFTSHIFT, 1};
    }
    steps_[count_++] = {key.code, 1};
    steps_[count_++] = {key.code, 0};
    if (key.shift) {
        steps_[count_++] = {KEY_LEFTSHIFT, 0};
    }
}

// The step must be below steps(); it is not checked here. Each step is to be written once and in
// order, because held_ is used as a stack that mirrors the steps.
core::Result<> Keystroke::write(std::size_t step) {
    const Step s = steps_[step];
    // Counted as held before the write: a press the kernel took in part may
    // still have gone down.
    if (s.value == 1) {
        // Two slots are enough, since a stroke presses at most Shift and one key.
        held_[held_count_++] = s.code;
    }
    auto written = report_key(device_, s.code, s.value);
    if (!written) {
        // When a release fails, its key is still counted in held_, so this tries that release once
        // more before going on to Shift.
        abandon();
        return written;
    }
    if (s.value == 0) {
        // Releases run in the reverse order of the presses, so the key just released is the last
        // one in held_.
        --held_count_;
    }
    return written;
}

// The count drops before each release is attempted, so the loop ends even if the device refuses
// every write, and a second call finds nothing to do.
void Keystroke::abandon() {
    // Best effort: a failed keystroke must not leave a key, least of all
    // Shift, held on the virtual keyboard. Released in reverse order.
    while (held_count_ > 0) {
        (void)report_key(device_, held_[--held_count_], 0);
    }
}

// The coroutine keeps only a reference to the device, so the caller must keep it alive until the
// keystroke has completed.
asio::awaitable<core::Result<>> emit_keystroke(UinputDevice& device, std::uint16_t code,
                                               bool shift) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Keystroke keystroke(device, {code, shift});
    for (std::size_t step = 0; step < keystroke.steps(); ++step) {
        // Pauses fall between steps only: a plain key takes one of 20 ms, a shifted key three, 60
        // ms in all. Nothing is waited for after the last step, so the next keystroke of a text
        // begins at once.
        if (step > 0) {
            if (auto r = co_await pause(timer); !r) {
                // Needed after a failed pause only; a failed write has already released the held
                // keys itself.
                keystroke.abandon();
                co_return r;
            }
        }
        if (auto r = keystroke.write(step); !r) {
            co_return r;
        }
    }
    co_return core::Result<>{};
}

// The sleep reports no failure, so unlike in the coroutine a write is the only thing that can end
// the stroke early, and write cleans up after itself.
core::Result<> emit_keystroke_blocking(UinputDevice& device, std::uint16_t code, bool shift) {
    Keystroke keystroke(device, {code, shift});
    for (std::size_t step = 0; step < keystroke.steps(); ++step) {
        if (step > 0) {
            std::this_thread::sleep_for(keystroke_pause);
        }
        if (auto r = keystroke.write(step); !r) {
            return r;
        }
    }
    return {};
}

EvdevInputInjector::EvdevInputInjector(std::unique_ptr<UinputDevice> device)
    : device_(std::move(device)) {}

// The name is resolved before the lock is taken, so an unknown one fails at once instead of
// waiting behind a long text. The string is taken by value because the coroutine may outlive the
// caller's copy.
asio::awaitable<core::Result<>> EvdevInputInjector::press_key(std::string name) {
    const auto mapping = map_key_name(name);
    if (!mapping) {
        co_return core::fail("unknown key: {}", core::quoted(name));
    }
    auto guard = co_await lock_.lock();
    co_return co_await emit_keystroke(*device_, mapping->code, mapping->shift);
}

// Characters are mapped and typed one by one, not checked in advance: for "a€b" the 'a' has
// already been typed when the error for '€' is returned, and 'b' is never reached. An empty text
// succeeds without typing.
asio::awaitable<core::Result<>> EvdevInputInjector::type_text(std::string text) {
    auto guard = co_await lock_.lock();
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto cp = core::decode_utf8(rest);
        // A byte that is not UTF-8 is a character without a key as well.
        const std::size_t length = cp ? cp->length : 1;
        const auto mapping = cp ? map_char(cp->value) : std::nullopt;
        if (!mapping) {
            co_return core::fail("unmappable character: {}",
                                 core::quoted(rest.substr(0, length), '\''));
        }
        if (auto r = co_await emit_keystroke(*device_, mapping->code, mapping->shift); !r) {
            co_return r;
        }
        rest.remove_prefix(length);
    }
    co_return core::Result<>{};
}

// A factory error is handed on unchanged for the caller to report; nothing is logged here.
core::Result<std::unique_ptr<platform::InputInjector>>
make_evdev_input_injector(const UinputDeviceFactory& factory) {
    auto device = factory(vanter_keyboard_setup());
    if (!device) {
        return std::unexpected(std::move(device).error());
    }
    return std::make_unique<EvdevInputInjector>(std::move(*device));
}

core::Result<std::unique_ptr<platform::InputInjector>> make_evdev_input_injector() {
    return make_evdev_input_injector(uinput_device_factory());
}

// The lambda is needed because a default argument is not part of a function's type:
// create_uinput_device itself takes two parameters and would not fit the one-parameter factory.
UinputDeviceFactory uinput_device_factory() {
    return [](const KeyboardSetup& setup) { return create_uinput_device(setup); };
}

} // namespace vanter::backend
