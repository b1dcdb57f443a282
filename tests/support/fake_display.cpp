/*
 * Lets a real GpuRenderer run without display hardware and reads back what it drew. FakeDrmDevice
 * logs framebuffers and mode sets and answers from scripted state, while OffscreenScanout hands
 * out memory objects under invented handles. The two meet in FakeDisplay::picture: a framebuffer
 * id leads to its spec, the spec's handle to an OffscreenRecord, and the record to the EGL context
 * and renderbuffer that glReadPixels needs. The renderer has to attach a renderbuffer to its
 * memory before a picture exists, and the picture is gone once that memory is destroyed.
 */
#include "fake_display.hpp"

#include "descriptors.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"

namespace vanter::test {

using backend::DrmResult;
using backend::GpuError;
using backend::GpuResult;

// Adds fixed blanking to the visible size and derives the pixel clock, in kHz, from the totals.
// For 1080x1620 at 75 Hz the totals are 1240 and 1660, so the clock is 1240 * 1660 * 75 / 1000 =
// 154380.
drmModeModeInfo make_mode(std::uint16_t hdisplay, std::uint16_t vdisplay, std::uint32_t vrefresh,
                          bool preferred) {
    drmModeModeInfo m{};
    m.hdisplay = hdisplay;
    m.hsync_start = hdisplay + 48;
    m.hsync_end = hdisplay + 80;
    m.htotal = hdisplay + 160;
    m.vdisplay = vdisplay;
    m.vsync_start = vdisplay + 3;
    m.vsync_end = vdisplay + 13;
    m.vtotal = vdisplay + 40;
    m.vrefresh = vrefresh;
    // Multiplied in 64 bits because the product is in Hz and can pass 32 bits: 7680x4320 at 144 Hz
    // gives 7840 * 4360 * 144 = 4922265600.
    m.clock = static_cast<std::uint32_t>(std::uint64_t(m.htotal) * m.vtotal * vrefresh / 1000);
    m.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC;
    m.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    std::snprintf(m.name, sizeof m.name, "%ux%u", unsigned(hdisplay), unsigned(vdisplay));
    return m;
}

FakeDrmDevice::FakeDrmDevice() {
    resources_ = {{default_crtc}, {default_connector}};
    modes_[default_connector] = {make_mode(1080, 1620, 75, true)};
}

void FakeDrmDevice::set_resources(std::vector<std::uint32_t> crtcs,
                                  std::vector<std::uint32_t> connectors) {
    std::lock_guard lock(mutex_);
    resources_ = {std::move(crtcs), std::move(connectors)};
}

// Replaces the connector's earlier list. An empty list still counts as given: the request then
// succeeds with no modes.
void FakeDrmDevice::set_modes(std::uint32_t connector, std::vector<drmModeModeInfo> modes) {
    std::lock_guard lock(mutex_);
    modes_[connector] = std::move(modes);
}

// Failures queue up per kind of call, behind those already waiting. EBUSY once and then EIO twice
// for SetCrtc makes the next three mode sets fail in that order, and the fourth goes through.
// `times` must not be negative, as the cast would turn it into a huge count.
void FakeDrmDevice::fail_next(DrmCall call, int errnum, int times) {
    std::lock_guard lock(mutex_);
    auto& queue = failures_[call];
    queue.insert(queue.end(), static_cast<std::size_t>(times), errnum);
}

// Call with mutex_ held; it takes no lock itself, and locking again would deadlock. The count goes
// up before the queue is looked at, and each call uses up at most one scripted failure.
int FakeDrmDevice::scripted(DrmCall call) {
    ++calls_[call];
    auto& queue = failures_[call];
    if (queue.empty()) {
        return 0;
    }
    int errnum = queue.front();
    queue.erase(queue.begin());
    return errnum;
}

// Returns a copy made under the lock, so the caller's list does not change when later requests are
// recorded.
std::vector<FakeDrmDevice::Framebuffer> FakeDrmDevice::framebuffers() const {
    std::lock_guard lock(mutex_);
    return framebuffers_;
}

std::optional<FakeDrmDevice::Framebuffer> FakeDrmDevice::framebuffer(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const Framebuffer& fb : framebuffers_) {
        if (fb.id == id) {
            return fb;
        }
    }
    return std::nullopt;
}

std::vector<FakeDrmDevice::ModeSet> FakeDrmDevice::mode_sets() const {
    std::lock_guard lock(mutex_);
    return mode_sets_;
}

std::vector<std::uint32_t> FakeDrmDevice::shown() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const ModeSet& s : mode_sets_) {
        out.push_back(s.fb);
    }
    return out;
}

std::optional<std::uint32_t> FakeDrmDevice::on_screen() const {
    std::lock_guard lock(mutex_);
    if (mode_sets_.empty()) {
        return std::nullopt;
    }
    return mode_sets_.back().fb;
}

// Looks up with find, since operator[] would insert an entry and cannot be used in a const method.
int FakeDrmDevice::calls(DrmCall call) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

DrmResult<backend::DrmResources> FakeDrmDevice::resources(int) {
    std::lock_guard lock(mutex_);
    if (int e = scripted(DrmCall::Resources)) {
        return std::unexpected(e);
    }
    return resources_;
}

DrmResult<std::vector<drmModeModeInfo>> FakeDrmDevice::connector_modes(int, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (int e = scripted(DrmCall::ConnectorModes)) {
        return std::unexpected(e);
    }
    // Checked after the scripted failure, so a scripted errno wins over ENOENT.
    auto it = modes_.find(id);
    if (it == modes_.end()) {
        return std::unexpected(ENOENT);
    }
    return it->second;
}

DrmResult<std::uint32_t> FakeDrmDevice::add_framebuffer(int, const backend::FramebufferSpec& s) {
    std::lock_guard lock(mutex_);
    if (int e = scripted(DrmCall::AddFramebuffer)) {
        return std::unexpected(e);
    }
    // Only a successful request uses up an id: the first is 100, and a failure before the second
    // still leaves that one 101.
    framebuffers_.push_back({next_fb_, s});
    return next_fb_++;
}

// Records the request as given, without comparing its ids with resources_ or framebuffers_. The
// connectors are copied because the span only refers to the caller's memory. A scripted failure
// records nothing, so on_screen keeps the previous framebuffer.
DrmResult<> FakeDrmDevice::set_crtc(int, std::uint32_t crtc, std::uint32_t fb,
                                    std::span<const std::uint32_t> connectors,
                                    const drmModeModeInfo& mode) {
    std::lock_guard lock(mutex_);
    if (int e = scripted(DrmCall::SetCrtc)) {
        return std::unexpected(e);
    }
    mode_sets_.push_back({crtc, fb, {connectors.begin(), connectors.end()}, mode});
    return {};
}

// Neither counted nor scripted through DrmCall; to make it fail, pass an error to set_render_node.
std::expected<backend::RenderNode, std::string> FakeDrmDevice::render_node(int) {
    std::lock_guard lock(mutex_);
    return render_node_;
}

void FakeDrmDevice::set_render_node(std::expected<backend::RenderNode, std::string> node) {
    std::lock_guard lock(mutex_);
    render_node_ = std::move(node);
}

namespace {

// One surfaceless display for the whole process: Mesa gives every caller
// the same one, and terminating it would pull it from under every other
// renderer.
struct SurfacelessDisplay {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLint major = 0;
    EGLint minor = 0;
};
GpuResult<SurfacelessDisplay> surfaceless_display() {
    // A static local is initialised once, even with several threads calling. A failure is kept as
    // well, so later calls get the same error without another attempt.
    static const GpuResult<SurfacelessDisplay> display = []() -> GpuResult<SurfacelessDisplay> {
        auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get) {
            return std::unexpected(GpuError::egl("eglGetPlatformDisplayEXT is not supported"));
        }
        SurfacelessDisplay d;
        d.display = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        // The order matters: eglInitialize runs only on a display that exists.
        if (d.display == EGL_NO_DISPLAY || !eglInitialize(d.display, &d.major, &d.minor)) {
            return std::unexpected(
                GpuError::egl(fmt::format("surfaceless display: 0x{:04x}", eglGetError())));
        }
        return d;
    }();
    return display;
}

// An offscreen buffer's renderbuffer, as long as its renderer keeps it.
struct OffscreenRecord {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint renderbuffer = 0;
    // Cleared when the memory object goes, for a reader that still holds the record through a
    // shared pointer.
    bool alive = true;
};

// Sole lasting owner of its record: OffscreenScanout keeps only a weak pointer, so destroying this
// object makes the handle lead nowhere.
class OffscreenMemory final : public backend::ScanoutMemory {
public:
    OffscreenMemory(std::shared_ptr<OffscreenRecord> record, std::uint32_t handle)
        : record_(std::move(record))
        , handle_(handle) {}
    ~OffscreenMemory() override { record_->alive = false; }

    std::uint32_t handle() const override { return handle_; }
    // Four bytes per pixel without padding, so a width of 1080 gives 4320.
    std::uint32_t stride() const override { return record_->width * 4; }

    // Needs a current context with a renderbuffer bound, because the storage goes to whichever one
    // is bound. The record is filled in only after the storage succeeds, so a failed attach leaves
    // renderbuffer at 0 and picture finds nothing to read.
    std::expected<void, std::string> attach_renderbuffer() override {
        GLint bound = 0;
        glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, GLsizei(record_->width),
                              GLsizei(record_->height));
        if (GLenum e = glGetError(); e != GL_NO_ERROR) {
            return std::unexpected(fmt::format("glRenderbufferStorage: 0x{:04x}", e));
        }
        record_->display = eglGetCurrentDisplay();
        // A renderbuffer's name means something only in its own context or one that shares with
        // it, so the context is kept for reading back.
        record_->context = eglGetCurrentContext();
        record_->renderbuffer = GLuint(bound);
        return {};
    }

private:
    std::shared_ptr<OffscreenRecord> record_;
    std::uint32_t handle_;
};

} // namespace

// Offscreen buffers, known by the handle under which ADDFB registered them.
class OffscreenScanout final : public backend::ScanoutSystem {
public:
    void fail_next(int errnum, int times) {
        failures_.insert(failures_.end(), static_cast<std::size_t>(times), errnum);
    }

    // Null for a handle never issued and for one whose memory is gone. Otherwise the shared
    // pointer keeps the record itself valid while the caller uses it.
    std::shared_ptr<OffscreenRecord> record(std::uint32_t handle) const {
        auto it = records_.find(handle);
        if (it == records_.end()) {
            return nullptr;
        }
        return it->second.lock();
    }

    GpuResult<std::unique_ptr<backend::ScanoutTarget>> open(core::UniqueFd alloc_fd,
                                                            core::UniqueFd display_fd) override;

    // A scripted failure returns before a handle is taken. Handles count up from 1 and are not
    // reused after a buffer is destroyed, so an old framebuffer cannot show a newer buffer's
    // contents.
    GpuResult<std::unique_ptr<backend::ScanoutMemory>> allocate(std::uint32_t w, std::uint32_t h) {
        if (!failures_.empty()) {
            int errnum = failures_.front();
            failures_.erase(failures_.begin());
            return std::unexpected(
                GpuError::gbm(fmt::format("create_buffer: {}", core::os_error_text(errnum))));
        }
        auto record = std::make_shared<OffscreenRecord>();
        record->width = w;
        record->height = h;
        const std::uint32_t handle = next_handle_++;
        records_[handle] = record;
        return std::make_unique<OffscreenMemory>(record, handle);
    }

private:
    std::vector<int> failures_;
    std::map<std::uint32_t, std::weak_ptr<OffscreenRecord>> records_;
    std::uint32_t next_handle_ = 1;
};

namespace {

// Forwards allocation to its owner, so all targets of one OffscreenScanout share its handles and
// its queue of failures. The owner is held by plain reference and must outlive the target.
class OffscreenTarget final : public backend::ScanoutTarget {
public:
    OffscreenTarget(OffscreenScanout& owner, core::UniqueFd alloc_fd, core::UniqueFd display_fd,
                    SurfacelessDisplay display)
        : owner_(owner)
        , alloc_fd_(std::move(alloc_fd))
        , display_fd_(std::move(display_fd))
        , display_(display) {}

    EGLDisplay egl_display() const override { return display_.display; }
    EGLint egl_major() const override { return display_.major; }
    EGLint egl_minor() const override { return display_.minor; }

    GpuResult<std::unique_ptr<backend::ScanoutMemory>> allocate(std::uint32_t w,
                                                                std::uint32_t h) override {
        return owner_.allocate(w, h);
    }

private:
    OffscreenScanout& owner_;
    // Held like GBM's devices hold theirs, so descriptors count the same.
    core::UniqueFd alloc_fd_;
    core::UniqueFd display_fd_;
    SurfacelessDisplay display_;
};

} // namespace

// Defined down here because it constructs an OffscreenTarget, which in turn needs the complete
// OffscreenScanout.
GpuResult<std::unique_ptr<backend::ScanoutTarget>>
OffscreenScanout::open(core::UniqueFd alloc_fd, core::UniqueFd display_fd) {
    auto display = surfaceless_display();
    if (!display) {
        return std::unexpected(display.error());
    }
    return std::make_unique<OffscreenTarget>(*this, std::move(alloc_fd), std::move(display_fd),
                                             *display);
}

FakeDisplay::FakeDisplay()
    : drm_(std::make_shared<FakeDrmDevice>())
    , scanout_(std::make_shared<OffscreenScanout>()) {}

FakeDisplay::~FakeDisplay() = default;

// Hands out shared pointers to the same two fakes, so what a renderer requests through them is
// visible through drm() and screen().
backend::DisplayDevices FakeDisplay::devices() const {
    return {drm_, scanout_};
}

namespace {
// Shared by lease and open_leases; the count works only while both use the same name.
constexpr const char* kLeaseName = "fake-lease";
} // namespace

core::UniqueFd FakeDisplay::lease() {
    return core::UniqueFd(::memfd_create(kLeaseName, MFD_CLOEXEC));
}

int FakeDisplay::open_leases() {
    return test::descriptors_naming(kLeaseName);
}

GpuResult<std::unique_ptr<backend::GpuRenderer>> FakeDisplay::create() const {
    return backend::GpuRenderer::create(lease(), devices());
}

// Captures the devices by value and not `this`, so the factory and its renderers stay usable after
// the FakeDisplay is gone.
backend::RendererFactory FakeDisplay::factory() const {
    return [devices = devices()](core::UniqueFd lease) {
        return backend::GpuRenderer::create(std::move(lease), devices);
    };
}

void FakeDisplay::fail_next_allocations(int errnum, int times) {
    scanout_->fail_next(errnum, times);
}

// Reads the renderbuffer through a temporary framebuffer object in the renderer's own context,
// then switches back to the context that was current.
std::optional<Picture> FakeDisplay::picture(std::uint32_t fb_id) const {
    auto fb = drm_->framebuffer(fb_id);
    if (!fb) {
        return std::nullopt;
    }
    auto record = scanout_->record(fb->spec.handle);
    // A renderbuffer of 0 means the memory was allocated but not attached yet.
    if (!record || !record->alive || record->renderbuffer == 0) {
        return std::nullopt;
    }
    EGLDisplay saved_display = eglGetCurrentDisplay();
    EGLContext saved_context = eglGetCurrentContext();
    if (!eglMakeCurrent(record->display, EGL_NO_SURFACE, EGL_NO_SURFACE, record->context)) {
        return std::nullopt;
    }
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              record->renderbuffer);
    Picture p;
    p.width = record->width;
    p.height = record->height;
    // Widened before multiplying, so the byte count is not computed in 32 bits.
    std::vector<std::uint8_t> rgba(std::size_t(p.width) * p.height * 4);
    // Packs rows with no padding, which the i * 4 indexing below relies on.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(p.width), GLsizei(p.height), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // Taken before the cleanup calls so that it reports on the read, but acted on only after the
    // earlier context is back.
    const bool ok = glGetError() == GL_NO_ERROR;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    if (saved_context != EGL_NO_CONTEXT) {
        eglMakeCurrent(saved_display, EGL_NO_SURFACE, EGL_NO_SURFACE, saved_context);
    }
    if (!ok) {
        return std::nullopt;
    }
    // GL's row 0 is the buffer's first row in memory, as it is for a dmabuf.
    p.pixels.resize(std::size_t(p.width) * p.height);
    // Drops alpha and puts red on top: bytes 12 34 56 ff in hex become 0x00123456.
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        const std::uint8_t* px = &rgba[i * 4];
        p.pixels[i] = std::uint32_t(px[0]) << 16 | std::uint32_t(px[1]) << 8 | px[2];
    }
    return p;
}

// Empty until a mode set has succeeded; after that it follows the latest one.
std::optional<Picture> FakeDisplay::screen() const {
    auto fb = drm_->on_screen();
    if (!fb) {
        return std::nullopt;
    }
    return picture(*fb);
}

} // namespace vanter::test
