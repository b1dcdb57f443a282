// The render loop's uinput keyboard, recorded at the device seam: how it is
// built, the keystroke it types on the calling thread, and its lines.

#include <cerrno>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/drm_platform/ui_keyboard.hpp"
#include "capture.hpp"
#include "uinput_recorder.hpp"

namespace vanter::backend::drm_platform {
namespace {

using test::down;
using test::Kernel;
using test::up;

// Holds a keyboard built over a fake device. The recording kernel is shared with that device, so a
// test can read the calls after the keyboard has taken ownership of it. `asked` stays empty unless
// build() really ran the factory.
struct Built {
    std::shared_ptr<Kernel> kernel = std::make_shared<Kernel>();
    std::optional<KeyboardSetup> asked;
    std::optional<UiKeyboard> keyboard;

    Built() {
        // The factory writes through `this`; the members it uses are already initialised when the
        // constructor's body runs.
        keyboard = UiKeyboard::build(
            [this](const KeyboardSetup& setup) -> core::Result<std::unique_ptr<UinputDevice>> {
                asked = setup;
                return std::make_unique<test::FakeDevice>(kernel);
            });
    }
};

TEST(UiKeyboard, IsVanterKbLikeDesktopModes) {
    test::Capture err(2);
    Built b;
    ASSERT_TRUE(b.keyboard);
    ASSERT_TRUE(b.asked);
    const auto desktop = vanter_keyboard_setup();
    EXPECT_EQ(b.asked->name, "vanter-kb");
    // Compared with the desktop setup instead of a literal, so the two keyboards cannot drift
    // apart in bus type.
    EXPECT_EQ(b.asked->bustype, desktop.bustype);
    EXPECT_EQ(b.asked->vendor, 0x1234);
    EXPECT_EQ(b.asked->product, 0x5678);
    EXPECT_EQ(b.asked->version, 0x111);
    EXPECT_EQ(b.asked->keys, all_key_codes());
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[input] created uinput virtual keyboard (sync)"});
}

TEST(UiKeyboard, FailureToBuildIsAWarning) {
    test::Capture err(2);
    auto keyboard =
        UiKeyboard::build([](const KeyboardSetup&) -> core::Result<std::unique_ptr<UinputDevice>> {
            return core::fail(core::os_error_text(ENOENT));
        });
    // A failed factory gives an empty result, not an exception, so the caller can go on without a
    // keyboard.
    EXPECT_FALSE(keyboard);
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[drm-platform] warning: no uinput keyboard: No such file "
                                       "or directory (os error 2)"});
}

// Typed before inject() returns, 20 ms between steps, on this thread.
TEST(UiKeyboard, TypesEachNameBeforeReturning) {
    Built b;
    const auto start = std::chrono::steady_clock::now();
    b.keyboard->inject("A");
    const auto shifted = std::chrono::steady_clock::now() - start;
    test::expect_steps(*b.kernel, {down(KEY_LEFTSHIFT), down(KEY_A), up(KEY_A), up(KEY_LEFTSHIFT)});
    test::expect_paced(*b.kernel, {4});
    // Four steps have three gaps between them, 3 x 20 ms = 60 ms. This is a lower bound, so a slow
    // machine does not fail it.
    EXPECT_GE(shifted, std::chrono::milliseconds(60));

    // Forgets the steps of "A", so the expectations below see just the next two keystrokes, two
    // steps each.
    b.kernel->calls.clear();
    b.keyboard->inject("a");
    b.keyboard->inject("BackSpace");
    test::expect_steps(*b.kernel, {down(KEY_A), up(KEY_A), down(KEY_BACKSPACE), up(KEY_BACKSPACE)});
    test::expect_paced(*b.kernel, {2, 2});
}

TEST(UiKeyboard, UnknownNamesLeaveTheDeviceAlone) {
    Built b;
    test::Capture err(2);
    // Names are matched by case and in full: "tab" and "ab" are refused, and so is a single
    // character outside ASCII.
    for (const char* name : {"Enter", "", "ab", "\u00e9", "tab"}) {
        b.keyboard->inject(name);
    }
    EXPECT_TRUE(b.kernel->calls.empty());
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "[input] unknown key: \"Enter\"", "[input] unknown key: \"\"",
                               "[input] unknown key: \"ab\"", "[input] unknown key: \"\u00e9\"",
                               "[input] unknown key: \"tab\""}));
}

// A failed write is reported after what the key pressed was released: Shift
// does not stay held into the next key.
TEST(UiKeyboard, AFailedWriteReleasesShiftBeforeItIsReported) {
    Built b;
    test::Capture err(2);
    // Shift goes down (calls 0 and 1), the key's press fails, then the
    // device works again.
    b.kernel->answer = [](std::size_t call, std::size_t size) -> long {
        // Each step takes two writes, so call 2 is the first write of Q's press. That press is
        // missing from the recorded events, yet the release of Q is still sent before Shift's.
        return call == 2 ? -EIO : static_cast<long>(size);
    };
    b.keyboard->inject("Q");
    EXPECT_THAT(b.kernel->held(), testing::IsEmpty());
    EXPECT_EQ(b.kernel->key_events(),
              (std::vector<test::Ev>{down(KEY_LEFTSHIFT), up(KEY_Q), up(KEY_LEFTSHIFT)}));
    EXPECT_EQ(err.lines(), std::vector<std::string>{
                               "[input] error pressing \"Q\": Input/output error (os error 5)"});
    // Interrupted writes are repeated.
    b.kernel->calls.clear();
    b.kernel->answer = [](std::size_t call, std::size_t size) -> long {
        // Even calls are interrupted and odd ones succeed, so each write needs a second try. A
        // repeat must not type the key twice.
        return call % 2 == 0 ? -EINTR : static_cast<long>(size);
    };
    b.keyboard->inject("q");
    EXPECT_EQ(b.kernel->key_events(), (std::vector<test::Ev>{down(KEY_Q), up(KEY_Q)}));
    // The one line is still the error from "Q"; the interruptions added none.
    EXPECT_EQ(err.lines().size(), 1u);
}

} // namespace
} // namespace vanter::backend::drm_platform
