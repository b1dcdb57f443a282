// The desktop injector's virtual keyboard on the guest's real /dev/uinput,
// read back through its evdev node.
#include <linux/input.h>

#include <chrono>

#include <gtest/gtest.h>

#include "awaitable.hpp"
#include "backend/evdev_input.hpp"
#include "core/log.hpp"
#include "guest.hpp"

namespace vanter::vm {
namespace {

TEST(UinputKeyboard, InjectorDeviceAndCapitalA) {
    ASSERT_TRUE(wait_for_path("/dev/uinput", 5s)) << "no /dev/uinput: the uinput module is missing";
    auto injector = backend::make_evdev_input_injector();
    ASSERT_TRUE(injector) << injector.error().message();

    auto kb = open_evdev_named("vanter-kb", 5s);
    ASSERT_TRUE(kb) << kb.error().message();
    libevdev* dev = kb->dev.get();
    EXPECT_EQ(libevdev_get_id_bustype(dev), BUS_USB);
    EXPECT_EQ(libevdev_get_id_vendor(dev), 0x1234);
    EXPECT_EQ(libevdev_get_id_product(dev), 0x5678);
    EXPECT_EQ(libevdev_get_id_version(dev), 0x111);
    for (unsigned type = 0; type <= EV_MAX; ++type) {
        EXPECT_EQ(libevdev_has_event_type(dev, type) != 0, type == EV_SYN || type == EV_KEY)
            << "event type " << type;
    }
    const auto wanted = backend::all_key_codes();
    int keys = 0;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        bool has = libevdev_has_event_code(dev, EV_KEY, code);
        keys += has;
        EXPECT_EQ(has, wanted.test(code)) << "key " << code;
    }
    EXPECT_EQ(keys, 59);
    drain(*kb);

    auto pressed = test::run_to_end((*injector)->press_key("A"));
    ASSERT_TRUE(pressed) << pressed.error().message();
    auto events = read_key_events(*kb, 4, 10s);
    ASSERT_TRUE(events) << events.error().message();
    const std::vector<KeyEvent> expected = {
        {KEY_LEFTSHIFT, 1, {}}, {KEY_A, 1, {}}, {KEY_A, 0, {}}, {KEY_LEFTSHIFT, 0, {}}};
    ASSERT_EQ(*events, expected) << describe(*events);
    // The kernel stamps each step; the injector waits 20 ms between them.
    // The upper bound is loose: the emulator may stall on a loaded host.
    for (std::size_t i = 1; i < events->size(); ++i) {
        auto gap = (*events)[i].time - (*events)[i - 1].time;
        core::out("[uinput] step {} to {}: {} us", i, i + 1, gap.count());
        EXPECT_GE(gap, 19ms) << "between step " << i << " and " << i + 1;
        EXPECT_LT(gap, 2s) << "between step " << i << " and " << i + 1;
    }
}

} // namespace
} // namespace vanter::vm
