// DRM/KMS on the guest's emulated lower screen, found by its portrait mode: a
// connector and its mode, a dumb buffer shown with a mode set, and the path of
// game mode's renderer: a GBM scan-out buffer object, exported as a dmabuf,
// drawn into with GLES through EGL on the GBM platform, read back, and shown.
// The host's screendump of that screen checks what it shows each time.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <drm_fourcc.h>
#include <gbm.h>
#include <gtest/gtest.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "display.hpp"
#include "guest.hpp"

namespace vanter::vm {
namespace {

// The colours in kQuadrants order. Every comparison needs quadrant_centres to list its points in
// that same order.
const std::vector<std::uint32_t> kExpected(kQuadrants.begin(), kQuadrants.end());

// Expects the lower screen to show the quadrant picture.
void expect_screen_shows_quadrants(int w, int h) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto colours = screen_pixels(Screen::Lower, quadrant_centres(w, h));
    ASSERT_TRUE(colours) << colours.error().message();
    EXPECT_EQ(*colours, kExpected) << "the screen does not show the picture that was set";
}

// Shows framebuffer fb on the output with a full mode set and checks that
// the CRTC took it.
void set_crtc(int fd, const Output& out, std::uint32_t fb) {
    auto shown = show_framebuffer(fd, out, fb);
    ASSERT_TRUE(shown) << shown.error().message();
}

// Opens the lower screen's card afresh for each case and finds its output and mode. The cases take
// the size of their buffers from that mode, so one framebuffer covers the whole screen.
class Kms : public testing::Test {
protected:
    void SetUp() override {
        // The driver probes while its module loads; the wait covers a slow
        // probe once, and later cases do not wait again.
        static const auto card = find_card(Screen::Lower);
        ASSERT_TRUE(card) << card.error().message();
        fd_.reset(::open(card->c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd_) << *card << ": " << core::os_error_text(errno);
        core::out("[drm] lower screen on {}", *card);
        if (drmVersion* v = drmGetVersion(fd_.get())) {
            core::out("[drm] driver {}", v->name);
            drmFreeVersion(v);
        }
        auto out = find_output(fd_.get());
        ASSERT_TRUE(out) << out.error().message();
        out_ = *out;
        w_ = out_.mode.hdisplay;
        h_ = out_.mode.vdisplay;
        core::out("[drm] connector {} crtc {} mode {} ({}x{})", out_.connector, out_.crtc,
                  out_.mode.name, w_, h_);
        ASSERT_GT(w_, 0);
        ASSERT_GT(h_, 0);
    }

    // The fixture outlives the test body, so buffers and GBM devices held by the body's locals are
    // released before this descriptor closes.
    core::UniqueFd fd_;
    Output out_{};
    int w_ = 0;
    int h_ = 0;
};

TEST_F(Kms, DumbBufferIsShownByModeSet) {
    auto buffer = DumbBuffer::create(fd_.get(), w_, h_);
    ASSERT_TRUE(buffer) << buffer.error().message();
    buffer->fill([&](int x, int y) { return quadrant_colour(x, y, w_, h_); });
    // The buffer has to stay in scope until the screen has been read, as the CRTC scans out of its
    // memory.
    set_crtc(fd_.get(), out_, buffer->framebuffer());
    expect_screen_shows_quadrants(w_, h_);
}

// Finds name as a whole word in a space-separated list; a null list counts as empty. A plain
// substring search would find "EGL_EXT_image_dma_buf_import" inside
// "EGL_EXT_image_dma_buf_import_modifiers". Here the character after that match is '_', so the
// match is passed over and the search goes on behind it.
bool has_extension(const char* list, std::string_view name) {
    std::string_view all = list ? list : "";
    for (std::size_t at = 0; (at = all.find(name, at)) != std::string_view::npos;
         at += name.size()) {
        bool starts = at == 0 || all[at - 1] == ' ';
        bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// A compile error is recorded with its log, but the shader is still returned; the link check in
// draw_quadrants then stops the drawing.
GLuint compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        ADD_FAILURE() << "shader: " << log;
    }
    return shader;
}

// Draws the quadrant picture into the bound framebuffer from a 2x2 BGRA
// texture, which is how the interface's XRGB8888 pixels reach the GPU: the
// texture's first row is the picture's top row and lands on the target's
// first row.
void draw_quadrants(int w, int h) {
    // XRGB8888 words in memory are B, G, R, X bytes.
    auto bgra = [](std::uint32_t rgb) {
        // For example 0x112233 becomes the bytes 33 22 11 ff.
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(rgb),
                                           static_cast<std::uint8_t>(rgb >> 8),
                                           static_cast<std::uint8_t>(rgb >> 16), 0xff};
    };
    // Row by row from the top: the first two texels are the top left and top right quadrants.
    std::array<std::array<std::uint8_t, 4>, 4> texels = {bgra(kQuadrants[0]), bgra(kQuadrants[1]),
                                                         bgra(kQuadrants[2]), bgra(kQuadrants[3])};
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter expects mipmaps, and without them this one-level texture would
    // be incomplete and sample as black. Nearest sampling also keeps the quadrants in flat colours
    // up to their edges, so the centres can be compared exactly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The BGRA extension wants GL_BGRA_EXT as both the internal format and the data format. The
    // caller checks for the extension before it draws.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, 2, 2, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                 texels.data());
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "BGRA texture upload";

    GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, R"(
        attribute vec2 pos;
        varying vec2 uv;
        void main() {
            // Target row 0 is GL's y = -1: texture row 0 goes there.
            uv = pos * 0.5 + 0.5;
            gl_Position = vec4(pos, 0.0, 1.0);
        })"));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, R"(
        precision mediump float;
        uniform sampler2D tex;
        varying vec2 uv;
        void main() { gl_FragColor = texture2D(tex, uv); })"));
    // Takes effect only at the next link, so it must come before glLinkProgram; the vertex array
    // below counts on location 0.
    glBindAttribLocation(program, 0, "pos");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_TRUE(linked);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "tex"), 0);

    // Four corners in strip order, making two triangles that cover the whole target. The array is
    // read from client memory at the draw call, so it must live until then.
    const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    // The context is made current without a surface, so there is no window size for the viewport
    // to start from.
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "drawing";
    glDeleteProgram(program);
    glDeleteTextures(1, &texture);
}

struct GbmDeviceFree {
    void operator()(gbm_device* d) const { gbm_device_destroy(d); }
};
// A buffer object must be destroyed before its device. The test declares the device first, so the
// reverse order of destruction sees to that.
struct GbmBoFree {
    void operator()(gbm_bo* b) const { gbm_bo_destroy(b); }
};

// Allocates the scan-out buffer as the renderer does: LINEAR through the
// modifier interface, else (as Mesa's software KMS driver answers) without
// modifiers, which leaves the driver's implicit layout.
std::unique_ptr<gbm_bo, GbmBoFree> alloc_scanout(gbm_device* gbm, int w, int h) {
    const std::uint64_t linear = DRM_FORMAT_MOD_LINEAR;
    const std::uint32_t usage = GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING;
    // The list holds one modifier, so the driver can only answer with a linear buffer or fail.
    gbm_bo* bo = gbm_bo_create_with_modifiers2(gbm, w, h, GBM_FORMAT_XRGB8888, &linear, 1, usage);
    if (bo) {
        core::out("[drm] gbm_bo_create_with_modifiers2 gave a LINEAR buffer");
    } else {
        core::out("[drm] gbm_bo_create_with_modifiers2 failed ({}); falling back to gbm_bo_create",
                  core::os_error_text(errno));
        bo = gbm_bo_create(gbm, w, h, GBM_FORMAT_XRGB8888, usage);
    }
    return std::unique_ptr<gbm_bo, GbmBoFree>(bo);
}

TEST_F(Kms, GbmBufferDrawnWithGlesIsReadBackAndShown) {
    // As in the renderer: one GBM device for allocation on a duplicate of the
    // DRM descriptor, another under EGL on the descriptor itself.
    core::UniqueFd alloc_fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(alloc_fd);
    std::unique_ptr<gbm_device, GbmDeviceFree> alloc_gbm(gbm_create_device(alloc_fd.get()));
    ASSERT_TRUE(alloc_gbm) << "gbm_create_device: " << core::os_error_text(errno);
    core::out("[drm] GBM backend {}", gbm_device_get_backend_name(alloc_gbm.get()));

    auto bo = alloc_scanout(alloc_gbm.get(), w_, h_);
    ASSERT_TRUE(bo) << "create_buffer: " << core::os_error_text(errno);
    ASSERT_EQ(gbm_bo_get_width(bo.get()), static_cast<std::uint32_t>(w_));
    ASSERT_EQ(gbm_bo_get_format(bo.get()), static_cast<std::uint32_t>(GBM_FORMAT_XRGB8888));
    const int planes = gbm_bo_get_plane_count(bo.get());
    ASSERT_GE(planes, 1);
    ASSERT_LE(planes, 4);
    // The exported descriptor belongs to the caller, and the EGL import does not take it over, so
    // it stays owned here and must be open when the image is created.
    core::UniqueFd dmabuf(gbm_bo_get_fd_for_plane(bo.get(), 0));
    ASSERT_TRUE(dmabuf) << "export dmabuf: " << core::os_error_text(errno);
    const std::uint32_t stride = gbm_bo_get_stride_for_plane(bo.get(), 0);
    const std::uint32_t offset = gbm_bo_get_offset(bo.get(), 0);
    const std::uint64_t modifier = gbm_bo_get_modifier(bo.get());
    // Rows may be padded but cannot be shorter than four bytes a pixel. Later steps step from row
    // to row by a stride, not by the width.
    ASSERT_GE(stride, static_cast<std::uint32_t>(w_) * 4);

    std::uint32_t fb = 0;
    // The buffer's handle was made through the duplicated descriptor. It is valid on fd_ too
    // because both share one open file description; a second open of the card would have handles
    // of its own. Depth 24 at 32 bits per pixel is XRGB8888.
    ASSERT_EQ(drmModeAddFB(fd_.get(), w_, h_, 24, 32, stride, gbm_bo_get_handle(bo.get()).u32, &fb),
              0)
        << "ADDFB: " << core::os_error_text(errno);

    // The EGL display is built on this device, so eglTerminate at the end has to run before the
    // device is destroyed.
    std::unique_ptr<gbm_device, GbmDeviceFree> egl_gbm(gbm_create_device(fd_.get()));
    ASSERT_TRUE(egl_gbm);
    EGLDisplay dpy = eglGetPlatformDisplay(EGL_PLATFORM_GBM_KHR, egl_gbm.get(), nullptr);
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    EGLint major = 0, minor = 0;
    ASSERT_TRUE(eglInitialize(dpy, &major, &minor))
        << "eglInitialize: 0x" << std::hex << eglGetError();
    const char* egl_ext = eglQueryString(dpy, EGL_EXTENSIONS);
    // In order, these allow the dmabuf to become an image, a context to be current with no
    // surface, a context to be made with no config, and the fence that is waited on after drawing.
    for (const char* needed : {"EGL_EXT_image_dma_buf_import", "EGL_KHR_surfaceless_context",
                               "EGL_KHR_no_config_context", "EGL_KHR_fence_sync"}) {
        ASSERT_TRUE(has_extension(egl_ext, needed)) << needed << " missing: " << egl_ext;
    }
    ASSERT_TRUE(eglBindAPI(EGL_OPENGL_ES_API));
    const EGLint ctx_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ctx_attribs);
    ASSERT_NE(ctx, EGL_NO_CONTEXT) << "eglCreateContext: 0x" << std::hex << eglGetError();
    ASSERT_TRUE(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx));
    core::out("[drm] EGL {}.{} on GBM, GL_RENDERER {}", major, minor,
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    // glGetString needs a current context, so the GL extensions can only be checked from here on.
    const char* gl_ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    ASSERT_TRUE(has_extension(gl_ext, "GL_OES_EGL_image"));
    ASSERT_TRUE(has_extension(gl_ext, "GL_EXT_texture_format_BGRA8888"));

    // Extension functions are looked up at run time. A non-null pointer does not prove support,
    // which is why the extension strings are checked first.
    auto create_image =
        reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto destroy_image =
        reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    auto target_renderbuffer = reinterpret_cast<PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC>(
        eglGetProcAddress("glEGLImageTargetRenderbufferStorageOES"));
    auto create_sync =
        reinterpret_cast<PFNEGLCREATESYNCKHRPROC>(eglGetProcAddress("eglCreateSyncKHR"));
    auto wait_sync =
        reinterpret_cast<PFNEGLCLIENTWAITSYNCKHRPROC>(eglGetProcAddress("eglClientWaitSyncKHR"));
    auto destroy_sync =
        reinterpret_cast<PFNEGLDESTROYSYNCKHRPROC>(eglGetProcAddress("eglDestroySyncKHR"));
    ASSERT_TRUE(create_image && destroy_image && target_renderbuffer && create_sync && wait_sync &&
                destroy_sync);

    std::vector<EGLint> attribs = {EGL_WIDTH,
                                   w_,
                                   EGL_HEIGHT,
                                   h_,
                                   EGL_LINUX_DRM_FOURCC_EXT,
                                   static_cast<EGLint>(DRM_FORMAT_XRGB8888),
                                   EGL_DMA_BUF_PLANE0_FD_EXT,
                                   dmabuf.get(),
                                   EGL_DMA_BUF_PLANE0_OFFSET_EXT,
                                   static_cast<EGLint>(offset),
                                   EGL_DMA_BUF_PLANE0_PITCH_EXT,
                                   static_cast<EGLint>(stride)};
    // An invalid modifier means the driver's implicit layout, which must not be passed on as if it
    // were a real one. The attributes themselves exist only with the modifiers extension.
    if (modifier != DRM_FORMAT_MOD_INVALID &&
        has_extension(egl_ext, "EGL_EXT_image_dma_buf_import_modifiers")) {
        // Attributes are 32 bits wide, so the 64-bit modifier goes in as two halves.
        attribs.insert(attribs.end(),
                       {EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, static_cast<EGLint>(modifier),
                        EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, static_cast<EGLint>(modifier >> 32)});
    }
    // The terminator comes last, after the optional modifier pair.
    attribs.push_back(EGL_NONE);
    // A dmabuf import takes no context and no client buffer; the attributes alone describe the
    // memory.
    EGLImageKHR image =
        create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attribs.data());
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << "dmabuf import: 0x" << std::hex << eglGetError();

    GLuint rb = 0, target = 0;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    // Gives the renderbuffer the image's memory as its storage, so what is drawn into the
    // framebuffer lands in the GBM buffer object without a copy.
    target_renderbuffer(GL_RENDERBUFFER, image);
    glGenFramebuffers(1, &target);
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    // This is where a driver that cannot render to the imported format or layout shows it.
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    draw_quadrants(w_, h_);
    // The fence follows the draw commands in the stream, so waiting for it means the GPU has
    // finished the picture. The mapping and the scan-out below read the memory outside GL and need
    // that. With no time limit on the wait, any result but "satisfied" is an error.
    EGLSyncKHR sync = create_sync(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    glFlush();
    EXPECT_EQ(wait_sync(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR),
              EGL_CONDITION_SATISFIED_KHR);
    destroy_sync(dpy, sync);

    // GL's view: row r of the target is the picture's row r from the top.
    std::vector<std::uint32_t> from_gl;
    for (auto [x, y] : quadrant_centres(w_, h_)) {
        std::uint8_t rgba[4] = {};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        // Packs the bytes as 0xRRGGBB to match kExpected: 11 22 33 becomes 0x112233. Alpha is
        // dropped.
        from_gl.push_back(rgba[0] << 16 | rgba[1] << 8 | rgba[2]);
    }
    EXPECT_EQ(from_gl, kExpected) << "glReadPixels of the drawn buffer";

    // The buffer object's own memory, mapped through GBM.
    std::uint32_t map_stride = 0;
    void* map_data = nullptr;
    // The mapping may be a copy with a row length of its own, so rows are found with map_stride
    // and not with the buffer's stride. map_data is the handle that the unmap needs.
    void* mapped = gbm_bo_map(bo.get(), 0, 0, w_, h_, GBM_BO_TRANSFER_READ, &map_stride, &map_data);
    ASSERT_NE(mapped, nullptr) << "gbm_bo_map: " << core::os_error_text(errno);
    std::vector<std::uint32_t> from_bo;
    for (auto [x, y] : quadrant_centres(w_, h_)) {
        // The stride counts bytes, so the row is found on a char pointer before it is read as
        // pixels.
        auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(mapped) +
                                                           y * map_stride);
        // The top byte is the unused X of XRGB8888 and may hold anything, so it is masked off.
        from_bo.push_back(row[x] & 0xffffff);
    }
    gbm_bo_unmap(bo.get(), map_data);
    EXPECT_EQ(from_bo, kExpected) << "the buffer object's memory";

    // Shown only after the drawing is finished and the mapping released. If the two reads above
    // pass and the screen check fails, the fault lies in the scan-out.
    set_crtc(fd_.get(), out_, fb);
    expect_screen_shows_quadrants(w_, h_);

    // The GL objects are deleted while their context is still current, then the context is
    // released and destroyed before its display ends. The framebuffer id goes last, well after the
    // screen check, because removing one that is being shown turns its CRTC off.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &target);
    glDeleteRenderbuffers(1, &rb);
    destroy_image(dpy, image);
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, ctx);
    eglTerminate(dpy);
    drmModeRmFB(fd_.get(), fb);
}

} // namespace
} // namespace vanter::vm
