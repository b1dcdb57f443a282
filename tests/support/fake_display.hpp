#pragma once
// Real GpuRenderers without a DRM device: a recording fake in place of the
// kernel's DRM and KMS, and offscreen buffers on Mesa's surfaceless EGL in
// place of GBM. Everything above the two seams (the drawing, the buffer
// alternation, the errors and log lines) runs for real, and what the
// renderer put on screen is read back.
//
//   vanter::test::FakeDisplay display;            // 1080x1620@75 portrait
//   auto gpu = display.create();                  // a GpuRenderer on it
//   display.drm().fail_next(DrmCall::SetCrtc, EBUSY);
//   auto picture = display.screen();              // what the CRTC shows
//
// Main thread only, like the renderer.

#include <xf86drmMode.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/gpu_renderer/gpu_display.hpp"
#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "core/unique_fd.hpp"

namespace vanter::test {

// A mode as the kernel describes it (the refresh rate, size and name
// filled in; timings plausible).
drmModeModeInfo make_mode(std::uint16_t hdisplay, std::uint16_t vdisplay, std::uint32_t vrefresh,
                          bool preferred = false);

enum class DrmCall { Resources, ConnectorModes, AddFramebuffer, SetCrtc };

// Records every request; answers from its configuration.
class FakeDrmDevice final : public backend::DrmDevice {
public:
    static constexpr std::uint32_t default_crtc = 31;
    static constexpr std::uint32_t default_connector = 41;

    // One CRTC and one connector with the lower screen's 1080x1620@75.
    FakeDrmDevice();

    void set_resources(std::vector<std::uint32_t> crtcs, std::vector<std::uint32_t> connectors);
    // A connector not given modes answers ENOENT.
    void set_modes(std::uint32_t connector, std::vector<drmModeModeInfo> modes);
    // The next `times` requests of this kind fail with errnum.
    void fail_next(DrmCall call, int errnum, int times = 1);

    struct Framebuffer {
        std::uint32_t id = 0;
        backend::FramebufferSpec spec;
    };
    struct ModeSet {
        std::uint32_t crtc = 0;
        std::uint32_t fb = 0;
        std::vector<std::uint32_t> connectors;
        drmModeModeInfo mode{};
    };
    // Registered framebuffers and successful mode sets, in order.
    std::vector<Framebuffer> framebuffers() const;
    std::optional<Framebuffer> framebuffer(std::uint32_t id) const;
    std::vector<ModeSet> mode_sets() const;
    // The framebuffer of every successful mode set, and the last one.
    std::vector<std::uint32_t> shown() const;
    std::optional<std::uint32_t> on_screen() const;
    // Requests of a kind, failed ones included.
    int calls(DrmCall call) const;

    backend::DrmResult<backend::DrmResources> resources(int fd) override;
    backend::DrmResult<std::vector<drmModeModeInfo>> connector_modes(int fd,
                                                                     std::uint32_t id) override;
    backend::DrmResult<std::uint32_t> add_framebuffer(int fd,
                                                      const backend::FramebufferSpec& s) override;
    backend::DrmResult<> set_crtc(int fd, std::uint32_t crtc, std::uint32_t fb,
                                  std::span<const std::uint32_t> connectors,
                                  const drmModeModeInfo& mode) override;
    // The render node it reports: a made-up renderD128 by default.
    std::expected<backend::RenderNode, std::string> render_node(int fd) override;
    void set_render_node(std::expected<backend::RenderNode, std::string> node);
    static constexpr dev_t default_render_node = dev_t(226) << 8 | 128;

private:
    // 0 when the request goes through, else the scripted errno.
    int scripted(DrmCall call);

    mutable std::mutex mutex_; // guards everything below
    backend::DrmResources resources_;
    std::map<std::uint32_t, std::vector<drmModeModeInfo>> modes_;
    std::map<DrmCall, std::vector<int>> failures_;
    std::map<DrmCall, int> calls_;
    std::vector<Framebuffer> framebuffers_;
    std::vector<ModeSet> mode_sets_;
    std::uint32_t next_fb_ = 100;
    std::expected<backend::RenderNode, std::string> render_node_ =
        backend::RenderNode{"/dev/dri/renderD128", default_render_node};
};

// A portrait picture: rows of 0x00RRGGBB words (XRGB8888 with the X byte,
// which carries nothing, cleared).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
    // The landscape pixel (x, y) under the output transform 270: buffer
    // column y, row W - 1 - x, where W is the picture's height.
    std::uint32_t landscape(std::uint32_t x, std::uint32_t y) const {
        return at(y, height - 1 - x);
    }
};

class OffscreenScanout;

class FakeDisplay {
public:
    FakeDisplay();
    ~FakeDisplay();
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    FakeDrmDevice& drm() { return *drm_; }

    // The seams for GpuRenderer::create(lease, devices).
    backend::DisplayDevices devices() const;
    // A descriptor to pass as the lease (the fake device never reads it).
    static core::UniqueFd lease();
    // How many descriptors of this process are leases from lease() or
    // duplicates of one.
    static int open_leases();
    // A renderer on this display, and a factory that makes one from a lease.
    backend::GpuResult<std::unique_ptr<backend::GpuRenderer>> create() const;
    backend::RendererFactory factory() const;

    // The next `times` buffer allocations fail: "create_buffer: <errnum>".
    void fail_next_allocations(int errnum, int times = 1);

    // The picture in a framebuffer, or in the one on screen; nothing when
    // it is unknown or its renderer is gone.
    std::optional<Picture> picture(std::uint32_t fb) const;
    std::optional<Picture> screen() const;

private:
    std::shared_ptr<FakeDrmDevice> drm_;
    std::shared_ptr<OffscreenScanout> scanout_;
};

} // namespace vanter::test
