// The globals a client finds, what binding them tells it, and the protocol
// errors the server layer raises.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "harness.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Runs a live compositor for each test and talks to it through TestClient connections, checking
// both the events a client receives and the lines the compositor logs. The plain tests cover the
// globals, the data sent on binding, dmabuf import and the hand-over of the selection between two
// clients. The ErrorCase table feeds one parameterised body: act queues requests that break a
// rule, a roundtrip brings back the error, and the body compares it with the expected text. The
// compositor works on its own thread, so its effects are looked for after a roundtrip or a wait.
class Protocol : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a
    // compositor that did not start.
    void SetUp() override { ASSERT_TRUE(harness.started()) << harness.log(); }
    CompositorHarness harness;
};

} // namespace

TEST_F(Protocol, OffersTheGlobalsInOrderWithTheirVersions) {
    TestClient client(harness.socket_path);
    std::vector<std::pair<std::string, std::uint32_t>> globals;
    for (const Global& g : client.globals()) {
        globals.emplace_back(g.interface, g.version);
    }
    // ElementsAre checks count and order too, so adding, dropping or moving a global fails here.
    // The same ten appear in real_clients_test.cpp and are counted in setup_test.cpp; a change
    // here has to be made there as well.
    EXPECT_THAT(globals,
                ElementsAre(std::pair<std::string, std::uint32_t>{"wl_compositor", 5},
                            std::pair<std::string, std::uint32_t>{"wl_subcompositor", 1},
                            std::pair<std::string, std::uint32_t>{"xdg_wm_base", 6},
                            std::pair<std::string, std::uint32_t>{"wl_shm", 2},
                            std::pair<std::string, std::uint32_t>{"zwp_linux_dmabuf_v1", 3},
                            std::pair<std::string, std::uint32_t>{"wl_data_device_manager", 3},
                            std::pair<std::string, std::uint32_t>{"wp_viewporter", 1},
                            std::pair<std::string, std::uint32_t>{"zxdg_decoration_manager_v1", 1},
                            std::pair<std::string, std::uint32_t>{"wl_seat", 9},
                            std::pair<std::string, std::uint32_t>{"wl_output", 4}));
}

TEST_F(Protocol, BindingTellsFormatsSeatAndOutput) {
    TestClient client(harness.socket_path);
    const auto& e = client.events;
    EXPECT_THAT(e, Contains("wl_shm.format 0"));
    EXPECT_THAT(e, Contains("wl_shm.format 1"));
    EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto& l) { return l.starts_with("wl_shm."); }),
              2);
    EXPECT_THAT(e, Contains("zwp_linux_dmabuf_v1.format 0x34325258"));
    EXPECT_THAT(e, Contains("zwp_linux_dmabuf_v1.modifier 0x34325258 0x0"));
    EXPECT_THAT(e, Contains("zwp_linux_dmabuf_v1.modifier 0x34325241 0x0"));
    // A bit field: pointer 1, keyboard 2 and touch 4 add up to 7.
    EXPECT_THAT(e, Contains("wl_seat.capabilities 7"));
    EXPECT_THAT(e, Contains("wl_seat.name orvel"));
    std::vector<std::string> output;
    std::copy_if(e.begin(), e.end(), std::back_inserter(output),
                 [](auto& l) { return l.starts_with("wl_output."); });
    // The order matters as well: done closes the batch, so a client applies the properties
    // together. Mode flags 3 are current (1) plus preferred (2), and the refresh rate is in
    // millihertz, so 60000 is 60 Hz.
    EXPECT_THAT(output,
                ElementsAre("wl_output.geometry 0 0 93 62 0 Karvo OrvelDuo-bottom 0",
                            "wl_output.mode 3 1620 1080 60000", "wl_output.scale 1",
                            "wl_output.name orvel-bottom",
                            "wl_output.description Karvo OrvelDuo-bottom", "wl_output.done"));
    // wl_shm version 2 has release.
    client.forget(client.shm);
    // The request also destroys the proxy, so the pointer is dead afterwards; it is forgotten
    // before the call and cleared after it so that nothing uses it again.
    wl_shm_release(client.shm);
    client.shm = nullptr;
    EXPECT_TRUE(client.roundtrip());
    EXPECT_EQ(client.error(), 0);
}

// The client is destroyed at the end of the inner block, before the log is read. Both lines are
// waited for because the compositor thread writes them in its own time.
TEST_F(Protocol, AClientThatConnectsAndLeavesIsInsertedAndReported) {
    { TestClient client(harness.socket_path, false); }
    EXPECT_TRUE(harness.wait_for_log("[compositor] new client connected"));
    EXPECT_TRUE(harness.wait_for_log("[compositor] client disconnected: connection closed"))
        << harness.log();
}

// A pool of `size` bytes that stays alive, so its error names it.
wl_shm_pool* pool_of(TestClient& c, std::int32_t size) {
    int fd = ::memfd_create("pool", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    // libwayland duplicates the descriptor while queuing the request, so the local one can be
    // closed before anything is sent.
    wl_shm_pool* pool = c.own(wl_shm_create_pool(c.shm, fd, size));
    ::close(fd);
    return pool;
}

// Each case does one malformed thing; the client must be ended with the
// protocol's error for it, and the disconnect line names it.
struct ErrorCase {
    // Becomes part of the GoogleTest test name, so it must be unique and hold letters, digits and
    // underscores only.
    const char* name;
    std::function<void(TestClient&)> act;
    const char* error; // interface and code
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase; without it a case would be printed as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ProtocolErrors : public Protocol, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ProtocolErrors, EndTheClientWithTheProtocolsError) {
    TestClient client(harness.socket_path);
    GetParam().act(client);
    // The result is left unchecked: the roundtrip is expected to break off when the server's error
    // arrives, and the next lines look at the reason.
    client.roundtrip();
    EXPECT_NE(client.error(), 0);
    EXPECT_EQ(client.protocol_error(), GetParam().error);
    EXPECT_TRUE(harness.wait_for_log("[compositor] client disconnected: protocol error"))
        << harness.log();
    // The compositor goes on serving others.
    TestClient other(harness.socket_path);
    EXPECT_TRUE(other.roundtrip());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolErrors,
    ::testing::Values(
        ErrorCase{"AckOfASerialNeverSent",
                  [](TestClient& c) {
                      auto& w = c.create_window("main", false);
                      // With a last serial of 7 this acknowledges 1007, a configure the surface
                      // was not sent.
                      xdg_surface_ack_configure(w.xdg, w.serial + 1000);
                  },
                  "xdg_surface 4"},
        ErrorCase{"BufferBeforeTheFirstAck",
                  [](TestClient& c) {
                      auto& w = c.create_window("main", false);
                      // attach only sets pending state, so the breach happens at the commit, while
                      // the first configure is still unacknowledged.
                      wl_surface_attach(w.surface, c.create_buffer("A", 4, 4), 0, 0);
                      wl_surface_commit(w.surface);
                  },
                  "xdg_surface 3"},
        ErrorCase{"CommitOfAnXdgSurfaceWithoutRole",
                  [](TestClient& c) {
                      wl_surface* s = c.create_surface("s");
                      c.own(xdg_wm_base_get_xdg_surface(c.wm_base, s));
                      wl_surface_commit(s);
                  },
                  "xdg_surface 1"},
        ErrorCase{"ZeroBufferScale",
                  [](TestClient& c) { wl_surface_set_buffer_scale(c.create_surface("s"), 0); },
                  "wl_surface 0"},
        ErrorCase{"AttachOffsetOnVersionFive",
                  [](TestClient& c) {
                      // From version 5 on, an attach offset other than 0, 0 is an error; the x of
                      // 1 is enough.
                      wl_surface_attach(c.create_surface("s"), c.create_buffer("A", 4, 4), 1, 0);
                  },
                  "wl_surface 3"},
        ErrorCase{"BufferSizeNotAMultipleOfTheScale",
                  [](TestClient& c) {
                      wl_surface* s = c.create_surface("s");
                      wl_surface_set_buffer_scale(s, 2);
                      // Width 5 is not divisible by scale 2, while height 4 is, so the width alone
                      // is at fault. Scale and buffer are both pending and are first compared at
                      // the commit.
                      wl_surface_attach(s, c.create_buffer("A", 5, 4), 0, 0);
                      wl_surface_commit(s);
                  },
                  "wl_surface 2"},
        ErrorCase{"StrideBelowTheWidth",
                  [](TestClient& c) {
                      // A row of 16 pixels at 4 bytes needs a stride of 64 and gets 32. The pool
                      // is large enough, so the stride is what fails. The code is numbered by
                      // wl_shm, but the error is raised on the pool, hence the interface in the
                      // expected text.
                      c.own(wl_shm_pool_create_buffer(pool_of(c, 4096), 0, 16, 4, 32,
                                                      WL_SHM_FORMAT_XRGB8888));
                  },
                  "wl_shm_pool 1"},
        ErrorCase{"BufferBeyondThePool",
                  [](TestClient& c) {
                      // Four rows of 16 bytes are 64, which would just fit; the offset of 16 moves
                      // the end to 80 in a pool of 64.
                      c.own(wl_shm_pool_create_buffer(pool_of(c, 64), 16, 4, 4, 16,
                                                      WL_SHM_FORMAT_XRGB8888));
                  },
                  "wl_shm_pool 1"},
        ErrorCase{"FormatNotOffered",
                  [](TestClient& c) {
                      c.own(wl_shm_pool_create_buffer(pool_of(c, 64), 0, 4, 4, 16,
                                                      WL_SHM_FORMAT_RGB565));
                  },
                  "wl_shm_pool 0"},
        ErrorCase{"ShrinkingAPool", [](TestClient& c) { wl_shm_pool_resize(pool_of(c, 64), 32); },
                  "wl_shm_pool 1"},
        ErrorCase{"SubsurfaceOfItself",
                  [](TestClient& c) {
                      wl_surface* s = c.create_surface("s");
                      c.create_subsurface(s, s);
                  },
                  "wl_subcompositor 0"},
        ErrorCase{"SubsurfaceUnderItsOwnChild",
                  [](TestClient& c) {
                      wl_surface* a = c.create_surface("a");
                      wl_surface* b = c.create_surface("b");
                      c.create_subsurface(b, a);
                      // b already hangs under a, so this would close a loop, a under b under a.
                      c.create_subsurface(a, b);
                  },
                  "wl_subcompositor 0"},
        ErrorCase{"PlaceAboveAStranger",
                  [](TestClient& c) {
                      wl_surface* parent = c.create_surface("p");
                      wl_subsurface* sub = c.create_subsurface(c.create_surface("s"), parent);
                      wl_subsurface_place_above(sub, c.create_surface("stranger"));
                  },
                  "wl_subsurface 0"},
        ErrorCase{"XdgSurfaceForASubsurface",
                  [](TestClient& c) {
                      wl_surface* s = c.create_surface("s");
                      c.create_subsurface(s, c.create_surface("p"));
                      c.own(xdg_wm_base_get_xdg_surface(c.wm_base, s));
                  },
                  "xdg_wm_base 0"},
        ErrorCase{"ZeroPositionerSize",
                  [](TestClient& c) {
                      // One zero side is enough, and the request itself raises the error; no popup
                      // has to use the positioner.
                      xdg_positioner_set_size(c.own(xdg_wm_base_create_positioner(c.wm_base)), 0,
                                              10);
                  },
                  "xdg_positioner 0"},
        ErrorCase{"PopupWithAnIncompletePositioner",
                  [](TestClient& c) {
                      auto& w = c.create_window("main");
                      xdg_positioner* p = c.own(xdg_wm_base_create_positioner(c.wm_base));
                      // A size without an anchor rectangle leaves the positioner incomplete, which
                      // comes to light when the popup is made from it.
                      xdg_positioner_set_size(p, 10, 10);
                      c.create_popup("popup", w.xdg, p);
                  },
                  "xdg_wm_base 5"},
        ErrorCase{"TwoDecorationsForOneToplevel",
                  [](TestClient& c) {
                      auto& w = c.create_window("main");
                      c.own(zxdg_decoration_manager_v1_get_toplevel_decoration(c.decoration_manager,
                                                                               w.toplevel));
                      c.own(zxdg_decoration_manager_v1_get_toplevel_decoration(c.decoration_manager,
                                                                               w.toplevel));
                  },
                  "zxdg_toplevel_decoration_v1 1"},
        ErrorCase{"WindowGeometryOfZeroSize",
                  [](TestClient& c) {
                      auto& w = c.create_window("main");
                      xdg_surface_set_window_geometry(w.xdg, 0, 0, 0, 10);
                  },
                  "xdg_surface 5"},
        ErrorCase{"ViewportSourceOutsideTheBuffer",
                  [](TestClient& c) {
                      wl_surface* s = c.create_surface("s");
                      wp_viewport* v = c.own(wp_viewporter_get_viewport(c.viewporter, s));
                      // The source reaches to 8, 8 in a buffer of 4 by 4. Either may still change
                      // until the commit, so the error is raised there and not here.
                      wp_viewport_set_source(v, 0, 0, wl_fixed_from_int(8), wl_fixed_from_int(8));
                      wl_surface_attach(s, c.create_buffer("A", 4, 4), 0, 0);
                      wl_surface_commit(s);
                  },
                  "wp_viewport 2"},
        ErrorCase{"DmabufWithoutPlanes",
                  [](TestClient& c) {
                      auto* params = c.own(zwp_linux_dmabuf_v1_create_params(c.dmabuf));
                      zwp_linux_buffer_params_v1_create(params, 4, 4, 0x34325258, 0);
                  },
                  "zwp_linux_buffer_params_v1 3"},
        ErrorCase{"DmabufFormatNotAdvertised",
                  [](TestClient& c) {
                      int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
                      ASSERT_EQ(::ftruncate(fd, 4096), 0);
                      auto* params = c.own(zwp_linux_dmabuf_v1_create_params(c.dmabuf));
                      zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 64, 0, 0);
                      ::close(fd);
                      // NV12 is not in the set.
                      zwp_linux_buffer_params_v1_create(params, 4, 4, 0x3231564e, 0);
                  },
                  "zwp_linux_buffer_params_v1 4"},
        ErrorCase{"DmabufPlaneBeyondItsFile",
                  [](TestClient& c) {
                      int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
                      ASSERT_EQ(::ftruncate(fd, 64), 0);
                      auto* params = c.own(zwp_linux_dmabuf_v1_create_params(c.dmabuf));
                      zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 64, 0, 0);
                      ::close(fd);
                      // 16 rows of 64 bytes need 1024 bytes, but the file has 64.
                      zwp_linux_buffer_params_v1_create(params, 16, 16, 0x34325258, 0);
                  },
                  "zwp_linux_buffer_params_v1 6"},
        ErrorCase{"DmabufPlaneSetTwice",
                  [](TestClient& c) {
                      int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
                      auto* params = c.own(zwp_linux_dmabuf_v1_create_params(c.dmabuf));
                      zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 64, 0, 0);
                      // The index 0 is used again, which fails at the add itself; no create
                      // follows, so the file can stay empty.
                      zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 64, 0, 0);
                      ::close(fd);
                  },
                  "zwp_linux_buffer_params_v1 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Protocol, ADmabufImportIsAcceptedAndCarriesItsPlanes) {
    TestClient client(harness.socket_path);
    auto& w = client.create_window("main");
    int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
    // Exactly the plane's size: 16 pixels of 4 bytes make the stride of 64, times 16 rows.
    ASSERT_EQ(::ftruncate(fd, 64 * 16), 0);
    auto* params = client.own(zwp_linux_dmabuf_v1_create_params(client.dmabuf));
    zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 64, 0, 0);
    ::close(fd);
    wl_buffer* buffer =
        client.own(zwp_linux_buffer_params_v1_create_immed(params, 16, 16, 0x34325258, 0));
    wl_surface_attach(w.surface, buffer, 0, 0);
    wl_surface_commit(w.surface);
    client.roundtrip();
    auto layers = harness.wait_for_layers();
    ASSERT_EQ(layers.size(), 1u);
    auto* dmabuf = std::get_if<std::shared_ptr<const Dmabuf>>(&layers[0].buffer);
    ASSERT_NE(dmabuf, nullptr);
    EXPECT_EQ((*dmabuf)->width, 16);
    EXPECT_EQ((*dmabuf)->height, 16);
    EXPECT_EQ((*dmabuf)->fourcc, fourcc_xrgb8888);
    EXPECT_EQ((*dmabuf)->modifier, modifier_linear);
    ASSERT_EQ((*dmabuf)->planes.size(), 1u);
    EXPECT_EQ((*dmabuf)->planes[0].stride, 64u);
    // The test has closed its own descriptor, so a valid one here is the one the compositor holds.
    EXPECT_GE((*dmabuf)->planes[0].fd.get(), 0);
    EXPECT_EQ(client.error(), 0);
}

TEST_F(Protocol, ADmabufCreateIsAnsweredWithCreated) {
    TestClient client(harness.socket_path);
    int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    auto* params = client.own(zwp_linux_dmabuf_v1_create_params(client.dmabuf));
    // The callbacks are plain function pointers and cannot capture, so the outcome goes through a
    // static and the client through the data pointer.
    static bool created = false;
    // libwayland keeps the pointer and does not copy the listener, so it has to outlive the params
    // object.
    static const zwp_linux_buffer_params_v1_listener listener = {
        .created =
            [](void* data, zwp_linux_buffer_params_v1*, wl_buffer* buffer) {
                static_cast<TestClient*>(data)->own(buffer);
                created = true;
            },
        .failed = [](void*, zwp_linux_buffer_params_v1*) {},
    };
    // Added before create is sent, because an event that arrives without a listener is dropped.
    zwp_linux_buffer_params_v1_add_listener(params, &listener, &client);
    zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 64, 0, 0);
    ::close(fd);
    zwp_linux_buffer_params_v1_create(params, 16, 16, 0x34325241, 0);
    EXPECT_TRUE(client.wait_for([] { return created; }));
}

TEST_F(Protocol, TheSelectionGoesFromOneClientToTheNextFocusedOne) {
    TestClient a(harness.socket_path);
    a.create_window("a");
    a.roundtrip();
    a.offer_selection("text/plain", "hello from a");
    // Makes sure the server has a's selection before b connects and takes the focus.
    a.roundtrip();

    TestClient b(harness.socket_path);
    b.create_window("b"); // takes the keyboard focus, and with it the selection
    ASSERT_TRUE(b.wait_for_event("wl_data_device.selection offer")) << harness.log();
    EXPECT_TRUE(b.has_event("wl_data_offer.offer text/plain"));
    int fd = b.receive_selection("text/plain");
    // Both clients run on this thread, so a has to handle its send event before the descriptor is
    // read; reading first would block on data that a has not written.
    ASSERT_TRUE(a.wait_for_event("wl_data_source.send text/plain"));
    EXPECT_EQ(read_all(fd), "hello from a");

    // A new selection cancels the old source and reaches the focused client.
    b.offer_selection("text/plain", "from b");
    ASSERT_TRUE(a.wait_for_event("wl_data_source.cancelled"));
    EXPECT_EQ(b.error(), 0);
}
