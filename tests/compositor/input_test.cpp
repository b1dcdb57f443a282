// Messages into the compositor: touches as pointer input, physical keys
// through the seat's keyboard, FrameDone pacing the frame callbacks, CloseApp,
// and the client-active flag as clients come and go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <xkbcommon/xkbcommon.h>

#include "harness.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Gives each test its own compositor thread. Input goes in through the harness's channels, while
// the client's requests go through its socket. The two paths have no order between them, so tests
// use round trips, settling or log lines to make one step finish before the next.
class Input : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a compositor that never
    // reached its loop.
    void SetUp() override { ASSERT_TRUE(harness.started()) << harness.log(); }

    // The events of one kind that a step brought.
    static std::vector<std::string> events(TestClient& client, const std::string& prefix,
                                           std::size_t expected) {
        std::vector<std::string> out;
        // Taking the events empties the client's record, so events with another prefix are dropped
        // here and a later check cannot find them. Matches add up in `out` over repeated calls.
        auto collect = [&] {
            for (auto& e : client.take_events()) {
                if (e.starts_with(prefix)) {
                    out.push_back(e);
                }
            }
            return out.size() >= expected;
        };
        // The result is not checked: if too few events come, the caller's matcher fails and shows
        // what did arrive.
        client.wait_for(collect, 10);
        // `expected` is only a lower bound. Settling and collecting once more picks up surplus
        // events, so an exact matcher also catches one event too many.
        client.settle(0.1);
        collect();
        return out;
    }

    void touch(double x, double y, TouchPhase phase) { harness.touch.send({x, y, phase}); }

    CompositorHarness harness;
};

} // namespace

TEST_F(Input, TouchesArriveAsPointerInputOnTheMainSurface) {
    TestClient client(harness.socket_path);
    touch(1, 1, TouchPhase::Down); // no window yet: dropped, not queued
    client.settle();
    auto& w = client.create_window("main");
    client.show(w.surface, client.create_buffer("W", 1620, 984));
    client.roundtrip();
    // Clears what connecting and showing the window brought, so that the exact lists below hold
    // only the answers to touches.
    client.take_events();

    touch(100, 50, TouchPhase::Down);
    EXPECT_THAT(events(client, "wl_pointer", 3),
                ElementsAre("wl_pointer.enter main 100.00 50.00", "wl_pointer.button 272 1",
                            "wl_pointer.frame"));
    // Both motions are sent before anything is read. Each must still give its own motion and
    // frame, hence 2 x 2 = 4 events.
    touch(5, 6, TouchPhase::Motion);
    touch(-20, 2000, TouchPhase::Motion); // off the window: still the main surface
    EXPECT_THAT(events(client, "wl_pointer", 4),
                ElementsAre("wl_pointer.motion 5.00 6.00", "wl_pointer.frame",
                            "wl_pointer.motion -20.00 2000.00", "wl_pointer.frame"));
    // The position of an Up is not used: 0,0 brings no motion, only the release.
    touch(0, 0, TouchPhase::Up);
    EXPECT_THAT(events(client, "wl_pointer", 2),
                ElementsAre("wl_pointer.button 272 0", "wl_pointer.frame"));
    // The focus stays: a later touch moves instead of entering.
    touch(1, 2, TouchPhase::Down);
    EXPECT_THAT(
        events(client, "wl_pointer", 3),
        ElementsAre("wl_pointer.motion 1.00 2.00", "wl_pointer.button 272 1", "wl_pointer.frame"));
    (void)w;
}

TEST_F(Input, TouchesAreShiftedByTheWindowGeometry) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    // The geometry's origin is added to a touch to get surface coordinates: 0,0 becomes 10,20.
    xdg_surface_set_window_geometry(w.xdg, 10, 20, 100, 100);
    client.show(w.surface, client.create_buffer("W", 200, 200));
    client.roundtrip();
    // The geometry is applied by the commit, and the touch comes by another path, so the commit
    // must have been handled before the touch is sent.
    ASSERT_TRUE(harness.wait_for_log("commit() on surface"));
    client.take_events();
    touch(0, 0, TouchPhase::Down);
    EXPECT_THAT(events(client, "wl_pointer", 3),
                ElementsAre("wl_pointer.enter main 10.00 20.00", "wl_pointer.button 272 1",
                            "wl_pointer.frame"));
}

TEST_F(Input, ATouchGoesToTheTopmostSurfaceWhoseInputRegionHoldsIt) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    wl_surface* child = client.create_surface("child");
    wl_subsurface* sub = client.create_subsurface(child, w.surface);
    wl_subsurface_set_desync(sub);
    wl_subsurface_set_position(sub, 100, 100);
    // The child is 200 x 100 drawn at half its buffer's size (scale 2),
    // taking input only in its left half.
    wl_region* left = client.own(wl_compositor_create_region(client.compositor));
    // Regions are in surface coordinates, not buffer pixels. The 400 x 200 buffer at scale 2 makes
    // a 200 x 100 surface, of which this takes x 0 to 99.
    wl_region_add(left, 0, 0, 100, 100);
    wl_surface_set_input_region(child, left);
    wl_surface_set_buffer_scale(child, 2);
    client.show(child, client.create_buffer("C", 400, 200));
    // The window's input region leaves out its top-left corner.
    wl_region* most = client.own(wl_compositor_create_region(client.compositor));
    wl_region_add(most, 0, 0, 1620, 984);
    // Region operations apply in order: subtracting before the add would let the add fill the
    // corner again.
    wl_region_subtract(most, 0, 0, 50, 50);
    wl_surface_set_input_region(w.surface, most);
    // The window is shown after the child is set up, since a sub-surface's position takes effect
    // with its parent's state.
    client.show(w.surface, client.create_buffer("W", 1620, 984));
    client.roundtrip();
    client.take_events();

    struct Case {
        double x, y;
        const char* enters; // none: no pointer event at all
    };
    // With the child at 100,100, the touch at 150,120 is 50,20 inside it. At 250,120 it would be
    // 150,20, past the region's 100, so it falls through to the window. 10,10 lies in the corner
    // cut out of the window. Row 199 is the child's last, 99, and row 200 is already outside. Each
    // surface named differs from the one named before it, so an enter is due each time.
    for (const Case& c :
         {Case{150, 120, "wl_pointer.enter child 50.00 20.00"},
          Case{250, 120, "wl_pointer.enter main 250.00 120.00"}, Case{10, 10, nullptr},
          Case{120, 199, "wl_pointer.enter child 20.00 99.00"},
          Case{120, 200, "wl_pointer.enter main 120.00 200.00"}}) {
        touch(c.x, c.y, TouchPhase::Down);
        touch(0, 0, TouchPhase::Up);
        if (!c.enters) {
            client.settle();
            // Checks events of every kind, so a leave or a lone frame would fail here as well.
            EXPECT_THAT(client.take_events(), IsEmpty()) << c.x << "," << c.y;
            continue;
        }
        // Leaving the other surface first, when the focus changes.
        auto got = events(client, "wl_pointer", 4);
        EXPECT_THAT(got, ::testing::Contains(c.enters)) << c.x << "," << c.y;
        EXPECT_EQ(got.back(), "wl_pointer.frame");
        // The release must come exactly once, although the Up was sent with a position that
        // belongs to neither touch.
        EXPECT_EQ(std::count(got.begin(), got.end(), "wl_pointer.button 272 0"), 1);
        // A second touch there moves instead of entering.
        touch(c.x, c.y, TouchPhase::Down);
        touch(0, 0, TouchPhase::Up);
        // Five events are due with the focus unchanged: motion, press and frame for the Down, then
        // release and frame for the Up.
        EXPECT_THAT(events(client, "wl_pointer", 5), ::testing::Not(::testing::Contains(c.enters)));
    }

    // A gesture stays with the surface it began on, in that surface's
    // coordinates, wherever the finger goes.
    touch(150, 120, TouchPhase::Down);
    // Less the child's position of 100,100, this is 500,600 in its coordinates, far outside its
    // 200 x 100 and over the window, which must not take the gesture over.
    touch(600, 700, TouchPhase::Motion);
    touch(0, 0, TouchPhase::Up);
    EXPECT_THAT(events(client, "wl_pointer", 7),
                ::testing::IsSupersetOf({"wl_pointer.motion 500.00 600.00"}));
    EXPECT_EQ(client.error(), 0);
}

TEST_F(Input, KeysReachTheFocusedClientWithTheKeymapAndModifiers) {
    TestClient client(harness.socket_path);
    EXPECT_TRUE(client.has_event("wl_keyboard.keymap 1"));
    EXPECT_TRUE(client.has_event("wl_keyboard.repeat_info 25 200"));
    // The keymap: a sealed memfd with libxkbcommon's default keymap.
    ASSERT_GE(client.keymap_fd, 0);
    int seals = ::fcntl(client.keymap_fd, F_GET_SEALS);
    // The mask lets further seals be set, but these three must all be there: no client may change
    // or resize the keymap that it is handed.
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW),
              F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
    void* map = ::mmap(nullptr, client.keymap_size, PROT_READ, MAP_PRIVATE, client.keymap_fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // The parser reads a NUL-terminated string, so the shared text has to carry its terminating
    // zero byte within the mapping.
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(context, static_cast<const char*>(map),
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap, nullptr);
    xkb_state* state = xkb_state_new(keymap);
    // XKB key codes are the kernel's codes plus 8, so the kernel's 30 is looked up as 38.
    EXPECT_EQ(xkb_state_key_get_one_sym(state, 30 + 8), XKB_KEY_a);
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    ::munmap(map, client.keymap_size);

    harness.keys.send({30 + 8, true}); // no window: only the key state would change
    harness.keys.send({30 + 8, false});
    client.settle();
    client.create_window("main");
    client.roundtrip();
    client.take_events();

    // The key channel takes XKB codes, while the client is told the kernel's: 50 goes in and 42
    // comes out, 38 goes in and 30 comes out.
    const std::uint32_t shift = 42 + 8, a = 30 + 8;
    harness.keys.send({shift, true});
    harness.keys.send({a, true});
    harness.keys.send({a, false});
    harness.keys.send({shift, false});
    // Modifiers follow a key only when they change. Four key events and the two changes made by
    // shift give six; pressing and releasing `a` adds none.
    EXPECT_THAT(events(client, "wl_keyboard", 6),
                ElementsAre("wl_keyboard.key 42 1", "wl_keyboard.modifiers 1 0 0 0",
                            "wl_keyboard.key 30 1", "wl_keyboard.key 30 0", "wl_keyboard.key 42 0",
                            "wl_keyboard.modifiers 0 0 0 0"));
}

TEST_F(Input, KeysThatChangeWhileNoWindowIsShownAreAsTheyAreForTheNextWindow) {
    TestClient client(harness.socket_path);
    client.create_window("first");
    client.roundtrip();
    client.take_events();
    const std::uint32_t shift = 42 + 8, ctrl = 29 + 8;
    harness.keys.send({shift, true});
    EXPECT_THAT(events(client, "wl_keyboard", 2),
                ElementsAre("wl_keyboard.key 42 1", "wl_keyboard.modifiers 1 0 0 0"));

    // Shift is let go after the close, ctrl goes down: the closed window
    // hears of neither, and the next one finds ctrl alone pressed.
    harness.commands.send(CompositorCommand::CloseApp);
    // Commands and keys use separate channels. Without this wait the keys could be handled before
    // the close and reach the first window.
    ASSERT_TRUE(harness.wait_for_log("[compositor] CloseApp: toplevel dropped"));
    harness.keys.send({shift, false});
    harness.keys.send({ctrl, true});
    client.settle();
    EXPECT_THAT(client.take_events(), IsEmpty());
    client.create_window("second");
    // The leave for the first window comes only now, with the new focus. The pressed list holds 37
    // - 8 = 29, and the modifier mask is 4 for ctrl, without the 1 that shift had set.
    EXPECT_THAT(events(client, "wl_keyboard", 3),
                ElementsAre("wl_keyboard.leave first", "wl_keyboard.enter second [29]",
                            "wl_keyboard.modifiers 4 0 0 0"));
}

TEST_F(Input, FrameCallbacksAreAnsweredOnlyAfterFrameDone) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    wl_surface* sub = client.create_surface("sub");
    wl_subsurface_set_desync(client.create_subsurface(sub, w.surface));
    client.frame(sub, "sub-frame");
    wl_surface_commit(sub);
    client.frame(w.surface, "main-frame");
    wl_surface_attach(w.surface, client.create_buffer("A", 8, 8), 0, 0);
    wl_surface_commit(w.surface);
    // Asked for after the window's commit, so it is still pending state and none of the FrameDone
    // messages before the next commit may answer it.
    client.frame(w.surface, "uncommitted");
    auto& popup =
        client.create_popup("popup", w.xdg, client.create_positioner(10, 10, 0, 0, 1, 1, 0, 0));
    client.frame(popup.surface, "popup-frame");
    wl_surface_commit(popup.surface);
    client.settle(0.3);
    // With an expected count of 0 the helper still settles before it returns, which gives an early
    // answer time to show up.
    EXPECT_THAT(events(client, "wl_callback", 0), IsEmpty()) << "no FrameDone yet";

    harness.commands.send(CompositorCommand::FrameDone);
    // The second message finds nothing left to answer, so a callback answered twice would show up
    // as an extra event.
    harness.commands.send(CompositorCommand::FrameDone);
    // The order follows the surfaces, not the requests: the window comes first although its
    // sub-surface asked earlier, and the popup comes last.
    EXPECT_THAT(events(client, "wl_callback", 3),
                ElementsAre("wl_callback.done main-frame", "wl_callback.done sub-frame",
                            "wl_callback.done popup-frame"));
    EXPECT_TRUE(harness.wait_for_log("[compositor] sent 3 frame callbacks\n"));
    // Nothing pending that was committed: nothing sent, nothing logged.
    harness.commands.send(CompositorCommand::FrameDone);
    client.settle(0.2);
    EXPECT_THAT(events(client, "wl_callback", 0), IsEmpty());
    // Three FrameDone messages have been sent by now, but only the first had callbacks to answer
    // and so wrote a line.
    EXPECT_EQ(harness.count_log("frame callbacks"), 1);
    // The request made after the commit is answered after the next one.
    wl_surface_commit(w.surface);
    // Makes sure that the commit has been handled before FrameDone, which does not travel through
    // the client's socket.
    client.roundtrip();
    harness.commands.send(CompositorCommand::FrameDone);
    EXPECT_THAT(events(client, "wl_callback", 1), ElementsAre("wl_callback.done uncommitted"));
}

TEST_F(Input, CloseAppDropsTheWindowAndClearsTheFlag) {
    harness.commands.send(CompositorCommand::CloseApp); // also with no window
    // Waiting here keeps this first CloseApp from being handled late and closing the window
    // created below.
    ASSERT_TRUE(
        harness.wait_for_log("[compositor] CloseApp: toplevel dropped, has_toplevel=false\n"));
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    client.roundtrip();
    EXPECT_TRUE(harness.active());
    client.take_events();

    harness.commands.send(CompositorCommand::CloseApp);
    ASSERT_TRUE(client.wait_for([&] { return !harness.active(); }));
    // One line is from the close without a window, the other from this one.
    EXPECT_EQ(harness.count_log("CloseApp: toplevel dropped"), 2);
    // The client keeps its window and connection; nothing reaches it any more.
    touch(10, 10, TouchPhase::Down);
    harness.keys.send({38, true});
    wl_surface_attach(w.surface, client.create_buffer("A", 8, 8), 0, 0);
    wl_surface_commit(w.surface);
    client.settle(0.3);
    EXPECT_THAT(client.take_events(), IsEmpty());
    // The harness turns the per-commit lines on by default, so the missing line shows that the
    // commit gave no layers, not that logging was off.
    EXPECT_EQ(harness.log().find("commit produced"), std::string::npos);
    EXPECT_EQ(client.error(), 0);
    // A new window sets it again.
    client.create_window("again");
    client.roundtrip();
    EXPECT_TRUE(harness.active());
}

TEST_F(Input, OnlyTheWindowsOwnClientClearsTheFlagWhenItLeaves) {
    // Held by pointer so that the test can end this connection at a chosen point, after the
    // helper's.
    auto window_client = std::make_unique<TestClient>(harness.socket_path);
    window_client->create_window("main");
    window_client->roundtrip();
    ASSERT_TRUE(harness.active());

    // A helper connection that never showed a window comes and goes.
    { TestClient helper(harness.socket_path); }
    // Until this line appears the helper's departure may not have been handled, and the flag check
    // below would prove nothing.
    ASSERT_TRUE(harness.wait_for_log("[compositor] client disconnected: connection closed"));
    window_client->settle(0.2);
    EXPECT_TRUE(harness.active()) << "the window is still shown";

    window_client.reset();
    ASSERT_TRUE(harness.wait_for_log(
        "[compositor] toplevel surface died (client disconnect), cleaning up\n"));
    // Read without a further wait, so the test relies on the flag being cleared by the time the
    // line can be seen in the log.
    EXPECT_FALSE(harness.active());
    // Both connections are reported as gone, but only the one that owned the window causes the
    // clean-up.
    EXPECT_EQ(harness.count_log("client disconnected"), 2);
    EXPECT_EQ(harness.count_log("toplevel surface died"), 1);
}

// One minute of an app drawing at 60 Hz: 3600 frames, each a new buffer, a
// commit and a frame callback answered. The lines of every commit and frame
// are written only when VANTER_DEBUG_COMPOSITOR=1 asks for them.
TEST(FrameLines, AMinuteAtSixtyHertzWritesNoPerFrameLineUnlessAskedFor) {
    constexpr int frames = 60 * 60;
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "VANTER_DEBUG_COMPOSITOR=1" : "unset");
        // A new harness for each pass, because the variable takes effect only when the thread sets
        // itself up.
        CompositorHarness harness({.frame_lines = asked});
        ASSERT_TRUE(harness.started()) << harness.log();
        std::size_t log_before = 0;
        {
            TestClient client(harness.socket_path);
            auto& w = client.create_window("main");
            // Two buffers take turns, so each commit attaches a different one from the commit
            // before.
            wl_buffer* buffers[] = {client.create_buffer("A", 64, 48),
                                    client.create_buffer("B", 64, 48)};
            client.roundtrip();
            // Taken after the round trip, so lines from connecting and creating the window stay
            // out of the measured part.
            log_before = harness.log().size();
            for (int i = 0; i < frames; ++i) {
                // A name of its own for each frame keeps the wait below from being met by an
                // earlier frame's answer.
                const std::string name = "f" + std::to_string(i);
                client.frame(w.surface, name);
                wl_surface_attach(w.surface, buffers[i % 2], 0, 0);
                wl_surface_commit(w.surface);
                // The commit must be handled before FrameDone is sent. If the message overtook it,
                // there would be no callback to answer, and the wait below would run out.
                client.roundtrip();
                harness.commands.send(CompositorCommand::FrameDone);
                ASSERT_TRUE(client.wait_for_event("wl_callback.done " + name)) << i;
                // Empties the record for each frame, so it does not grow over 3600 of them.
                client.take_events();
            }
        }
        // The client left at the end of the block above. Its clean-up line is the last one
        // expected, so the log is complete once it stands.
        ASSERT_TRUE(harness.wait_for_log("cleaning up"));
        const std::string minute = harness.log().substr(log_before);
        std::printf("a minute at 60 Hz (%d frames), VANTER_DEBUG_COMPOSITOR %s: %zu bytes of log\n",
                    frames, asked ? "set to 1" : "unset", minute.size());
        // Counted over the whole log, set-up included, so the unset case must be free of these
        // lines from the very start.
        const int per_frame = harness.count_log("commit() on surface") +
                              harness.count_log("commit produced") +
                              harness.count_log("frame callbacks");
        if (asked) {
            // Three kinds of line for each frame make at least 3 x 3600 = 10800; commits made
            // during set-up may add to that.
            EXPECT_GE(per_frame, 3 * frames);
        } else {
            EXPECT_EQ(per_frame, 0) << minute;
            // The client's going is still told.
            EXPECT_EQ(minute, "[compositor] client disconnected: connection closed\n"
                              "[compositor] toplevel surface died (client disconnect), cleaning "
                              "up\n");
        }
    }
}
