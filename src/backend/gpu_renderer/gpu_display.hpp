#pragma once
// The two seams below GpuRenderer: the DRM device it drives (resources, the
// connector's modes, framebuffers, the CRTC) and the scan-out target (the
// EGL display it draws with and the memory each frame is drawn into). The
// kernel's side is kernel_display_devices(); tests put a recording device
// and offscreen buffers in their place. Everything above them, the drawing
// included, is the same code on both.

#include <EGL/egl.h>
#include <sys/types.h>
#include <xf86drmMode.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backend/gpu_renderer/gpu_types.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

// A failure of the DRM device: the errno value of the request.
template <typename T = void> using DrmResult = std::expected<T, int>;

struct DrmResources {
    std::vector<std::uint32_t> crtcs;
    std::vector<std::uint32_t> connectors;
};

struct FramebufferSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::uint8_t bpp = 32;
    std::uint8_t depth = 24;
    std::uint32_t handle = 0; // GEM handle on the device
};

// DRM and KMS requests on a device descriptor (libdrm's terms). fd is the
// renderer's own duplicate of the lease; the device does not keep it.
class DrmDevice {
public:
    virtual ~DrmDevice() = default;
    virtual DrmResult<DrmResources> resources(int fd) = 0;
    // The connector's current mode list, without forcing a probe.
    virtual DrmResult<std::vector<drmModeModeInfo>> connector_modes(int fd,
                                                                    std::uint32_t connector) = 0;
    // ADDFB: the new framebuffer's id.
    virtual DrmResult<std::uint32_t> add_framebuffer(int fd, const FramebufferSpec& spec) = 0;
    // SETCRTC with fb at (0, 0).
    virtual DrmResult<> set_crtc(int fd, std::uint32_t crtc, std::uint32_t fb,
                                 std::span<const std::uint32_t> connectors,
                                 const drmModeModeInfo& mode) = 0;
    // The render node of the card behind fd: its path and device number, or
    // why there is none.
    virtual std::expected<RenderNode, std::string> render_node(int fd) = 0;
};

// One scan-out buffer's memory.
class ScanoutMemory {
public:
    virtual ~ScanoutMemory() = default;
    // What ADDFB registers: the GEM handle and the row pitch in bytes.
    virtual std::uint32_t handle() const = 0;
    virtual std::uint32_t stride() const = 0;
    // Makes this memory the storage of the GL renderbuffer that is bound
    // (GL_RENDERBUFFER) in the current context; the text says why not.
    virtual std::expected<void, std::string> attach_renderbuffer() = 0;
};

// The EGL display a renderer draws with and the allocator of its buffers.
class ScanoutTarget {
public:
    virtual ~ScanoutTarget() = default;
    // Initialised, for the target's whole life.
    virtual EGLDisplay egl_display() const = 0;
    virtual EGLint egl_major() const = 0;
    virtual EGLint egl_minor() const = 0;
    // A w x h XRGB8888 buffer (GpuError::Gbm "create_buffer: ..." or
    // "export dmabuf: ..." when it cannot be had).
    virtual GpuResult<std::unique_ptr<ScanoutMemory>> allocate(std::uint32_t w,
                                                               std::uint32_t h) = 0;
};

// Opens a target on two descriptors of the device: one for the allocator,
// one under the EGL display. The target keeps both open while it lives.
class ScanoutSystem {
public:
    virtual ~ScanoutSystem() = default;
    virtual GpuResult<std::unique_ptr<ScanoutTarget>> open(core::UniqueFd alloc_fd,
                                                           core::UniqueFd display_fd) = 0;
};

struct DisplayDevices {
    std::shared_ptr<DrmDevice> drm;
    std::shared_ptr<ScanoutSystem> scanout;
};

// The kernel's DRM through libdrm, and GBM buffers under EGL on the GBM
// platform.
DisplayDevices kernel_display_devices();

} // namespace vanter::backend
