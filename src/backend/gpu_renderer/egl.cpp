/*
 * Sets up the EGL side of rendering: it loads extension functions, creates a surfaceless OpenGL ES
 * context, lists the dmabuf formats a display can import and turns dmabufs into EGL images. The
 * function pointers are looked up once and shared through egl_procs. A pointer alone does not
 * prove support, so the display's extension string is consulted before an extension is used. A
 * format listed with modifier_invalid has an implicit layout, and import_dmabuf accordingly passes
 * no modifier for such a buffer. Failures come back as text, built by egl_error right after the
 * failing EGL call.
 */
#include "backend/gpu_renderer/egl.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace vanter::backend::gpu {

namespace {

// eglGetProcAddress may return a non-null pointer even for a function the driver does not support,
// so callers also have to check the matching extension.
template <typename F> F lookup(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

const char* egl_error_name(EGLint code) {
    switch (code) {
    case EGL_SUCCESS:
        return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
        return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
        return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
        return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
        return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
        return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
        return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE:
        return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY:
        return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
        return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP:
        return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW:
        return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER:
        return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
        return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST:
        return "EGL_CONTEXT_LOST";
    default:
        return "unknown EGL error";
    }
}

} // namespace

// Filled on the first call, which C++ makes safe against concurrent first callers. The pointers do
// not depend on a display or a current context, so one table serves them all.
const EglProcs& egl_procs() {
    static const EglProcs procs = [] {
        EglProcs p;
        p.get_platform_display =
            lookup<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
        p.create_image = lookup<PFNEGLCREATEIMAGEKHRPROC>("eglCreateImageKHR");
        p.destroy_image = lookup<PFNEGLDESTROYIMAGEKHRPROC>("eglDestroyImageKHR");
        p.create_sync = lookup<PFNEGLCREATESYNCKHRPROC>("eglCreateSyncKHR");
        p.client_wait_sync = lookup<PFNEGLCLIENTWAITSYNCKHRPROC>("eglClientWaitSyncKHR");
        p.destroy_sync = lookup<PFNEGLDESTROYSYNCKHRPROC>("eglDestroySyncKHR");
        p.query_dmabuf_formats =
            lookup<PFNEGLQUERYDMABUFFORMATSEXTPROC>("eglQueryDmaBufFormatsEXT");
        p.query_dmabuf_modifiers =
            lookup<PFNEGLQUERYDMABUFMODIFIERSEXTPROC>("eglQueryDmaBufModifiersEXT");
        p.image_target_texture =
            lookup<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>("glEGLImageTargetTexture2DOES");
        p.image_target_renderbuffer = lookup<PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC>(
            "glEGLImageTargetRenderbufferStorageOES");
        return p;
    }();
    return procs;
}

// Compares whole space-separated names. A plain substring search would find
// "EGL_EXT_image_dma_buf_import" inside "EGL_EXT_image_dma_buf_import_modifiers" and report an
// extension that is absent. A null list counts as empty.
bool has_extension(const char* list, std::string_view name) {
    std::string_view all = list ? list : "";
    while (!all.empty()) {
        std::size_t end = all.find(' ');
        // For the last name end is npos, and substr then takes all that remains.
        if (all.substr(0, end) == name) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        all.remove_prefix(end + 1);
    }
    return false;
}

// eglQueryString returns null for a display that is not initialized, which reads here as having no
// extensions.
bool display_has(EGLDisplay display, std::string_view name) {
    return has_extension(eglQueryString(display, EGL_EXTENSIONS), name);
}

// eglGetError also resets the error, so this must run once, directly after the failed call and
// before any other EGL call. A result looks like "eglBindAPI: EGL_BAD_PARAMETER (0x300c)".
std::string egl_error(std::string_view call) {
    EGLint code = eglGetError();
    return fmt::format("{}: {} (0x{:04x})", call, egl_error_name(code), code);
}

EglImage::~EglImage() {
    if (image_ != EGL_NO_IMAGE_KHR && egl_procs().destroy_image) {
        egl_procs().destroy_image(display_, image_);
    }
}

// The plane descriptors are only borrowed: EGL does not take ownership of them, and they stay with
// the dmabuf whether the import succeeds or fails.
std::expected<EglImage, std::string> import_dmabuf(EGLDisplay display,
                                                   const compositor::Dmabuf& dmabuf) {
    const EglProcs& egl = egl_procs();
    if (!display_has(display, "EGL_EXT_image_dma_buf_import") || !egl.create_image) {
        return std::unexpected("the EGL display cannot import dmabufs");
    }
    // Four is also the number of rows in plane_attribs, so this check keeps the lookup by plane
    // index in range.
    if (dmabuf.planes.empty() || dmabuf.planes.size() > 4) {
        return std::unexpected(fmt::format("a dmabuf of {} planes", dmabuf.planes.size()));
    }
    if (dmabuf.width <= 0 || dmabuf.height <= 0) {
        return std::unexpected(fmt::format("a dmabuf of {}x{}", dmabuf.width, dmabuf.height));
    }
    // One row for each plane, in the order the loop below relies on: descriptor, offset, pitch,
    // low and high half of the modifier.
    static constexpr std::array<std::array<EGLint, 5>, 4> plane_attribs = {{
        {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
         EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
        {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
         EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
        {EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
         EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT},
        {EGL_DMA_BUF_PLANE3_FD_EXT, EGL_DMA_BUF_PLANE3_OFFSET_EXT, EGL_DMA_BUF_PLANE3_PITCH_EXT,
         EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT},
    }};
    // Without an explicit modifier the attributes are left out altogether and the driver works out
    // the layout itself; modifier_invalid must not be passed on as if it were a real one.
    const bool with_modifier = dmabuf.modifier != compositor::modifier_invalid;
    if (with_modifier && !display_has(display, "EGL_EXT_image_dma_buf_import_modifiers")) {
        return std::unexpected(fmt::format(
            "the EGL display cannot import the explicit modifier 0x{:x}", dmabuf.modifier));
    }
    std::vector<EGLint> attribs = {EGL_WIDTH,
                                   dmabuf.width,
                                   EGL_HEIGHT,
                                   dmabuf.height,
                                   EGL_LINUX_DRM_FOURCC_EXT,
                                   static_cast<EGLint>(dmabuf.fourcc)};
    for (std::size_t i = 0; i < dmabuf.planes.size(); ++i) {
        const auto& plane = dmabuf.planes[i];
        const auto& names = plane_attribs[i];
        attribs.insert(attribs.end(),
                       {names[0], plane.fd.get(), names[1], static_cast<EGLint>(plane.offset),
                        names[2], static_cast<EGLint>(plane.stride)});
        if (with_modifier) {
            // An EGLint holds 32 bits, so the 64-bit modifier goes in two halves:
            // 0x0100000000000002 becomes low 0x00000002 and high 0x01000000. Every plane gets the
            // same modifier.
            attribs.insert(attribs.end(),
                           {names[3], static_cast<EGLint>(dmabuf.modifier & 0xffffffff), names[4],
                            static_cast<EGLint>(dmabuf.modifier >> 32)});
        }
    }
    // EGL reads the list up to this terminator; without it, it would run past the end of the
    // vector.
    attribs.push_back(EGL_NONE);
    // The dmabuf target requires no context and a null client buffer, as the attributes describe
    // the source completely.
    EGLImageKHR image =
        egl.create_image(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attribs.data());
    if (image == EGL_NO_IMAGE_KHR) {
        return std::unexpected(egl_error("eglCreateImageKHR"));
    }
    return EglImage(display, image);
}

compositor::DmabufFormatSet query_dmabuf_formats(EGLDisplay display) {
    compositor::DmabufFormatSet set;
    if (!display_has(display, "EGL_EXT_image_dma_buf_import")) {
        return set;
    }
    const EglProcs& egl = egl_procs();
    if (!display_has(display, "EGL_EXT_image_dma_buf_import_modifiers") ||
        !egl.query_dmabuf_formats || !egl.query_dmabuf_modifiers) {
        // The display cannot be asked what it supports, so two common 32-bit formats are offered
        // with an implicit layout.
        for (std::uint32_t f : {compositor::fourcc_argb8888, compositor::fourcc_xrgb8888}) {
            set.push_back({f, compositor::modifier_invalid});
        }
        return set;
    }
    // Asked twice, as EGL lists usually are: first with no room to learn the count, then with a
    // buffer of that size. The second call writes the count again, and the list is cut to it.
    EGLint count = 0;
    if (!egl.query_dmabuf_formats(display, 0, nullptr, &count) || count <= 0) {
        return set;
    }
    std::vector<EGLint> formats(static_cast<std::size_t>(count));
    if (!egl.query_dmabuf_formats(display, count, formats.data(), &count)) {
        return set;
    }
    formats.resize(static_cast<std::size_t>(count));
    for (EGLint format : formats) {
        EGLint n = 0;
        // A failed modifier query costs only this format; the others are still listed.
        if (!egl.query_dmabuf_modifiers(display, format, 0, nullptr, nullptr, &n)) {
            continue;
        }
        const auto fourcc = static_cast<std::uint32_t>(format);
        // The format can be imported but names no modifiers, so it is offered with an implicit
        // layout.
        if (n <= 0) {
            set.push_back({fourcc, compositor::modifier_invalid});
            continue;
        }
        std::vector<EGLuint64KHR> modifiers(static_cast<std::size_t>(n));
        std::vector<EGLBoolean> external(static_cast<std::size_t>(n));
        if (!egl.query_dmabuf_modifiers(display, format, n, modifiers.data(), external.data(),
                                        &n)) {
            continue;
        }
        for (EGLint i = 0; i < n; ++i) {
            // Layers are drawn from 2D textures; external-only layouts are not.
            if (!external[static_cast<std::size_t>(i)]) {
                // A format with three modifiers, one of them external-only, adds two entries; if
                // all are external-only, the format is not listed.
                set.push_back({fourcc, modifiers[static_cast<std::size_t>(i)]});
            }
        }
    }
    return set;
}

// The extensions are checked first because later calls depend on them: make_current binds the
// context without surfaces, and eglCreateContext is given no config. On success the context is
// already current on the calling thread.
std::expected<EglContext, std::string> EglContext::create(EGLDisplay display) {
    for (const char* needed : {"EGL_KHR_surfaceless_context", "EGL_KHR_fence_sync"}) {
        if (!display_has(display, needed)) {
            return std::unexpected(fmt::format("the EGL display lacks {}", needed));
        }
    }
    if (!display_has(display, "EGL_KHR_no_config_context") &&
        !display_has(display, "EGL_MESA_configless_context")) {
        return std::unexpected("the EGL display lacks EGL_KHR_no_config_context");
    }
    // The bound API is state of the calling thread and decides what kind of context
    // eglCreateContext makes, so this has to come first.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        return std::unexpected(egl_error("eglBindAPI"));
    }
    const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
    if (context == EGL_NO_CONTEXT) {
        return std::unexpected(egl_error("eglCreateContext"));
    }
    // Wrapped before it is made current, so that a failure there destroys the context through the
    // destructor.
    EglContext owned(display, context);
    if (auto current = owned.make_current(); !current) {
        return std::unexpected(current.error());
    }
    return owned;
}

// The current context belongs to a thread, so this must be called on the thread that is going to
// draw. If the context is already current there, the driver is not called.
std::expected<void, std::string> EglContext::make_current() const {
    if (eglGetCurrentContext() == context_) {
        return {};
    }
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
        return std::unexpected(egl_error("eglMakeCurrent"));
    }
    return {};
}

EglContext::~EglContext() {
    if (context_ == EGL_NO_CONTEXT) {
        return;
    }
    // A context that is still current is only marked for destruction, so it is released first.
    // This covers the calling thread alone; on another thread it would stay current.
    if (eglGetCurrentContext() == context_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display_, context_);
}

} // namespace vanter::backend::gpu
