// The machine's emulated PS/2 keyboard as evdev shows it, with keys that the
// host sends through QMP read back in the guest.
#include <linux/input.h>

#include <gtest/gtest.h>

#include "guest.hpp"

namespace vanter::vm {
namespace {

TEST(Ps2Keyboard, HostKeysArriveInOrder) {
    auto kb = open_evdev_named("AT Translated Set 2 keyboard", 10s);
    ASSERT_TRUE(kb) << kb.error().message();
    libevdev* dev = kb->dev.get();
    EXPECT_EQ(libevdev_get_id_bustype(dev), BUS_I8042);
    for (unsigned code : {KEY_A, KEY_LEFTSHIFT, KEY_ENTER, KEY_ESC}) {
        EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, code)) << "key " << code;
    }
    drain(*kb);

    // QMP presses a combination in order and releases it in reverse.
    auto sent = send_keys("shift-a ret");
    ASSERT_TRUE(sent) << sent.error().message();
    auto events = read_key_events(*kb, 6, 20s);
    ASSERT_TRUE(events) << events.error().message();
    const std::vector<KeyEvent> expected = {{KEY_LEFTSHIFT, 1, {}}, {KEY_A, 1, {}},
                                            {KEY_A, 0, {}},         {KEY_LEFTSHIFT, 0, {}},
                                            {KEY_ENTER, 1, {}},     {KEY_ENTER, 0, {}}};
    EXPECT_EQ(*events, expected) << describe(*events);
}

} // namespace
} // namespace vanter::vm
