#pragma once
// The EGL layer under the renderer: extension entry points, error texts,
// and RAII owners of contexts and images.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "compositor/handoff.hpp"

namespace vanter::backend::gpu {

// Extension functions, looked up once through eglGetProcAddress (glvnd
// gives the same entry points for every display). A null member is not
// offered by the installed EGL.
struct EglProcs {
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display = nullptr;
    PFNEGLCREATEIMAGEKHRPROC create_image = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC destroy_image = nullptr;
    PFNEGLCREATESYNCKHRPROC create_sync = nullptr;
    PFNEGLCLIENTWAITSYNCKHRPROC client_wait_sync = nullptr;
    PFNEGLDESTROYSYNCKHRPROC destroy_sync = nullptr;
    PFNEGLQUERYDMABUFFORMATSEXTPROC query_dmabuf_formats = nullptr;
    PFNEGLQUERYDMABUFMODIFIERSEXTPROC query_dmabuf_modifiers = nullptr;
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC image_target_texture = nullptr;
    PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC image_target_renderbuffer = nullptr;
};
const EglProcs& egl_procs();

// Whether the space-separated list names the extension.
bool has_extension(const char* list, std::string_view name);
bool display_has(EGLDisplay display, std::string_view name);

// "<call>: EGL_BAD_MATCH (0x3009)" for the thread's last EGL error.
std::string egl_error(std::string_view call);

// A dmabuf as an EGLImage (EGL_EXT_image_dma_buf_import); the text says
// why not.
class EglImage {
public:
    EglImage() = default;
    EglImage(EGLDisplay display, EGLImageKHR image)
        : display_(display)
        , image_(image) {}
    EglImage(EglImage&& other) noexcept
        : display_(other.display_)
        , image_(std::exchange(other.image_, EGL_NO_IMAGE_KHR)) {}
    EglImage& operator=(EglImage&& other) noexcept {
        std::swap(display_, other.display_);
        std::swap(image_, other.image_);
        return *this;
    }
    ~EglImage();
    EGLImageKHR get() const { return image_; }
    // Gives up ownership; the caller destroys the image.
    EGLImageKHR release() { return std::exchange(image_, EGL_NO_IMAGE_KHR); }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLImageKHR image_ = EGL_NO_IMAGE_KHR;
};
std::expected<EglImage, std::string> import_dmabuf(EGLDisplay display,
                                                   const compositor::Dmabuf& dmabuf);

// The fourcc and modifier pairs the display imports as 2D textures: every
// pair it lists, (fourcc, invalid) for a format without explicit modifiers;
// ARGB8888 and XRGB8888 with implicit layouts when it imports but cannot
// list; nothing when it cannot import dmabufs.
compositor::DmabufFormatSet query_dmabuf_formats(EGLDisplay display);

// An OpenGL ES 2 context without a config or surface, destroyed with its
// owner.
class EglContext {
public:
    static std::expected<EglContext, std::string> create(EGLDisplay display);
    EglContext(EglContext&& other) noexcept
        : display_(other.display_)
        , context_(std::exchange(other.context_, EGL_NO_CONTEXT)) {}
    EglContext& operator=(EglContext&&) = delete;
    ~EglContext();

    EGLDisplay display() const { return display_; }
    EGLContext get() const { return context_; }
    // Makes it current on this thread unless it already is.
    std::expected<void, std::string> make_current() const;

private:
    EglContext(EGLDisplay display, EGLContext context)
        : display_(display)
        , context_(context) {}
    EGLDisplay display_;
    EGLContext context_;
};

} // namespace vanter::backend::gpu
