/*
 * Draws the interface picture and the client layers over it into two scan-out buffers and puts the
 * finished one on screen, redrawing just the rectangles that differ. Pixels come in through
 * import_ui_texture() and import_layer(), which upload texels or wrap a dmabuf and note what
 * changed. render_frame() compares those inputs with the frame before, adds the difference to both
 * buffers' stale regions, redraws the back buffer from its own and shows it with SETCRTC. Impl
 * holds the state they share: devices, GL renderer, buffers and the record of the latest frame.
 * cleanup() is a separate step that lets go of unused textures and dmabufs.
 */
#include "backend/gpu_renderer/gpu_renderer.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "backend/gpu_renderer/egl.hpp"
#include "backend/gpu_renderer/gles.hpp"
#include "backend/gpu_renderer/gpu_display.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "types/screen.hpp"

namespace vanter::backend {

namespace {

// Rectangles of the landscape picture that may differ from what a buffer
// shows. Rectangles may overlap: each is redrawn whole, from black up, so a
// pixel drawn twice ends the same. Two that lie close together are one
// rectangle around both (each rectangle costs its draws, which cost more
// than a few thousand pixels drawn over again), and past a handful the
// bounding box stands for them all.
class Region {
public:
    explicit Region(PixelRect bounds)
        : bounds_(bounds) {}

    // Drops r when nothing of it is left inside the bounds or a held rectangle already covers it;
    // otherwise merges or appends it. Cutting to the bounds first is what lets unite() and
    // contains() add coordinates in 32 bits.
    void add(const PixelRect& r) {
        PixelRect c = intersect(r, bounds_);
        if (c.width <= 0 || c.height <= 0) {
            return;
        }
        for (const PixelRect& have : rects_) {
            if (contains(have, c)) {
                return;
            }
        }
        // One it holds, or one close by, is taken into one around both,
        // which may then take in others.
        for (auto it = rects_.begin(); it != rects_.end();) {
            const PixelRect box = unite(*it, c);
            // Two 100x100 rectangles side by side with a gap of 20 have a box of 220x100 = 22000,
            // within 20000 + 4096, so they merge. With a gap of 50 the box is 25000, over 24096,
            // and they stay apart.
            if (area(box) <= area(*it) + area(c) + merge_slack) {
                c = box;
                rects_.erase(it);
                // Starts over because the grown rectangle may now lie close to one that was passed
                // before. A merge removes an entry, so the loop ends.
                it = rects_.begin();
            } else {
                ++it;
            }
        }
        rects_.push_back(c);
        // The 17th rectangle folds the whole list into a single bounding box, which bounds the
        // number of clipped passes that draw() makes.
        if (rects_.size() > max_rects) {
            PixelRect box = rects_.front();
            for (const PixelRect& have : rects_) {
                box = unite(box, have);
            }
            rects_ = {box};
        }
    }
    void add(const Region& other) {
        for (const PixelRect& r : other.rects_) {
            add(r);
        }
    }
    void fill() { rects_ = {bounds_}; }
    void clear() { rects_.clear(); }
    bool empty() const { return rects_.empty(); }
    const std::vector<PixelRect>& rects() const { return rects_; }

private:
    static constexpr std::size_t max_rects = 16;
    // The pixels that two rectangles may draw over again to be one.
    static constexpr std::int64_t merge_slack = 64 * 64;

    static std::int64_t area(const PixelRect& r) { return std::int64_t(r.width) * r.height; }

    // Sums are taken in 64 bits because layer positions and sizes can lie near the 32-bit limits.
    // Rectangles that merely touch give an empty result.
    static PixelRect intersect(const PixelRect& a, const PixelRect& b) {
        std::int64_t x0 = std::max<std::int64_t>(a.x, b.x);
        std::int64_t y0 = std::max<std::int64_t>(a.y, b.y);
        std::int64_t x1 =
            std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
        std::int64_t y1 =
            std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
        if (x1 <= x0 || y1 <= y0) {
            return {};
        }
        return {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0), std::int32_t(y1 - y0)};
    }
    static PixelRect unite(const PixelRect& a, const PixelRect& b) {
        std::int32_t x0 = std::min(a.x, b.x);
        std::int32_t y0 = std::min(a.y, b.y);
        std::int32_t x1 = std::max(a.x + a.width, b.x + b.width);
        std::int32_t y1 = std::max(a.y + a.height, b.y + b.height);
        return {x0, y0, x1 - x0, y1 - y0};
    }
    static bool contains(const PixelRect& outer, const PixelRect& inner) {
        return inner.x >= outer.x && inner.y >= outer.y &&
               inner.x + inner.width <= outer.x + outer.width &&
               inner.y + inner.height <= outer.y + outer.height;
    }

    // A region made with empty bounds drops whatever is added to it, so the default ones must be
    // replaced by a region with the screen's bounds before use.
    PixelRect bounds_;
    std::vector<PixelRect> rects_;
};

// The texels a layer draws and where: its whole rectangle in landscape
// pixels (the band clips it when drawn), and the texture coordinate of each
// corner.
struct Placement {
    PixelRect dst;
    std::array<float, 8> texcoords{};
    bool smooth = false;
};
// The part of the texture to show, in texels: the whole of it when the layer names no source.
compositor::SourceRect source_of(const LayerTexture& layer) {
    return layer.source ? *layer.source
                        : compositor::SourceRect{0, 0, double(layer.width), double(layer.height)};
}
// Relies on the transforms being numbered so that the quarter turns, flipped or not, are the odd
// values; these swap width and height.
bool turned(compositor::BufferTransform t) {
    return std::uint32_t(t) % 2 == 1;
}
// The size on screen: the layer's own when both sides are positive, else the source's size rounded
// to whole pixels. A 300x200 source under a quarter turn is thus drawn 200x300.
std::pair<std::int32_t, std::int32_t> draw_size(const LayerTexture& layer) {
    if (layer.draw_width > 0 && layer.draw_height > 0) {
        return {layer.draw_width, layer.draw_height};
    }
    compositor::SourceRect src = source_of(layer);
    auto w = std::int32_t(std::lround(src.width));
    auto h = std::int32_t(std::lround(src.height));
    return turned(layer.transform) ? std::pair{h, w} : std::pair{w, h};
}
// Cuts rows alone: x and width pass through, as the screen's sides are cut later by the region or
// the clip. An empty rectangle means that no row lies in the band.
PixelRect band_clip(const PixelRect& r) {
    const std::int64_t y0 = std::max<std::int64_t>(r.y, types::kClientBand.top);
    const std::int64_t y1 =
        std::min<std::int64_t>(std::int64_t(r.y) + r.height, types::kClientBand.end);
    if (y1 <= y0 || r.width < 1) {
        return {};
    }
    return {r.x, std::int32_t(y0), r.width, std::int32_t(y1 - y0)};
}
// Gives nothing for a layer without any size or wholly above or below the band, so callers can
// take a result as having at least one visible row.
std::optional<Placement> place_in_band(const LayerTexture& layer) {
    auto [w, h] = draw_size(layer);
    if (w < 1 || h < 1 || layer.width < 1 || layer.height < 1) {
        return std::nullopt;
    }
    Placement p;
    // A layer's y counts from the top of the band, so the band's offset is added, clamped in case
    // the sum leaves 32 bits. The rectangle stays uncut, since the texture coordinates belong to
    // its real corners.
    p.dst = {layer.x,
             std::int32_t(std::clamp<std::int64_t>(std::int64_t(layer.y) + types::kClientBand.top,
                                                   INT32_MIN, INT32_MAX)),
             w, h};
    if (band_clip(p.dst).height < 1) {
        return std::nullopt;
    }
    const compositor::SourceRect src = source_of(layer);
    const double tw = layer.width;
    const double th = layer.height;
    // Top left, top right, bottom left, bottom right, the order that GlesRenderer::draw() expects.
    const double corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        auto f = compositor::shown_to_buffer(layer.transform, corners[i][0], corners[i][1]);
        // The corner's fraction of the source becomes a fraction of the whole texture. For a
        // texture 200 wide and a source at x 50 of width 100, f.x = 1 gives (50 + 100) / 200 =
        // 0.75.
        p.texcoords[2 * i] = float((src.x + f.x * src.width) / tw);
        p.texcoords[2 * i + 1] = float((src.y + f.y * src.height) / th);
    }
    // Texel for texel where the source lands whole pixels one to one.
    const double sw = turned(layer.transform) ? src.height : src.width;
    const double sh = turned(layer.transform) ? src.width : src.height;
    // Any scaling or a source starting between texels needs linear filtering. The sizes compared
    // are the source's as shown, so a quarter turn alone does not count as scaling.
    p.smooth = sw != w || sh != h || src.x != std::floor(src.x) || src.y != std::floor(src.y);
    return p;
}

// What a layer contributes to a frame, for telling whether it changed.
struct LayerKey {
    // 0 stands for a layer without a texture.
    std::uint64_t texture = 0;
    std::uint64_t generation = 0;
    LayerTexture geometry; // without its texture
    // Drawn the same, whatever its texels.
    bool same_place(const LayerKey& o) const {
        const LayerTexture& l = geometry;
        const LayerTexture& r = o.geometry;
        return texture == o.texture && l.width == r.width && l.height == r.height && l.x == r.x &&
               l.y == r.y && l.draw_width == r.draw_width && l.draw_height == r.draw_height &&
               l.source == r.source && l.transform == r.transform && l.opaque == r.opaque;
    }
};

std::vector<LayerKey> keys_of(std::span<const LayerTexture> layers) {
    std::vector<LayerKey> keys;
    keys.reserve(layers.size());
    for (const LayerTexture& l : layers) {
        LayerTexture geometry = l;
        // The keys are kept until the next frame; holding the handle in them would keep a texture
        // alive after its last real owner let go.
        geometry.texture.reset();
        keys.push_back({l.texture ? l.texture->id() : 0, l.texture ? l.texture->generation() : 0,
                        std::move(geometry)});
    }
    return keys;
}

// All the screen rows and columns a layer covers inside the band, for when its damage cannot be
// used.
std::optional<PixelRect> band_rect(const LayerKey& k) {
    auto placed = place_in_band(k.geometry);
    if (!placed) {
        return std::nullopt;
    }
    return band_clip(placed->dst);
}

// Where texels of a layer's texture land on screen, rounded out by a pixel
// for the filtering of a scaled draw, in the band.
std::optional<PixelRect> screen_rect(const LayerTexture& layer, const compositor::BufferRect& r) {
    auto placed = place_in_band(layer);
    if (!placed) {
        return std::nullopt;
    }
    const compositor::SourceRect src = source_of(layer);
    if (src.width <= 0 || src.height <= 0) {
        return std::nullopt;
    }
    // Texel fractions of the source, then turned to where they are shown.
    const double p0 = (r.x - src.x) / src.width, q0 = (r.y - src.y) / src.height;
    const double p1 = (r.x + r.width - src.x) / src.width;
    const double q1 = (r.y + r.height - src.y) / src.height;
    // shown_to_buffer() goes from screen to buffer, and here the other way is needed. The quarter
    // turns undo each other; half turns and flips undo themselves.
    const compositor::BufferTransform inverse =
        layer.transform == compositor::BufferTransform::Rotate90
            ? compositor::BufferTransform::Rotate270
        : layer.transform == compositor::BufferTransform::Rotate270
            ? compositor::BufferTransform::Rotate90
            : layer.transform;
    auto a = compositor::shown_to_buffer(inverse, p0, q0);
    auto b = compositor::shown_to_buffer(inverse, p1, q1);
    const PixelRect& d = placed->dst;
    // A turn or flip can exchange the two corners, hence min and max. With d.x = 10, d.width = 200
    // and fractions 0.05 to 0.15, the columns run from 20 to 40.
    const double x0 = d.x + std::min(a.x, b.x) * d.width, x1 = d.x + std::max(a.x, b.x) * d.width;
    const double y0 = d.y + std::min(a.y, b.y) * d.height, y1 = d.y + std::max(a.y, b.y) * d.height;
    // Linear filtering lets a texel bleed into the neighbouring pixel. The columns 20 to 40 of a
    // scaled layer become 19 to 41, then are held inside the layer's rectangle.
    const std::int64_t m = placed->smooth ? 1 : 0;
    const std::int64_t ix0 = std::max<std::int64_t>(std::int64_t(std::floor(x0)) - m, d.x);
    const std::int64_t iy0 = std::max<std::int64_t>(std::int64_t(std::floor(y0)) - m, d.y);
    const std::int64_t ix1 =
        std::min<std::int64_t>(std::int64_t(std::ceil(x1)) + m, std::int64_t(d.x) + d.width);
    const std::int64_t iy1 =
        std::min<std::int64_t>(std::int64_t(std::ceil(y1)) + m, std::int64_t(d.y) + d.height);
    if (ix1 <= ix0 || iy1 <= iy0) {
        return std::nullopt;
    }
    return band_clip(
        {std::int32_t(ix0), std::int32_t(iy0), std::int32_t(ix1 - ix0), std::int32_t(iy1 - iy0)});
}

// Leaves damage and damage_from unset; import_layer() fills them in where a texture was changed in
// place.
LayerTexture layer_texture(TextureHandle texture, std::int32_t w, std::int32_t h,
                           const compositor::SurfaceLayer& layer) {
    LayerTexture t{
        std::move(texture), w, h, layer.x, layer.y, layer.width, layer.height, layer.source,
        layer.transform};
    t.surface = layer.surface;
    // Either side can make the layer opaque: the client's word for it, or a texture format without
    // alpha. draw() then turns blending off and may skip what lies beneath.
    t.opaque = layer.opaque || (t.texture && t.texture->opaque());
    return t;
}

std::string unexpected_size(std::size_t have, std::uint64_t need, std::string_view what) {
    return fmt::format("unexpected buffer size: {} bytes, {} needs {}", have, what, need);
}

} // namespace

struct ScanoutBuffer {
    // The framebuffer in target draws into this memory, so the memory is declared first and is
    // destroyed last.
    std::unique_ptr<ScanoutMemory> memory;
    gpu::RenderTarget target;
    std::uint32_t fb = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // What differs between the picture in this buffer and the inputs of the
    // latest frame.
    Region stale{PixelRect{}};
};

struct GpuRenderer::Impl {
    std::shared_ptr<DrmDevice> drm;
    core::UniqueFd drm_fd;
    std::unique_ptr<ScanoutTarget> target;
    std::unique_ptr<gpu::GlesRenderer> gles;
    std::array<ScanoutBuffer, 2> buffers;
    // The index in buffers of the one on screen; the other, 1 - current, is the one drawn next. It
    // moves on after SETCRTC has succeeded.
    int current = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t connector = 0;
    std::uint32_t crtc = 0;
    drmModeModeInfo mode{};
    std::shared_ptr<const compositor::DmabufFormatSet> formats;
    std::expected<RenderNode, std::string> render_node;

    // The interface's texture, kept from call to call, and what its uploads
    // changed since the last frame.
    TextureHandle ui;
    Region ui_changed{PixelRect{}};

    // The inputs of the latest frame.
    bool framed = false;
    // Zero when the latest frame had no interface texture.
    std::uint64_t last_ui = 0;
    std::uint64_t last_ui_generation = 0;
    std::uint32_t last_w = 0;
    std::uint32_t last_h = 0;
    bool last_show_layers = false;
    std::vector<LayerKey> last_layers;
    // The buffer on screen shows the inputs of the latest frame.
    bool screen_current = false;
    // Running totals over the renderer's life, of shared-memory layers alone; dmabufs upload
    // nothing and the interface is not counted.
    LayerUploads uploads;

    // Dmabufs imported before, so that a buffer committed again keeps its
    // texture.
    struct Imported {
        // Weak on both sides, so the table keeps neither the client's buffer nor its texture
        // alive.
        std::weak_ptr<const compositor::Dmabuf> dmabuf;
        std::weak_ptr<Texture> texture;
    };
    // Keyed by address, which a later Dmabuf may get again once the first is freed. A hit
    // therefore counts only after the weak pointer is found to lead to the same object.
    std::unordered_map<const compositor::Dmabuf*, Imported> imported;

    ~Impl() {
        // The GL objects below are deleted in this renderer's own context.
        // Where it cannot be made current, no context may be: the names
        // would hit another renderer's objects (the one that replaced this).
        if (gles && !gles->make_current() && eglGetCurrentContext() != EGL_NO_CONTEXT) {
            eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        // The GL framebuffer goes before the memory it draws into.
        for (ScanoutBuffer& b : buffers) {
            b.target = gpu::RenderTarget();
            b.memory.reset();
        }
        // The order matters: the texture handle goes while its renderer still exists, the renderer
        // and its context next, and the target last because the EGL display they use is its own.
        ui.reset();
        gles.reset();
        target.reset();
    }

    // The landscape picture on a panel scanned out in portrait: a mode of 1440x2560 gives a screen
    // 2560 wide and 1440 high.
    PixelRect screen() const { return {0, 0, std::int32_t(height), std::int32_t(width)}; }

    GpuResult<ScanoutBuffer> alloc_scanout(std::uint32_t w, std::uint32_t h);
    GpuResult<> clear_buffer(ScanoutBuffer& b);
    void layer_changes(Region& changed, std::span<const LayerTexture> layers,
                       const std::vector<LayerKey>& keys);
    Region frame_changes(const TextureHandle* ui_texture, std::span<const LayerTexture> layers,
                         bool show_layers, std::uint32_t w, std::uint32_t h);
    bool draw(ScanoutBuffer& b, const TextureHandle* ui_texture,
              std::span<const LayerTexture> layers, bool show_layers, std::uint32_t w,
              std::uint32_t h);
};

// Needs the GL renderer's context current, and the mode's width and height already stored, as the
// stale region takes its bounds from screen().
GpuResult<ScanoutBuffer> GpuRenderer::Impl::alloc_scanout(std::uint32_t w, std::uint32_t h) {
    ScanoutBuffer b;
    auto memory = target->allocate(w, h);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    b.memory = std::move(*memory);
    auto fb =
        drm->add_framebuffer(drm_fd.get(), {w, h, b.memory->stride(), 32, 24, b.memory->handle()});
    if (!fb) {
        return std::unexpected(GpuError::io(fb.error()));
    }
    b.fb = *fb;
    b.width = w;
    b.height = h;
    core::log("[gpu] scanout buffer {}x{} fb={}", w, h, b.fb);
    // make_target() runs the callback while its new renderbuffer is bound, which is the one
    // attach_renderbuffer() gives this memory to.
    auto rt = gles->make_target([&] { return b.memory->attach_renderbuffer(); });
    if (!rt) {
        return std::unexpected(GpuError::gles(rt.error()));
    }
    b.target = std::move(*rt);
    b.stale = Region(screen());
    // The whole picture is stale, so the first frame drawn here covers every pixel.
    b.stale.fill();
    return b;
}

// New memory holds whatever it held: black until the first frame.
GpuResult<> GpuRenderer::Impl::clear_buffer(ScanoutBuffer& b) {
    if (auto begun = gles->begin(b.target, b.width, b.height); !begun) {
        return std::unexpected(GpuError::gles(begun.error()));
    }
    gles->clear_black();
    if (auto done = gles->finish(); !done) {
        return std::unexpected(GpuError::gles(done.error()));
    }
    return {};
}

GpuResult<std::unique_ptr<GpuRenderer>> GpuRenderer::create(core::UniqueFd lease) {
    return create(std::move(lease), kernel_display_devices());
}

// Builds the parts in the order they depend on each other: device and mode, scan-out target, EGL
// context, GL renderer, buffers. A failure at any step returns its error, and the descriptors and
// objects made so far are released by their owners.
GpuResult<std::unique_ptr<GpuRenderer>> GpuRenderer::create(core::UniqueFd lease,
                                                            DisplayDevices devices) {
    if (!lease) {
        return std::unexpected(GpuError::io(EBADF));
    }
    auto impl = std::make_unique<Impl>();
    impl->drm = std::move(devices.drm);
    // Three descriptors are needed: this one for DRM requests, a second for the allocator and the
    // lease itself for the display. The 3 keeps the copies clear of standard input, output and
    // error, and they close on exec.
    impl->drm_fd.reset(::fcntl(lease.get(), F_DUPFD_CLOEXEC, 3));
    if (!impl->drm_fd) {
        return std::unexpected(GpuError::io(errno));
    }
    core::UniqueFd alloc_fd(::fcntl(lease.get(), F_DUPFD_CLOEXEC, 3));
    if (!alloc_fd) {
        return std::unexpected(GpuError::io(errno));
    }

    auto resources = impl->drm->resources(impl->drm_fd.get());
    if (!resources) {
        return std::unexpected(GpuError::io(resources.error()));
    }
    if (resources->crtcs.empty() || resources->connectors.empty()) {
        return std::unexpected(GpuError::gbm("lease has no connectors or CRTCs"));
    }
    // Stored with its error, if any: a missing render node does not stop the renderer, and
    // render_node() reports the reason.
    impl->render_node = impl->drm->render_node(impl->drm_fd.get());
    impl->crtc = resources->crtcs.front();
    impl->connector = resources->connectors.front();
    auto modes = impl->drm->connector_modes(impl->drm_fd.get(), impl->connector);
    if (!modes) {
        return std::unexpected(GpuError::io(modes.error()));
    }
    if (modes->empty()) {
        return std::unexpected(GpuError::gbm("connector has no modes"));
    }
    // The first mode, whatever its flags say: the lease server set it up.
    impl->mode = modes->front();
    impl->width = impl->mode.hdisplay;
    impl->height = impl->mode.vdisplay;
    core::log("[gpu] physical: {}x{}@{}Hz", impl->mode.hdisplay, impl->mode.vdisplay,
              impl->mode.vrefresh);

    // Both descriptors belong to the target from here on; later DRM requests go through drm_fd.
    auto target = devices.scanout->open(std::move(alloc_fd), std::move(lease));
    if (!target) {
        return std::unexpected(target.error());
    }
    impl->target = std::move(*target);
    EGLDisplay display = impl->target->egl_display();
    core::log("[gpu] EGL {}.{}", impl->target->egl_major(), impl->target->egl_minor());

    auto context = gpu::EglContext::create(display);
    if (!context) {
        return std::unexpected(GpuError::egl(context.error()));
    }
    auto gles = gpu::GlesRenderer::create(std::move(*context));
    if (!gles) {
        return std::unexpected(GpuError::gles(gles.error()));
    }
    impl->gles = std::move(*gles);
    impl->formats =
        std::make_shared<const compositor::DmabufFormatSet>(gpu::query_dmabuf_formats(display));
    // Possible only now that the mode has set the screen's size; the default region would drop
    // every change.
    impl->ui_changed = Region(impl->screen());

    for (ScanoutBuffer& b : impl->buffers) {
        auto buffer = impl->alloc_scanout(impl->width, impl->height);
        if (!buffer) {
            return std::unexpected(buffer.error());
        }
        b = std::move(*buffer);
        if (auto cleared = impl->clear_buffer(b); !cleared) {
            return std::unexpected(cleared.error());
        }
    }

    const std::uint32_t connectors[] = {impl->connector};
    // Shows the black first buffer and sets the mode. The first frame is then drawn into the
    // second buffer, out of sight.
    if (auto shown = impl->drm->set_crtc(impl->drm_fd.get(), impl->crtc, impl->buffers[0].fb,
                                         connectors, impl->mode);
        !shown) {
        return std::unexpected(GpuError::io(shown.error()));
    }
    core::log("[gpu] ready: double-buffered {}x{} XRGB8888", impl->width, impl->height);
    impl->current = 0;
    return std::unique_ptr<GpuRenderer>(new GpuRenderer(std::move(impl)));
}

GpuRenderer::GpuRenderer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
GpuRenderer::~GpuRenderer() = default;

std::uint32_t GpuRenderer::width() const {
    return impl_->width;
}
std::uint32_t GpuRenderer::height() const {
    return impl_->height;
}

std::shared_ptr<const compositor::DmabufFormatSet> GpuRenderer::dmabuf_formats() const {
    return impl_->formats;
}

const std::expected<RenderNode, std::string>& GpuRenderer::render_node() const {
    return impl_->render_node;
}

// Takes a whole picture. At an unchanged size it hands over to the other overload with everything
// dirty, so the texture is kept; at a new size it makes a new one. The overloads call each other
// under opposite conditions, so they cannot loop.
RendererResult<TextureHandle> GpuRenderer::import_ui_texture(std::span<const std::uint32_t> pixels,
                                                             std::uint32_t w, std::uint32_t h) {
    const PixelRect whole{0, 0, std::int32_t(w), std::int32_t(h)};
    Impl& m = *impl_;
    if (m.ui && m.ui->width() == std::int32_t(w) && m.ui->height() == std::int32_t(h)) {
        return import_ui_texture(pixels, w, h, std::span<const PixelRect>(&whole, 1));
    }
    // Counted in 64 bits, four bytes a pixel with no padding between rows: 1920x1080 needs 8294400
    // bytes.
    const std::uint64_t need = std::uint64_t(w) * h * 4;
    if (w == 0 || h == 0 || pixels.size_bytes() < need) {
        return std::unexpected(RendererError{
            unexpected_size(pixels.size_bytes(), need, fmt::format("a {}x{} interface", w, h))});
    }
    if (auto current = m.gles->make_current(); !current) {
        return std::unexpected(RendererError{current.error()});
    }
    auto texture = m.gles->upload(reinterpret_cast<const std::uint8_t*>(pixels.data()),
                                  std::int32_t(w), std::int32_t(h), std::size_t(w) * 4, true);
    if (!texture) {
        return std::unexpected(RendererError{texture.error()});
    }
    // Replaced after the upload has succeeded, so a failure leaves the former texture in use.
    m.ui = *texture;
    m.ui_changed.fill();
    return m.ui;
}

// Uploads the dirty rectangles into the existing texture; pixels is still the full picture, from
// which they are cut. An empty list changes nothing and returns the same handle.
RendererResult<TextureHandle> GpuRenderer::import_ui_texture(std::span<const std::uint32_t> pixels,
                                                             std::uint32_t w, std::uint32_t h,
                                                             std::span<const PixelRect> dirty) {
    Impl& m = *impl_;
    if (!m.ui || m.ui->width() != std::int32_t(w) || m.ui->height() != std::int32_t(h)) {
        return import_ui_texture(pixels, w, h);
    }
    const std::uint64_t need = std::uint64_t(w) * h * 4;
    if (pixels.size_bytes() < need) {
        return std::unexpected(RendererError{
            unexpected_size(pixels.size_bytes(), need, fmt::format("a {}x{} interface", w, h))});
    }
    if (auto current = m.gles->make_current(); !current) {
        return std::unexpected(RendererError{current.error()});
    }
    const std::int64_t tw = w;
    const std::int64_t th = h;
    for (const PixelRect& r : dirty) {
        // Both edges are clamped, not the width: x -10 with width 30 becomes columns 0 to 20. What
        // lies wholly outside collapses and is skipped.
        std::int64_t x0 = std::clamp<std::int64_t>(r.x, 0, tw);
        std::int64_t y0 = std::clamp<std::int64_t>(r.y, 0, th);
        std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t(r.x) + r.width, 0, tw);
        std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t(r.y) + r.height, 0, th);
        if (x1 <= x0 || y1 <= y0) {
            continue;
        }
        PixelRect clipped{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0),
                          std::int32_t(y1 - y0)};
        auto updated = m.gles->update(*m.ui, reinterpret_cast<const std::uint8_t*>(pixels.data()),
                                      std::size_t(w) * 4, clipped);
        if (!updated) {
            // Part of the texture may hold the new picture: draw it whole.
            m.ui_changed.fill();
            return std::unexpected(RendererError{updated.error()});
        }
        // Texture coordinates serve as screen coordinates here, which holds while the interface is
        // drawn one to one; frame_changes() redraws everything when it is not.
        m.ui_changed.add(clipped);
    }
    return m.ui;
}

const LayerUploads& GpuRenderer::layer_uploads() const {
    return impl_->uploads;
}

// Makes a drawable texture of a client's buffer: shared memory is copied, in part where the
// previous texture can be reused, while a dmabuf is wrapped without a copy and found again by its
// object. previous is the same surface's last result, or null.
RendererResult<LayerTexture> GpuRenderer::import_layer(const compositor::SurfaceLayer& layer,
                                                       const LayerTexture* previous) {
    Impl& m = *impl_;
    if (auto current = m.gles->make_current(); !current) {
        return std::unexpected(RendererError{current.error()});
    }
    if (const auto* shm = std::get_if<compositor::ShmPixels>(&layer.buffer)) {
        if (shm->fourcc != compositor::fourcc_argb8888 &&
            shm->fourcc != compositor::fourcc_xrgb8888) {
            return std::unexpected(
                RendererError{fmt::format("unsupported shm format 0x{:08x}", shm->fourcc)});
        }
        const std::int64_t row = std::int64_t(shm->width) * 4;
        if (shm->width <= 0 || shm->height <= 0 || shm->stride < row) {
            return std::unexpected(RendererError{
                fmt::format("unexpected buffer size: {}x{} pixels with a stride of {} bytes",
                            shm->width, shm->height, shm->stride)});
        }
        // The last row needs no padding after its pixels. For 100x50 with a stride of 512 that is
        // 49 * 512 + 400 = 25488 bytes.
        const std::uint64_t need =
            std::uint64_t(shm->height - 1) * std::uint64_t(shm->stride) + std::uint64_t(row);
        if (shm->data.size() < need) {
            return std::unexpected(RendererError{unexpected_size(
                shm->data.size(), need,
                fmt::format("{}x{} with a stride of {}", shm->width, shm->height, shm->stride))});
        }
        const bool no_alpha = shm->fourcc == compositor::fourcc_xrgb8888;
        // Reuse needs known damage, a surface number other than 0 that matches, and the same size
        // and alpha handling in both the layer and its texture. Otherwise a full upload makes a
        // new texture.
        if (previous && previous->texture && layer.damage && layer.surface != 0 &&
            previous->surface == layer.surface && previous->width == shm->width &&
            previous->height == shm->height && previous->texture->opaque() == no_alpha &&
            previous->texture->width() == shm->width &&
            previous->texture->height() == shm->height) {
            // The same surface's texture: only what changed goes up.
            const TextureHandle& texture = previous->texture;
            // Taken before the updates: it names the content that the damage is relative to, which
            // layer_changes() checks against what was last drawn.
            const std::uint64_t from = texture->generation();
            for (const compositor::BufferRect& r : *layer.damage) {
                const std::int64_t x0 = std::clamp<std::int64_t>(r.x, 0, shm->width);
                const std::int64_t y0 = std::clamp<std::int64_t>(r.y, 0, shm->height);
                const std::int64_t x1 =
                    std::clamp<std::int64_t>(std::int64_t(r.x) + r.width, 0, shm->width);
                const std::int64_t y1 =
                    std::clamp<std::int64_t>(std::int64_t(r.y) + r.height, 0, shm->height);
                if (x1 <= x0 || y1 <= y0) {
                    continue;
                }
                const PixelRect rect{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0),
                                     std::int32_t(y1 - y0)};
                if (auto updated =
                        m.gles->update(*texture, shm->data.data(), std::size_t(shm->stride), rect);
                    !updated) {
                    return std::unexpected(RendererError{updated.error()});
                }
                ++m.uploads.rects;
                m.uploads.texels += std::uint64_t(rect.width) * std::uint64_t(rect.height);
            }
            LayerTexture t = layer_texture(texture, shm->width, shm->height, layer);
            if (texture->generation() == from) {
                texture->touch(); // nothing changed, yet it is a new frame of it
            }
            t.damage = layer.damage;
            t.damage_from = from;
            return t;
        }
        auto texture = m.gles->upload(shm->data.data(), shm->width, shm->height,
                                      std::size_t(shm->stride), no_alpha);
        if (!texture) {
            return std::unexpected(RendererError{texture.error()});
        }
        ++m.uploads.rects;
        m.uploads.texels += std::uint64_t(shm->width) * std::uint64_t(shm->height);
        return layer_texture(*texture, shm->width, shm->height, layer);
    }

    const auto& dmabuf = std::get<std::shared_ptr<const compositor::Dmabuf>>(layer.buffer);
    if (!dmabuf) {
        return std::unexpected(RendererError{"a dmabuf layer without its dmabuf"});
    }
    // The address alone proves nothing, so both weak pointers must still lead somewhere and the
    // buffer must be this one. An entry that fails is erased and the buffer is imported anew.
    if (auto it = m.imported.find(dmabuf.get()); it != m.imported.end()) {
        auto same = it->second.dmabuf.lock();
        auto texture = it->second.texture.lock();
        if (same == dmabuf && texture) {
            // The client drew into it again: its content is new, as far as
            // the layer's damage says.
            const std::uint64_t from = texture->generation();
            // Nothing is uploaded for a dmabuf, so the count must be raised by hand or the next
            // frame would take the texture as unchanged.
            texture->touch();
            LayerTexture t = layer_texture(texture, dmabuf->width, dmabuf->height, layer);
            t.damage = layer.damage;
            t.damage_from = from;
            return t;
        }
        m.imported.erase(it);
    }
    auto image = gpu::import_dmabuf(m.target->egl_display(), *dmabuf);
    if (!image) {
        return std::unexpected(RendererError{image.error()});
    }
    auto texture = m.gles->wrap_image(std::move(*image), dmabuf->width, dmabuf->height,
                                      dmabuf->fourcc == compositor::fourcc_xrgb8888);
    if (!texture) {
        return std::unexpected(RendererError{texture.error()});
    }
    // No damage is set on a first import: the new texture's id matches no layer of the last frame,
    // so the layer is redrawn whole anyway.
    m.imported[dmabuf.get()] = {dmabuf, *texture};
    return layer_texture(*texture, dmabuf->width, dmabuf->height, layer);
}

// Against the previous frame: a layer drawn at the same place whose texels
// changed in place redraws only what changed; any other layer, new, gone,
// moved or of another texture, redraws what it covers and what it covered.
void GpuRenderer::Impl::layer_changes(Region& changed, std::span<const LayerTexture> layers,
                                      const std::vector<LayerKey>& keys) {
    // An old layer is paired at most once, so two layers that look alike, with the same texture
    // and place, each need a partner of their own.
    std::vector<bool> matched(last_layers.size(), false);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const LayerKey& k = keys[i];
        std::optional<std::size_t> before;
        for (std::size_t j = 0; j < last_layers.size(); ++j) {
            if (!matched[j] && last_layers[j].same_place(k)) {
                before = j;
                break;
            }
        }
        if (!before) {
            if (auto r = band_rect(k)) {
                changed.add(*r);
            }
            continue;
        }
        matched[*before] = true;
        const LayerKey& old = last_layers[*before];
        if (old.generation == k.generation) {
            continue;
        }
        const LayerTexture& layer = layers[i];
        // Damage tells the whole difference only if the last frame drew the generation it starts
        // from. Say generation 4 was drawn and two imports followed, the second starting from 5: 5
        // is not 4, so the layer is redrawn whole.
        if (layer.damage && layer.damage_from == old.generation) {
            for (const compositor::BufferRect& r : *layer.damage) {
                if (auto on_screen = screen_rect(layer, r)) {
                    changed.add(*on_screen);
                }
            }
        } else if (auto r = band_rect(k)) {
            changed.add(*r);
        }
    }
    // Whatever is left without a partner has gone or moved away, and the place it covered must be
    // drawn over.
    for (std::size_t j = 0; j < last_layers.size(); ++j) {
        if (!matched[j]) {
            if (auto r = band_rect(last_layers[j])) {
                changed.add(*r);
            }
        }
    }
    // Layers in another order: what they share may look different.
    if (keys.size() == last_layers.size() &&
        !std::equal(keys.begin(), keys.end(), last_layers.begin(),
                    [](const LayerKey& a, const LayerKey& b) { return a.same_place(b); })) {
        // The comparison goes index by index, so one moved layer also brings in the rectangles of
        // the others. That redraws more than the least possible, with the same picture as a
        // result.
        for (const LayerKey& k : keys) {
            if (auto r = band_rect(k)) {
                changed.add(*r);
            }
        }
    }
}

// Returns what differs from the latest frame's inputs and then records the new ones. The record is
// made even if drawing fails later, so the caller must put the result into the buffers' stale
// regions or the change is lost.
Region GpuRenderer::Impl::frame_changes(const TextureHandle* ui_texture,
                                        std::span<const LayerTexture> layers, bool show_layers,
                                        std::uint32_t w, std::uint32_t h) {
    Region changed(screen());
    const Texture* tex = ui_texture && *ui_texture ? ui_texture->get() : nullptr;
    const std::uint64_t ui_id = tex ? tex->id() : 0;
    const std::uint64_t ui_generation = tex ? tex->generation() : 0;
    std::vector<LayerKey> keys = keys_of(layers);

    // An interface texture of another size is stretched to w x h, so its changed rectangles do not
    // name screen pixels.
    const bool mapped_one_to_one =
        !tex || (tex->width() == std::int32_t(w) && tex->height() == std::int32_t(h));
    if (!framed || w != last_w || h != last_h || show_layers != last_show_layers ||
        ui_id != last_ui || !mapped_one_to_one) {
        changed.fill();
    } else {
        // For the interface's own texture the exact rectangles are known. For any other texture a
        // new generation says merely that something changed, so all is redrawn.
        if (tex && tex == ui.get()) {
            changed.add(ui_changed);
        } else if (ui_generation != last_ui_generation) {
            changed.fill();
        }
        if (show_layers) {
            layer_changes(changed, layers, keys);
        }
    }
    // Cleared even when another texture was drawn: going back to the interface's own changes the
    // id, which redraws everything.
    ui_changed.clear();
    framed = true;
    last_ui = ui_id;
    last_ui_generation = ui_generation;
    last_w = w;
    last_h = h;
    last_show_layers = show_layers;
    last_layers = std::move(keys);
    return changed;
}

// Redraws the buffer's stale rectangles; false when a texture could not be
// drawn, so the buffer's picture is not the frame's.
bool GpuRenderer::Impl::draw(ScanoutBuffer& b, const TextureHandle* ui_texture,
                             std::span<const LayerTexture> layers, bool show_layers,
                             std::uint32_t w, std::uint32_t h) {
    const Texture* tex = ui_texture && *ui_texture ? ui_texture->get() : nullptr;
    bool ui_failed = false;
    std::vector<bool> layer_failed(layers.size(), false);
    std::vector<std::optional<Placement>> placed;
    for (const LayerTexture& layer : layers) {
        // Worked out once for the frame; an empty entry keeps a layer out of the loops below, as
        // do all of them when layers are not shown.
        placed.push_back(show_layers ? place_in_band(layer) : std::nullopt);
    }
    // The black and the interface under everything.
    auto draw_under = [&](const PixelRect& rect) {
        gles->clip(rect);
        gles->clear_black();
        if (tex && !ui_failed) {
            auto drawn = gles->draw(*tex, {0, 0, tex->width(), tex->height()},
                                    {0, 0, std::int32_t(w), std::int32_t(h)});
            if (!drawn) {
                core::log("[render] draw interface texture: {}", drawn.error());
                // Skips the texture for the remaining rectangles, so a failure is logged once a
                // frame and not once a rectangle.
                ui_failed = true;
            }
        }
    };
    auto contains = [](const PixelRect& outer, const PixelRect& inner) {
        return inner.x >= outer.x && inner.y >= outer.y &&
               std::int64_t(inner.x) + inner.width <= std::int64_t(outer.x) + outer.width &&
               std::int64_t(inner.y) + inner.height <= std::int64_t(outer.y) + outer.height;
    };
    for (const PixelRect& rect : b.stale.rects()) {
        // With layers off, or a rectangle outside the band, there is nothing but black and
        // interface to draw.
        const PixelRect in_band = show_layers ? band_clip(rect) : PixelRect{};
        if (in_band.height < 1) {
            draw_under(rect);
            continue;
        }
        // The rows of the rectangle above and below the band.
        const PixelRect above{rect.x, rect.y, rect.width, in_band.y - rect.y};
        const PixelRect below{rect.x, in_band.y + in_band.height, rect.width,
                              rect.y + rect.height - in_band.y - in_band.height};
        // The topmost opaque layer that covers the band's part hides all
        // under it there.
        std::size_t first = 0;
        bool hidden = false;
        // Searched from the top down, so the first hit is the topmost. Drawing then starts at it,
        // and the interface and lower layers are skipped there.
        for (std::size_t i = layers.size(); i-- > 0;) {
            if (placed[i] && layers[i].opaque && layers[i].texture &&
                contains(placed[i]->dst, in_band)) {
                first = i;
                hidden = true;
                break;
            }
        }
        if (hidden) {
            for (const PixelRect& part : {above, below}) {
                if (part.height > 0) {
                    draw_under(part);
                }
            }
        } else {
            draw_under(rect);
        }
        // Layers are drawn at their full rectangle; this clip keeps them inside the band and the
        // stale part.
        gles->clip(in_band);
        for (std::size_t i = first; i < layers.size(); ++i) {
            const LayerTexture& layer = layers[i];
            if (!placed[i] || layer_failed[i]) {
                continue;
            }
            std::expected<void, std::string> drawn =
                layer.texture ? gles->draw(*layer.texture, placed[i]->texcoords, placed[i]->dst,
                                           placed[i]->smooth, !layer.opaque)
                              : std::unexpected(std::string("no texture"));
            if (!drawn) {
                core::log("[render] draw layer at ({},{}): {}", layer.x, layer.y, drawn.error());
                layer_failed[i] = true;
            }
        }
    }
    return !ui_failed &&
           std::find(layer_failed.begin(), layer_failed.end(), true) == layer_failed.end();
}

// Returns true when a buffer was put on screen and false when the screen already showed this
// frame. After an error the next call tries again, as screen_current stays false.
GpuResult<bool> GpuRenderer::render_frame(const TextureHandle* ui_texture,
                                          std::span<const LayerTexture> layers, bool show_layers,
                                          std::uint32_t w, std::uint32_t h) {
    Impl& m = *impl_;
    if (auto current = m.gles->make_current(); !current) {
        return std::unexpected(GpuError::gles(current.error()));
    }
    // Spare textures for as many layers as this frame has.
    m.gles->set_spare_limit(std::min<std::size_t>(layers.size() + 1, 65));
    const int back = 1 - m.current;
    Region changed = m.frame_changes(ui_texture, layers, show_layers, w, h);
    if (changed.empty() && m.screen_current) {
        // Nothing new: the screen shows this frame already.
        return false;
    }
    m.screen_current = false;
    // Both buffers collect the change, since the one on screen misses it too. If A changes and
    // then B, the second frame goes to the buffer that never saw A, and its region holds A and B.
    for (ScanoutBuffer& b : m.buffers) {
        b.stale.add(changed);
    }
    ScanoutBuffer& b = m.buffers[back];
    bool whole = true;
    // The back buffer can be up to date already, when it was drawn but the last SETCRTC failed;
    // then just showing it is tried again.
    if (!b.stale.empty()) {
        if (auto begun = m.gles->begin(b.target, b.width, b.height); !begun) {
            return std::unexpected(GpuError::gles(begun.error()));
        }
        whole = m.draw(b, ui_texture, layers, show_layers, w, h);
        if (auto done = m.gles->finish(); !done) {
            // After a failed finish the buffer's content is unknown, so all of it must be redrawn.
            // A failed begin() above leaves the region as it was, for nothing was drawn.
            b.stale.fill();
            return std::unexpected(GpuError::gles(done.error()));
        }
        b.stale.clear();
        if (!whole) {
            b.stale.fill();
        }
    }
    const std::uint32_t connectors[] = {m.connector};
    // Comes after finish() has waited for the GPU, so the display does not scan out a half-drawn
    // picture.
    if (auto shown = m.drm->set_crtc(m.drm_fd.get(), m.crtc, b.fb, connectors, m.mode); !shown) {
        return std::unexpected(GpuError::io(shown.error()));
    }
    m.current = back;
    // A frame that could not draw everything is tried again.
    m.screen_current = whole;
    return true;
}

// The context must be current, as collect() deletes GL objects in it.
RendererResult<> GpuRenderer::cleanup() {
    Impl& m = *impl_;
    if (auto current = m.gles->make_current(); !current) {
        return std::unexpected(RendererError{current.error()});
    }
    m.gles->collect();
    // An entry is useless once either side is gone. import_layer() would notice that too, but only
    // for a buffer at the same address, so the rest would pile up.
    std::erase_if(m.imported, [](const auto& entry) {
        return entry.second.dmabuf.expired() || entry.second.texture.expired();
    });
    return {};
}

} // namespace vanter::backend
