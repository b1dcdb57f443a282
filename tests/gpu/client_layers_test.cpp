// A real client's buffers through the real compositor onto the screen: the
// layers the commit path stores are imported and drawn in the band.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/gpu_renderer.hpp"
#include "fake_display.hpp"
#include "harness.hpp"
#include "test_client.hpp"

namespace vanter::test {
namespace {

using compositor::test::CompositorHarness;
using compositor::test::TestClient;

// The size of the UI picture and of the frame; the picture must hold W * H pixels, since both
// sizes are passed along with it.
constexpr std::uint32_t W = 1620;
constexpr std::uint32_t H = 1080;

// Takes committed buffers through the compositor's layer list into renderer textures, then reads
// the composed screen back. Both buffers have rows longer than their pixels, so a wrong offset or
// stride shifts the colours that are checked.
TEST(GpuClientLayers, APoolOffsetAndAWideStrideShowOnlyTheBuffersPixels) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    auto& window = client.create_window("main");
    wl_surface* sub_surface = client.create_surface("sub");
    wl_subsurface* sub = client.create_subsurface(sub_surface, window.surface);
    wl_subsurface_set_position(sub, 10, 2);
    // Desynchronised, the sub-surface's commit is not held back for its parent's; its position
    // still takes effect with the root's commit, which therefore comes last.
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
    // Row r starts at byte 4108 + 100 * r: 80 bytes of pixels, then 20 to skip.
    wl_surface_attach(window.surface,
                      client.create_buffer("root", 20, 8,
                                           {.format = WL_SHM_FORMAT_XRGB8888,
                                            .pixel = 0x00445566,
                                            .offset = 4096 + 12,
                                            .stride = 100}),
                      0, 0);
    // Damage may reach far beyond the 20x8 buffer.
    wl_surface_damage_buffer(window.surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(window.surface);
    // Requests sit in the client's own buffer until flushed, and the wait below would see nothing.
    wl_display_flush(client.display());

    std::vector<compositor::SurfaceLayer> layers;
    // The root may arrive without its sub-surface, so keep the newest non-empty list until it
    // holds both; 20 tries bound the wait.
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
    // Opaque black, so a pixel no client layer covers reads 0.
    std::vector<std::uint32_t> ui(std::size_t(W) * H, 0xff000000);
    auto texture = (*gpu)->import_ui_texture(ui, W, H);
    ASSERT_TRUE(texture);
    ASSERT_TRUE((*gpu)->render_frame(&*texture, textures, true, W, H));
    auto screen = display.screen();
    ASSERT_TRUE(screen);

    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            // The sub-surface covers columns 10 to 13 and rows 2 and 3; its blended colour is
            // checked below.
            if (x >= 10 && x < 14 && y >= 2 && y < 4) {
                continue;
            }
            ASSERT_EQ(screen->landscape(x, 40 + y), 0x445566u) << x << "," << y;
        }
        EXPECT_EQ(screen->landscape(20, 40 + y), 0u) << "nothing right of the buffer";
    }
    // The ARGB sub-surface over the root, premultiplied.
    const std::uint32_t blended = screen->landscape(11, 43);
    // Alpha 0x80 leaves 127/255 of the root: red is 64 + 68 * 127 / 255 = 97, green 74, blue 66.
    // The division truncates, hence the tolerance of 1.
    const int want[3] = {0x40 + 0x44 * 127 / 255, 0x20 + 0x55 * 127 / 255, 0x10 + 0x66 * 127 / 255};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(int((blended >> (16 - 8 * c)) & 0xff), want[c], 1) << std::hex << blended;
    }
}

} // namespace
} // namespace vanter::test
