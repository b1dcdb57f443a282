#pragma once
// The GPU side of game mode: from the lease descriptor to pixels on the
// leased screen. GpuRenderer drives one connector, one CRTC and one mode,
// draws each frame with OpenGL ES into the one of its two scan-out buffers
// that is not on screen, and shows it with a full mode set.
//
// Coordinates: the mode is the panel's portrait size (width x height); every
// drawing operation takes landscape logical pixels W x H (the mode turned),
// and the frame's output transform (270) turns them onto the buffer:
// landscape pixel (x, y) lands on buffer column y, row W - 1 - x.
//
// Two seams separate the drawing from the hardware (see gpu_display.hpp):
// the DRM device (resources, connector modes, framebuffers, CRTC) and the
// scan-out target (the EGL display and the memory a frame is drawn into).
// Production drives the kernel through the lease, GBM and EGL on the GBM
// platform; tests use a recording DRM device and offscreen buffers on
// Mesa's surfaceless EGL, with the same drawing code.
//
// Main thread only; the thread on which it was built has its EGL context.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/gpu_renderer/gpu_types.hpp"
#include "compositor/handoff.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

// One imported client layer, at its place in the client area: the texels
// `source` of the texture (all of it when none), turned back by `transform`
// and scaled to draw_width x draw_height client-area pixels at (x, y); a
// draw size of 0 is the source's own.
struct LayerTexture {
    TextureHandle texture;
    std::int32_t width = 0; // the texture's size
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t draw_width = 0;
    std::int32_t draw_height = 0;
    std::optional<compositor::SourceRect> source;
    compositor::BufferTransform transform = compositor::BufferTransform::Normal;
    // The surface it shows (SurfaceLayer::surface).
    std::uint64_t surface = 0;
    // Drawn without blending, and what it covers is not drawn under it.
    bool opaque = false;
    // The texels that the latest import changed, when it changed the
    // texture of generation `damage_from` in place; none: all of it.
    std::optional<std::vector<compositor::BufferRect>> damage;
    std::uint64_t damage_from = 0;
};

// What import_layer has uploaded, counted for tests and benchmarks.
struct LayerUploads {
    std::uint64_t rects = 0;
    std::uint64_t texels = 0;
};

struct DisplayDevices; // gpu_display.hpp

class GpuRenderer {
public:
    // Builds the renderer on the kernel's DRM device behind the lease, with
    // GBM scan-out buffers and EGL on the GBM platform. The lease passes in;
    // on failure every descriptor passed in or duplicated is closed.
    static GpuResult<std::unique_ptr<GpuRenderer>> create(core::UniqueFd lease);
    // The same on other devices (tests: a recording DRM device and offscreen
    // buffers).
    static GpuResult<std::unique_ptr<GpuRenderer>> create(core::UniqueFd lease,
                                                          DisplayDevices devices);

    ~GpuRenderer();
    GpuRenderer(const GpuRenderer&) = delete;
    GpuRenderer& operator=(const GpuRenderer&) = delete;

    // The mode's size: portrait, physical pixels.
    std::uint32_t width() const;
    std::uint32_t height() const;

    // The fourcc and modifier pairs this renderer's EGL display imports.
    std::shared_ptr<const compositor::DmabufFormatSet> dmabuf_formats() const;
    // The leased card's render node, where clients render for this GPU; or
    // why it could not be found.
    const std::expected<RenderNode, std::string>& render_node() const;

    // The interface's pixels (XRGB8888 words, W per row, top row first) as
    // the interface texture. pixels must hold W x H words. With `dirty`, only
    // those rectangles changed since the previous call, and the texture of
    // that call is updated in place; without it the whole picture is taken.
    RendererResult<TextureHandle> import_ui_texture(std::span<const std::uint32_t> pixels,
                                                    std::uint32_t w, std::uint32_t h);
    RendererResult<TextureHandle> import_ui_texture(std::span<const std::uint32_t> pixels,
                                                    std::uint32_t w, std::uint32_t h,
                                                    std::span<const PixelRect> dirty);

    // A client layer: an shm copy uploaded, or a dmabuf imported through an
    // EGLImage (a dmabuf imported before may give its texture again). Given
    // the surface's texture from before, a layer that says what changed
    // updates only that much of it, in place.
    RendererResult<LayerTexture> import_layer(const compositor::SurfaceLayer& layer,
                                              const LayerTexture* previous = nullptr);
    const LayerUploads& layer_uploads() const;

    // Draws one frame into the buffer that is not on screen: black, the
    // interface texture over (0, 0, W, H), then, with show_layers, each layer
    // at its place and size, clipped to the client band (types/screen.hpp),
    // back to front, blended with premultiplied alpha and scaled with linear
    // filtering; waits for the GPU and shows it with a full mode set. Only what changed since the
    // previous frame is drawn again, and a frame with nothing new is not presented at all: false
    // then. On failure the buffer on screen stays.
    GpuResult<bool> render_frame(const TextureHandle* ui_texture,
                                 std::span<const LayerTexture> layers, bool show_layers,
                                 std::uint32_t w, std::uint32_t h);

    // Makes the context current and frees the GPU objects of textures whose
    // last handle is gone.
    RendererResult<> cleanup();

    struct Impl;

private:
    explicit GpuRenderer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How the render loop (re)builds a renderer from a lease descriptor.
using RendererFactory =
    std::function<GpuResult<std::unique_ptr<GpuRenderer>>(core::UniqueFd lease)>;

} // namespace vanter::backend
