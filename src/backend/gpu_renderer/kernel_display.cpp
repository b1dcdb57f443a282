// The kernel's side of the display seams: DRM and KMS through libdrm on the
// lease, GBM scan-out buffers exported as dmabufs, and EGL on the GBM
// platform.
#include <fcntl.h>
#include <gbm.h>
#include <sys/stat.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "backend/gpu_renderer/egl.hpp"
#include "backend/gpu_renderer/gles.hpp"
#include "backend/gpu_renderer/gpu_display.hpp"
#include "core/error.hpp"

namespace vanter::backend {

namespace {

// Holds no state: each call works on the descriptor it is given and leaves it open. What libdrm
// allocates is copied into vectors or strings and freed before the call returns, so callers own
// plain values.
class KernelDrmDevice final : public DrmDevice {
public:
    DrmResult<DrmResources> resources(int fd) override {
        // libdrm asks twice: once for the counts, once for the lists.
        drmModeRes* res = drmModeGetResources(fd);
        // The error value is an errno, and 0 would read as success, so EIO stands in when libdrm
        // returns null without setting one.
        if (!res) {
            return std::unexpected(errno ? errno : EIO);
        }
        DrmResources out;
        out.crtcs.assign(res->crtcs, res->crtcs + res->count_crtcs);
        out.connectors.assign(res->connectors, res->connectors + res->count_connectors);
        drmModeFreeResources(res);
        return out;
    }

    DrmResult<std::vector<drmModeModeInfo>> connector_modes(int fd,
                                                            std::uint32_t connector) override {
        // Reads the state the kernel already has and does not force a new probe of the connector,
        // which can be slow. A connector without modes gives an empty vector, not an error.
        drmModeConnector* conn = drmModeGetConnectorCurrent(fd, connector);
        if (!conn) {
            return std::unexpected(errno ? errno : EIO);
        }
        std::vector<drmModeModeInfo> modes(conn->modes, conn->modes + conn->count_modes);
        drmModeFreeConnector(conn);
        return modes;
    }

    DrmResult<std::uint32_t> add_framebuffer(int fd, const FramebufferSpec& spec) override {
        std::uint32_t fb = 0;
        // This form of the call carries one handle and one pitch, and no modifier, so the kernel
        // is not told the buffer's layout here. The pitch counts bytes: 1080 pixels at 32 bpp need
        // at least 4320.
        if (drmModeAddFB(fd, spec.width, spec.height, spec.depth, spec.bpp, spec.pitch, spec.handle,
                         &fb) != 0) {
            return std::unexpected(errno ? errno : EIO);
        }
        return fb;
    }

    DrmResult<> set_crtc(int fd, std::uint32_t crtc, std::uint32_t fb,
                         std::span<const std::uint32_t> connectors,
                         const drmModeModeInfo& mode) override {
        // libdrm takes the mode and the connector list through non-const pointers, so both are
        // copied first and the caller's stay untouched.
        drmModeModeInfo m = mode;
        std::vector<std::uint32_t> ids(connectors.begin(), connectors.end());
        // The two zeros put the top left of the picture at the framebuffer's origin.
        if (drmModeSetCrtc(fd, crtc, fb, 0, 0, ids.data(), static_cast<int>(ids.size()), &m) != 0) {
            return std::unexpected(errno ? errno : EIO);
        }
        return {};
    }

    std::expected<RenderNode, std::string> render_node(int fd) override {
        char* name = drmGetRenderDeviceNameFromFd(fd);
        if (!name) {
            return std::unexpected(std::string("the card has no render node"));
        }
        // The path is copied into the node before the C string, which the caller of libdrm must
        // free, is released.
        RenderNode node{name, 0};
        std::free(name);
        struct stat st {};
        if (::stat(node.path.c_str(), &st) != 0) {
            return std::unexpected(fmt::format("{}: {}", node.path, core::os_error_text(errno)));
        }
        // st_rdev is the device the node stands for; st_dev would be the file system that holds
        // the node.
        node.device = st.st_rdev;
        return node;
    }
};

struct GbmDeviceDeleter {
    void operator()(gbm_device* d) const { gbm_device_destroy(d); }
};
using GbmDevice = std::unique_ptr<gbm_device, GbmDeviceDeleter>;

struct GbmBoDeleter {
    void operator()(gbm_bo* b) const { gbm_bo_destroy(b); }
};
using GbmBo = std::unique_ptr<gbm_bo, GbmBoDeleter>;

// A GBM buffer object, the same memory as a dmabuf, and, once attached,
// that dmabuf as an EGLImage under the renderbuffer.
class GbmMemory final : public ScanoutMemory {
public:
    // Takes over the buffer object and the dmabuf's descriptors, but only borrows the display,
    // which must stay initialised as long as this memory lives.
    GbmMemory(EGLDisplay display, GbmBo bo, compositor::Dmabuf dmabuf)
        : display_(display)
        , bo_(std::move(bo))
        , dmabuf_(std::move(dmabuf)) {}

    std::uint32_t handle() const override { return gbm_bo_get_handle(bo_.get()).u32; }
    std::uint32_t stride() const override { return gbm_bo_get_stride(bo_.get()); }

    // Works on whatever renderbuffer is bound to GL_RENDERBUFFER, so the caller must have the
    // context current and the renderbuffer bound. On failure image_ keeps its earlier value and
    // the new image is dropped.
    std::expected<void, std::string> attach_renderbuffer() override {
        auto image = gpu::import_dmabuf(display_, dmabuf_);
        if (!image) {
            return std::unexpected(image.error());
        }
        const auto& egl = gpu::egl_procs();
        // An extension entry point, looked up at run time, so it can be null and must be tested
        // before the call.
        if (!egl.image_target_renderbuffer) {
            return std::unexpected("glEGLImageTargetRenderbufferStorageOES is not supported");
        }
        egl.image_target_renderbuffer(GL_RENDERBUFFER, image->get());
        if (auto error = gpu::gl_error("glEGLImageTargetRenderbufferStorageOES")) {
            return std::unexpected(*error);
        }
        image_ = std::move(*image);
        return {};
    }

private:
    EGLDisplay display_;
    GbmBo bo_;
    compositor::Dmabuf dmabuf_;
    // Declared last and so destroyed first, before the dmabuf's descriptors and the buffer object
    // it was made from.
    gpu::EglImage image_;
};

// Owns two GBM devices, one to allocate buffers and one under the EGL display. Memory from
// allocate() uses both the allocating device and the display, so it must be destroyed before the
// target.
class GbmTarget final : public ScanoutTarget {
public:
    GbmTarget(core::UniqueFd alloc_fd, GbmDevice alloc, core::UniqueFd display_fd,
              GbmDevice display_gbm, EGLDisplay display, EGLint major, EGLint minor)
        : alloc_fd_(std::move(alloc_fd))
        , alloc_(std::move(alloc))
        , display_fd_(std::move(display_fd))
        , display_gbm_(std::move(display_gbm))
        , display_(display)
        , major_(major)
        , minor_(minor) {}

    // Runs before the members are destroyed, so the display is terminated while its GBM device
    // still exists. The context is released first because EGL puts off destroying one that is
    // still current; that release affects only the calling thread.
    ~GbmTarget() override {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglTerminate(display_);
    }

    EGLDisplay egl_display() const override { return display_; }
    EGLint egl_major() const override { return major_; }
    EGLint egl_minor() const override { return minor_; }

    GpuResult<std::unique_ptr<ScanoutMemory>> allocate(std::uint32_t w, std::uint32_t h) override {
        const std::uint32_t usage = GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING;
        const std::uint64_t linear = compositor::modifier_linear;
        // The list holds one modifier, linear, so a buffer from this call has that layout or there
        // is none.
        GbmBo bo(gbm_bo_create_with_modifiers2(alloc_.get(), w, h, GBM_FORMAT_XRGB8888, &linear, 1,
                                               usage));
        if (!bo) {
            // A driver that cannot allocate with explicit modifiers still
            // gives a buffer in its implicit layout.
            bo.reset(gbm_bo_create(alloc_.get(), w, h, GBM_FORMAT_XRGB8888, usage));
        }
        // When both attempts fail, errno comes from the second, so that is the error reported.
        if (!bo) {
            return std::unexpected(
                GpuError::gbm(fmt::format("create_buffer: {}", core::os_error_text(errno))));
        }
        compositor::Dmabuf dmabuf;
        dmabuf.width = static_cast<std::int32_t>(gbm_bo_get_width(bo.get()));
        dmabuf.height = static_cast<std::int32_t>(gbm_bo_get_height(bo.get()));
        // Format and modifier are read back from the buffer, not taken from the request, because
        // the fallback may have chosen another layout and the EGL import needs the real one.
        dmabuf.fourcc = gbm_bo_get_format(bo.get());
        dmabuf.modifier = gbm_bo_get_modifier(bo.get());
        const int planes = gbm_bo_get_plane_count(bo.get());
        // Rejects a failed count as well as one beyond the four planes a dmabuf can have, before
        // the loop indexes by plane.
        if (planes < 1 || planes > 4) {
            return std::unexpected(
                GpuError::gbm(fmt::format("export dmabuf: a buffer of {} planes", planes)));
        }
        for (int i = 0; i < planes; ++i) {
            // Each plane gets a descriptor of its own, owned from here on. If a later plane fails,
            // returning closes those already collected in dmabuf and then frees the buffer object.
            core::UniqueFd fd(gbm_bo_get_fd_for_plane(bo.get(), i));
            if (!fd) {
                return std::unexpected(GpuError::gbm(
                    fmt::format("export dmabuf: {}", core::os_error_text(errno ? errno : EIO))));
            }
            dmabuf.planes.push_back({std::move(fd), gbm_bo_get_offset(bo.get(), i),
                                     gbm_bo_get_stride_for_plane(bo.get(), i)});
        }
        return std::make_unique<GbmMemory>(display_, std::move(bo), std::move(dmabuf));
    }

private:
    // Each descriptor is declared before the device built on it. Members are destroyed in reverse,
    // so a device goes while its descriptor is still open; GBM does not close it itself.
    core::UniqueFd alloc_fd_;
    GbmDevice alloc_;
    core::UniqueFd display_fd_;
    GbmDevice display_gbm_;
    EGLDisplay display_;
    EGLint major_;
    EGLint minor_;
};

class GbmScanoutSystem final : public ScanoutSystem {
public:
    // Takes both descriptors by value, so every early return closes them, after the local GBM
    // devices on them are gone. On success they move into the target, which keeps them for its
    // lifetime.
    GpuResult<std::unique_ptr<ScanoutTarget>> open(core::UniqueFd alloc_fd,
                                                   core::UniqueFd display_fd) override {
        GbmDevice alloc(gbm_create_device(alloc_fd.get()));
        if (!alloc) {
            return std::unexpected(GpuError::gbm(fmt::format(
                "failed to create GBM device: {}", core::os_error_text(errno ? errno : ENODEV))));
        }
        GbmDevice display_gbm(gbm_create_device(display_fd.get()));
        if (!display_gbm) {
            return std::unexpected(
                GpuError::gbm(fmt::format("failed to create GBM device for EGL: {}",
                                          core::os_error_text(errno ? errno : ENODEV))));
        }
        const auto& egl = gpu::egl_procs();
        // Tested before use because the platform display call is an extension that an EGL library
        // may lack.
        if (!egl.get_platform_display) {
            return std::unexpected(GpuError::egl("eglGetPlatformDisplayEXT is not supported"));
        }
        EGLDisplay display =
            egl.get_platform_display(EGL_PLATFORM_GBM_KHR, display_gbm.get(), nullptr);
        if (display == EGL_NO_DISPLAY) {
            return std::unexpected(GpuError::egl(gpu::egl_error("eglGetPlatformDisplayEXT")));
        }
        EGLint major = 0;
        EGLint minor = 0;
        // Once this succeeds the display has to be terminated, which the target built next does in
        // its destructor; the failures above have nothing to terminate.
        if (!eglInitialize(display, &major, &minor)) {
            return std::unexpected(GpuError::egl(gpu::egl_error("eglInitialize")));
        }
        // Moving a UniqueFd changes its owner, not the descriptor's number, so the GBM devices
        // created on these numbers stay valid.
        return std::make_unique<GbmTarget>(std::move(alloc_fd), std::move(alloc),
                                           std::move(display_fd), std::move(display_gbm), display,
                                           major, minor);
    }
};

} // namespace

// Each call makes a new pair; neither object has fields, so two renderers built from separate
// calls share nothing through them.
DisplayDevices kernel_display_devices() {
    return {std::make_shared<KernelDrmDevice>(), std::make_shared<GbmScanoutSystem>()};
}

} // namespace vanter::backend
