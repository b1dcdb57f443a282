// The commit handler: buffer bookkeeping and its release rule, and the layer
// list built from the window's surface tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "harness.hpp"
#include "png_file.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Layers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.started()) << harness.log();
        client = std::make_unique<TestClient>(harness.socket_path);
        window = &client->create_window("main");
        client->roundtrip();
        client->take_events();
    }

    void commit(wl_surface* surface, wl_buffer* buffer) {
        wl_surface_attach(surface, buffer, 0, 0);
        wl_surface_damage_buffer(surface, 0, 0, INT32_MAX, INT32_MAX);
        wl_surface_commit(surface);
        wl_display_flush(client->display());
    }

    // The releases a step brought.
    std::vector<std::string> releases() {
        client->settle(0.1);
        std::vector<std::string> out;
        for (auto& e : client->take_events()) {
            if (e.starts_with("wl_buffer.release")) {
                out.push_back(e);
            }
        }
        return out;
    }

    struct Placed {
        std::int32_t x, y, width;
        friend bool operator==(const Placed&, const Placed&) = default;
        friend std::ostream& operator<<(std::ostream& o, const Placed& p) {
            return o << "(" << p.x << ", " << p.y << ") width " << p.width;
        }
    };
    // The stored layers once a list of `count` is stored (a commit that
    // applies several surfaces replaces the list once per surface): position
    // and width of each.
    std::vector<Placed> placed(std::size_t count = 1) {
        std::vector<SurfaceLayer> layers;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (layers.size() != count && std::chrono::steady_clock::now() < deadline) {
            if (auto next = harness.wait_for_layers(0.5); !next.empty()) {
                layers = std::move(next);
            }
        }
        std::vector<Placed> out;
        for (auto& layer : layers) {
            out.push_back({layer.x, layer.y, std::get<ShmPixels>(layer.buffer).width});
        }
        return out;
    }

    CompositorHarness harness;
    std::unique_ptr<TestClient> client;
    TestClient::Window* window = nullptr;
};

} // namespace

TEST_F(Layers, AWindowsShmBufferIsReleasedAsSoonAsItIsCopied) {
    wl_buffer* a = client->create_buffer("A", 8, 8, {.pixel = 0xffff0000});
    commit(window->surface, a);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release A"));
    auto first = harness.wait_for_layers();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(pixel_at(std::get<ShmPixels>(first[0].buffer), 7, 7), 0xffff0000u);

    // The client may draw into it now; a rebuild shows the copy, not that.
    client->fill(a, 0xff0000ff);
    wl_surface_commit(window->surface);
    EXPECT_THAT(releases(), IsEmpty());
    auto again = harness.wait_for_layers();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(pixel_at(std::get<ShmPixels>(again[0].buffer), 0, 0), 0xffff0000u);

    // Attached again, the same buffer is copied and released again.
    commit(window->surface, a);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release A"));
    auto blue = harness.wait_for_layers();
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_EQ(pixel_at(std::get<ShmPixels>(blue[0].buffer), 0, 0), 0xff0000ffu);

    // A null attach has nothing to release and stores no layers: the last
    // picture stays in the list.
    int produced = harness.count_log("commit produced");
    commit(window->surface, nullptr);
    EXPECT_THAT(releases(), IsEmpty());
    EXPECT_EQ(harness.count_log("commit produced"), produced);
    EXPECT_TRUE(harness.layers->take().empty());
}

TEST_F(Layers, ADmabufIsReleasedOnlyWhenAnotherOneOrANullAttachReplacesIt) {
    wl_buffer* a = client->create_dmabuf("A", 8, 8);
    wl_buffer* b = client->create_dmabuf("B", 8, 8);
    commit(window->surface, a);
    EXPECT_THAT(releases(), IsEmpty());
    commit(window->surface, b);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release A"));
    commit(window->surface, a);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release B"));
    // The same buffer again, and a commit without attach: no release.
    commit(window->surface, a);
    wl_surface_commit(window->surface);
    EXPECT_THAT(releases(), IsEmpty());
    commit(window->surface, nullptr);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release A"));
}

TEST_F(Layers, ADestroyedSurfaceReleasesTheDmabufItHeld) {
    wl_buffer* on_sub = client->create_dmabuf("S", 8, 8);
    wl_buffer* on_window = client->create_dmabuf("W", 8, 8);
    wl_surface* child = client->create_surface("child");
    wl_subsurface* sub = client->create_subsurface(child, window->surface);
    wl_subsurface_set_desync(sub);
    commit(child, on_sub);
    commit(window->surface, on_window);
    EXPECT_THAT(releases(), IsEmpty());

    for (void* proxy : {static_cast<void*>(sub), static_cast<void*>(child)}) {
        client->forget(proxy);
    }
    wl_subsurface_destroy(sub);
    wl_surface_destroy(child);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release S"));

    // The window's own surface, destroyed with its toplevel.
    client->close_window(*window, true);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release W"));
    EXPECT_EQ(client->error(), 0);
}

// A synchronised sub-surface keeps its commits until the parent's commit;
// a buffer that a later cached commit replaces is never shown, and neither
// is one whose cache goes with the sub-surface.
TEST_F(Layers, ABufferReplacedOrDroppedInASubsurfacesCacheIsReleased) {
    wl_surface* child = client->create_surface("child");
    wl_subsurface* sub = client->create_subsurface(child, window->surface);
    wl_buffer* first = client->create_dmabuf("D1", 8, 8);
    wl_buffer* second = client->create_dmabuf("D2", 8, 8);
    wl_buffer* shm = client->create_buffer("S", 8, 8, {.pixel = 0xff00ff00});
    commit(window->surface, client->create_dmabuf("W", 8, 8));
    commit(child, first);
    EXPECT_THAT(releases(), IsEmpty());
    commit(child, second);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release D1"));
    // The same buffer again, or a commit without one, replaces nothing.
    commit(child, second);
    wl_surface_commit(child);
    EXPECT_THAT(releases(), IsEmpty());

    // Applied with the parent: shown, and held as a dmabuf is.
    wl_surface_commit(window->surface);
    EXPECT_THAT(releases(), IsEmpty());

    // A cached commit of the shown buffer, replaced: the buffer is still
    // shown, so it stays held.
    commit(child, second);
    commit(child, shm);
    EXPECT_THAT(releases(), IsEmpty());
    // Replaced in its turn before the parent commits: an shm buffer is
    // owed its release too.
    commit(child, first);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release S"));

    // The cache goes with the sub-surface: D1 was never shown, D2 still is.
    client->forget(sub);
    wl_subsurface_destroy(sub);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release D1"));
    client->forget(child);
    wl_surface_destroy(child);
    EXPECT_THAT(releases(), ElementsAre("wl_buffer.release D2"));
    EXPECT_EQ(client->error(), 0);
}

TEST_F(Layers, EveryCommitCopiesTheWholeTreeAgain) {
    commit(window->surface, client->create_buffer("A", 8, 8));
    EXPECT_THAT(placed(), ElementsAre(Placed{0, 0, 8}));
    // A commit without attach still rebuilds and copies.
    wl_surface_commit(window->surface);
    client->roundtrip();
    EXPECT_THAT(placed(), ElementsAre(Placed{0, 0, 8}));
    EXPECT_TRUE(harness.wait_for_log("[compositor] commit produced 1 layers (geo_offset (0, 0))\n"))
        << harness.log();
}

TEST_F(Layers, SubsurfacePositionsAddUpAlongTheTree) {
    wl_surface* child = client->create_surface("child");
    wl_surface* grandchild = client->create_surface("grandchild");
    wl_subsurface* sub = client->create_subsurface(child, window->surface);
    wl_subsurface* subsub = client->create_subsurface(grandchild, child);
    wl_subsurface_set_desync(sub);
    wl_subsurface_set_desync(subsub);
    wl_subsurface_set_position(sub, 100, 50);
    wl_subsurface_set_position(subsub, 5, 5);
    commit(grandchild, client->create_buffer("G", 3, 3));
    commit(child, client->create_buffer("C", 2, 2));           // applies the grandchild's position
    commit(window->surface, client->create_buffer("R", 1, 1)); // applies the child's
    EXPECT_THAT(placed(3), ElementsAre(Placed{0, 0, 1}, Placed{100, 50, 2}, Placed{105, 55, 3}));

    // Below its parent, a sub-surface's layer comes first.
    wl_subsurface_place_below(sub, window->surface);
    wl_surface_commit(window->surface);
    client->roundtrip();
    EXPECT_THAT(placed(3), ElementsAre(Placed{100, 50, 2}, Placed{105, 55, 3}, Placed{0, 0, 1}));
}

TEST_F(Layers, TheWindowGeometrysOriginIsTheClientAreasOrigin) {
    xdg_surface_set_window_geometry(window->xdg, 10, 20, 200, 100);
    commit(window->surface, client->create_buffer("A", 220, 140));
    // The buffer begins at (-10, -20), copied whole: what lies left of and
    // above the client area is cut off only when drawn.
    EXPECT_THAT(placed(), ElementsAre(Placed{-10, -20, 220}));
    EXPECT_TRUE(
        harness.wait_for_log("[compositor] commit produced 1 layers (geo_offset (10, 20))\n"));
}

TEST_F(Layers, SynchronisedSubsurfacesApplyWithTheirParent) {
    wl_surface* left = client->create_surface("left");
    wl_surface* right = client->create_surface("right");
    client->create_subsurface(left, window->surface);
    wl_subsurface_set_position(client->create_subsurface(right, window->surface), 30, 0);
    commit(left, client->create_buffer("L", 2, 2));
    commit(right, client->create_buffer("R", 3, 3));
    client->roundtrip();
    int commits = harness.count_log("commit() on surface");
    EXPECT_TRUE(harness.layers->take().empty()) << "cached until the parent commits";
    const std::uint64_t stored = harness.layers->stored;
    commit(window->surface, client->create_buffer("M", 1, 1));
    EXPECT_THAT(placed(3), ElementsAre(Placed{0, 0, 1}, Placed{0, 0, 2}, Placed{30, 0, 3}));
    // One run of the handler per surface, and one stored list for the tree
    // that changed as one.
    EXPECT_EQ(harness.count_log("commit() on surface"), commits + 3);
    std::lock_guard lock(harness.layers->mutex);
    EXPECT_EQ(harness.layers->stored, stored + 1);
}

TEST_F(Layers, ShmCopiesStartAtTheBuffersOffsetAndKeepTheFormat) {
    wl_surface* sub = client->create_surface("sub");
    wl_subsurface_set_desync(client->create_subsurface(sub, window->surface));
    commit(sub, client->create_buffer("X", 4, 2,
                                      {.format = WL_SHM_FORMAT_ARGB8888,
                                       .pixel = 0x80112233,
                                       .offset = 4096 + 12,
                                       .stride = 32}));
    commit(window->surface, client->create_buffer("R", 3, 2, {.pixel = 0xff445566}));
    std::vector<SurfaceLayer> layers;
    for (int i = 0; i < 20 && layers.size() < 2; ++i) {
        if (auto next = harness.wait_for_layers(0.5); !next.empty()) {
            layers = std::move(next);
        }
    }
    ASSERT_EQ(layers.size(), 2u);
    auto& root = std::get<ShmPixels>(layers[0].buffer);
    auto& argb = std::get<ShmPixels>(layers[1].buffer);
    EXPECT_EQ(root.fourcc, fourcc('X', 'R', '2', '4'));
    EXPECT_EQ(argb.fourcc, fourcc('A', 'R', '2', '4'));
    EXPECT_EQ(root.stride, 12);
    EXPECT_EQ(root.data.size(), 24u);
    EXPECT_EQ(argb.width, 4);
    EXPECT_EQ(argb.height, 2);
    EXPECT_EQ(argb.stride, 16) << "the copy's rows follow each other";
    ASSERT_EQ(argb.data.size(), 32u) << "height x width pixels, not the pool";
    EXPECT_EQ(pixel_at(argb, 0, 0), 0x80112233u) << "the first row, not the pool's first byte";
    EXPECT_EQ(pixel_at(argb, 3, 1), 0x80112233u);
    EXPECT_EQ(pixel_at(root, 2, 1), 0xff445566u);
}

TEST_F(Layers, AClientShrinkingItsPoolDoesNotBringTheCompositorDown) {
    wl_buffer* buffer = client->create_buffer("A", 256, 256);
    client->shrink_pool(buffer);
    commit(window->surface, buffer);
    client->roundtrip();
    EXPECT_NE(client->error(), 0);
    EXPECT_EQ(client->protocol_error(), "wl_buffer 2");
    EXPECT_TRUE(harness.wait_for_log("[compositor] client disconnected: protocol error 2 on "
                                     "wl_buffer@"))
        << harness.log();
    EXPECT_TRUE(harness.layers->take().empty());

    TestClient next(harness.socket_path);
    auto& w = next.create_window("next");
    wl_surface_attach(w.surface, next.create_buffer("B", 8, 8), 0, 0);
    wl_surface_commit(w.surface);
    next.roundtrip();
    EXPECT_THAT(placed(), ElementsAre(Placed{0, 0, 8}));
}

TEST_F(Layers, ASynchronisedTreeReachesTheRenderLoopAsOneListPerFrame) {
    constexpr int children = 16;
    std::vector<wl_surface*> subs;
    for (int i = 0; i < children; ++i) {
        wl_surface* s = client->create_surface("child");
        wl_subsurface_set_position(client->create_subsurface(s, window->surface), 10 * i, 0);
        subs.push_back(s);
    }
    // The frame number in every pixel of every surface of the frame.
    auto frame_buffer = [&](std::uint32_t frame, std::int32_t size) {
        wl_buffer* b = client->create_buffer("F", size, size);
        client->fill(b, 0xff000000u | frame);
        return b;
    };
    for (std::uint32_t frame = 1; frame <= 8; ++frame) {
        std::uint64_t stored = 0;
        {
            std::lock_guard lock(harness.layers->mutex);
            stored = harness.layers->stored;
        }
        for (wl_surface* s : subs) {
            commit(s, frame_buffer(frame, 4));
        }
        commit(window->surface, frame_buffer(frame, 200));
        client->roundtrip();
        auto layers = harness.wait_for_layers();
        ASSERT_EQ(layers.size(), std::size_t(children + 1)) << "frame " << frame;
        for (const SurfaceLayer& layer : layers) {
            EXPECT_EQ(pixel_at(std::get<ShmPixels>(layer.buffer), 0, 0) & 0xffffff, frame)
                << "a layer of another frame in frame " << frame;
        }
        std::lock_guard lock(harness.layers->mutex);
        EXPECT_EQ(harness.layers->stored, stored + 1) << "frame " << frame;
    }
}
