#pragma once
// The OpenGL ES layer under the renderer: textures and their deferred
// release, scan-out render targets, and the drawing of textured rectangles
// through the output transform 270 with premultiplied blending.
//
// Every call expects its renderer's context to be current; GlesRenderer's
// own make_current() sees to that.

#include <GLES2/gl2.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/gpu_renderer/egl.hpp"
#include "backend/gpu_renderer/gpu_types.hpp"

namespace vanter::backend {

namespace gpu {

// A plain texture (no EGL image) whose last owner is gone, with its size.
struct ReleasedTexture {
    GLuint name = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The collect() calls it has waited through unused.
    std::uint32_t idle = 0;
};

// GL names whose last owner is gone, handed to the next collect() of the
// renderer that made them. Shared by that renderer and its textures, which
// may outlive it: once the renderer is gone (its context with it) nothing
// is queued.
struct Garbage {
    std::mutex mutex;
    bool alive = true;                  // guarded by mutex
    std::vector<GLuint> textures;       // guarded by mutex
    std::vector<EGLImageKHR> images;    // guarded by mutex
    std::vector<ReleasedTexture> plain; // guarded by mutex
};

// "<call>: GL_INVALID_VALUE (0x0501)" when GL reports an error, which it
// also clears; nothing when there was none.
std::optional<std::string> gl_error(std::string_view call);

class GlesRenderer;

} // namespace gpu

// One texture of a renderer. Its content may change in place (the
// interface's persistent texture, a dmabuf imported again); generation()
// counts those changes, and id() is never reused within the process.
class Texture {
public:
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // Drawn with alpha 1, whatever the texture's fourth channel holds.
    bool opaque() const { return opaque_; }
    std::uint64_t id() const { return id_; }
    std::uint64_t generation() const { return generation_; }
    void touch() { ++generation_; }

private:
    friend class gpu::GlesRenderer;
    Texture(std::shared_ptr<gpu::Garbage> garbage, GLuint name, EGLImageKHR image,
            std::int32_t width, std::int32_t height, bool opaque);

    std::shared_ptr<gpu::Garbage> garbage_;
    GLuint name_;
    EGLImageKHR image_;
    std::int32_t width_;
    std::int32_t height_;
    bool opaque_;
    std::uint64_t id_;
    std::uint64_t generation_ = 0;
};

namespace gpu {

// A GL framebuffer drawing into one scan-out buffer's memory.
class RenderTarget {
public:
    RenderTarget() = default;
    RenderTarget(RenderTarget&& other) noexcept;
    RenderTarget& operator=(RenderTarget&& other) noexcept;
    ~RenderTarget();

    GLuint framebuffer() const { return framebuffer_; }
    GLuint renderbuffer() const { return renderbuffer_; }

private:
    friend class GlesRenderer;
    GLuint framebuffer_ = 0;
    GLuint renderbuffer_ = 0;
};

class GlesRenderer {
public:
    static std::expected<std::unique_ptr<GlesRenderer>, std::string> create(EglContext context);
    ~GlesRenderer();
    GlesRenderer(const GlesRenderer&) = delete;
    GlesRenderer& operator=(const GlesRenderer&) = delete;

    const EglContext& context() const { return context_; }
    std::expected<void, std::string> make_current() const { return context_.make_current(); }

    // A w x h texture from 4-byte B, G, R, A/X pixels whose rows lie stride
    // bytes apart.
    std::expected<TextureHandle, std::string> upload(const std::uint8_t* pixels, std::int32_t w,
                                                     std::int32_t h, std::size_t stride,
                                                     bool opaque);
    // Replaces the texels of rect (inside the texture) from a picture of the
    // texture's size laid out as upload() takes it.
    std::expected<void, std::string> update(Texture& texture, const std::uint8_t* pixels,
                                            std::size_t stride, const PixelRect& rect);
    // The image's texels as a texture, which owns the image from then on.
    std::expected<TextureHandle, std::string> wrap_image(EglImage image, std::int32_t w,
                                                         std::int32_t h, bool opaque);

    // A framebuffer whose colour storage the callback attaches to the
    // renderbuffer bound at the time.
    template <typename Attach>
    std::expected<RenderTarget, std::string> make_target(Attach&& attach);

    // Binds the target for a frame on a buffer of buffer_w x buffer_h: the
    // landscape picture is buffer_h x buffer_w, turned by 270.
    std::expected<void, std::string> begin(const RenderTarget& target, std::uint32_t buffer_w,
                                           std::uint32_t buffer_h);
    // Limits the following clears and draws to a landscape rectangle.
    void clip(const PixelRect& rect);
    void clear_black();
    // Draws the src texels of texture onto the dst landscape pixels, at alpha
    // 1, blended with premultiplied alpha.
    std::expected<void, std::string> draw(const Texture& texture, const PixelRect& src,
                                          const PixelRect& dst);
    // The same with a texture coordinate (0..1) for each corner of dst: top
    // left, top right, bottom left, bottom right; `smooth` samples with
    // linear filtering (a scaled draw), else texel for texel.
    std::expected<void, std::string> draw(const Texture& texture,
                                          const std::array<float, 8>& texcoords,
                                          const PixelRect& dst, bool smooth, bool blend = true);
    // Ends the frame: a fence, the CPU's wait for it, and the target unbound.
    std::expected<void, std::string> finish();
    // Unbinds the target after a failed frame.
    void abandon();

    // Deletes the GL objects of textures whose last handle is gone; keeps a
    // few plain ones a short while for upload() to fill again.
    void collect();
    // How many released textures collect() keeps: as many as a frame uses.
    void set_spare_limit(std::size_t limit) { spare_limit_ = limit; }

private:
    GlesRenderer(EglContext context, std::shared_ptr<Garbage> garbage);
    std::expected<void, std::string> attach_and_check(RenderTarget& target);

    EglContext context_;
    std::shared_ptr<Garbage> garbage_;
    GLuint program_ = 0;
    GLint u_landscape_ = -1;
    GLint u_opaque_ = -1;
    GLint u_texture_ = -1;
    GLint max_texture_size_ = 0;
    bool row_length_ = false; // GL_UNPACK_ROW_LENGTH is there
    std::uint32_t landscape_w_ = 0;
    std::uint32_t landscape_h_ = 0;
    // State set within a frame, so that a draw changes only what differs.
    bool blending_ = true;
    std::optional<bool> opaque_uniform_;
    // Released plain textures kept for an upload of their size, oldest first:
    // a client's frames come one after another at one size, and a fresh
    // texture would be allocated (and zeroed by the driver) for each.
    std::vector<ReleasedTexture> spares_;
    std::size_t spare_limit_ = 4;
};

template <typename Attach>
std::expected<RenderTarget, std::string> GlesRenderer::make_target(Attach&& attach) {
    RenderTarget target;
    glGenRenderbuffers(1, &target.renderbuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, target.renderbuffer_);
    if (auto attached = attach(); !attached) {
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        return std::unexpected(attached.error());
    }
    if (auto done = attach_and_check(target); !done) {
        return std::unexpected(done.error());
    }
    return target;
}

} // namespace gpu
} // namespace vanter::backend
