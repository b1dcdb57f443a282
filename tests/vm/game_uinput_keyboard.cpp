// Game mode's uinput keyboard "vanter-kb" on the guest's real /dev/uinput,
// typed on the calling thread and read back through its evdev node.
#include <linux/input.h>

#include <gtest/gtest.h>

#include "backend/drm_platform/ui_keyboard.hpp"
#include "capture.hpp"
#include "guest.hpp"

namespace vanter::vm {
namespace {

TEST(GameUinputKeyboard, TypesQAndShiftQ) {
    ASSERT_TRUE(wait_for_path("/dev/uinput", 5s)) << "no /dev/uinput: the uinput module is missing";
    // Descriptor 2 is captured just around the build, so the lines checked below are what build()
    // logged there and nothing later.
    test::Capture err(2);
    auto keyboard = backend::drm_platform::UiKeyboard::build();
    err.restore();
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[input] created uinput virtual keyboard (sync)"});
    ASSERT_TRUE(keyboard);

    auto kb = open_evdev_named("vanter-kb", 5s);
    ASSERT_TRUE(kb) << kb.error().message();
    EXPECT_EQ(libevdev_get_id_bustype(kb->dev.get()), BUS_USB);
    EXPECT_EQ(libevdev_get_id_vendor(kb->dev.get()), 0x1234);
    EXPECT_EQ(libevdev_get_id_product(kb->dev.get()), 0x5678);
    // Events already queued on the node are thrown away, so that the six read below come from the
    // two injections.
    drain(*kb);

    keyboard->inject("q");
    keyboard->inject("Q");
    // The letter q gives a press and a release; Q gives the same pair inside a press and release
    // of Left Shift: 2 + 4 = 6.
    auto events = read_key_events(*kb, 6, 10s);
    ASSERT_TRUE(events) << events.error().message();
    const std::vector<KeyEvent> expected = {{KEY_Q, 1, {}}, {KEY_Q, 0, {}}, {KEY_LEFTSHIFT, 1, {}},
                                            {KEY_Q, 1, {}}, {KEY_Q, 0, {}}, {KEY_LEFTSHIFT, 0, {}}};
    ASSERT_EQ(*events, expected) << describe(*events);
}

} // namespace
} // namespace vanter::vm
