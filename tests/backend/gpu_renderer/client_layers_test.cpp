// A real client's buffers through the real compositor onto the screen: the
// layers the commit path stores are imported and drawn in the band.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "background.hpp"
#include "fake_display.hpp"
#include "harness.hpp"
#include "test_client.hpp"

namespace vanter::test {
namespace {

using compositor::test::CompositorHarness;
using compositor::test::TestClient;

constexpr std::uint32_t W = 1620;
constexpr std::uint32_t H = 1080;

// The root is 20 x 8 pixels, so a row holds 80 bytes of its stride of 100. The sub-surface is 4 x
// 2, with 16 bytes of its stride of 24 in use. An import that ignored offset or stride would pull
// padding into the picture and shift the rows.
TEST(GpuClientLayers, APoolOffsetAndAWideStrideShowOnlyTheBuffersPixels) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    auto& window = client.create_window("main");
    wl_surface* sub_surface = client.create_surface("sub");
    wl_subsurface* sub = client.create_subsurface(sub_surface, window.surface);
    wl_subsurface_set_position(sub, 10, 2);
    // Desynchronised, the child's commit applies by itself; its position still waits for the
    // parent's commit.
    wl_subsurface_set_desync(sub);
    // The root: XRGB with an unused byte of 0, behind a pool offset whose
    // padding (0xee bytes) and whose row ends (zeros) must not show.
    wl_surface_attach(
        sub_surface,
        client.create_buffer(
            "sub", 4, 2,
            {.format = WL_SHM_FORMAT_ARGB8888, .pixel = 0x80402010, .offset = 64, .stride = 24}),
        0, 0);
    wl_surface_commit(sub_surface);
    wl_surface_attach(window.surface,
                      client.create_buffer("root", 20, 8,
                                           {.format = WL_SHM_FORMAT_XRGB8888,
                                            .pixel = 0x00445566,
                                            .offset = 4096 + 12,
                                            .stride = 100}),
                      0, 0);
    // A damage rectangle larger than the buffer stands for the whole buffer.
    wl_surface_damage_buffer(window.surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(window.surface);
    wl_display_flush(client.display());

    std::vector<compositor::SurfaceLayer> layers;
    // A first list may hold one surface alone, so lists are taken until both are there. Empty
    // results do not replace the last list.
    for (int i = 0; i < 20 && layers.size() < 2; ++i) {
        if (auto next = harness.wait_for_layers(0.5); !next.empty()) {
            layers = std::move(next);
        }
    }
    ASSERT_EQ(layers.size(), 2u);

    FakeDisplay display;
    auto gpu = display.create();
    ASSERT_TRUE(gpu) << gpu.error().display();
    std::vector<backend::LayerTexture> textures;
    for (const auto& layer : layers) {
        auto t = (*gpu)->import_layer(layer);
        ASSERT_TRUE(t) << t.error().text;
        textures.push_back(*t);
    }
    // The interface is opaque black, so a pixel that no layer covers reads as 0.
    std::vector<std::uint32_t> ui(std::size_t(W) * H, 0xff000000);
    auto texture = (*gpu)->import_ui_texture(ui, W, H);
    ASSERT_TRUE(texture);
    ASSERT_TRUE((*gpu)->render_frame(&*texture, textures, true, W, H));
    auto screen = display.screen();
    ASSERT_TRUE(screen);

    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            // The sub-surface covers columns 10 to 13 and rows 2 to 3; its blended pixels are
            // checked separately below.
            if (x >= 10 && x < 14 && y >= 2 && y < 4) {
                continue;
            }
            // The band starts at interface row 40, so surface row y is shown at 40 + y.
            ASSERT_EQ(screen->landscape(x, 40 + y), 0x445566u) << x << "," << y;
        }
        EXPECT_EQ(screen->landscape(20, 40 + y), 0u) << "nothing right of the buffer";
    }
    // The ARGB sub-surface over the root, premultiplied.
    const std::uint32_t blended = screen->landscape(11, 43);
    // The source colour is already multiplied by its alpha of 0x80, so it is added as it is, and
    // the root is weighted by (255 - 128) / 255. For red that is 64 + 68 * 127 / 255 = 97, for
    // green 74 and for blue 66. The integer division rounds down, hence the tolerance of 1 below.
    const int want[3] = {0x40 + 0x44 * 127 / 255, 0x20 + 0x55 * 127 / 255, 0x10 + 0x66 * 127 / 255};
    for (int c = 0; c < 3; ++c) {
        // The shift is 16, 8 and 0 for c = 0, 1 and 2: red, green, blue.
        EXPECT_NEAR(int((blended >> (16 - 8 * c)) & 0xff), want[c], 1) << std::hex << blended;
    }
}

} // namespace
} // namespace vanter::test

namespace vanter::test {
namespace {

// Quadrant colours of what a window shows, as it is shown.
constexpr std::uint32_t kTopLeft = 0xcc2020, kTopRight = 0x20cc20, kBottomLeft = 0x2020cc,
                        kBottomRight = 0xe0e0e0;

// Draws the layers the compositor stores next (once `count` of them are
// there) over a black interface, and reads the screen back.
class ShownLayers {
public:
    // The harness is held by reference and has to outlive this object.
    explicit ShownLayers(CompositorHarness& harness)
        : harness_(harness) {}

    // Waits for a list of exactly `count` layers, passing over shorter and longer ones, and gives
    // up after 40 tries. A failure is recorded here, so the caller just has to check for an empty
    // result.
    std::optional<Picture> draw(std::size_t count = 1) {
        std::vector<compositor::SurfaceLayer> layers;
        for (int i = 0; i < 40 && layers.size() != count; ++i) {
            if (auto next = harness_.wait_for_layers(0.5); !next.empty()) {
                layers = std::move(next);
            }
        }
        if (layers.size() != count) {
            ADD_FAILURE() << "got " << layers.size() << " layers, not " << count;
            return std::nullopt;
        }
        return draw(layers);
    }

    std::optional<Picture> draw(const std::vector<compositor::SurfaceLayer>& layers) {
        // The renderer is made at the first draw and then kept, so later draws can build on the
        // textures of earlier ones. A new ShownLayers starts without any.
        if (!gpu_) {
            auto made = display_.create();
            if (!made) {
                ADD_FAILURE() << made.error().display();
                return std::nullopt;
            }
            gpu_ = std::move(*made);
        }
        // As the render loop does: a surface's texture from before takes
        // what changed.
        std::vector<backend::LayerTexture> next;
        for (const auto& layer : layers) {
            // Stays null for a surface that was not in the last drawn list; its import then has no
            // earlier texture to build on.
            const backend::LayerTexture* previous = nullptr;
            for (const auto& t : textures_) {
                if (t.surface == layer.surface) {
                    previous = &t;
                }
            }
            auto t = gpu_->import_layer(layer, previous);
            if (!t) {
                ADD_FAILURE() << t.error().text;
                return std::nullopt;
            }
            next.push_back(*t);
        }
        // Replaced once each layer has been imported, so a failed import leaves the former set in
        // place. Surfaces missing from the new list drop out here.
        textures_ = std::move(next);
        std::vector<std::uint32_t> ui(std::size_t(W) * H, 0xff000000);
        // The interface is the same black picture each time, so draws after the first pass an
        // empty fourth argument where the first passes none.
        auto texture =
            ui_ ? gpu_->import_ui_texture(ui, W, H, {}) : gpu_->import_ui_texture(ui, W, H);
        ui_ = true;
        if (!texture || !gpu_->render_frame(&*texture, textures_, true, W, H)) {
            ADD_FAILURE() << "frame not drawn";
            return std::nullopt;
        }
        return display_.screen();
    }

    // Valid after a draw() that created the renderer; before that the pointer is null.
    backend::GpuRenderer& gpu() { return *gpu_; }

private:
    CompositorHarness& harness_;
    FakeDisplay display_;
    std::unique_ptr<backend::GpuRenderer> gpu_;
    std::vector<backend::LayerTexture> textures_;
    bool ui_ = false;
};

// Plays the render loop for a real client: FrameDone about every 16 ms
// while a client is active, until a delivered list satisfies `done` or the
// time is up; the last list.
std::vector<compositor::SurfaceLayer>
frames_until(CompositorHarness& harness,
             const std::function<bool(const std::vector<compositor::SurfaceLayer>&)>& done,
             double seconds) {
    // Empty on return if no layers came in time. When the time runs out, the last list is returned
    // although `done` refused it, so callers must check their condition again.
    std::vector<compositor::SurfaceLayer> last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto taken = harness.layers->take(); !taken.empty()) {
            last = std::move(taken);
            if (done(last)) {
                break;
            }
        }
        // A client that waits for its frame callback draws no further picture until the frame is
        // reported done, so without this the loop could starve it.
        if (harness.active()) {
            harness.commands.send(compositor::CompositorCommand::FrameDone);
        }
        harness.waker->wait_timeout();
    }
    return last;
}

// The relative display name is resolved against XDG_RUNTIME_DIR, which leads the client to the
// harness's socket. The home and configuration directories point there too, so the settings of the
// user running the tests do not change what is drawn.
std::map<std::string, std::string> client_env(const CompositorHarness& harness) {
    return {{"WAYLAND_DISPLAY", "orvel-wayland/wayland-0"},
            {"XDG_RUNTIME_DIR", harness.runtime_dir},
            {"HOME", harness.runtime_dir},
            {"XDG_CONFIG_HOME", harness.runtime_dir + "/config"}};
}

// The sum of the three channels, from 0 to 765.
std::uint32_t brightness(std::uint32_t rgb) {
    return (rgb >> 16 & 0xff) + (rgb >> 8 & 0xff) + (rgb & 0xff);
}

// The four quadrants, each sampled well inside, and the band's corners.
void expect_quadrants_fill_the_band(const Picture& screen, const std::string& what) {
    struct Probe {
        std::uint32_t x, y, colour;
    };
    // The band is 1620 x 984 and covers rows 40 to 1023. The quadrant centres lie at a quarter and
    // three quarters of it: 405 and 1215 across, 246 and 738 down. The corner probes catch a
    // picture that is a pixel short or offset.
    for (const Probe& p : {Probe{405, 40 + 246, kTopLeft}, Probe{1215, 40 + 246, kTopRight},
                           Probe{405, 40 + 738, kBottomLeft}, Probe{1215, 40 + 738, kBottomRight},
                           Probe{0, 40, kTopLeft}, Probe{1619, 40, kTopRight},
                           Probe{0, 1023, kBottomLeft}, Probe{1619, 1023, kBottomRight}}) {
        EXPECT_EQ(screen.landscape(p.x, p.y), p.colour)
            << what << " at " << p.x << "," << p.y << std::hex << ": "
            << screen.landscape(p.x, p.y);
    }
    EXPECT_EQ(screen.landscape(800, 39), 0u) << what << ": the top bar's row is the interface's";
    EXPECT_EQ(screen.landscape(800, 1024), 0u) << what << ": the tab bar's row too";
}

// Three ways for a buffer of another size or orientation to become a surface of 1620 x 984. Each
// must show the same four quadrants and leave pointer positions in surface coordinates.
TEST(GpuClientLayers, AViewportABufferScaleAndABufferTransformEachFillTheBand) {
    struct Case {
        const char* what;
        std::int32_t width, height; // the buffer's
        std::function<void(TestClient&, wl_surface*)> set_up;
        // The quadrant a buffer pixel belongs to, as the buffer holds it.
        std::function<std::uint32_t(std::int32_t x, std::int32_t y)> pixel;
    };
    auto quadrants = [](std::int32_t w, std::int32_t h) {
        // Captures the size by value, because the returned function outlives this call.
        return [w, h](std::int32_t x, std::int32_t y) {
            bool right = x >= w / 2, bottom = y >= h / 2;
            return 0xff000000u |
                   (bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft));
        };
    };
    const std::vector<Case> cases = {
        {"viewport 1280x720 to 1620x984", 1280, 720,
         [](TestClient& c, wl_surface* s) {
             wp_viewport* v = c.own(wp_viewporter_get_viewport(c.viewporter, s));
             // The whole buffer is the source. It is stretched by about 1.27 across and 1.37 down,
             // so a renderer that kept the aspect ratio would miss an edge.
             wp_viewport_set_source(v, wl_fixed_from_int(0), wl_fixed_from_int(0),
                                    wl_fixed_from_int(1280), wl_fixed_from_int(720));
             wp_viewport_set_destination(v, 1620, 984);
         },
         quadrants(1280, 720)},
        {"buffer scale 2", 3240, 1968,
         [](TestClient&, wl_surface* s) { wl_surface_set_buffer_scale(s, 2); },
         quadrants(3240, 1968)},
        // Turned a quarter counter-clockwise by the client: what is shown at
        // the top right lies at the buffer's top left.
        {"buffer transform 90", 984, 1620,
         [](TestClient&, wl_surface* s) {
             wl_surface_set_buffer_transform(s, WL_OUTPUT_TRANSFORM_90);
         },
         [](std::int32_t x, std::int32_t y) {
             // Buffer x runs down the screen and buffer y runs from right to left. So (0, 0) is
             // shown at the top right, (983, 0) at the bottom right and (0, 1619) at the top left.
             // The halves are 984 / 2 = 492 and 1620 / 2 = 810.
             bool right = x >= 492, bottom = y >= 810;
             return 0xff000000u | (bottom ? (right ? kBottomLeft : kTopLeft)
                                          : (right ? kBottomRight : kTopRight));
         }},
    };
    for (const Case& c : cases) {
        // A new compositor and client for each case, so no surface state carries over.
        CompositorHarness harness;
        ASSERT_TRUE(harness.started()) << harness.log();
        TestClient client(harness.socket_path);
        auto& window = client.create_window("main");
        // The window is told the band's size, not the interface's. In xdg-shell, states 2 and 4
        // are fullscreen and activated.
        EXPECT_TRUE(client.has_event("xdg_toplevel.configure 1620 984 [2,4]")) << c.what;
        // Viewport, scale and transform are pending state: they take effect together with the
        // buffer at the next commit, so no frame shows one without the other.
        c.set_up(client, window.surface);
        wl_buffer* buffer = client.create_buffer("B", c.width, c.height);
        client.fill(buffer, c.pixel);
        client.show(window.surface, buffer);

        ShownLayers shown(harness);
        auto screen = shown.draw();
        ASSERT_TRUE(screen) << c.what;
        expect_quadrants_fill_the_band(*screen, c.what);

        // Pointer positions are the surface's logical ones: the band's
        // centre is the surface's centre, whatever the buffer holds.
        client.take_events();
        // (810, 492) is half of 1620 x 984. With buffer scale 2 the buffer's own centre would be
        // (1620, 984), so a position in buffer pixels would be noticed.
        harness.touch.send({810, 492, compositor::TouchPhase::Down});
        EXPECT_TRUE(client.wait_for_event("wl_pointer.enter main 810.00 492.00")) << c.what;
        EXPECT_EQ(client.error(), 0) << c.what;
    }
}

TEST(GpuClientLayers, ASubsurfaceMovedWithoutANewBufferIsDrawnWholeAtItsNewPlace) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    auto& window = client.create_window("main");
    wl_surface* child = client.create_surface("child");
    wl_subsurface* sub = client.create_subsurface(child, window.surface);
    wl_subsurface_set_desync(sub);
    // At first 1620 - 1500 = 120 columns and 984 - 900 = 84 rows of the child are inside the band.
    // The probes below rely on these numbers.
    wl_subsurface_set_position(sub, 1500, 900); // mostly off the band
    wl_buffer* picture = client.create_buffer("C", 300, 200);
    // The colour encodes the pixel's own position, so a shifted or stretched picture is noticed.
    // Red wraps at 256: column 299 holds 43. Green does not, with 200 rows.
    client.fill(picture, [](std::int32_t x, std::int32_t y) {
        return 0xff000000u | std::uint32_t(x & 0xff) << 16 | std::uint32_t(y & 0xff) << 8 | 0x40;
    });
    client.show(child, picture);
    client.show(window.surface, client.create_buffer("W", 1620, 984, {.pixel = 0xff101010}));
    ShownLayers shown(harness);
    ASSERT_TRUE(shown.draw(2));

    // A sub-surface's position is applied when its parent is committed, so the window is committed
    // and the child is not.
    wl_subsurface_set_position(sub, 100, 100);
    wl_surface_commit(window.surface);
    // Once the round trip returns, the compositor has handled the commit, so the draw below can
    // wait for its layers.
    client.roundtrip();
    auto screen = shown.draw(2);
    ASSERT_TRUE(screen);
    // Rows 83 and 84, and columns 119 and 120, lie on either side of the edge of what was visible
    // before the move. A texture holding just the formerly visible part would fail at 84 and 120.
    // 199 and 299 are the child's last row and column.
    for (std::uint32_t y : {0u, 83u, 84u, 199u}) {
        for (std::uint32_t x : {0u, 119u, 120u, 299u}) {
            EXPECT_EQ(screen->landscape(100 + x, 40 + 100 + y), (x & 0xff) << 16 | y << 8 | 0x40)
                << x << "," << y;
        }
    }
    // Column 400 = 100 + 300 is the first one past the child; row 140 is its top row.
    EXPECT_EQ(screen->landscape(400, 140), 0x101010u) << "right of it, the window";
    // Where it was, the window shows again: the move redrew what it
    // uncovered, though neither surface had new pixels.
    EXPECT_EQ(screen->landscape(1550, 40 + 950), 0x101010u);
    EXPECT_EQ(client.error(), 0);
}

// A client that changes a 16 x 16 square: only that square goes to the
// texture, and the frame is what a full redraw of the same picture shows.
TEST(GpuClientLayers, ASmallDamageUploadsOnlyItselfAndDrawsWhatAFullRedrawDraws) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    auto& window = client.create_window("main");
    wl_buffer* buffer = client.create_buffer("B", 1620, 984);
    client.fill(buffer, [](std::int32_t x, std::int32_t y) {
        return 0xff000000u | std::uint32_t(x & 0xff) << 16 | std::uint32_t(y & 0xff);
    });
    wl_surface_attach(window.surface, buffer, 0, 0);
    wl_surface_damage_buffer(window.surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(window.surface);
    client.roundtrip();
    ShownLayers shown(harness);
    ASSERT_TRUE(shown.draw());
    // Read after the first full upload, so the differences below count the second draw alone.
    const auto before = shown.gpu().layer_uploads();

    // The buffer is written in full, but its contents change just inside the square, columns 700
    // to 715 and rows 300 to 315. The damage below has to cover exactly that for the two pictures
    // to agree.
    client.fill(buffer, [](std::int32_t x, std::int32_t y) {
        const bool square = x >= 700 && x < 716 && y >= 300 && y < 316;
        return 0xff000000u |
               (square ? 0x00ff00u : std::uint32_t(x & 0xff) << 16 | std::uint32_t(y & 0xff));
    });
    wl_surface_attach(window.surface, buffer, 0, 0);
    wl_surface_damage_buffer(window.surface, 700, 300, 16, 16);
    wl_surface_commit(window.surface);
    client.roundtrip();
    // Drawn with the same ShownLayers, whose texture from the first draw receives the change.
    auto partial = shown.draw();
    ASSERT_TRUE(partial);
    const auto after = shown.gpu().layer_uploads();
    EXPECT_EQ(after.rects - before.rects, 1u);
    // 16 x 16 = 256 texels; uploading the whole surface would add 1620 x 984.
    EXPECT_EQ(after.texels - before.texels, 256u);

    // The same picture drawn whole by a fresh renderer.
    wl_surface_attach(window.surface, buffer, 0, 0);
    // The pixels are unchanged, but the new commit with full damage makes the compositor deliver
    // the layer again for the second renderer.
    wl_surface_damage_buffer(window.surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(window.surface);
    client.roundtrip();
    // This renderer has no earlier texture, so its picture cannot inherit anything from the
    // partial upload.
    ShownLayers fresh(harness);
    auto full = fresh.draw();
    ASSERT_TRUE(full);
    // Inside the square: column 700 + 5 and surface row 305, shown at 40 + 305. This rules out two
    // equal pictures that both lack the change.
    EXPECT_EQ(partial->landscape(705, 345), 0x00ff00u);
    EXPECT_TRUE(partial->pixels == full->pixels) << "the partial frame differs from a full one";
    EXPECT_EQ(client.error(), 0);
}

// The feedback of linux-dmabuf version 4, as a client's EGL reads it.
struct Feedback {
    // Stays -1 until the format table arrives. The descriptor then belongs to the receiver, and
    // the test closes it.
    int table_fd = -1;
    std::uint32_t table_size = 0;
    std::vector<dev_t> main_device;
    std::vector<dev_t> target_device;
    // Collected over the tranches, while `target_device` keeps the last one's value.
    std::vector<std::uint16_t> indices;
    bool done = false;
};

std::vector<dev_t> devices_of(wl_array* a) {
    // A wl_array gives its size in bytes, so it is divided by the element size; an empty array
    // gives an empty list.
    std::vector<dev_t> out(a->size / sizeof(dev_t));
    std::memcpy(out.data(), a->data, out.size() * sizeof(dev_t));
    return out;
}

const zwp_linux_dmabuf_feedback_v1_listener feedback_listener = {
    .done = [](void* d, zwp_linux_dmabuf_feedback_v1*) { static_cast<Feedback*>(d)->done = true; },
    .format_table =
        [](void* d, zwp_linux_dmabuf_feedback_v1*, std::int32_t fd, std::uint32_t size) {
            static_cast<Feedback*>(d)->table_fd = fd;
            static_cast<Feedback*>(d)->table_size = size;
        },
    .main_device = [](void* d, zwp_linux_dmabuf_feedback_v1*,
                      wl_array* a) { static_cast<Feedback*>(d)->main_device = devices_of(a); },
    .tranche_done = [](void*, zwp_linux_dmabuf_feedback_v1*) {},
    .tranche_target_device =
        [](void* d, zwp_linux_dmabuf_feedback_v1*, wl_array* a) {
            static_cast<Feedback*>(d)->target_device = devices_of(a);
        },
    .tranche_formats =
        [](void* d, zwp_linux_dmabuf_feedback_v1*, wl_array* a) {
            auto* f = static_cast<Feedback*>(d);
            const auto* first = static_cast<const std::uint16_t*>(a->data);
            f->indices.insert(f->indices.end(), first, first + a->size / sizeof(std::uint16_t));
        },
    .tranche_flags = [](void*, zwp_linux_dmabuf_feedback_v1*, std::uint32_t) {},
};

TEST(GpuClientLayers, LinuxDmabufFourNamesTheRenderersRenderNodeAndItsFormats) {
    FakeDisplay display;
    auto gpu = display.create();
    ASSERT_TRUE(gpu) << gpu.error().display();
    ASSERT_TRUE((*gpu)->render_node());
    CompositorHarness::Options options;
    // The compositor offers what this renderer reports, so the formats read back by the client can
    // be compared with the renderer's own.
    options.formats = (*gpu)->dmabuf_formats();
    options.render_node = (*gpu)->render_node()->device;
    CompositorHarness harness(options);
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    auto global = std::find_if(client.globals().begin(), client.globals().end(),
                               [](auto& g) { return g.interface == "zwp_linux_dmabuf_v1"; });
    ASSERT_NE(global, client.globals().end());
    EXPECT_EQ(global->version, 4u);
    // A registry of the test's own, to bind the global at version 4, where the feedback requests
    // begin. The global's name is the same number in each registry of this client.
    wl_registry* registry = wl_display_get_registry(client.display());
    auto* dmabuf = static_cast<zwp_linux_dmabuf_v1*>(
        wl_registry_bind(registry, global->name, &zwp_linux_dmabuf_v1_interface, 4));
    auto& window = client.create_window("main");

    Feedback feedbacks[2];
    zwp_linux_dmabuf_feedback_v1* objects[2] = {
        zwp_linux_dmabuf_v1_get_default_feedback(dmabuf),
        zwp_linux_dmabuf_v1_get_surface_feedback(dmabuf, window.surface)};
    for (int i = 0; i < 2; ++i) {
        zwp_linux_dmabuf_feedback_v1_add_listener(objects[i], &feedback_listener, &feedbacks[i]);
    }
    // Each object gets its own Feedback and its own `done`; nothing is read before both are
    // complete.
    ASSERT_TRUE(client.wait_for([&] { return feedbacks[0].done && feedbacks[1].done; }));
    const auto& formats = *(*gpu)->dmabuf_formats();
    for (Feedback& f : feedbacks) {
        EXPECT_EQ(f.main_device, std::vector<dev_t>{FakeDrmDevice::default_render_node});
        // The preferred device for the formats is the one the renderer draws with.
        EXPECT_EQ(f.target_device, f.main_device);
        ASSERT_GE(f.table_fd, 0);
        // An entry takes 16 bytes: a 4-byte format, 4 bytes of padding and an 8-byte modifier.
        // Three formats would make 48 bytes. The loop below skips the padding by reading the
        // modifier at offset 8.
        ASSERT_EQ(f.table_size, formats.size() * 16);
        // Read only: the table is sealed against writes.
        EXPECT_EQ(::fcntl(f.table_fd, F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
        std::vector<std::uint8_t> table(f.table_size);
        // pread takes its own offset, so the read does not depend on where the descriptor's file
        // position stands.
        ASSERT_EQ(::pread(f.table_fd, table.data(), table.size(), 0), ssize_t(table.size()));
        compositor::DmabufFormatSet read;
        for (std::size_t at = 0; at < table.size(); at += 16) {
            compositor::DmabufFormat entry;
            std::memcpy(&entry.fourcc, &table[at], 4);
            std::memcpy(&entry.modifier, &table[at + 8], 8);
            read.push_back(entry);
        }
        EXPECT_EQ(read, formats);
        EXPECT_EQ(f.indices.size(), formats.size());
        ::close(f.table_fd);
    }
    for (auto* o : objects) {
        zwp_linux_dmabuf_feedback_v1_destroy(o);
    }
    zwp_linux_dmabuf_v1_destroy(dmabuf);
    wl_registry_destroy(registry);
    EXPECT_EQ(client.error(), 0);
}

TEST(GpuClientLayers, WithoutARenderNodeLinuxDmabufStaysAtThreeAndSaysWhy) {
    // The default options name no render node, which is what makes the compositor fall back.
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    auto global = std::find_if(client.globals().begin(), client.globals().end(),
                               [](auto& g) { return g.interface == "zwp_linux_dmabuf_v1"; });
    ASSERT_NE(global, client.globals().end());
    EXPECT_EQ(global->version, 3u);
    // The reason is logged once, not repeated for each client or bind.
    EXPECT_EQ(harness.count_log("[compositor] linux-dmabuf offered at version 3 without feedback: "
                                "the GPU's render node is not known\n"),
              1);
}

} // namespace
} // namespace vanter::test

namespace vanter::test {
namespace {

// A terminal filled past its last row: its prompt is on the last row of the
// window, which the band shows.
TEST(GpuRealClients, FootFilledPastTheScreenShowsItsPromptInTheBand) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    auto env = client_env(harness);
    // Makes libwayland write the client's protocol messages to its error output, where the
    // configure checks at the end look for them.
    env["WAYLAND_DEBUG"] = "client";
    // The prompt: reverse-video cells over half its width, after 300 lines
    // (the script the guest runs too).
    compositor::test::Background foot(VANTER_TERMINAL_PROMPT, {}, env);
    ShownLayers shown(harness);
    std::optional<Picture> screen;
    // The block's lowest row on screen, once it is there.
    auto block_row = [&]() -> std::optional<std::uint32_t> {
        for (std::uint32_t y = 1023; y >= 40; --y) {
            std::uint32_t run = 0;
            for (std::uint32_t x = 0; x < 600; ++x) {
                // 0x200 is 512 of at most 765, so just bright pixels count, and a darker one
                // starts the run over. Needing 300 in a row within the first 600 columns tells the
                // solid block from lines of text, whose glyphs leave gaps. The rows are scanned
                // from the bottom up, so the first hit is the lowest row.
                run = brightness(screen->landscape(x, y)) > 0x200 ? run + 1 : 0;
                if (run >= 300) {
                    return y;
                }
            }
        }
        return std::nullopt;
    };
    auto layers = frames_until(
        harness,
        [&](const std::vector<compositor::SurfaceLayer>& l) {
            // Each delivered list is drawn, so the textures follow the client's changes step by
            // step. `screen` is tested before block_row(), which dereferences it.
            screen = shown.draw(l);
            return screen && block_row();
        },
        30);
    ASSERT_FALSE(layers.empty()) << harness.log() << foot.err();
    ASSERT_TRUE(screen);
    auto row = block_row();
    ASSERT_TRUE(row) << "the prompt is not in the band\n" << foot.err();
    // On the window's last row of cells: within a cell or so of the band's
    // bottom.
    EXPECT_GT(*row, 1024u - 120) << *row;
    std::printf("foot: the prompt block ends on interface row %u\n", *row);
    // Every configure it got, the first one included, was the band's size.
    const std::string err = foot.err();
    EXPECT_THAT(err, ::testing::HasSubstr(".configure(1620, 984, array"));
    // 1080 is the height of the whole interface; a window of that size would have its last rows,
    // and the prompt, below the band.
    EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr(".configure(1620, 1080")));
}

// SDL2 shows a display mode other than the window's with a viewport: the
// game fills the band.
TEST(GpuRealClients, Testsprite2InA1280x720ModeFillsTheBand) {
    const char* program = "/usr/libexec/installed-tests/SDL2/testsprite2";
    if (::access(program, X_OK) != 0) {
        // A missing program fails the test instead of skipping it, so the check cannot drop out
        // unnoticed.
        GTEST_FAIL() << program << " is missing (package libsdl2-tests)";
    }
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    auto env = client_env(harness);
    env["SDL_VIDEODRIVER"] = "wayland";
    env["WAYLAND_DEBUG"] = "client";
    compositor::test::Background sprites(program, {"--fullscreen", "--geometry", "1280x720"}, env);
    ShownLayers shown(harness);
    std::optional<Picture> screen;
    // Its background, grey, near every corner of the band.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> corners = {
        {4, 44}, {1615, 44}, {4, 1019}, {1615, 1019}, {810, 1019}, {1615, 532}};
    auto grey_corners = [&] {
        std::size_t n = 0;
        for (auto [x, y] : corners) {
            std::uint32_t p = screen->landscape(x, y);
            // Counts a corner as grey when red equals blue and is above 0x40. The second condition
            // keeps out the black interface, where the channels are equal too.
            n += (p >> 16 & 0xff) == (p & 0xff) && (p & 0xff) > 0x40;
        }
        return n;
    };
    auto layers = frames_until(
        harness,
        [&](const std::vector<compositor::SurfaceLayer>& l) {
            screen = shown.draw(l);
            // Five of the six points are enough, since a moving sprite may hide one at that
            // moment.
            return screen && grey_corners() >= corners.size() - 1;
        },
        30);
    ASSERT_FALSE(layers.empty()) << harness.log() << sprites.err();
    ASSERT_TRUE(screen);
    EXPECT_GE(grey_corners(), corners.size() - 1) << "a sprite may cover one";
    EXPECT_THAT(sprites.err(), ::testing::HasSubstr("wp_viewport@"));
    // The game's mode stays 1280 x 720; the viewport's destination is what brings it to the band's
    // size.
    EXPECT_THAT(sprites.err(), ::testing::HasSubstr(".set_destination(1620, 984)"));
}

} // namespace
} // namespace vanter::test
