// The keystroke sequence and the injector, recorded at the device seam, and
// the libevdev device creation against what this machine offers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awaitable.hpp"
#include "backend/evdev_input.hpp"
#include "core/text.hpp"
#include "uinput_recorder.hpp"

namespace vanter::backend {
namespace {

using test::decode;
using test::down;
using test::Ev;
using test::expect_paced;
using test::expect_steps;
using test::FakeDevice;
using test::Kernel;
using test::syn;
using test::up;

// An injector on a fake device, together with the recording it writes to. The device is moved into
// the injector, so the shared kernel is how a test still reaches the recorded calls and sets the
// answers to writes.
struct Injector {
    // Must stay declared before the injector: members are initialised in this order, and the fake
    // device is built from this pointer.
    std::shared_ptr<Kernel> kernel = std::make_shared<Kernel>();
    EvdevInputInjector injector{std::make_unique<FakeDevice>(kernel)};

    // Runs the coroutine to its end before returning, so the recording is complete when the test
    // looks at it.
    core::Result<> press(std::string name) {
        return test::run_to_end(injector.press_key(std::move(name)));
    }
    core::Result<> type(std::string text) {
        return test::run_to_end(injector.type_text(std::move(text)));
    }
};

TEST(Keystroke, CapitalAWrapsTheKeyInShift) {
    Injector t;
    ASSERT_TRUE(t.press("A").has_value());
    // Shift must enclose the key: down before A goes down and up after A is up. Another order
    // would type a small letter or leave A held without Shift.
    expect_steps(*t.kernel, {down(KEY_LEFTSHIFT), down(KEY_A), up(KEY_A), up(KEY_LEFTSHIFT)});
    expect_paced(*t.kernel, {4});
}

TEST(Keystroke, SmallAIsTheKeyAlone) {
    Injector t;
    ASSERT_TRUE(t.press("a").has_value());
    expect_steps(*t.kernel, {down(KEY_A), up(KEY_A)});
    expect_paced(*t.kernel, {2});
}

TEST(Keystroke, ShiftNameTapsShiftAlone) {
    Injector t;
    // The name maps to the Shift key with no shift flag, so it takes the two-event path of a small
    // letter and not the four-event one.
    ASSERT_TRUE(t.press("Shift").has_value());
    expect_steps(*t.kernel, {down(KEY_LEFTSHIFT), up(KEY_LEFTSHIFT)});
    expect_paced(*t.kernel, {2});
}

TEST(Keystroke, TypeTextTypesEachCharacter) {
    Injector t;
    ASSERT_TRUE(t.type("Hi!").has_value());
    expect_steps(*t.kernel,
                 {down(KEY_LEFTSHIFT), down(KEY_H), up(KEY_H), up(KEY_LEFTSHIFT), down(KEY_I),
                  up(KEY_I), down(KEY_LEFTSHIFT), down(KEY_1), up(KEY_1), up(KEY_LEFTSHIFT)});
    // The numbers are the key events of one character after another: 4 for the shifted H, 2 for i,
    // 4 for the shifted 1. Shift is released after H, or the i would come out as a capital.
    expect_paced(*t.kernel, {4, 2, 4});
}

TEST(Keystroke, EmptyTextWritesNothing) {
    Injector t;
    EXPECT_TRUE(t.type("").has_value());
    EXPECT_TRUE(t.kernel->calls.empty());
}

TEST(Keystroke, UnknownNamesLeaveTheDeviceAlone) {
    // One injector serves the whole loop, so the check for no calls at the end covers the names
    // together.
    Injector t;
    for (const std::string name : {"tab", "return", "Enter", "", "ab", "\u00e9", "\u20ac", "\r"}) {
        auto r = t.press(name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message(), "unknown key: " + core::quoted(name));
    }
    // The loop builds its expected text with core::quoted; these two spell the result out, so a
    // change in quoting shows up here. The accented letter stays as it is, the carriage return is
    // escaped.
    EXPECT_EQ(t.press("\u00e9").error().message(), "unknown key: \"\u00e9\"");
    EXPECT_EQ(t.press("\r").error().message(), "unknown key: \"\\r\"");
    EXPECT_TRUE(t.kernel->calls.empty());
}

TEST(Keystroke, UnmappableCharacterStopsTheTextAfterWhatWasTyped) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The text with \x7f is split into two literals because a hex escape takes in every hex digit
    // that follows, and b is one.
    for (const auto& c : std::vector<Case>{{"a\rb", "unmappable character: '\\r'"},
                                           {"a\u00e9b", "unmappable character: '\u00e9'"},
                                           {"a\u20acb", "unmappable character: '\u20ac'"},
                                           {"a\x7f"
                                            "b",
                                            "unmappable character: '\\u{7f}'"}}) {
        SCOPED_TRACE(c.text);
        Injector t;
        auto r = t.type(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        // The text is handled character by character: the a before the bad character stays typed,
        // and the b after it is not reached.
        EXPECT_EQ(t.kernel->key_events(), (std::vector<Ev>{down(KEY_A), up(KEY_A)}));
    }
    // A single quote is escaped in that form; it is typed as a character.
    Injector t;
    EXPECT_TRUE(t.type("'\"").has_value());
    EXPECT_EQ(core::quoted("'", '\''), "'\\''");
}

TEST(Keystroke, InterruptedAndShortWritesArriveWhole) {
    Injector t;
    // Every write is first interrupted, then takes 5 bytes less than asked
    // (never splitting the last event away from the rest on purpose).
    t.kernel->answer = [](std::size_t call, std::size_t size) -> long {
        // The calls go round in threes. Call 0 is interrupted, call 1 takes all but 5 bytes, call
        // 2 takes the remaining 5, and call 3 starts the next write with an interruption again.
        if (call % 3 == 0) {
            return -EINTR;
        }
        // A write of 5 bytes or fewer is taken whole, which keeps the returned count above zero.
        if (call % 3 == 1 && size > 5) {
            return static_cast<long>(size - 5);
        }
        return static_cast<long>(size);
    };
    ASSERT_TRUE(t.press("A").has_value());
    // The whole stream is compared, syn events included. A byte lost or sent twice when a write
    // resumes would shift the events behind it.
    EXPECT_EQ(t.kernel->stream(),
              (std::vector<Ev>{down(KEY_LEFTSHIFT), syn, syn, down(KEY_A), syn, syn, up(KEY_A), syn,
                               syn, up(KEY_LEFTSHIFT), syn, syn}));
}

// A write that fails ends the keystroke with the system's error text, but
// only after what it pressed has been released: no key, Shift least of all,
// stays held. Tried for a failure at every write of a shifted keystroke.
TEST(Keystroke, FailedWriteReleasesWhatWasPressed) {
    // A shifted keystroke has four steps, and each takes two writes, so failures at 0 to 7 cover
    // them all. Writes 0 and 1 belong to Shift down, 2 and 3 to A down, and the last four to the
    // releases.
    for (std::size_t failing = 0; failing < 8; ++failing) {
        SCOPED_TRACE(testing::Message() << "failing write " << failing);
        Injector t;
        t.kernel->answer = [failing](std::size_t call, std::size_t size) -> long {
            return call == failing ? -EIO : static_cast<long>(size);
        };
        auto r = t.press("A");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
        EXPECT_THAT(t.kernel->held(), testing::IsEmpty());
        // After the failure only releases are written, nothing is pressed.
        std::vector<std::byte> after;
        // Starts behind the failed call. The accepted bytes are joined into one run before they
        // are decoded into events.
        for (std::size_t i = failing + 1; i < t.kernel->calls.size(); ++i) {
            const auto& taken = t.kernel->calls[i].taken;
            after.insert(after.end(), taken.begin(), taken.end());
        }
        for (const auto& e : decode(after)) {
            // In evdev a key event has value 1 for a press and 0 for a release.
            EXPECT_NE(e.value, 1) << "pressed after the failure";
        }
        // The device stays usable.
        t.kernel->answer = nullptr;
        // Without this the recording of the failed keystroke would be compared along with the new
        // one.
        t.kernel->calls.clear();
        ASSERT_TRUE(t.press("a").has_value());
        expect_steps(*t.kernel, {down(KEY_A), up(KEY_A)});
    }
}

TEST(Keystroke, DeadDeviceStillGetsReleaseAttempts) {
    Injector t;
    // Shift goes down, then every write fails.
    t.kernel->answer = [](std::size_t call, std::size_t size) -> long {
        // Calls 0 and 1 are the two writes of Shift down; from call 2 on the device is gone.
        return call < 2 ? static_cast<long>(size) : -ENODEV;
    };
    auto r = t.type("Ab");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), core::os_error_text(ENODEV));
    // Call 2 (A down) failed; then A up and Shift up were each tried.
    ASSERT_EQ(t.kernel->calls.size(), 5u);
    // Key events are read from what the device accepted, so the failed attempts leave no trace
    // here. The five calls counted above also show that the b was not tried.
    EXPECT_EQ(t.kernel->key_events(), std::vector<Ev>{down(KEY_LEFTSHIFT)});
}

TEST(Keystroke, ConcurrentPressesDoNotInterleave) {
    auto kernel = std::make_shared<Kernel>();
    EvdevInputInjector injector(std::make_unique<FakeDevice>(kernel));
    asio::io_context io;
    std::vector<bool> done;
    for (const char* name : {"A", "b", "Tab"}) {
        // The coroutines wait for io.run(), so the three presses are pending together. The pauses
        // inside a keystroke would then let another one in if the injector did not keep them
        // apart.
        asio::co_spawn(io, injector.press_key(name), [&](std::exception_ptr e, core::Result<> r) {
            EXPECT_FALSE(e);
            done.push_back(r.has_value());
        });
    }
    io.run();
    EXPECT_EQ(done, (std::vector<bool>{true, true, true}));
    // The keystrokes come out whole and in the order they were started.
    EXPECT_EQ(kernel->key_events(),
              (std::vector<Ev>{down(KEY_LEFTSHIFT), down(KEY_A), up(KEY_A), up(KEY_LEFTSHIFT),
                               down(KEY_B), up(KEY_B), down(KEY_TAB), up(KEY_TAB)}));
}

TEST(InjectorCreation, AsksForVanterKbWithTheFiftyNineKeys) {
    std::optional<KeyboardSetup> asked;
    auto kernel = std::make_shared<Kernel>();
    auto injector = make_evdev_input_injector(
        [&](const KeyboardSetup& setup) -> core::Result<std::unique_ptr<UinputDevice>> {
            // The setup is copied because it arrives by reference and is examined after the call
            // has returned.
            asked = setup;
            return std::make_unique<FakeDevice>(kernel);
        });
    ASSERT_TRUE(injector.has_value());
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->name, "vanter-kb");
    EXPECT_EQ(asked->bustype, BUS_USB);
    EXPECT_EQ(asked->bustype, 3);
    EXPECT_EQ(asked->vendor, 0x1234);
    EXPECT_EQ(asked->product, 0x5678);
    EXPECT_EQ(asked->version, 0x111);
    EXPECT_EQ(asked->keys, all_key_codes());
    EXPECT_EQ(asked->keys.count(), 59u);
    // It types through the device it was given.
    ASSERT_TRUE(test::run_to_end((*injector)->press_key("space")).has_value());
    EXPECT_EQ(kernel->key_events(), (std::vector<Ev>{down(KEY_SPACE), up(KEY_SPACE)}));
}

TEST(InjectorCreation, FailureCarriesTheDevicesError) {
    auto injector = make_evdev_input_injector(
        [](const KeyboardSetup&) -> core::Result<std::unique_ptr<UinputDevice>> {
            return core::fail(core::os_error_text(EACCES));
        });
    ASSERT_FALSE(injector.has_value());
    // The factory's message comes through unchanged, with nothing put in front of it.
    EXPECT_EQ(injector.error().message(), "Permission denied (os error 13)");
}

// The real libevdev path, on nodes this machine has.
TEST(UinputDevice, CreationReportsTheFirstFailingStep) {
    const auto setup = vanter_keyboard_setup();

    // The path does not exist, so opening is the step that fails.
    auto missing = create_uinput_device(setup, "/nonexistent/uinput");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    // Opens, but is no uinput node: setting the device up fails.
    auto not_uinput = create_uinput_device(setup, "/dev/null");
    ASSERT_FALSE(not_uinput.has_value());
    EXPECT_EQ(not_uinput.error().message(), "Inappropriate ioctl for device (os error 25)");

    // The descriptors it opened are not leaked: a leak would take the
    // lowest free number.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    // Fifty rounds make a leak plain: with one descriptor left open by each, the next free number
    // would be at least probe + 50.
    for (int i = 0; i < 50; ++i) {
        (void)create_uinput_device(setup, "/dev/null");
    }
    const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(after, probe);
    ::close(after);
}

TEST(UinputDevice, ThisMachineWithoutUinputFailsWithTheOpenError) {
    struct stat st {};
    // Where the node exists, creation may succeed or fail for another reason, so the expected
    // error holds only without it.
    if (::stat("/dev/uinput", &st) == 0) {
        GTEST_SKIP() << "/dev/uinput exists here";
    }
    auto injector = make_evdev_input_injector();
    ASSERT_FALSE(injector.has_value());
    EXPECT_EQ(injector.error().message(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace vanter::backend
