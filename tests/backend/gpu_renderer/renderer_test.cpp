// GpuRenderer on Mesa's surfaceless EGL with the recording DRM device: the
// errors of create, the buffer alternation, and what each frame puts on
// screen, read back pixel by pixel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "capture.hpp"
#include "fake_display.hpp"

namespace vanter::test {
namespace {

using backend::GpuError;
using backend::GpuRenderer;
using backend::LayerTexture;
using backend::PixelRect;
using backend::TextureHandle;
using compositor::ShmPixels;
using compositor::SurfaceLayer;
using ::testing::ElementsAre;

// The landscape size on the default 1080x1620 mode.
constexpr std::uint32_t W = 1620;
// W is the mode's height and H its width: the interface is handed over in landscape and read back
// from a portrait buffer, so a swapped W and H would index the wrong pixels.
constexpr std::uint32_t H = 1080;

// A picture in which every pixel differs: red and green from x, blue from y.
std::vector<std::uint32_t> gradient(std::uint32_t w, std::uint32_t h, std::uint32_t salt = 0) {
    std::vector<std::uint32_t> p(std::size_t(w) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // x takes bits 12 to 23 and y * 3 the 12 bits below, so x = 1, y = 2 without salt
            // gives 0xff001006. At W x H neither part wraps onto a value already used (1079 * 3 is
            // 3237, below 4096), so a pixel drawn in the wrong place cannot match by chance. The
            // salt shifts both parts and gives a second picture that differs everywhere.
            p[y * w + x] = 0xff000000u | (((x + salt) & 0xfff) << 12) | ((y * 3 + salt) & 0xfff);
        }
    }
    return p;
}

// Pixels read back from the screen are compared without their top byte, so expected words must
// lose theirs as well.
std::uint32_t rgb(std::uint32_t word) {
    return word & 0xffffff;
}

// An shm layer whose row r is filled with row_colour(r).
std::uint32_t row_colour(std::uint32_t r) {
    // Row 10 gives 0x00400a80. Only the low eight bits of r count, so rows 256 apart share a
    // colour. The top byte is 0, which makes an ARGB layer filled this way fully transparent in
    // alpha while its colour is not zero.
    return 0x00400000u | (r & 0xff) << 8 | 0x80;
}
SurfaceLayer shm_layer(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                       std::uint32_t fourcc = compositor::fourcc_xrgb8888,
                       std::int32_t stride = 0) {
    ShmPixels shm;
    shm.fourcc = fourcc;
    shm.width = w;
    shm.height = h;
    // The stride is in bytes, and 0 asks for rows without padding. A stride given here must be a
    // multiple of 4 and at least w * 4, because the rows below are written as whole words; tests
    // that need a stride too small set it afterwards.
    shm.stride = stride ? stride : w * 4;
    // Padding keeps the 0xee bytes, so a renderer that reads past a row's pixels shows 0xeeeeee
    // instead of a row colour.
    std::vector<std::uint8_t> bytes(std::size_t(shm.stride) * std::size_t(h), 0xee);
    for (std::int32_t r = 0; r < h; ++r) {
        auto* row = reinterpret_cast<std::uint32_t*>(bytes.data() + std::size_t(r) * shm.stride);
        std::fill(row, row + w, row_colour(std::uint32_t(r)));
    }
    shm.data = std::move(bytes);
    return SurfaceLayer{std::move(shm), x, y};
}

// A layer's pixel copy is read-only, as the compositor hands it over: a test
// that wants other bytes makes a new copy.
void edit_bytes(SurfaceLayer& layer, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    auto& shm = std::get<ShmPixels>(layer.buffer);
    std::vector<std::uint8_t> bytes(shm.data.begin(), shm.data.end());
    edit(bytes);
    // Only the bytes are replaced. Width, height and stride stay as they were, which lets a test
    // shrink the data below what the layer's own numbers promise.
    shm.data = std::move(bytes);
}

// Each test gets a display of its own. Renderers live in the test's body and so are destroyed
// before the display they draw to, which is a member of the fixture.
class Gpu : public ::testing::Test {
protected:
    // ASSERT cannot be used in a function that returns a value, so a failed create is recorded
    // here and comes back as null; callers check the pointer before they use it.
    std::unique_ptr<GpuRenderer> make() {
        auto r = display.create();
        EXPECT_TRUE(r) << r.error().display();
        return r ? std::move(*r) : nullptr;
    }

    // A frame of the interface picture and layers, which must succeed.
    void frame(GpuRenderer& r, const std::vector<std::uint32_t>& ui,
               const std::vector<LayerTexture>& layers = {}, bool show_layers = true) {
        // No list of changed rectangles is passed, so the picture counts as new in full.
        auto texture = r.import_ui_texture(ui, W, H);
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and checks the screen anyway.
        ASSERT_TRUE(texture) << texture.error().text;
        auto shown = r.render_frame(&*texture, layers, show_layers, W, H);
        ASSERT_TRUE(shown) << shown.error().display();
    }

    LayerTexture import(GpuRenderer& r, const SurfaceLayer& layer) {
        auto t = r.import_layer(layer);
        EXPECT_TRUE(t) << t.error().text;
        // After a failed import the test goes on with an empty layer, and the failure recorded
        // above still fails it.
        return t ? *t : LayerTexture{};
    }

    Picture screen() {
        auto p = display.screen();
        EXPECT_TRUE(p);
        return p ? *p : Picture{};
    }

    FakeDisplay display;
};

TEST_F(Gpu, CreateDrivesTheFirstConnectorAndCrtcAndShowsBufferZero) {
    // Standard error is captured only around create, so that the log lines compared below are
    // those of the start-up alone.
    Capture err(2);
    auto r = make();
    err.restore();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width(), 1080u);
    EXPECT_EQ(r->height(), 1620u);
    EXPECT_THAT(err.lines_starting("[gpu]"),
                ElementsAre("[gpu] physical: 1080x1620@75Hz", ::testing::StartsWith("[gpu] EGL 1."),
                            "[gpu] scanout buffer 1080x1620 fb=100",
                            "[gpu] scanout buffer 1080x1620 fb=101",
                            "[gpu] ready: double-buffered 1080x1620 XRGB8888"));
    auto fbs = display.drm().framebuffers();
    ASSERT_EQ(fbs.size(), 2u);
    for (const auto& fb : fbs) {
        EXPECT_EQ(fb.spec.width, 1080u);
        EXPECT_EQ(fb.spec.height, 1620u);
        // The pitch is a lower bound because an allocator may pad rows: 1080 pixels of 4 bytes
        // need at least 4320.
        EXPECT_GE(fb.spec.pitch, 1080u * 4);
        EXPECT_EQ(fb.spec.bpp, 32);
        EXPECT_EQ(fb.spec.depth, 24);
    }
    // Two framebuffers over the same memory would pass the size checks, yet drawing a frame would
    // then change the picture on screen.
    EXPECT_NE(fbs[0].spec.handle, fbs[1].spec.handle);
    auto sets = display.drm().mode_sets();
    // Create itself sets the mode once, with the first framebuffer. Later expectations on the
    // order of buffers start from this 100.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].crtc, FakeDrmDevice::default_crtc);
    EXPECT_EQ(sets[0].fb, 100u);
    EXPECT_THAT(sets[0].connectors, ElementsAre(FakeDrmDevice::default_connector));
    EXPECT_EQ(sets[0].mode.vrefresh, 75u);
    // Black until the first frame.
    Picture p = screen();
    EXPECT_EQ(p.at(0, 0), 0u);
    EXPECT_EQ(p.at(1079, 1619), 0u);
    // The host cannot import dmabufs, so it offers none.
    ASSERT_TRUE(r->dmabuf_formats());
    // Having no formats is an empty list and not an error, hence the two separate checks.
    EXPECT_TRUE(r->dmabuf_formats()->empty());
}

TEST_F(Gpu, TheFirstModeIsDrivenEvenWhenAnotherIsPreferred) {
    display.drm().set_resources({7, 8}, {9, 10});
    // The first mode differs from the preferred one in width, height and refresh rate, so each
    // check below tells the two apart.
    display.drm().set_modes(9, {make_mode(800, 1280, 60), make_mode(1080, 1620, 75, true)});
    auto r = make();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width(), 800u);
    EXPECT_EQ(r->height(), 1280u);
    auto sets = display.drm().mode_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].crtc, 7u);
    EXPECT_THAT(sets[0].connectors, ElementsAre(9u));
    EXPECT_EQ(sets[0].mode.hdisplay, 800);
    EXPECT_EQ(sets[0].mode.vrefresh, 60u);
}

// One way for create to fail: arrange prepares a new display, then both the kind and the full text
// of the error are compared.
struct CreateFailure {
    const char* name;
    std::function<void(FakeDisplay&)> arrange;
    GpuError::Kind kind;
    std::string display;
};

TEST_F(Gpu, EveryFailureOfCreateIsWordedAndLeavesNothingOpen) {
    const std::vector<CreateFailure> cases = {
        {"no connector", [](FakeDisplay& d) { d.drm().set_resources({31}, {}); },
         GpuError::Kind::Gbm, "GBM: lease has no connectors or CRTCs"},
        {"no CRTC", [](FakeDisplay& d) { d.drm().set_resources({}, {41}); }, GpuError::Kind::Gbm,
         "GBM: lease has no connectors or CRTCs"},
        {"no mode", [](FakeDisplay& d) { d.drm().set_modes(41, {}); }, GpuError::Kind::Gbm,
         "GBM: connector has no modes"},
        {"resources", [](FakeDisplay& d) { d.drm().fail_next(DrmCall::Resources, EACCES); },
         GpuError::Kind::Io, "IO: Permission denied (os error 13)"},
        {"connector", [](FakeDisplay& d) { d.drm().fail_next(DrmCall::ConnectorModes, ENOENT); },
         GpuError::Kind::Io, "IO: No such file or directory (os error 2)"},
        {"allocation", [](FakeDisplay& d) { d.fail_next_allocations(ENOMEM); }, GpuError::Kind::Gbm,
         "GBM: create_buffer: Cannot allocate memory (os error 12)"},
        {"second ADDFB",
         [](FakeDisplay& d) {
             // Failures queue up, one for each call. The entry with errno 0 lets the first
             // framebuffer through and EINVAL hits the second, so create has to undo a
             // half-finished set of buffers.
             d.drm().fail_next(DrmCall::AddFramebuffer, 0);
             d.drm().fail_next(DrmCall::AddFramebuffer, EINVAL);
         },
         GpuError::Kind::Io, "IO: Invalid argument (os error 22)"},
        {"mode set", [](FakeDisplay& d) { d.drm().fail_next(DrmCall::SetCrtc, EACCES); },
         GpuError::Kind::Io, "IO: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new display for each case keeps changed resources or a failure that was never reached
        // from spilling into the next one.
        FakeDisplay d;
        c.arrange(d);
        // The count must be taken before the lease is made, as create takes ownership of it and
        // has to close it on every failing path.
        const int before = FakeDisplay::open_leases();
        // Create is called directly, since the fixture's make() would record the expected failure
        // as a test failure.
        auto r = GpuRenderer::create(FakeDisplay::lease(), d.devices());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().display(), c.display);
        EXPECT_EQ(FakeDisplay::open_leases(), before) << "the lease and its duplicates are closed";
        EXPECT_FALSE(d.drm().on_screen());
    }
}

TEST_F(Gpu, ARendererHoldsThreeDescriptorsAndClosesThemWhenDropped) {
    const int before = FakeDisplay::open_leases();
    auto r = make();
    ASSERT_TRUE(r);
    // The count is taken over all leases and not per renderer, hence the comparison with the value
    // from before.
    EXPECT_EQ(FakeDisplay::open_leases(), before + 3) << "drm_fd, the allocator's and the lease";
    r.reset();
    EXPECT_EQ(FakeDisplay::open_leases(), before);
}

TEST_F(Gpu, BuffersAlternateAndAFailedModeSetKeepsTheScreen) {
    auto r = make();
    ASSERT_TRUE(r);
    auto ui = gradient(W, H);
    frame(*r, ui);
    frame(*r, ui);
    // Create showed 100, so the first frame goes to 101 and the second back to 100.
    EXPECT_THAT(display.drm().shown(), ElementsAre(100u, 101u, 100u));

    // The salt of 5 changes the corner pixel from 0x000000 to 0x005005, so the checks below can
    // tell the old picture from the new one.
    auto changed = gradient(W, H, 5);
    auto texture = r->import_ui_texture(changed, W, H);
    ASSERT_TRUE(texture);
    // Only the next mode set fails. The frame is drawn by then, and the error has to come back
    // without the buffers changing roles.
    display.drm().fail_next(DrmCall::SetCrtc, EBUSY);
    auto failed = r->render_frame(&*texture, {}, true, W, H);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), GpuError::Kind::Io);
    EXPECT_EQ(failed.error().display(), "IO: Device or resource busy (os error 16)");
    EXPECT_EQ(display.drm().on_screen(), 100u) << "the buffer on screen stays";
    EXPECT_EQ(rgb(screen().landscape(0, 0)), rgb(ui[0]));

    // The next frame draws into the same back buffer.
    frame(*r, changed);
    // The failed attempt leaves no entry. Had the renderer switched buffers anyway, the last entry
    // would be 100, the buffer on screen, instead of 101.
    EXPECT_THAT(display.drm().shown(), ElementsAre(100u, 101u, 100u, 101u));
    EXPECT_EQ(rgb(screen().landscape(0, 0)), rgb(changed[0]));
}

TEST_F(Gpu, TheInterfaceIsTurnedOntoThePortraitBuffer) {
    auto r = make();
    ASSERT_TRUE(r);
    auto ui = gradient(W, H);
    frame(*r, ui);
    Picture p = screen();
    ASSERT_EQ(p.width, 1080u);
    ASSERT_EQ(p.height, 1620u);
    // Interface (0, 0) at column 0, row W-1; (W-1, 0) at the top-left.
    EXPECT_EQ(p.at(0, W - 1), rgb(ui[0]));
    // Interface pixel (x, y) lands in column y, row W - 1 - x. For (1619, 0) that is column 0, row
    // 0, and for (0, 1079) it is column 1079, row 1619. The four corners together tell this turn
    // from a mirrored one or one the other way.
    EXPECT_EQ(p.at(0, 0), rgb(ui[W - 1]));
    EXPECT_EQ(p.at(H - 1, W - 1), rgb(ui[(H - 1) * W]));
    EXPECT_EQ(p.at(H - 1, 0), rgb(ui[(H - 1) * W + W - 1]));
    // Mismatches are counted, because a wrong transform would otherwise print a message for nearly
    // each of the 1,749,600 pixels.
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            wrong += p.at(y, W - 1 - x) != rgb(ui[y * W + x]);
        }
    }
    EXPECT_EQ(wrong, 0u) << "pixels not where the transform puts them";
}

TEST_F(Gpu, LayersAreClippedToTheBand) {
    auto r = make();
    ASSERT_TRUE(r);
    auto ui = gradient(W, H);
    // Three layers side by side: at y -10, 900 and 1000, 100 rows each.
    std::vector<LayerTexture> layers = {import(*r, shm_layer(100, -10, 50, 100)),
                                        import(*r, shm_layer(300, 900, 50, 100)),
                                        import(*r, shm_layer(500, 1000, 50, 100))};
    // Layer positions are relative to the band, which covers screen rows 40 to 1023. A layer at y
    // -10 would start at row 30 and loses its first 10 rows; one at 900 starts at 940 and loses
    // its last 16; one at 1000 would start at 1040, past the end.
    frame(*r, ui, layers);
    Picture p = screen();
    // Both helpers take landscape coordinates, one for the screen and one for the interface
    // picture, so a check outside a layer compares the same point in both.
    auto at = [&](std::uint32_t x, std::uint32_t y) { return p.landscape(x, y); };
    auto ui_at = [&](std::uint32_t x, std::uint32_t y) { return rgb(ui[y * W + x]); };

    // y -10: texture rows 10 to 99 at rows 40 to 129.
    EXPECT_EQ(at(100, 39), ui_at(100, 39));
    EXPECT_EQ(at(100, 40), row_colour(10));
    EXPECT_EQ(at(149, 129), row_colour(99));
    EXPECT_EQ(at(100, 130), ui_at(100, 130));
    // The columns just left and right of the layer show that clipping its rows has not moved or
    // widened it.
    EXPECT_EQ(at(99, 50), ui_at(99, 50));
    EXPECT_EQ(at(150, 50), ui_at(150, 50));
    // y 900: rows 0 to 83 at rows 940 to 1023.
    EXPECT_EQ(at(300, 939), ui_at(300, 939));
    EXPECT_EQ(at(300, 940), row_colour(0));
    EXPECT_EQ(at(349, 1023), row_colour(83));
    EXPECT_EQ(at(300, 1024), ui_at(300, 1024));
    // y 1000: wholly below the band.
    for (std::uint32_t y = 1000; y < H; ++y) {
        // Column 520 lies within this layer's 500 to 549, so any row drawn from it would show up
        // here. ASSERT stops at the first wrong row.
        ASSERT_EQ(at(520, y), ui_at(520, y)) << "row " << y;
    }

    // Without show_layers only the interface is drawn.
    frame(*r, ui, layers, false);
    Picture alone = screen();
    // Both points were covered by a layer in the frame before, so leftovers of that frame would be
    // noticed.
    EXPECT_EQ(alone.landscape(100, 40), ui_at(100, 40));
    EXPECT_EQ(alone.landscape(300, 1000), ui_at(300, 1000));
}

TEST_F(Gpu, ShmLayersBlendPremultipliedAndXrgbIsOpaque) {
    auto r = make();
    ASSERT_TRUE(r);
    std::vector<std::uint32_t> ui(std::size_t(W) * H, 0xff20c0f0);
    // Premultiplied half-transparent: 0x80 alpha over the interface.
    SurfaceLayer argb = shm_layer(10, 10, 20, 20, compositor::fourcc_argb8888);
    edit_bytes(argb, [](std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            // Alpha is 0x80 and the colours 0x40, 0x20 and 0x10 are already scaled by it, so none
            // of them exceeds alpha.
            std::uint32_t v = 0x80402010;
            std::memcpy(&bytes[i], &v, 4);
        }
    });
    // An XRGB layer whose unused byte is 0: still opaque.
    SurfaceLayer xrgb = shm_layer(100, 10, 20, 20, compositor::fourcc_xrgb8888);
    edit_bytes(xrgb, [](std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            std::uint32_t v = 0x00a0b0c0;
            std::memcpy(&bytes[i], &v, 4);
        }
    });
    frame(*r, ui, {import(*r, argb), import(*r, xrgb)});
    Picture p = screen();
    // Premultiplied source-over: the source is added as it is, and only the destination is scaled.
    // For red, 0x40 over 0x20 at alpha 0x80 gives 64 + 32 * 127 / 255 = 79; multiplying the source
    // by alpha a second time would give about 47.
    auto blend = [](std::uint32_t src, std::uint32_t dst, std::uint32_t a) {
        return src + dst * (255 - a) / 255;
    };
    // The layer at y 10 starts at screen row 50, so (15, 55) is well inside it and away from its
    // edges.
    const std::uint32_t got = p.landscape(15, 55);
    const std::uint32_t want[3] = {blend(0x40, 0x20, 0x80), blend(0x20, 0xc0, 0x80),
                                   blend(0x10, 0xf0, 0x80)};
    for (int c = 0; c < 3; ++c) {
        const int channel = int((got >> (16 - 8 * c)) & 0xff);
        EXPECT_NEAR(channel, int(want[c]), 1) << "channel " << c << " of " << std::hex << got;
    }
    // With its zero byte taken as alpha, this pixel would be the sum of layer and interface
    // instead of the layer's exact colour.
    EXPECT_EQ(p.landscape(105, 55), 0xa0b0c0u);
}

TEST_F(Gpu, AStrideAboveTheWidthShowsOnlyThePixels) {
    auto r = make();
    ASSERT_TRUE(r);
    std::vector<std::uint32_t> ui(std::size_t(W) * H, 0xff000000);
    // 4 pixels a row, 7 words apart: the padding holds 0xeeeeee words.
    frame(*r, ui, {import(*r, shm_layer(0, 0, 4, 3, compositor::fourcc_xrgb8888, 28))});
    Picture p = screen();
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(p.landscape(x, 40 + y), row_colour(y)) << x << "," << y;
        }
        // Column 4 is the first one past the layer. It must show the black interface, where a
        // width taken from the stride would show padding.
        EXPECT_EQ(p.landscape(4, 40 + y), 0u);
    }
}

TEST_F(Gpu, BadInputIsRefusedWithAnError) {
    auto r = make();
    ASSERT_TRUE(r);
    // A single pixel too few is enough to be refused.
    std::vector<std::uint32_t> short_ui(std::size_t(W) * H - 1);
    auto ui = r->import_ui_texture(short_ui, W, H);
    ASSERT_FALSE(ui);
    EXPECT_THAT(ui.error().text, ::testing::StartsWith("unexpected buffer size"));

    auto short_data = shm_layer(0, 0, 10, 10);
    // Ten rows of 40 bytes need 400 bytes; this leaves 399, one short in the last row.
    edit_bytes(short_data, [](auto& bytes) { bytes.resize(9 * 40 + 39); });
    auto narrow = shm_layer(0, 0, 10, 10);
    // Ten pixels of 4 bytes need a stride of at least 40.
    std::get<ShmPixels>(narrow.buffer).stride = 36;
    auto odd = shm_layer(0, 0, 10, 10);
    std::get<ShmPixels>(odd.buffer).fourcc = compositor::fourcc('R', 'G', '1', '6');
    auto empty = shm_layer(0, 0, 0, 10);
    // Each layer breaks one rule only, so each refusal must come from its own check: too little
    // data, too small a stride, an unsupported format, no width.
    for (const auto* bad : {&short_data, &narrow, &odd, &empty}) {
        auto t = r->import_layer(*bad);
        ASSERT_FALSE(t);
        EXPECT_FALSE(t.error().text.empty());
    }
    // Exactly (height - 1) x stride + width x 4 bytes is enough.
    auto tight = shm_layer(0, 0, 10, 10, compositor::fourcc_xrgb8888, 48);
    // That is 472 bytes where ten full strides would be 480: the last row needs no padding after
    // it.
    edit_bytes(tight, [](auto& bytes) { bytes.resize(9 * 48 + 40); });
    EXPECT_TRUE(r->import_layer(tight));

    // This machine's EGL imports no dmabufs; the import says so.
    auto dmabuf = std::make_shared<compositor::Dmabuf>();
    dmabuf->width = 4;
    dmabuf->height = 4;
    dmabuf->fourcc = compositor::fourcc_xrgb8888;
    // Any open descriptor will do for the plane, since the refusal expected here concerns the
    // display and not the buffer.
    dmabuf->planes.push_back({FakeDisplay::lease(), 0, 16});
    auto d = r->import_layer(SurfaceLayer{std::shared_ptr<const compositor::Dmabuf>(dmabuf), 0, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "the EGL display cannot import dmabufs");
    // The refused imports must leave the renderer in a state in which cleanup still succeeds.
    EXPECT_TRUE(r->cleanup());
}

TEST_F(Gpu, ALayerThatCannotBeDrawnIsReportedAndTheFrameGoesOn) {
    auto r = make();
    ASSERT_TRUE(r);
    auto ui = gradient(W, H);
    Capture err(2);
    // The layer without a texture comes first, so the good one after it appears only if drawing
    // goes on past the failure.
    frame(*r, ui, {LayerTexture{nullptr, 10, 10, 3, 4}, import(*r, shm_layer(20, 0, 5, 5))});
    err.restore();
    EXPECT_THAT(err.lines_starting("[render]"),
                ElementsAre("[render] draw layer at (3,4): no texture"));
    EXPECT_EQ(screen().landscape(20, 40), row_colour(0));
}

// Each frame of a sequence of partial updates must equal a full draw of the
// same inputs by a fresh renderer.
TEST_F(Gpu, PartialRedrawsMatchAFreshFullDraw) {
    auto r = make();
    ASSERT_TRUE(r);
    // The fixed seed makes a failing step come back on the next run.
    std::mt19937 random(13);
    auto ui = gradient(W, H);
    // The whole picture goes in once, so the imports in the loop can pass only the rectangles that
    // changed.
    ASSERT_TRUE(r->import_ui_texture(ui, W, H));
    std::vector<SurfaceLayer> inputs;
    std::vector<LayerTexture> layers;
    bool show = true;

    for (int step = 0; step < 24; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        // Change some interface rectangles, some steps nothing at all.
        std::vector<PixelRect> dirty;
        // Zero to two rectangles are changed. In steps 3, 8, 13, 18 and 23 the list stays empty,
        // so a frame without any change to the interface is covered too.
        for (int n = int(random() % 3); n > 0 && step % 5 != 3; --n) {
            // Rectangles may start up to 20 pixels outside the picture, reach past its far edges
            // or have no area. They are handed to the import like that, while the loops below clip
            // them before writing.
            PixelRect rect{std::int32_t(random() % W) - 20, std::int32_t(random() % H) - 20,
                           std::int32_t(random() % 300), std::int32_t(random() % 200)};
            const std::uint32_t colour = 0xff000000u | std::uint32_t(random() & 0xffffff);
            for (std::int32_t y = std::max(rect.y, 0);
                 y < std::min<std::int32_t>(rect.y + rect.height, H); ++y) {
                for (std::int32_t x = std::max(rect.x, 0);
                     x < std::min<std::int32_t>(rect.x + rect.width, W); ++x) {
                    // The pattern stays below 2^16 (at most 1619 * 31 + 1079 = 51268), so it
                    // varies the lower bytes and leaves alpha at 0xff.
                    ui[std::size_t(y) * W + x] = colour ^ std::uint32_t(x * 31 + y);
                }
            }
            dirty.push_back(rect);
        }
        // Now and then a new layer list, or the tab changes.
        if (step % 4 == 1) {
            inputs.clear();
            // Counting down to and including 0 gives one to three layers. Their positions let some
            // stick out of the band or miss it entirely.
            for (int n = int(random() % 3); n >= 0; --n) {
                inputs.push_back(shm_layer(
                    std::int32_t(random() % W) - 50, std::int32_t(random() % 1100) - 60,
                    1 + std::int32_t(random() % 400), 1 + std::int32_t(random() % 300),
                    random() % 2 ? compositor::fourcc_argb8888 : compositor::fourcc_xrgb8888));
            }
            layers.clear();
            for (const auto& in : inputs) {
                // These textures serve until the next new list, so several steps redraw the same
                // layers while only the interface changes.
                layers.push_back(import(*r, in));
            }
        }
        if (step % 7 == 6) {
            show = !show;
        }
        // Leaving a changed area out of the list would break the promise that partial updates rely
        // on: everything outside the rectangles is as it was at the previous import.
        auto texture = r->import_ui_texture(ui, W, H, dirty);
        ASSERT_TRUE(texture);
        if (step == 10) {
            // A failed mode set in the middle leaves the back buffer drawn.
            display.drm().fail_next(DrmCall::SetCrtc, EBUSY);
            // The same frame is drawn again right after. The back buffer already holds it by then,
            // and what the renderer remembers about that buffer must still be right.
            ASSERT_FALSE(r->render_frame(&*texture, layers, show, W, H));
        }
        ASSERT_TRUE(r->render_frame(&*texture, layers, show, W, H));

        // The reference gets its own display and renderer in each step, so it has no earlier frame
        // to reuse and must draw everything.
        FakeDisplay fresh_display;
        auto fresh = fresh_display.create();
        ASSERT_TRUE(fresh);
        auto fresh_ui = (*fresh)->import_ui_texture(ui, W, H);
        ASSERT_TRUE(fresh_ui);
        std::vector<LayerTexture> fresh_layers;
        for (const auto& in : inputs) {
            auto t = (*fresh)->import_layer(in);
            ASSERT_TRUE(t);
            fresh_layers.push_back(*t);
        }
        ASSERT_TRUE((*fresh)->render_frame(&*fresh_ui, fresh_layers, show, W, H));
        auto want = fresh_display.screen();
        auto got = display.screen();
        ASSERT_TRUE(want && got);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want->pixels.size(); ++i) {
            differ += want->pixels[i] != got->pixels[i];
        }
        // Stopping at the first step that differs matters, as later steps build on the same
        // buffers and would only repeat the error.
        ASSERT_EQ(differ, 0u) << "pixels that differ from a full draw";
    }
}

// The texture objects alive in the context that is current.
int live_textures() {
    int n = 0;
    // Only names below 4096 are tried. A name counts once it has been bound and until it is
    // deleted, so the result is the number of real texture objects, and asking does not change any
    // of them.
    for (GLuint name = 1; name < 4096; ++name) {
        n += glIsTexture(name) == GL_TRUE;
    }
    return n;
}

// A client's frames come one after another, each released when the next
// is imported: every frame shows its own pixels, whichever texture object it
// was given, and what is released is freed a while after.
TEST_F(Gpu, EachNewLayerShowsItsOwnPixelsAndReleasedTexturesAreFreed) {
    auto r = make();
    ASSERT_TRUE(r);
    auto ui = gradient(W, H);
    // The renderer keeps its interface texture for updates in place.
    auto ui_texture = r->import_ui_texture(ui, W, H);
    ASSERT_TRUE(ui_texture);
    // Cleaning up before the count leaves only the textures that are meant to stay, which makes it
    // the value to return to at the end.
    ASSERT_TRUE(r->cleanup());
    const int before = live_textures();
    {
        struct Frame {
            std::int32_t w;
            std::int32_t h;
            std::uint32_t colour;
        };
        // One size in turn, a smaller one, the first size again.
        const Frame frames[] = {{100, 50, 0x102030},
                                {100, 50, 0x405060},
                                {100, 50, 0x708090},
                                {60, 30, 0xa0b0c0},
                                {100, 50, 0xd0e0f0}};
        std::vector<LayerTexture> shown;
        for (const Frame& f : frames) {
            SCOPED_TRACE(::testing::Message() << std::hex << f.colour);
            SurfaceLayer layer = shm_layer(0, 0, f.w, f.h);
            edit_bytes(layer, [&](std::vector<std::uint8_t>& bytes) {
                for (std::size_t i = 0; i < bytes.size(); i += 4) {
                    std::memcpy(&bytes[i], &f.colour, 4);
                }
            });
            // The new layer is imported before the assignment drops the old list, so the texture
            // on screen is still held during the import. Only one let go earlier can be used
            // again.
            shown = {import(*r, layer)};
            ASSERT_TRUE(r->render_frame(&*ui_texture, shown, true, W, H));
            ASSERT_TRUE(r->cleanup());
            Picture p = screen();
            int differing = 0;
            // The area checked is larger than any of the layers. After the 60x30 frame, columns 60
            // to 99 must show the interface again, not the rest of a 100x50 picture.
            for (std::int32_t y = 0; y < 60; ++y) {
                for (std::int32_t x = 0; x < 110; ++x) {
                    const std::uint32_t want =
                        x < f.w && y < f.h ? f.colour : rgb(ui[std::size_t(y + 40) * W + x]);
                    differing += p.landscape(std::uint32_t(x), std::uint32_t(y + 40)) != want;
                }
            }
            ASSERT_EQ(differing, 0);
        }
    }
    // Everything is released: a few objects are kept a while, then none.
    ASSERT_TRUE(r->cleanup());
    // Released textures may be kept for reuse, but only a few: at most four beyond the starting
    // count.
    EXPECT_LE(live_textures(), before + 4);
    // No layer is imported in these passes, so kept textures find no new use and must be given up
    // within 70 cleanups.
    for (int pass = 0; pass < 70; ++pass) {
        ASSERT_TRUE(r->cleanup());
    }
    EXPECT_EQ(live_textures(), before);
}

TEST_F(Gpu, TwoRenderersOnOneThreadEachDrawTheirOwn) {
    auto first = make();
    ASSERT_TRUE(first);
    FakeDisplay other;
    // The second renderer comes from the display's factory, so that way of creating one is used
    // here as well.
    auto second = other.factory()(FakeDisplay::lease());
    ASSERT_TRUE(second) << second.error().display();
    auto a = gradient(W, H, 1);
    auto b = gradient(W, H, 2);
    frame(*first, a);
    frame(**second, b);
    // Going back to the first renderer after the second has drawn shows that each selects its own
    // context; otherwise this frame would use the other one's objects.
    frame(*first, a);
    // At (7, 7) the salts give 0x008016 for the first picture and 0x009017 for the second, so a
    // mix-up cannot go unnoticed.
    EXPECT_EQ(rgb(screen().landscape(7, 7)), rgb(a[7 * W + 7]));
    auto theirs = other.screen();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(rgb(theirs->landscape(7, 7)), rgb(b[7 * W + 7]));
}

} // namespace
} // namespace vanter::test
