/*
 * Draws a landscape picture into a portrait scan-out buffer through OpenGL ES 2, turning it in the
 * vertex shader, and manages the textures the picture is made of. A frame runs from begin()
 * through clip(), clear_black() and draw() calls to finish(), which waits for the GPU, or to
 * abandon(), which only resets state. Textures may outlive the renderer: they share a
 * mutex-guarded Garbage with it, drop their GL names there when destroyed, and collect() later
 * deletes those names or keeps them as spares for upload(). The GL calls rely on the renderer's
 * context being current on the calling thread.
 */
#include "backend/gpu_renderer/gles.hpp"

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace vanter::backend {

namespace {

// Starts at 1, so 0 is never handed out as an id.
std::atomic<std::uint64_t> next_texture_id{1};

// Released plain textures are kept for reuse (as many as a frame uses, see
// set_spare_limit), each for at most this many collect() calls (one a
// render pass, about a second).
constexpr std::uint32_t kSpareCollects = 64;

// How long the CPU waits for a frame's fence: far beyond a frame (under
// software emulation a full frame takes up to about 2.5 s), and about as
// long as a kernel gives a GPU job before it resets the GPU.
constexpr EGLTimeKHR kFenceWaitLimitNs = 10'000'000'000;

// Positions are landscape pixels; the output transform 270 puts landscape
// (x, y) on buffer column y, row W - 1 - x, i.e. the pixel edge x on the
// buffer row edge W - x. Texture rows go top first, so texel row 0 is the
// picture's top row.
constexpr const char* vertex_source = R"(
attribute vec2 a_position;
attribute vec2 a_texcoord;
uniform vec2 u_landscape;
varying highp vec2 v_texcoord;
void main() {
    vec2 buffer = vec2(a_position.y / u_landscape.y,
                       (u_landscape.x - a_position.x) / u_landscape.x);
    gl_Position = vec4(buffer * 2.0 - 1.0, 0.0, 1.0);
    v_texcoord = a_texcoord;
}
)";

// Texture coordinates of a 1620-pixel texture need more than mediump.
constexpr const char* fragment_source = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D u_texture;
uniform float u_opaque;
varying highp vec2 v_texcoord;
void main() {
    vec4 c = texture2D(u_texture, v_texcoord);
    gl_FragColor = u_opaque > 0.5 ? vec4(c.rgb, 1.0) : c;
}
)";

const char* gl_error_name(GLenum code) {
    switch (code) {
    case GL_INVALID_ENUM:
        return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
        return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
        return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
        return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
        return "GL_OUT_OF_MEMORY";
    case GL_CONTEXT_LOST_KHR:
        return "GL_CONTEXT_LOST";
    default:
        return "unknown GL error";
    }
}

// The caller owns the returned shader. On failure the log is read before the shader is deleted,
// since the log goes with it; it is cut to 1023 characters plus the terminator, and the zeroed
// array keeps the text valid if GL writes nothing.
std::expected<GLuint, std::string> compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    if (shader == 0) {
        return std::unexpected(gpu::gl_error("glCreateShader").value_or("glCreateShader failed"));
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        std::array<char, 1024> log{};
        glGetShaderInfoLog(shader, log.size(), nullptr, log.data());
        glDeleteShader(shader);
        return std::unexpected(fmt::format("shader compilation: {}", log.data()));
    }
    return shader;
}

// A bound texture; each draw picks its filter: nearest where one texel
// lands on one pixel (exact colours), linear where it is scaled.
GLuint new_texture() {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter expects mipmaps, which are never made here, and ES 2 samples a
    // texture whose size is not a power of two only with edge clamping and a filter without
    // mipmaps. Without these parameters such a texture would read as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return name;
}

// Drops errors left by earlier calls, so the next check names its own call.
void clear_gl_errors() {
    // The bound ends the loop even if glGetError keeps reporting an error.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

} // namespace

// Takes over the GL name and, for a wrapped dmabuf, the image. The id is new for each object, so
// it tells two textures apart even when upload() gives the second one the recycled GL name of the
// first. Relaxed order is enough because only uniqueness matters.
Texture::Texture(std::shared_ptr<gpu::Garbage> garbage, GLuint name, EGLImageKHR image,
                 std::int32_t width, std::int32_t height, bool opaque)
    : garbage_(std::move(garbage))
    , name_(name)
    , image_(image)
    , width_(width)
    , height_(height)
    , opaque_(opaque)
    , id_(next_texture_id.fetch_add(1, std::memory_order_relaxed)) {}

// Makes no GL call, so it needs no current context and can run on another thread; the names wait
// in the shared Garbage for the next collect(). A texture with an image is queued for deletion
// together with it, while a plain one is queued with its size so that upload() can reuse its
// storage. Once the renderer has cleared alive, no collect() will follow and nothing is queued.
Texture::~Texture() {
    std::lock_guard lock(garbage_->mutex);
    if (!garbage_->alive) {
        return;
    }
    if (image_ != EGL_NO_IMAGE_KHR) {
        garbage_->textures.push_back(name_);
        garbage_->images.push_back(image_);
    } else {
        garbage_->plain.push_back({name_, width_, height_});
    }
}

namespace gpu {

// Reports the first pending error and drops the others, so they are not blamed on a later call. An
// invalid size gives, for example, "glTexImage2D: GL_INVALID_VALUE (0x0501)". Callers run
// clear_gl_errors() first where the text must name their own call.
std::optional<std::string> gl_error(std::string_view call) {
    GLenum code = glGetError();
    if (code == GL_NO_ERROR) {
        return std::nullopt;
    }
    clear_gl_errors();
    return fmt::format("{}: {} (0x{:04x})", call, gl_error_name(code), code);
}

RenderTarget::RenderTarget(RenderTarget&& other) noexcept
    : framebuffer_(std::exchange(other.framebuffer_, 0))
    , renderbuffer_(std::exchange(other.renderbuffer_, 0)) {}

// Swapping hands the old names to the other object, whose destructor deletes them, so neither pair
// is lost or deleted twice.
RenderTarget& RenderTarget::operator=(RenderTarget&& other) noexcept {
    std::swap(framebuffer_, other.framebuffer_);
    std::swap(renderbuffer_, other.renderbuffer_);
    return *this;
}

// A moved-from target holds zeros and deletes nothing. Otherwise the context that made the objects
// must be current here.
RenderTarget::~RenderTarget() {
    if (framebuffer_) {
        glDeleteFramebuffers(1, &framebuffer_);
    }
    if (renderbuffer_) {
        glDeleteRenderbuffers(1, &renderbuffer_);
    }
}

GlesRenderer::GlesRenderer(EglContext context, std::shared_ptr<Garbage> garbage)
    : context_(std::move(context))
    , garbage_(std::move(garbage)) {}

std::expected<std::unique_ptr<GlesRenderer>, std::string> GlesRenderer::create(EglContext context) {
    if (auto current = context.make_current(); !current) {
        return std::unexpected(current.error());
    }
    // The renderer owns the context from here on, so each later error return runs its destructor,
    // which also deletes the program if there is one by then.
    std::unique_ptr<GlesRenderer> r(
        new GlesRenderer(std::move(context), std::make_shared<Garbage>()));
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // The interface's and the clients' XRGB8888 and ARGB8888 words are B, G,
    // R, A bytes in memory: BGRA textures take them as they are.
    if (!has_extension(extensions, "GL_EXT_texture_format_BGRA8888")) {
        return std::unexpected("GL_EXT_texture_format_BGRA8888 is not supported");
    }
    // ES 3 has the row length setting built in, while ES 2 needs the extension. The prefix "OpenGL
    // ES " is 10 characters long, so v[10] is the major version: '3' in "OpenGL ES 3.2". A null
    // version string becomes an empty view and counts as not ES 3.
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    std::string_view v = version ? version : "";
    r->row_length_ = has_extension(extensions, "GL_EXT_unpack_subimage") ||
                     (v.starts_with("OpenGL ES ") && v.size() > 10 && v[10] >= '3');
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &r->max_texture_size_);

    auto vs = compile(GL_VERTEX_SHADER, vertex_source);
    if (!vs) {
        return std::unexpected(vs.error());
    }
    auto fs = compile(GL_FRAGMENT_SHADER, fragment_source);
    if (!fs) {
        glDeleteShader(*vs);
        return std::unexpected(fs.error());
    }
    r->program_ = glCreateProgram();
    glAttachShader(r->program_, *vs);
    glAttachShader(r->program_, *fs);
    // Locations take effect only at the link, so they must be bound before it. begin() and draw()
    // use 0 and 1 as fixed numbers.
    glBindAttribLocation(r->program_, 0, "a_position");
    glBindAttribLocation(r->program_, 1, "a_texcoord");
    glLinkProgram(r->program_);
    // The program keeps its attached shaders alive until it is deleted itself, so the names can go
    // now, whether or not the link worked.
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    GLint linked = 0;
    glGetProgramiv(r->program_, GL_LINK_STATUS, &linked);
    if (!linked) {
        std::array<char, 1024> log{};
        glGetProgramInfoLog(r->program_, log.size(), nullptr, log.data());
        return std::unexpected(fmt::format("shader program link: {}", log.data()));
    }
    r->u_landscape_ = glGetUniformLocation(r->program_, "u_landscape");
    r->u_opaque_ = glGetUniformLocation(r->program_, "u_opaque");
    r->u_texture_ = glGetUniformLocation(r->program_, "u_texture");
    if (auto error = gl_error("shader program set-up")) {
        return std::unexpected(*error);
    }
    return r;
}

// GL objects are deleted only if the context can be made current; context_ is a member and so
// outlives this body. alive is cleared in either case, under the lock that ~Texture() takes, so
// textures that outlive the renderer stop queuing their names.
GlesRenderer::~GlesRenderer() {
    if (context_.make_current()) {
        collect();
        for (const ReleasedTexture& spare : spares_) {
            glDeleteTextures(1, &spare.name);
        }
        if (program_) {
            glDeleteProgram(program_);
        }
    }
    std::lock_guard lock(garbage_->mutex);
    garbage_->alive = false;
}

std::expected<TextureHandle, std::string> GlesRenderer::upload(const std::uint8_t* pixels,
                                                               std::int32_t w, std::int32_t h,
                                                               std::size_t stride, bool opaque) {
    if (w <= 0 || h <= 0 || w > max_texture_size_ || h > max_texture_size_) {
        return std::unexpected(fmt::format("a texture of {}x{} (the limit is {}x{})", w, h,
                                           max_texture_size_, max_texture_size_));
    }
    clear_gl_errors();
    GLuint name = 0;
    // The search runs from the back, where collect() puts the latest releases, so the older spares
    // at the front stay idle and age out. Only an exact size match will do, because the storage is
    // not reallocated.
    auto spare = std::find_if(spares_.rbegin(), spares_.rend(), [&](const ReleasedTexture& t) {
        return t.width == w && t.height == h;
    });
    if (spare != spares_.rend()) {
        // Every texel is written below.
        name = spare->name;
        // Turns the reverse iterator into a forward one to the same element: for the last of three
        // spares, base() is index 3 and std::next(spare).base() is index 2. The name is copied out
        // first because the erase invalidates the iterator.
        spares_.erase(std::next(spare).base());
    } else {
        name = new_texture();
        glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, w, h, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                     nullptr);
        if (auto error = gl_error("glTexImage2D")) {
            glDeleteTextures(1, &name);
            return std::unexpected(*error);
        }
    }
    // From here the handle owns the name. If the update fails, its destructor queues the name as a
    // plain texture, so nothing needs deleting by hand.
    TextureHandle texture(new Texture(garbage_, name, EGL_NO_IMAGE_KHR, w, h, opaque));
    if (auto filled = update(*texture, pixels, stride, PixelRect{0, 0, w, h}); !filled) {
        return std::unexpected(filled.error());
    }
    return texture;
}

// pixels points at the top left of the whole picture, not of rect, and rect has the same position
// in the picture and the texture. With a stride of 400, a rect at (10, 5) starts at byte 5 * 400 +
// 10 * 4 = 2040. The rect is not checked here; its x and y must not be negative, as they are cast
// to unsigned.
std::expected<void, std::string> GlesRenderer::update(Texture& texture, const std::uint8_t* pixels,
                                                      std::size_t stride, const PixelRect& rect) {
    clear_gl_errors();
    glBindTexture(GL_TEXTURE_2D, texture.name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const std::uint8_t* first =
        pixels + static_cast<std::size_t>(rect.y) * stride + static_cast<std::size_t>(rect.x) * 4;
    // GL counts the row length in pixels, so a stride that is not a multiple of 4 bytes cannot be
    // expressed and goes to the other branches.
    if (row_length_ && stride % 4 == 0) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH_EXT, static_cast<GLint>(stride / 4));
        glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x, rect.y, rect.width, rect.height, GL_BGRA_EXT,
                        GL_UNSIGNED_BYTE, first);
        // The row length is context-wide state; left set, it would skew later uploads that expect
        // tightly packed rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH_EXT, 0);
    } else if (stride == static_cast<std::size_t>(rect.width) * 4) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x, rect.y, rect.width, rect.height, GL_BGRA_EXT,
                        GL_UNSIGNED_BYTE, first);
    } else {
        // The source rows have gaps GL cannot be told about, so each row is uploaded by itself.
        for (std::int32_t row = 0; row < rect.height; ++row) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x, rect.y + row, rect.width, 1, GL_BGRA_EXT,
                            GL_UNSIGNED_BYTE, first + static_cast<std::size_t>(row) * stride);
        }
    }
    if (auto error = gl_error("glTexSubImage2D")) {
        return std::unexpected(*error);
    }
    texture.touch();
    return {};
}

// On the early returns the image is still owned by the parameter and goes with it. Only a
// successful call releases it into the Texture, which later queues it for collect().
std::expected<TextureHandle, std::string> GlesRenderer::wrap_image(EglImage image, std::int32_t w,
                                                                   std::int32_t h, bool opaque) {
    const EglProcs& egl = egl_procs();
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!has_extension(extensions, "GL_OES_EGL_image") || !egl.image_target_texture) {
        return std::unexpected("GL_OES_EGL_image is not supported");
    }
    clear_gl_errors();
    GLuint name = new_texture();
    egl.image_target_texture(GL_TEXTURE_2D, image.get());
    if (auto error = gl_error("glEGLImageTargetTexture2DOES")) {
        glDeleteTextures(1, &name);
        return std::unexpected(*error);
    }
    return TextureHandle(new Texture(garbage_, name, image.release(), w, h, opaque));
}

// The renderbuffer must already be in the target. Both bindings are reset before the checks, so
// every exit leaves them at 0; after a failure the framebuffer name stays in the target, whose
// destructor deletes it.
std::expected<void, std::string> GlesRenderer::attach_and_check(RenderTarget& target) {
    glGenFramebuffers(1, &target.framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              target.renderbuffer_);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return std::unexpected(fmt::format("scan-out framebuffer incomplete (0x{:04x})", status));
    }
    if (auto error = gl_error("scan-out framebuffer")) {
        return std::unexpected(*error);
    }
    return {};
}

std::expected<void, std::string>
GlesRenderer::begin(const RenderTarget& target, std::uint32_t buffer_w, std::uint32_t buffer_h) {
    clear_gl_errors();
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer());
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return std::unexpected(fmt::format("scan-out framebuffer incomplete (0x{:04x})", status));
    }
    // The picture is turned by a quarter, so the sides swap: a buffer 600 wide and 800 high holds
    // a landscape of 800x600.
    landscape_w_ = buffer_h;
    landscape_h_ = buffer_w;
    glViewport(0, 0, static_cast<GLsizei>(buffer_w), static_cast<GLsizei>(buffer_h));
    glEnable(GL_SCISSOR_TEST);
    // The whole buffer may be drawn until the first clip().
    glScissor(0, 0, static_cast<GLsizei>(buffer_w), static_cast<GLsizei>(buffer_h));
    glEnable(GL_BLEND);
    blending_ = true;
    // Colours must be premultiplied by their alpha: the result is source + destination * (1 -
    // alpha). Half-transparent white stored as 128 in all four channels gives about 128 over
    // black, and alpha 1 replaces what was there.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    // Every draw of the frame takes its corners from these two arrays.
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // An empty optional differs from both true and false, so the first draw of the frame always
    // sets the uniform.
    opaque_uniform_.reset();
    // glUniform calls act on the program in use, so this has to come before them.
    glUseProgram(program_);
    glUniform2f(u_landscape_, static_cast<GLfloat>(landscape_w_),
                static_cast<GLfloat>(landscape_h_));
    glUniform1i(u_texture_, 0);
    glActiveTexture(GL_TEXTURE0);
    if (auto error = gl_error("frame set-up")) {
        abandon();
        return std::unexpected(*error);
    }
    return {};
}

// Must follow begin(), which sets the landscape size, and holds until the next clip() or the end
// of the frame. In an 800x600 landscape, the rect at (10, 20) of 100x50 becomes scissor x 20, y
// 800 - 10 - 100 = 690, width 50, height 100.
void GlesRenderer::clip(const PixelRect& rect) {
    // Landscape columns x..x+w are buffer rows W-x-w..W-x; rows y..y+h are
    // buffer columns.
    glScissor(rect.y, static_cast<GLint>(landscape_w_) - rect.x - rect.width, rect.height,
              rect.width);
}

// The scissor limits glClear too, so only the current clip rectangle turns black.
void GlesRenderer::clear_black() {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Converts a source rect in texels to texture coordinates from 0 to 1 and filters linearly only if
// the sizes differ. In a 200x100 texture, the rect at (50, 25) of 100x50 spans 0.25 to 0.75 both
// ways.
std::expected<void, std::string> GlesRenderer::draw(const Texture& texture, const PixelRect& src,
                                                    const PixelRect& dst) {
    const float tw = static_cast<float>(texture.width());
    const float th = static_cast<float>(texture.height());
    const float u0 = static_cast<float>(src.x) / tw;
    const float v0 = static_cast<float>(src.y) / th;
    const float u1 = static_cast<float>(src.x + src.width) / tw;
    const float v1 = static_cast<float>(src.y + src.height) / th;
    return draw(texture, {u0, v0, u1, v0, u0, v1, u1, v1}, dst,
                src.width != dst.width || src.height != dst.height);
}

// The coordinates are u, v pairs for the top left, top right, bottom left and bottom right corner
// of dst. That is the order a triangle strip needs to cover the rectangle with four vertices.
std::expected<void, std::string> GlesRenderer::draw(const Texture& texture,
                                                    const std::array<float, 8>& texcoords,
                                                    const PixelRect& dst, bool smooth, bool blend) {
    clear_gl_errors();
    // Only changes of state: each one makes the driver look at its state
    // again at the next draw.
    if (blend != blending_) {
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        blending_ = blend;
    }
    const float x0 = static_cast<float>(dst.x);
    const float y0 = static_cast<float>(dst.y);
    const float x1 = x0 + static_cast<float>(dst.width);
    const float y1 = y0 + static_cast<float>(dst.height);
    const std::array<GLfloat, 16> vertices = {
        x0, y0, texcoords[0], texcoords[1], x1, y0, texcoords[2], texcoords[3],
        x0, y1, texcoords[4], texcoords[5], x1, y1, texcoords[6], texcoords[7]};
    glBindTexture(GL_TEXTURE_2D, texture.name_);
    // The filter belongs to the texture, not to the draw, so it is set every time: the same
    // texture, or a reused spare, may last have been drawn with the other one.
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // For an opaque texture the shader replaces the stored alpha with 1, so the fourth byte of
    // XRGB pixels does not matter.
    if (opaque_uniform_ != texture.opaque()) {
        glUniform1f(u_opaque_, texture.opaque() ? 1.0f : 0.0f);
        opaque_uniform_ = texture.opaque();
    }
    // These are client-side arrays, which GL reads during glDrawArrays, so the local array lives
    // long enough. Each vertex is 16 bytes, with the texture coordinates two floats in. No array
    // buffer may be bound, or the pointers would be taken as offsets into it.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), vertices.data());
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), vertices.data() + 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (auto error = gl_error("glDrawArrays")) {
        return std::unexpected(*error);
    }
    return {};
}

// Blocks until the GPU has executed the frame's commands, so on success the buffer is complete.
// Every path goes through abandon(), so the frame is over even when an error is returned.
std::expected<void, std::string> GlesRenderer::finish() {
    const EglProcs& egl = egl_procs();
    EGLDisplay display = context_.display();
    EGLSyncKHR sync = egl.create_sync(display, EGL_SYNC_FENCE_KHR, nullptr);
    if (sync == EGL_NO_SYNC_KHR) {
        std::string error = egl_error("eglCreateSyncKHR");
        abandon();
        return std::unexpected(error);
    }
    // Bounded: a GPU that hangs without resetting fails the frame instead of
    // stopping the render loop for good.
    EGLint waited =
        egl.client_wait_sync(display, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, kFenceWaitLimitNs);
    // The error text is read before eglDestroySyncKHR, which would overwrite the thread's last EGL
    // error.
    std::string wait_error = waited == EGL_FALSE ? egl_error("eglClientWaitSyncKHR") : "";
    egl.destroy_sync(display, sync);
    abandon();
    if (waited == EGL_TIMEOUT_EXPIRED_KHR) {
        return std::unexpected(
            fmt::format("eglClientWaitSyncKHR: the GPU did not finish within {} s",
                        kFenceWaitLimitNs / 1'000'000'000));
    }
    if (waited != EGL_CONDITION_SATISFIED_KHR) {
        return std::unexpected(wait_error.empty()
                                   ? fmt::format("eglClientWaitSyncKHR: 0x{:04x}", waited)
                                   : wait_error);
    }
    return {};
}

// Ends a frame without waiting; commands already issued are not taken back. Blending keeps its
// last setting, which is why begin() enables it again and resets blending_ with it.
void GlesRenderer::abandon() {
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Needs the context current, as it deletes GL names. The lists are swapped out under the lock and
// worked through after it, so a texture released on another thread waits only for the swaps.
void GlesRenderer::collect() {
    std::vector<GLuint> textures;
    std::vector<EGLImageKHR> images;
    std::vector<ReleasedTexture> plain;
    {
        std::lock_guard lock(garbage_->mutex);
        textures.swap(garbage_->textures);
        images.swap(garbage_->images);
        plain.swap(garbage_->plain);
    }
    // Ageing comes before the new releases are added, so this pass does not count against them. A
    // spare at 64 passes stays and one at 65 goes.
    for (ReleasedTexture& spare : spares_) {
        ++spare.idle;
    }
    spares_.insert(spares_.end(), plain.begin(), plain.end());
    // Spares go once unused for about a second of passes, and beyond a few.
    std::erase_if(spares_, [&](const ReleasedTexture& spare) {
        if (spare.idle <= kSpareCollects) {
            return false;
        }
        textures.push_back(spare.name);
        return true;
    });
    // New spares are appended, so the front holds the oldest ones and they go first when there are
    // too many.
    while (spares_.size() > spare_limit_) {
        textures.push_back(spares_.front().name);
        spares_.erase(spares_.begin());
    }
    if (!textures.empty()) {
        glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    }
    for (EGLImageKHR image : images) {
        egl_procs().destroy_image(context_.display(), image);
    }
}

} // namespace gpu
} // namespace vanter::backend
