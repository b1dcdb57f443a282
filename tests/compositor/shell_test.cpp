// The shell policy: one full-screen window, configured at the size of the
// band that shows it (1620 x 984), full screen and activated, also when it
// maps again; server-side decorations; popups configured and their grabs
// refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Shell : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.started()) << harness.log(); }

    // The events of a step, after a round trip.
    static std::vector<std::string> step(TestClient& client) {
        client.roundtrip();
        return client.take_events();
    }

    std::size_t stored_layers() {
        std::lock_guard lock(harness.layers->mutex);
        return harness.layers->layers.size();
    }

    CompositorHarness harness;
};

const char* const first_configure = "xdg_toplevel.configure 1620 984 [2,4]";

const zxdg_toplevel_decoration_v1_listener decoration_listener = {
    .configure =
        [](void* data, zxdg_toplevel_decoration_v1*, std::uint32_t mode) {
            static_cast<TestClient*>(data)->log("zxdg_toplevel_decoration_v1.configure " +
                                                std::to_string(mode));
        },
};

} // namespace

TEST_F(Shell, ANewWindowIsConfiguredFullScreenFocusedAndEntered) {
    TestClient client(harness.socket_path);
    client.take_events();
    EXPECT_FALSE(harness.active());
    client.create_window("main");
    EXPECT_THAT(step(client),
                ElementsAre("xdg_toplevel.wm_capabilities [3,2,4,1]", first_configure,
                            "xdg_surface.configure main", "wl_keyboard.enter main []",
                            "wl_keyboard.modifiers 0 0 0 0", "wl_data_device.selection none",
                            "wl_surface.enter main"));
    EXPECT_TRUE(harness.active());
    std::string log = harness.log();
    auto at = [&](const char* line) { return log.find(line); };
    ASSERT_NE(at("[compositor] new xdg_toplevel created\n"), std::string::npos) << log;
    EXPECT_LT(at("[compositor] new xdg_toplevel created\n"),
              at("[compositor] keyboard focus set on toplevel\n"));
    EXPECT_LT(at("[compositor] keyboard focus set on toplevel\n"),
              at("[compositor] wl_surface.enter sent for output\n"));
}

TEST_F(Shell, FullscreenAndMaximizeAreAnsweredWithTheSameConfigure) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    step(client);
    // Setting and unsetting alike: the window stays full screen, and the
    // client gets the configure that the protocol promises.
    for (auto request : {+[](xdg_toplevel* t) { xdg_toplevel_set_fullscreen(t, nullptr); },
                         +[](xdg_toplevel* t) { xdg_toplevel_unset_fullscreen(t); },
                         +[](xdg_toplevel* t) { xdg_toplevel_set_maximized(t); },
                         +[](xdg_toplevel* t) { xdg_toplevel_unset_maximized(t); }}) {
        request(w.toplevel);
        EXPECT_THAT(step(client), ElementsAre(first_configure, "xdg_surface.configure main"));
    }
    // The other requests change nothing and get no reply.
    xdg_toplevel_set_minimized(w.toplevel);
    xdg_toplevel_set_title(w.toplevel, "title");
    xdg_toplevel_set_app_id(w.toplevel, "app");
    xdg_toplevel_set_min_size(w.toplevel, 10, 10);
    client.settle();
    EXPECT_THAT(client.take_events(), IsEmpty());
    // Acking the newest configure consumes the earlier ones as well.
    client.ack(w);
    EXPECT_TRUE(client.roundtrip());
    EXPECT_EQ(client.error(), 0);
}

TEST_F(Shell, DecorationIsAlwaysServerSideAndItsConfigureIsNotRepeated) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    step(client);
    auto* decoration = client.own(
        zxdg_decoration_manager_v1_get_toplevel_decoration(client.decoration_manager, w.toplevel));
    zxdg_toplevel_decoration_v1_add_listener(decoration, &decoration_listener, &client);
    EXPECT_THAT(step(client), ElementsAre("zxdg_toplevel_decoration_v1.configure 2",
                                          first_configure, "xdg_surface.configure main"));
    zxdg_toplevel_decoration_v1_set_mode(decoration, ZXDG_TOPLEVEL_DECORATION_V1_MODE_CLIENT_SIDE);
    EXPECT_THAT(step(client), ElementsAre(first_configure, "xdg_surface.configure main"));
    zxdg_toplevel_decoration_v1_unset_mode(decoration);
    EXPECT_THAT(step(client), ElementsAre(first_configure, "xdg_surface.configure main"));

    // A new decoration object of the same window has not been told its mode.
    client.forget(decoration);
    zxdg_toplevel_decoration_v1_destroy(decoration);
    decoration = client.own(
        zxdg_decoration_manager_v1_get_toplevel_decoration(client.decoration_manager, w.toplevel));
    zxdg_toplevel_decoration_v1_add_listener(decoration, &decoration_listener, &client);
    EXPECT_THAT(step(client), ElementsAre("zxdg_toplevel_decoration_v1.configure 2",
                                          first_configure, "xdg_surface.configure main"));
    zxdg_toplevel_decoration_v1_set_mode(decoration, ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
    EXPECT_THAT(step(client), ElementsAre(first_configure, "xdg_surface.configure main"));
    EXPECT_EQ(client.error(), 0);
}

TEST_F(Shell, APopupIsConfiguredFromItsPositionerAndItsGrabRefused) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    step(client);
    // Anchored at the bottom-left corner of (10, 20, 30, 40), growing right
    // and down from there: (10, 60).
    xdg_positioner* positioner =
        client.create_positioner(100, 50, 10, 20, 30, 40, XDG_POSITIONER_ANCHOR_BOTTOM_LEFT,
                                 XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT);
    auto& popup = client.create_popup("popup", w.xdg, positioner);
    wl_surface_commit(popup.surface);
    EXPECT_THAT(step(client),
                ElementsAre("xdg_popup.configure 10 60 100 50", "xdg_surface.configure popup"));
    EXPECT_TRUE(harness.wait_for_log("[compositor] popup configured (serial Serial(" +
                                     std::to_string(popup.serial) + "))\n"))
        << harness.log();

    xdg_popup_reposition(popup.popup, positioner, 7);
    client.settle();
    EXPECT_THAT(client.take_events(), IsEmpty());

    xdg_popup_grab(popup.popup, client.seat, 1);
    EXPECT_THAT(step(client), ElementsAre("xdg_popup.popup_done"));
    EXPECT_TRUE(harness.wait_for_log("[compositor] popup grab denied → sending popup_done\n"));
    EXPECT_EQ(harness.log().find("popup configure error"), std::string::npos);

    // A mapped popup is never drawn: only the window's tree becomes layers.
    int commits = harness.count_log("commit() on surface");
    xdg_surface_ack_configure(popup.xdg, popup.serial);
    wl_surface_attach(popup.surface, client.create_buffer("P", 100, 50), 0, 0);
    wl_surface_commit(popup.surface);
    client.roundtrip();
    EXPECT_EQ(harness.count_log("commit() on surface"), commits + 1);
    EXPECT_EQ(harness.log().find("commit produced"), std::string::npos);
    EXPECT_EQ(client.error(), 0);
}

TEST_F(Shell, ANewerWindowReplacesTheFirstWhichKeepsItsObjects) {
    TestClient first(harness.socket_path);
    auto& a = first.create_window("a");
    first.show(a.surface, first.create_buffer("A", 8, 8));
    ASSERT_TRUE(harness.wait_for_log("commit produced 1 layers"));
    first.take_events();

    TestClient second(harness.socket_path);
    auto& b = second.create_window("b");
    second.roundtrip();
    EXPECT_TRUE(harness.active());
    // Until the new window has a buffer, the list keeps the first one's.
    EXPECT_EQ(stored_layers(), 1u);
    EXPECT_EQ(harness.count_log("commit produced"), 1);
    first.settle();
    EXPECT_THAT(first.take_events(), ElementsAre("wl_keyboard.leave a"));

    // The first window's commits no longer make layers of it.
    first.show(a.surface, first.create_buffer("A2", 8, 8));
    EXPECT_EQ(harness.count_log("commit produced"), 1);
    harness.layers->take();
    second.show(b.surface, second.create_buffer("B", 16, 16));
    auto layers = harness.wait_for_layers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(std::get<ShmPixels>(layers[0].buffer).width, 16);
    EXPECT_FALSE(first.has_event("xdg_toplevel.close"));
    EXPECT_EQ(first.error(), 0);
}

TEST_F(Shell, ADialogThatClosesGivesTheWindowBackToTheAppsMainWindow) {
    TestClient app(harness.socket_path);
    auto& main = app.create_window("main");
    app.show(main.surface, app.create_buffer("M", 32, 32));
    ASSERT_EQ(harness.wait_for_layers().size(), 1u);
    auto& dialog = app.create_window("dialog");
    xdg_toplevel_set_parent(dialog.toplevel, main.toplevel);
    app.show(dialog.surface, app.create_buffer("D", 16, 16));
    ASSERT_EQ(harness.wait_for_layers().size(), 1u);
    app.take_events();

    // The dialog closes; the app stays connected.
    app.close_window(dialog, true);
    auto focused = [&] {
        return std::count(app.events.begin(), app.events.end(), "wl_keyboard.enter main []") == 2;
    };
    ASSERT_TRUE(app.wait_for(focused)) << harness.log();
    EXPECT_THAT(app.take_events(),
                ::testing::IsSupersetOf({first_configure, "xdg_surface.configure main"}));
    EXPECT_TRUE(harness.wait_for_log("[compositor] toplevel surface died (window closed), "
                                     "showing the client's previous toplevel\n"))
        << harness.log();
    EXPECT_EQ(harness.log().find("client disconnect"), std::string::npos);
    EXPECT_TRUE(harness.active());
    // Its layers come back at once, although it has not committed again.
    auto layers = harness.wait_for_layers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(std::get<ShmPixels>(layers[0].buffer).width, 32);
    // It is the window: its frame callbacks are answered, touches reach it.
    app.ack(main);
    app.frame(main.surface, "frame");
    wl_surface_commit(main.surface);
    app.roundtrip();
    harness.commands.send(CompositorCommand::FrameDone);
    EXPECT_TRUE(app.wait_for_event("wl_callback.done frame")) << harness.log();
    harness.touch.send({5, 6, TouchPhase::Down});
    EXPECT_TRUE(app.wait_for_event("wl_pointer.enter main 5.00 6.00"));

    // The last window of the app closing ends the showing.
    app.close_window(main, false);
    EXPECT_TRUE(
        harness.wait_for_log("[compositor] toplevel surface died (window closed), cleaning up\n"))
        << harness.log();
    EXPECT_FALSE(harness.active());
    EXPECT_EQ(app.error(), 0);
}

TEST_F(Shell, AWindowUnmappedByANullBufferMapsAgainLikeANewOne) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    client.show(w.surface, client.create_buffer("A", 8, 8));
    ASSERT_EQ(harness.wait_for_layers().size(), 1u);
    step(client);

    // Unmapped: nothing answers the null buffer itself, and touches find no
    // window to go to.
    wl_surface_attach(w.surface, nullptr, 0, 0);
    wl_surface_commit(w.surface);
    EXPECT_THAT(step(client), IsEmpty());
    harness.touch.send({5, 6, TouchPhase::Down});
    harness.touch.send({0, 0, TouchPhase::Up});
    client.settle();
    EXPECT_THAT(client.take_events(), IsEmpty());

    // The initial commit again gets a configure as a new window does, and
    // the window is shown once a buffer follows the ack.
    wl_surface_commit(w.surface);
    EXPECT_THAT(step(client), ElementsAre("xdg_toplevel.wm_capabilities [3,2,4,1]", first_configure,
                                          "xdg_surface.configure main"));
    client.ack(w);
    client.show(w.surface, client.create_buffer("B", 16, 16));
    auto layers = harness.wait_for_layers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(std::get<ShmPixels>(layers[0].buffer).width, 16);
    harness.touch.send({5, 6, TouchPhase::Down});
    EXPECT_TRUE(client.wait_for_event("wl_pointer.button 272 1"));
    EXPECT_TRUE(harness.active());
    EXPECT_EQ(client.error(), 0);
}

TEST_F(Shell, APositionersAnchorRectangleMayBeEmptyButNotNegative) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    step(client);
    // A point anchor, as menus at the pointer use it.
    xdg_positioner* positioner = client.create_positioner(
        100, 50, 30, 40, 0, 0, XDG_POSITIONER_ANCHOR_TOP_LEFT, XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT);
    auto& popup = client.create_popup("popup", w.xdg, positioner);
    wl_surface_commit(popup.surface);
    EXPECT_THAT(step(client),
                ElementsAre("xdg_popup.configure 30 40 100 50", "xdg_surface.configure popup"));
    EXPECT_EQ(client.error(), 0);

    xdg_positioner_set_anchor_rect(positioner, 0, 0, -1, 0);
    client.roundtrip();
    EXPECT_NE(client.error(), 0);
    EXPECT_EQ(client.protocol_error(),
              "xdg_positioner " + std::to_string(XDG_POSITIONER_ERROR_INVALID_INPUT));
}
