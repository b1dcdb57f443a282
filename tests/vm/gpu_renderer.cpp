// Game mode's display on the real kernel: the lease receiver takes a real
// DRM lease of the lower screen from the guest's lease server, the probe
// names the real driver, and GpuRenderer draws through GBM, EGL on the GBM
// platform and KMS a known interface with one shm layer and one dmabuf layer
// (a GBM buffer exported as a dmabuf). The host reads the lower screen and
// checks the turned picture at its corners, the band's edges and inside
// each layer.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gbm.h>
#include <gtest/gtest.h>

#include "backend/gpu_renderer/drm_lease.hpp"
#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "display.hpp"
#include "process.hpp"

namespace vanter::vm {
namespace {

using backend::GpuRenderer;
using backend::LayerTexture;

constexpr const char* kSocket = "/tmp/vm-gpu-lease.sock";
constexpr int W = kInterfaceSize.width;
constexpr int H = kInterfaceSize.height;

// The interface: top bar, band and tab bar in colours of their own, and a
// coloured 8x8 block in each corner.
constexpr std::uint32_t kTopBar = 0x203040;
constexpr std::uint32_t kBand = 0x506070;
constexpr std::uint32_t kTabBar = 0x708090;
constexpr std::uint32_t kTopLeft = 0xff0000;
constexpr std::uint32_t kTopRight = 0x00ff00;
constexpr std::uint32_t kBottomLeft = 0x0000ff;
constexpr std::uint32_t kBottomRight = 0xffffff;
// The shm layer's rows 0 to 9, which lie above the band, and the rest.
constexpr std::uint32_t kCutOff = 0xff00ff;
constexpr std::uint32_t kShm = 0xffff00;
constexpr std::uint32_t kDmabuf = 0x00ffff;

std::vector<std::uint32_t> interface_picture() {
    std::vector<std::uint32_t> p(std::size_t(W) * H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            std::uint32_t c = y < 40 ? kTopBar : y < 1024 ? kBand : kTabBar;
            const bool left = x < 8;
            const bool right = x >= W - 8;
            const bool top = y < 8;
            const bool bottom = y >= H - 8;
            if (top && left) {
                c = kTopLeft;
            } else if (top && right) {
                c = kTopRight;
            } else if (bottom && left) {
                c = kBottomLeft;
            } else if (bottom && right) {
                c = kBottomRight;
            }
            p[std::size_t(y) * W + x] = 0xff000000 | c;
        }
    }
    return p;
}

// At client (100, -10): 200 x 100, XRGB with an unused byte of 0.
compositor::SurfaceLayer shm_layer() {
    compositor::ShmPixels shm;
    shm.fourcc = compositor::fourcc_xrgb8888;
    shm.width = 200;
    shm.height = 100;
    shm.stride = 200 * 4 + 16;
    std::vector<std::uint8_t> bytes(std::size_t(shm.stride) * shm.height, 0);
    for (int r = 0; r < shm.height; ++r) {
        auto* row = reinterpret_cast<std::uint32_t*>(bytes.data() + std::size_t(r) * shm.stride);
        std::fill(row, row + shm.width, r < 10 ? kCutOff : kShm);
    }
    shm.data = std::move(bytes);
    return {std::move(shm), 100, -10};
}

struct GbmDeviceFree {
    void operator()(gbm_device* d) const { gbm_device_destroy(d); }
};
struct GbmBoFree {
    void operator()(gbm_bo* b) const { gbm_bo_destroy(b); }
};

// A client's dmabuf: a 300 x 200 GBM buffer filled through a mapping.
struct ClientBuffer {
    core::UniqueFd fd;
    std::unique_ptr<gbm_device, GbmDeviceFree> gbm;
    std::unique_ptr<gbm_bo, GbmBoFree> bo;
    std::shared_ptr<compositor::Dmabuf> dmabuf;
};

core::Result<ClientBuffer> client_dmabuf(int drm_fd) {
    ClientBuffer b;
    b.fd.reset(::fcntl(drm_fd, F_DUPFD_CLOEXEC, 3));
    b.gbm.reset(gbm_create_device(b.fd.get()));
    if (!b.gbm) {
        return core::fail("gbm_create_device: {}", core::os_error_text(errno));
    }
    b.bo.reset(gbm_bo_create(b.gbm.get(), 300, 200, GBM_FORMAT_XRGB8888,
                             GBM_BO_USE_LINEAR | GBM_BO_USE_RENDERING));
    if (!b.bo) {
        return core::fail("gbm_bo_create: {}", core::os_error_text(errno));
    }
    std::uint32_t stride = 0;
    void* map_data = nullptr;
    void* mapped =
        gbm_bo_map(b.bo.get(), 0, 0, 300, 200, GBM_BO_TRANSFER_WRITE, &stride, &map_data);
    if (!mapped) {
        return core::fail("gbm_bo_map: {}", core::os_error_text(errno));
    }
    for (int y = 0; y < 200; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<char*>(mapped) + y * stride);
        std::fill(row, row + 300, kDmabuf);
    }
    gbm_bo_unmap(b.bo.get(), map_data);
    b.dmabuf = std::make_shared<compositor::Dmabuf>();
    b.dmabuf->width = 300;
    b.dmabuf->height = 200;
    b.dmabuf->fourcc = gbm_bo_get_format(b.bo.get());
    b.dmabuf->modifier = gbm_bo_get_modifier(b.bo.get());
    core::UniqueFd plane(gbm_bo_get_fd(b.bo.get()));
    if (!plane) {
        return core::fail("gbm_bo_get_fd: {}", core::os_error_text(errno));
    }
    b.dmabuf->planes.push_back(
        {std::move(plane), gbm_bo_get_offset(b.bo.get(), 0), gbm_bo_get_stride(b.bo.get())});
    core::out("[gpu-test] client dmabuf: stride {} modifier 0x{:x}", b.dmabuf->planes[0].stride,
              b.dmabuf->modifier);
    return b;
}

struct Expected {
    Point at; // landscape interface pixel
    std::uint32_t colour;
    const char* what;
};

void expect_screen(const std::vector<Expected>& expected) {
    std::vector<Point> points;
    for (const auto& e : expected) {
        points.push_back(e.at);
    }
    auto seen = interface_pixels(points);
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_EQ(seen->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*seen)[i], expected[i].colour)
            << expected[i].what << " at interface (" << expected[i].at.x << ", " << expected[i].at.y
            << "): seen 0x" << std::hex << (*seen)[i];
    }
}

TEST(GameDisplay, DrawsTheInterfaceAndBothLayerKindsOnTheLeasedScreen) {
    auto server = start_lease_server(kSocket);
    ASSERT_TRUE(server) << server.error().message();

    auto lease = backend::receive_lease_fd(kSocket);
    ASSERT_TRUE(lease) << lease.error().message() << "\n" << (*server)->transcript();
    EXPECT_EQ(::fcntl(lease->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    auto driver = backend::verify_drm_fd(lease->get());
    ASSERT_TRUE(driver) << driver.error().message();
    EXPECT_EQ(*driver, "virtio_gpu");

    // A client's buffer on the same device, as a client of the nested
    // compositor would hand over.
    auto client = client_dmabuf(lease->get());
    ASSERT_TRUE(client) << client.error().message();

    auto created = GpuRenderer::create(std::move(*lease));
    ASSERT_TRUE(created) << created.error().display();
    GpuRenderer& gpu = **created;
    EXPECT_EQ(gpu.width(), 1080u);
    EXPECT_EQ(gpu.height(), 1620u);
    auto formats = gpu.dmabuf_formats();
    ASSERT_TRUE(formats);
    EXPECT_NE(std::find_if(formats->begin(), formats->end(),
                           [](const compositor::DmabufFormat& f) {
                               return f.fourcc == compositor::fourcc_xrgb8888;
                           }),
              formats->end())
        << "the guest's EGL imports XRGB8888 dmabufs";

    auto ui = interface_picture();
    auto ui_texture = gpu.import_ui_texture(ui, W, H);
    ASSERT_TRUE(ui_texture) << ui_texture.error().text;
    auto shm = gpu.import_layer(shm_layer());
    ASSERT_TRUE(shm) << shm.error().text;
    // At client (600, 900): its rows 0 to 83 lie in the band.
    auto dma =
        gpu.import_layer({std::shared_ptr<const compositor::Dmabuf>(client->dmabuf), 600, 900});
    ASSERT_TRUE(dma) << dma.error().text;
    EXPECT_EQ(dma->width, 300);
    EXPECT_EQ(dma->height, 200);

    std::vector<LayerTexture> layers = {*shm, *dma};
    auto shown = gpu.render_frame(&*ui_texture, layers, true, W, H);
    ASSERT_TRUE(shown) << shown.error().display();
    (void)save_screen(Screen::Lower, "gpu_renderer_layers");
    expect_screen({
        {{0, 0}, kTopLeft, "interface top left"},
        {{W - 1, 0}, kTopRight, "interface top right"},
        {{0, H - 1}, kBottomLeft, "interface bottom left"},
        {{W - 1, H - 1}, kBottomRight, "interface bottom right"},
        {{1200, 39}, kTopBar, "the top bar's last row"},
        {{1200, 40}, kBand, "the band's first row"},
        {{1200, 1023}, kBand, "the band's last row"},
        {{1200, 1024}, kTabBar, "the tab bar's first row"},
        {{150, 40}, kShm, "the shm layer's row 10 on the band's first row"},
        {{299, 129}, kShm, "the shm layer's last pixel"},
        {{150, 130}, kBand, "below the shm layer"},
        {{99, 60}, kBand, "left of the shm layer"},
        {{300, 60}, kBand, "right of the shm layer"},
        {{700, 940}, kDmabuf, "the dmabuf layer's first row"},
        {{899, 1023}, kDmabuf, "the dmabuf layer on the band's last row"},
        {{700, 939}, kBand, "above the dmabuf layer"},
        {{700, 1024}, kTabBar, "the dmabuf layer's rows below the band"},
        {{599, 950}, kBand, "left of the dmabuf layer"},
    });

    // The next frame goes to the other buffer: the interface alone.
    auto alone = gpu.render_frame(&*ui_texture, layers, false, W, H);
    ASSERT_TRUE(alone) << alone.error().display();
    expect_screen({
        {{0, 0}, kTopLeft, "interface top left"},
        {{W - 1, H - 1}, kBottomRight, "interface bottom right"},
        {{150, 60}, kBand, "where the shm layer was"},
        {{700, 950}, kBand, "where the dmabuf layer was"},
    });
    EXPECT_TRUE(gpu.cleanup());
}

TEST(GameDisplay, ALeaseServerOfAnotherUserIsRefused) {
    const uid_t nobody = 65534;
    auto server = start_lease_server(kSocket, nobody);
    ASSERT_TRUE(server) << server.error().message();
    auto lease = backend::receive_lease_fd(kSocket);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), "lease socket peer uid 65534 is neither ours nor root");
}

} // namespace
} // namespace vanter::vm
