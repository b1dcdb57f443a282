// The physical-keyboard thread on a scripted keyboard: what reaches the
// compositor, the grab and its commands, and the failures it reports.

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture.hpp"
#include "core/event_loop_channel.hpp"
#include "input/keyboard_thread.hpp"
#include "scripted_device.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace vanter::input {
namespace {

using compositor::GrabCommand;
using namespace std::chrono_literals;
using test::ev;
using testing::ElementsAre;

struct Key {
    std::uint32_t keycode;
    bool pressed;
    bool operator==(const Key&) const = default;
};
void PrintTo(const Key& k, std::ostream* os) {
    *os << k.keycode << (k.pressed ? " down" : " up");
}

// A keyboard thread started on a scripted "AT Translated Set 2 keyboard".
struct Keyboard {
    test::TempDir dir;
    test::ScriptedNodes nodes;
    std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
    std::string path = dir.path("event2");
    core::EventLoopReceiver<compositor::KeyEvent> keys;
    std::optional<core::UnboundedSender<GrabCommand>> grabs;
    std::shared_ptr<keyboard_thread::GrabEnd> end = std::make_shared<keyboard_thread::GrabEnd>();
    // Another way of opening devices than `nodes`.
    input::EvdevOpener opener;

    Keyboard() {
        script->name = "AT Translated Set 2 keyboard";
        dir.write("event2", "");
        nodes.devices[path] = script;
    }

    bool start() {
        auto [key_tx, key_rx] = core::make_event_loop_channel<compositor::KeyEvent>();
        keys = std::move(key_rx);
        auto [grab_tx, grab_rx] = core::make_unbounded_channel<GrabCommand>();
        grabs.emplace(std::move(grab_tx));
        return keyboard_thread::spawn(std::move(key_tx), std::move(grab_rx), end,
                                      dir.root().string(), opener ? opener : nodes.opener());
    }

    std::vector<Key> take(std::size_t n) {
        std::vector<Key> got;
        test::wait_until([&] {
            keys.dispatch(
                [&](compositor::KeyEvent k) {
                    got.push_back({k.keycode, k.pressed});
                },
                [] {});
            return got.size() >= n;
        });
        return got;
    }
    // The device's log once it holds `n` entries.
    std::vector<std::string> calls(std::size_t n) {
        test::wait_until([&] { return script->log().size() >= n; });
        return script->log();
    }
    // The grab and release requests so far, without the waits.
    std::vector<std::string> grab_calls() {
        std::vector<std::string> out;
        for (auto& c : script->log()) {
            if (c != "wait") {
                out.push_back(c);
            }
        }
        return out;
    }
};

TEST(KeyboardThread, PressesAndReleasesArriveAsXkbKeycodes) {
    test::Capture err(2);
    Keyboard kb;
    ASSERT_TRUE(kb.start());
    // A held key: one press, the kernel's repeats, one release.
    kb.script->push({ev(EV_MSC, MSC_SCAN, 30), ev(EV_KEY, KEY_A, 1), test::syn_report(),
                     ev(EV_KEY, KEY_A, 2), test::syn_report(), ev(EV_KEY, KEY_A, 2),
                     test::syn_report(), ev(EV_KEY, KEY_A, 0), test::syn_report()});
    kb.script->push({ev(EV_KEY, KEY_LEFTSHIFT, 1), ev(EV_KEY, KEY_ESC, 1), ev(EV_KEY, KEY_ESC, 0),
                     ev(EV_KEY, KEY_LEFTSHIFT, 0), ev(EV_LED, LED_CAPSL, 1)});
    EXPECT_EQ(kb.take(6),
              (std::vector<Key>{
                  {38, true}, {38, false}, {50, true}, {9, true}, {9, false}, {50, false}}));
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"[keyboard] found AT Translated Set 2 keyboard at \"" +
                                            kb.path + "\"",
                                        "[keyboard] initial EVIOCGRAB acquired"}));
}

// Keys the kernel dropped are made good by the resynchronised key state.
TEST(KeyboardThread, DroppedEventsAreMadeGoodByTheResynchronisedState) {
    Keyboard kb;
    ASSERT_TRUE(kb.start());
    kb.script->push({ev(EV_KEY, KEY_Q, 1), test::syn_report()});
    kb.script->drop({ev(EV_KEY, KEY_Q, 0), test::syn_report()});
    kb.script->push({ev(EV_KEY, KEY_W, 1), test::syn_report()});
    EXPECT_EQ(kb.take(3), (std::vector<Key>{{24, true}, {24, false}, {25, true}}));
}

// Commands are carried out as they come, in order, and the kernel's answer
// is reported: a second grab is refused, a release without the grab too.
TEST(KeyboardThread, GrabCommandsAreCarriedOutInOrder) {
    test::Capture err(2);
    Keyboard kb;
    kb.script->hold_waits = true;
    ASSERT_TRUE(kb.start());
    // The thread sits in its first wait; two commands come meanwhile.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(kb.script->mutex);
        return kb.script->waiting == 1;
    }));
    kb.grabs->try_send(GrabCommand::Ungrab);
    kb.grabs->try_send(GrabCommand::Grab);
    kb.script->release_waits();
    // Both before the next wait.
    EXPECT_THAT(kb.calls(5), ElementsAre("grab 0", "wait", "ungrab 0", "grab 0", "wait"));

    kb.grabs->try_send(GrabCommand::Grab);
    kb.grabs->try_send(GrabCommand::Ungrab);
    kb.grabs->try_send(GrabCommand::Ungrab);
    EXPECT_TRUE(test::wait_until([&] { return kb.grab_calls().size() == 6; }));
    EXPECT_THAT(kb.grab_calls(),
                ElementsAre("grab 0", "ungrab 0", "grab 0", "grab -16", "ungrab 0", "ungrab -22"));
    EXPECT_TRUE(test::wait_until([&] { return err.lines().size() == 7; }));
    EXPECT_THAT(err.lines_starting("[keyboard] "),
                ElementsAre(testing::StartsWith("[keyboard] found"),
                            "[keyboard] initial EVIOCGRAB acquired",
                            "[keyboard] EVIOCGRAB released", "[keyboard] EVIOCGRAB acquired",
                            "[keyboard] grab failed: Device or resource busy (os error 16)",
                            "[keyboard] EVIOCGRAB released",
                            "[keyboard] ungrab failed: Invalid argument (os error 22)"));
    // Keys are forwarded whatever the grab.
    kb.script->push({ev(EV_KEY, KEY_B, 1), ev(EV_KEY, KEY_B, 0)});
    EXPECT_EQ(kb.take(2), (std::vector<Key>{{56, true}, {56, false}}));
}

// A grab asked for while keys are held waits until all are up, so that the
// rest of the system, which saw them go down, also sees them come up.
TEST(KeyboardThread, AGrabWaitsUntilTheHeldKeysAreUp) {
    test::Capture err(2);
    Keyboard kb;
    ASSERT_TRUE(kb.start());
    kb.grabs->try_send(GrabCommand::Ungrab);
    kb.script->report({ev(EV_KEY, KEY_D, 1)});
    ASSERT_EQ(kb.take(1), (std::vector<Key>{{40, true}}));
    auto said = [&](const std::string& line) {
        return test::wait_until([&] {
            auto lines = err.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    };
    kb.grabs->try_send(GrabCommand::Grab);
    ASSERT_TRUE(said("[keyboard] EVIOCGRAB deferred until the held keys are up"));

    // D comes up while E goes down: still a key held.
    kb.script->report({ev(EV_KEY, KEY_D, 0), ev(EV_KEY, KEY_E, 1)});
    kb.script->report({ev(EV_KEY, KEY_E, 2)}); // a repeat holds nothing new
    ASSERT_EQ(kb.take(2), (std::vector<Key>{{40, false}, {26, true}}));
    kb.grabs->try_send(GrabCommand::Grab); // asked again: one wait
    kb.calls(kb.script->log().size() + 3); // a few turns of the loop
    EXPECT_THAT(kb.grab_calls(), ElementsAre("grab 0", "ungrab 0"));
    kb.script->report({ev(EV_KEY, KEY_E, 0)});
    ASSERT_EQ(kb.take(1), (std::vector<Key>{{26, false}}));
    EXPECT_TRUE(test::wait_until([&] { return kb.grab_calls().size() == 3; }));
    EXPECT_THAT(kb.grab_calls(), ElementsAre("grab 0", "ungrab 0", "grab 0"));

    // Held while grabbed, a key changes nothing: a release goes at once, and
    // a grab asked for while grabbed is refused by the kernel at once.
    kb.script->report({ev(EV_KEY, KEY_F, 1)});
    ASSERT_EQ(kb.take(1), (std::vector<Key>{{41, true}}));
    kb.grabs->try_send(GrabCommand::Grab);
    kb.grabs->try_send(GrabCommand::Ungrab);
    EXPECT_TRUE(test::wait_until([&] { return kb.grab_calls().size() == 5; }));
    // Released with F still down: a grab asked for now waits again, and a
    // release before F comes up drops it without asking the kernel.
    kb.grabs->try_send(GrabCommand::Grab);
    kb.grabs->try_send(GrabCommand::Ungrab);
    ASSERT_TRUE(said("[keyboard] deferred EVIOCGRAB dropped"));
    kb.script->report({ev(EV_KEY, KEY_F, 0)});
    ASSERT_EQ(kb.take(1), (std::vector<Key>{{41, false}}));
    kb.calls(kb.script->log().size() + 3);
    EXPECT_THAT(kb.grab_calls(),
                ElementsAre("grab 0", "ungrab 0", "grab 0", "grab -16", "ungrab 0"));
    EXPECT_THAT(err.lines_starting("[keyboard] "),
                ElementsAre(testing::StartsWith("[keyboard] found"),
                            "[keyboard] initial EVIOCGRAB acquired",
                            "[keyboard] EVIOCGRAB released",
                            "[keyboard] EVIOCGRAB deferred until the held keys are up",
                            "[keyboard] EVIOCGRAB acquired",
                            "[keyboard] grab failed: Device or resource busy (os error 16)",
                            "[keyboard] EVIOCGRAB released",
                            "[keyboard] EVIOCGRAB deferred until the held keys are up",
                            "[keyboard] deferred EVIOCGRAB dropped"));
}

TEST(KeyboardThread, AGrabHeldElsewhereStillForwardsKeys) {
    test::Capture err(2);
    Keyboard kb;
    kb.script->held_elsewhere = true;
    ASSERT_TRUE(kb.start());
    kb.script->push({ev(EV_KEY, KEY_ENTER, 1), ev(EV_KEY, KEY_ENTER, 0)});
    EXPECT_EQ(kb.take(2), (std::vector<Key>{{36, true}, {36, false}}));
    EXPECT_THAT(err.lines(),
                testing::Contains("[keyboard] initial grab failed: Device or resource busy "
                                  "(os error 16)"));
}

TEST(KeyboardThread, AFailedReadIsReportedAndReadingGoesOn) {
    test::Capture err(2);
    Keyboard kb;
    ASSERT_TRUE(kb.start());
    kb.script->fail_read(EIO);
    kb.script->push({ev(EV_KEY, KEY_Z, 1)});
    EXPECT_EQ(kb.take(1), (std::vector<Key>{{52, true}}));
    EXPECT_THAT(err.lines(),
                testing::Contains("[keyboard] read error: Input/output error (os error 5)"));
}

// A keyboard that goes away is found again by the rule of the start: the
// keys it held come up for the compositor, nothing is written while it is
// away, and it gets the grab in force when it is back, whatever commands
// came meanwhile.
TEST(KeyboardThread, ALostKeyboardIsFoundAgainWithTheGrabInForce) {
    struct Case {
        const char* what;
        std::vector<GrabCommand> while_away;
        bool grabbed;
    };
    const std::vector<Case> cases = {
        {"grabbed when it went", {}, true},
        {"released meanwhile", {GrabCommand::Ungrab}, false},
        {"released and taken again", {GrabCommand::Ungrab, GrabCommand::Grab}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Capture err(2);
        Keyboard kb;
        test::LiveNodes live;
        live.add(kb.path, kb.script);
        kb.opener = live.opener();
        ASSERT_TRUE(kb.start());
        kb.script->report({ev(EV_KEY, KEY_A, 1)});
        ASSERT_EQ(kb.take(1), (std::vector<Key>{{38, true}}));

        live.remove(kb.path);
        std::filesystem::remove(kb.path);
        kb.script->fail_read(ENODEV);
        EXPECT_EQ(kb.take(1), (std::vector<Key>{{38, false}}));
        const std::string lost = "[keyboard] device lost: \"" + kb.path + "\"";
        ASSERT_TRUE(test::wait_until([&] { return !err.lines_starting(lost).empty(); }));
        for (GrabCommand command : c.while_away) {
            kb.grabs->try_send(command);
        }
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(err.lines().size(), 3u) << err.text(); // found, grabbed, lost

        auto back = std::make_shared<test::Script>();
        back->name = "AT Translated Set 2 keyboard";
        const std::string path = kb.dir.path("event4");
        live.add(path, back);
        kb.dir.write("event4", "");
        const std::string found =
            "[keyboard] found AT Translated Set 2 keyboard at \"" + path + "\"";
        ASSERT_TRUE(test::wait_until([&] { return !err.lines_starting(found).empty(); }))
            << err.text();
        back->report({ev(EV_KEY, KEY_B, 1)});
        EXPECT_EQ(kb.take(1), (std::vector<Key>{{56, true}}));
        std::vector<std::string> expected = {lost, found};
        if (c.grabbed) {
            expected.push_back("[keyboard] EVIOCGRAB acquired");
        }
        const auto lines = err.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected);
        std::vector<std::string> grabs;
        for (const auto& call : back->log()) {
            if (call != "wait") {
                grabs.push_back(call);
            }
        }
        EXPECT_EQ(grabs,
                  c.grabbed ? std::vector<std::string>{"grab 0"} : std::vector<std::string>{});
    }
}

// The end of the program releases the grab, and no command takes it again.
TEST(KeyboardThread, TheEndReleasesTheGrabForGood) {
    for (const bool released_before : {false, true}) {
        SCOPED_TRACE(released_before ? "released already" : "grabbed");
        test::Capture err(2);
        Keyboard kb;
        ASSERT_TRUE(kb.start());
        if (released_before) {
            kb.grabs->try_send(GrabCommand::Ungrab);
        }
        ASSERT_TRUE(test::wait_until(
            [&] { return kb.grab_calls().size() == (released_before ? 2u : 1u); }));
        EXPECT_TRUE(kb.end->release(2s));
        EXPECT_THAT(kb.grab_calls(), ElementsAre("grab 0", "ungrab 0"));
        kb.grabs->try_send(GrabCommand::Grab);
        kb.calls(kb.script->log().size() + 3); // a few turns of the loop
        EXPECT_THAT(kb.grab_calls(), ElementsAre("grab 0", "ungrab 0"));
        EXPECT_EQ(err.lines_starting("[keyboard] EVIOCGRAB released").size(), 1u);
    }
}

TEST(KeyboardThread, ADeviceThatCannotBeOpenedEndsTheThread) {
    test::Capture err(2);
    Keyboard kb;
    // Found by the search, gone when the thread opens it.
    auto opener = kb.nodes.opener();
    int opens = 0;
    kb.nodes.devices.clear();
    auto [key_tx, key_rx] = core::make_event_loop_channel<compositor::KeyEvent>();
    auto [grab_tx, grab_rx] = core::make_unbounded_channel<GrabCommand>();
    ASSERT_TRUE(keyboard_thread::spawn(
        std::move(key_tx), std::move(grab_rx), nullptr, kb.dir.root().string(),
        [&opens, opener](const std::string& path) -> decltype(opener(path)) {
            if (++opens == 1) {
                return opener(path);
            }
            return std::unexpected(-EACCES);
        }));
    // The thread ends and drops its ends of both channels.
    bool closed = false;
    EXPECT_TRUE(test::wait_until([&] {
        key_rx.dispatch([](compositor::KeyEvent) {}, [&] { closed = true; });
        return closed;
    }));
    EXPECT_EQ(grab_tx.try_send(GrabCommand::Grab), core::SendStatus::Closed);
    EXPECT_THAT(err.lines(), testing::Contains("[keyboard] failed to open \"" + kb.path +
                                               "\": Permission denied (os error 13)"));
}

TEST(KeyboardThread, NoKeyboardNoThread) {
    test::Capture err(2);
    Keyboard kb;
    kb.script->name = "AT Raw Set 3 keyboard";
    EXPECT_FALSE(kb.start());
    EXPECT_EQ(err.text(), "");
    // The ends handed in are dropped.
    EXPECT_EQ(kb.grabs->try_send(GrabCommand::Grab), core::SendStatus::Closed);
}

} // namespace
} // namespace vanter::input
