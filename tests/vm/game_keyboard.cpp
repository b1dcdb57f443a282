// Game mode's physical-keyboard thread on the machine's emulated PS/2
// keyboard, fed by the host: found by its name, holding its grab so that
// another reader sees nothing, releasing and retaking it on command, and
// forwarding presses and releases (never repeats) as XKB keycodes.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "core/event_loop_channel.hpp"
#include "guest.hpp"
#include "input/keyboard_thread.hpp"
#include "wait.hpp"

namespace vanter::vm {
namespace {

using compositor::GrabCommand;

constexpr const char* kKeyboard = "AT Translated Set 2 keyboard";

struct Key {
    std::uint32_t keycode;
    bool pressed;
    bool operator==(const Key&) const = default;
};

std::string describe(const std::vector<Key>& keys) {
    std::string out;
    for (const auto& k : keys) {
        out += fmt::format("{}{} ", k.keycode, k.pressed ? " down" : " up");
    }
    return out.empty() ? "none" : out;
}

struct Compositor {
    core::EventLoopReceiver<compositor::KeyEvent> rx;

    // Keys until `n` arrived or the limit passed.
    std::vector<Key> take(std::size_t n, std::chrono::milliseconds limit = 20s) {
        std::vector<Key> got;
        test::wait_until(
            [&] {
                rx.dispatch(
                    [&](compositor::KeyEvent k) {
                        got.push_back({k.keycode, k.pressed});
                    },
                    [] {});
                return got.size() >= n;
            },
            limit);
        return got;
    }
};

bool wait_for_line(const test::Capture& err, const std::string& line) {
    return test::wait_until(
        [&] {
            auto lines = err.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        10s);
}

// Writes events into the device's node: the kernel hands them to every
// reader as the device's own, unless another reader holds the grab.
void inject(const std::string& path, const std::vector<std::array<int, 3>>& events) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << core::os_error_text(errno);
    for (const auto& [type, code, value] : events) {
        input_event e{};
        e.type = static_cast<std::uint16_t>(type);
        e.code = static_cast<std::uint16_t>(code);
        e.value = value;
        ASSERT_EQ(::write(fd.get(), &e, sizeof e), static_cast<ssize_t>(sizeof e));
    }
}

TEST(GameKeyboard, GrabbedForwardedAndReleasedOnCommand) {
    auto other = open_evdev_named(kKeyboard, 10s);
    ASSERT_TRUE(other) << other.error().message();
    drain(*other);

    test::Capture err(2);
    auto [key_tx, key_rx] = core::make_event_loop_channel<compositor::KeyEvent>();
    Compositor compositor{std::move(key_rx)};
    auto [grab_tx, grab_rx] = core::make_unbounded_channel<GrabCommand>();
    ASSERT_TRUE(input::keyboard_thread::spawn(std::move(key_tx), std::move(grab_rx), nullptr));
    ASSERT_TRUE(wait_for_line(err, "[keyboard] initial EVIOCGRAB acquired")) << err.text();
    EXPECT_EQ(err.lines().front(),
              "[keyboard] found AT Translated Set 2 keyboard at \"" + other->path + "\"");

    // Grabbed: the keys reach only the compositor.
    ASSERT_TRUE(send_keys("a"));
    EXPECT_EQ(compositor.take(2), (std::vector<Key>{{38, true}, {38, false}}));
    auto leaked = read_key_events(*other, 1, 1s);
    EXPECT_FALSE(leaked) << "another reader saw " << describe(*leaked);

    // Released: both see them.
    grab_tx.try_send(GrabCommand::Ungrab);
    ASSERT_TRUE(wait_for_line(err, "[keyboard] EVIOCGRAB released")) << err.text();
    ASSERT_TRUE(send_keys("shift-b"));
    EXPECT_EQ(compositor.take(4),
              (std::vector<Key>{{50, true}, {56, true}, {56, false}, {50, false}}));
    auto seen = read_key_events(*other, 4, 10s);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen,
              (std::vector<KeyEvent>{
                  {KEY_LEFTSHIFT, 1, {}}, {KEY_B, 1, {}}, {KEY_B, 0, {}}, {KEY_LEFTSHIFT, 0, {}}}))
        << describe(*seen);

    // A held key with the kernel's repeats: one press and one release.
    drain(*other);
    inject(other->path, {{EV_KEY, KEY_C, 1},
                         {EV_SYN, SYN_REPORT, 0},
                         {EV_KEY, KEY_C, 2},
                         {EV_SYN, SYN_REPORT, 0},
                         {EV_KEY, KEY_C, 2},
                         {EV_SYN, SYN_REPORT, 0},
                         {EV_KEY, KEY_C, 0},
                         {EV_SYN, SYN_REPORT, 0}});
    EXPECT_EQ(compositor.take(2), (std::vector<Key>{{54, true}, {54, false}}));
    // The repeats were there to be seen.
    int repeats = 0;
    input_event e;
    while (libevdev_next_event(other->dev.get(), LIBEVDEV_READ_FLAG_NORMAL, &e) ==
           LIBEVDEV_READ_STATUS_SUCCESS) {
        repeats += e.type == EV_KEY && e.value == 2;
    }
    EXPECT_EQ(repeats, 2);

    // Retaken: the other reader is shut out again.
    grab_tx.try_send(GrabCommand::Grab);
    ASSERT_TRUE(wait_for_line(err, "[keyboard] EVIOCGRAB acquired")) << err.text();
    ASSERT_TRUE(send_keys("d"));
    EXPECT_EQ(compositor.take(2), (std::vector<Key>{{40, true}, {40, false}}));
    leaked = read_key_events(*other, 1, 1s);
    EXPECT_FALSE(leaked) << "another reader saw " << describe(*leaked);
    // Nothing more arrived than was typed.
    EXPECT_EQ(describe(compositor.take(1, 1s)), "none");
}

} // namespace
} // namespace vanter::vm
