#include "compositor/orvel_compositor.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/log.hpp"
#include "protocol/wayland-core-server-protocol.h"
#include "protocol/xdg-shell-server-protocol.h"

namespace vanter::compositor {

using server::alive;

bool Toplevel::alive() const {
    return server::alive(toplevel) && server::alive(surface);
}

std::shared_ptr<server::Surface> Toplevel::live_surface() const {
    return alive() ? server::alive(surface) : nullptr;
}

wl_client* Toplevel::client() const {
    auto t = toplevel.lock();
    return t && t->resource() ? t->client() : nullptr;
}

namespace {

// The surface shows nothing any more: the buffer goes back to the client.
void let_go(CachedBuffer& record) {
    if (auto held = alive(record.buffer)) {
        held->release();
    }
    record.buffer.reset();
    record.copies.reset();
    record.copied = false;
    record.unpublished.reset();
}

void add_all(Damage& into, const Damage& from) {
    if (!from) {
        into.reset();
        return;
    }
    for (const BufferRect& r : *from) {
        add_damage(into, r);
    }
}

// A rectangle of client values inside a buffer of `size`, in 64 bits.
std::optional<BufferRect> clipped(std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                  std::int64_t y1, server::Point size) {
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    x1 = std::min<std::int64_t>(x1, size.x);
    y1 = std::min<std::int64_t>(y1, size.y);
    if (x1 <= x0 || y1 <= y0) {
        return std::nullopt;
    }
    return BufferRect{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0),
                      std::int32_t(y1 - y0)};
}

// Whether a region as its client built it covers all of a w x h surface
// (for certain: a rectangle added over all of it that nothing later takes
// away from).
bool region_covers(const std::optional<server::RegionOps>& region, std::int32_t w, std::int32_t h) {
    if (!region) {
        return false; // no opaque region set: nothing is opaque
    }
    bool covered = false;
    for (const auto& op : region->ops) {
        const auto& r = op.rect;
        const std::int64_t x1 = std::int64_t(r.x) + r.width, y1 = std::int64_t(r.y) + r.height;
        if (op.add && r.x <= 0 && r.y <= 0 && x1 >= w && y1 >= h) {
            covered = true;
        } else if (!op.add && r.x < w && r.y < h && x1 > 0 && y1 > 0 && r.width > 0 &&
                   r.height > 0) {
            covered = false;
        }
    }
    return covered;
}

} // namespace

bool frame_lines_logged() {
    const char* value = std::getenv("VANTER_DEBUG_COMPOSITOR");
    return value != nullptr && std::string_view(value) == "1";
}

bool ShmCopy::lent() const {
    if (pixels.data.holders() > 1) {
        return true;
    }
    // The last other holder let go on another thread: its reads come first.
    std::atomic_thread_fence(std::memory_order_acquire);
    return false;
}

std::uint32_t timestamp_ms() {
    using clock = std::chrono::steady_clock;
    static const clock::time_point epoch = clock::now();
    auto elapsed = clock::now() - epoch;
    if (elapsed.count() < 0) {
        return 0;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::uint32_t(std::uint64_t(ms)); // wraps after about 49.7 days
}

OrvelCompositor::OrvelCompositor(wl_display* display, std::shared_ptr<LayerList> layers,
                                 std::shared_ptr<RenderWaker> waker,
                                 std::shared_ptr<ClientActiveFlag> client_active)
    : client_active(std::move(client_active))
    , layers(std::move(layers))
    , waker(std::move(waker))
    , display_(display) {}

// Commits and layers

void OrvelCompositor::commit(server::Surface& surface) {
    if (frame_lines) {
        core::log("[compositor] commit() on surface {}", surface.describe());
    }

    // The buffer bookkeeping. A buffer we still hold is released when a
    // different buffer or a null attach replaces it; a shared-memory buffer
    // of the window is released as soon as the rebuild below has copied it.
    auto xdg = alive(surface.xdg_surface);
    auto window =
        xdg ? std::dynamic_pointer_cast<server::XdgToplevel>(alive(xdg->role_object)) : nullptr;
    bool attached = false;
    bool unmapped = false;
    if (surface.current.attach) {
        server::BufferAttach attach = std::move(*surface.current.attach);
        surface.current.attach.reset();
        if (!attach.null) {
            auto next = attach.buffer.lock();
            auto& record = surface.data_or_insert<CachedBuffer>();
            if (record.id == 0) {
                record.id = next_surface_id_++;
            }
            auto held = alive(record.buffer);
            if (held && held != next) {
                held->release();
            }
            record.buffer = next;
            record.copied = false;
            const server::Point size =
                next ? server::Point{next->width(), next->height()} : server::Point{};
            if (size != record.size) {
                // All of it is new: the copies are of another size.
                record.copies.reset();
                record.unpublished.reset();
                record.size = size;
            } else {
                Damage damage = buffer_damage(surface.current, size);
                add_all(record.unpublished, damage);
                if (record.copies) {
                    for (ShmCopy& copy : record.copies->slots) {
                        add_all(copy.missing, damage);
                    }
                }
            }
            attached = true;
        } else if (auto* record = surface.data<CachedBuffer>()) {
            unmapped = record->copied || alive(record->buffer);
            let_go(*record);
        }
    }
    // A window unmapped by a null buffer maps again as a new one does: an
    // initial commit, answered with a configure.
    if (window) {
        if (unmapped) {
            window->unmap();
        } else if (attached) {
            window->awaiting_initial_commit = false;
        } else if (window->awaiting_initial_commit) {
            window->awaiting_initial_commit = false;
            show_window(*window, false);
        }
    }
}

void OrvelCompositor::committed(server::Surface&) {
    // Once for the whole tree that the commit made current: a parent and
    // its synchronised sub-surfaces reach the render loop together.
    if (!toplevel) {
        return;
    }
    if (auto root = toplevel->live_surface()) {
        rebuild_layers(*root);
    }
}

void OrvelCompositor::surface_destroyed(server::Surface& surface) {
    // Nothing shows the buffer any more: the client may have it back.
    if (auto* record = surface.data<CachedBuffer>()) {
        let_go(*record);
    }
}

void OrvelCompositor::attach_dropped(server::Surface& surface, server::Buffer& buffer) {
    // Never shown: the client may have it back, unless the surface still
    // shows it from an earlier commit.
    if (auto* record = surface.data<CachedBuffer>()) {
        if (alive(record->buffer).get() == &buffer) {
            return;
        }
    }
    buffer.release();
}

server::Point OrvelCompositor::geometry_offset(const server::Surface& root) const {
    const auto& geometry = root.current.window_geometry;
    return geometry ? server::Point{geometry->x, geometry->y} : server::Point{};
}

namespace {

// A rectangle of buffer pixels in 64 bits.
struct Span {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    std::size_t bytes() const {
        return empty() ? 0 : std::size_t(x1 - x0) * std::size_t(y1 - y0) * 4;
    }
};

// The whole pixels that a source rectangle touches, inside the buffer.
Span pixels_of(const SourceRect& r, server::Point buffer) {
    return {std::max<std::int64_t>(0, std::int64_t(std::floor(r.x))),
            std::max<std::int64_t>(0, std::int64_t(std::floor(r.y))),
            std::min<std::int64_t>(buffer.x, std::int64_t(std::ceil(r.x + r.width))),
            std::min<std::int64_t>(buffer.y, std::int64_t(std::ceil(r.y + r.height)))};
}

// Where a point of the buffer (fractions of its rows and columns) is shown:
// the inverse turn. Only the quarter turns differ from their inverse; the
// flips undo themselves.
Fraction buffer_to_shown(BufferTransform t, double p, double q) {
    BufferTransform inverse = t == BufferTransform::Rotate90    ? BufferTransform::Rotate270
                              : t == BufferTransform::Rotate270 ? BufferTransform::Rotate90
                                                                : t;
    return shown_to_buffer(inverse, p, q);
}

// The part of `source` (buffer pixels) that the shown fractions
// [u0, u1] x [v0, v1] of the drawn rectangle come from.
SourceRect source_part(const SourceRect& source, BufferTransform t, double u0, double v0, double u1,
                       double v1) {
    Fraction a = shown_to_buffer(t, u0, v0);
    Fraction b = shown_to_buffer(t, u1, v1);
    return {source.x + std::min(a.x, b.x) * source.width,
            source.y + std::min(a.y, b.y) * source.height, std::abs(a.x - b.x) * source.width,
            std::abs(a.y - b.y) * source.height};
}

bool same_part(const SourceRect& a, const SourceRect& b) {
    constexpr double eps = 1e-6;
    return std::abs(a.x - b.x) < eps && std::abs(a.y - b.y) < eps &&
           std::abs(a.width - b.width) < eps && std::abs(a.height - b.height) < eps;
}

} // namespace

std::optional<Shown> shown_of(const server::SurfaceState& state, server::Point buffer) {
    if (buffer.x <= 0 || buffer.y <= 0) {
        return std::nullopt;
    }
    const double scale = std::max(1, state.buffer_scale);
    const auto transform = BufferTransform(std::uint32_t(state.buffer_transform) & 7);
    double sw = buffer.x / scale;
    double sh = buffer.y / scale;
    if (std::uint32_t(transform) % 2 == 1) {
        std::swap(sw, sh);
    }
    const server::ViewportState& v = state.viewport;
    const bool cropped = v.src_width != -1;
    SourceRect crop = cropped ? SourceRect{v.src_x, v.src_y, v.src_width, v.src_height}
                              : SourceRect{0, 0, sw, sh};
    double w = v.dst_width != -1 ? v.dst_width : crop.width;
    double h = v.dst_width != -1 ? v.dst_height : crop.height;
    Shown shown;
    shown.width = std::int32_t(std::clamp<double>(std::round(w), 0, 1 << 30));
    shown.height = std::int32_t(std::clamp<double>(std::round(h), 0, 1 << 30));
    if (shown.width < 1 || shown.height < 1) {
        return std::nullopt;
    }
    shown.transform = transform;
    // The crop is in the surface's own (turned, scaled) coordinates.
    shown.source =
        source_part(SourceRect{0, 0, double(buffer.x), double(buffer.y)}, transform, crop.x / sw,
                    crop.y / sh, (crop.x + crop.width) / sw, (crop.y + crop.height) / sh);
    return shown;
}

Damage buffer_damage(const server::SurfaceState& state, server::Point size) {
    // A new buffer without any damage: taken as all new, as a client that
    // forgot to say would want it.
    if (state.damage.empty() && state.buffer_damage.empty()) {
        return std::nullopt;
    }
    Damage damage = std::vector<BufferRect>{};
    for (const server::Rect& r : state.buffer_damage) {
        if (auto c = clipped(r.x, r.y, std::int64_t(r.x) + r.width, std::int64_t(r.y) + r.height,
                             size)) {
            add_damage(damage, *c);
        }
    }
    if (!state.damage.empty()) {
        auto shown = shown_of(state, size);
        if (!shown) {
            return std::nullopt;
        }
        for (const server::Rect& r : state.damage) {
            // Surface pixels to buffer pixels, through the viewport, the
            // scale and the transform.
            SourceRect part =
                source_part(shown->source, shown->transform, double(r.x) / shown->width,
                            double(r.y) / shown->height, (double(r.x) + r.width) / shown->width,
                            (double(r.y) + r.height) / shown->height);
            if (auto c = clipped(std::int64_t(std::floor(part.x)), std::int64_t(std::floor(part.y)),
                                 std::int64_t(std::ceil(part.x + part.width)),
                                 std::int64_t(std::ceil(part.y + part.height)), size)) {
                add_damage(damage, *c);
            }
        }
    }
    return damage;
}

std::optional<SurfaceLayer> OrvelCompositor::place(BufferData buffer, const Shown& shown,
                                                   server::Position origin,
                                                   const SourceRect& held) {
    // What of the source the held pixels cover, in buffer pixels.
    const SourceRect& s = shown.source;
    double x0 = std::max(s.x, held.x), y0 = std::max(s.y, held.y);
    double x1 = std::min(s.x + s.width, held.x + held.width);
    double y1 = std::min(s.y + s.height, held.y + held.height);
    if (x1 <= x0 || y1 <= y0 || s.width <= 0 || s.height <= 0) {
        return std::nullopt;
    }
    SourceRect part{x0, y0, x1 - x0, y1 - y0};
    std::int64_t dx = origin.x, dy = origin.y, dw = shown.width, dh = shown.height;
    if (!same_part(part, s)) {
        // Only part of the source is held (a copy cut to the band): draw it
        // where it belongs.
        Fraction a = buffer_to_shown(shown.transform, (x0 - s.x) / s.width, (y0 - s.y) / s.height);
        Fraction b = buffer_to_shown(shown.transform, (x1 - s.x) / s.width, (y1 - s.y) / s.height);
        const double fx0 = std::min(a.x, b.x), fx1 = std::max(a.x, b.x);
        const double fy0 = std::min(a.y, b.y), fy1 = std::max(a.y, b.y);
        dx = origin.x + std::llround(fx0 * double(shown.width));
        dy = origin.y + std::llround(fy0 * double(shown.height));
        dw = std::llround((fx1 - fx0) * double(shown.width));
        dh = std::llround((fy1 - fy0) * double(shown.height));
        if (dw < 1 || dh < 1) {
            return std::nullopt;
        }
    }
    SurfaceLayer layer;
    layer.buffer = std::move(buffer);
    layer.x = server::saturate32(dx);
    layer.y = server::saturate32(dy);
    layer.width = std::int32_t(dw);
    layer.height = std::int32_t(dh);
    layer.source = SourceRect{part.x - held.x, part.y - held.y, part.width, part.height};
    layer.transform = shown.transform;
    return layer;
}

bool OrvelCompositor::copy_shown(CachedBuffer& record, server::ShmBuffer& buffer,
                                 const Shown& shown, server::Position origin) {
    const server::Point size{buffer.width(), buffer.height()};
    // The whole buffer where it fits (a later crop or move without a new
    // buffer is then drawn right), else the shown source, else what of it
    // the band shows now.
    Span rect{0, 0, size.x, size.y};
    if (rect.bytes() > max_copy_bytes) {
        rect = pixels_of(shown.source, size);
    }
    if (rect.bytes() > max_copy_bytes) {
        const double bx0 = std::max<double>(0, double(-origin.x) / shown.width);
        const double by0 = std::max<double>(0, double(-origin.y) / shown.height);
        const double bx1 = std::min<double>(1, double(client_area_width - origin.x) / shown.width);
        const double by1 =
            std::min<double>(1, double(client_area_height - origin.y) / shown.height);
        if (bx1 <= bx0 || by1 <= by0) {
            return false;
        }
        rect = pixels_of(source_part(shown.source, shown.transform, bx0, by0, bx1, by1), size);
    }
    if (rect.empty() || rect.bytes() > max_copy_bytes) {
        return false;
    }
    const std::int32_t w = std::int32_t(rect.x1 - rect.x0);
    const std::int32_t h = std::int32_t(rect.y1 - rect.y0);
    if (record.copies) {
        const ShmCopy& latest = record.copies->latest();
        if (latest.x != rect.x0 || latest.y != rect.y0 || latest.pixels.width != w ||
            latest.pixels.height != h) {
            // Another part of the buffer: copies of the old part are no use.
            record.copies.reset();
            record.unpublished.reset();
        }
    }
    if (!record.copies) {
        record.copies = std::make_shared<ShmCopies>();
    }
    ShmCopies& copies = *record.copies;
    // The latest copy where no layer holds it, else another free one, else a
    // new one.
    std::optional<std::size_t> pick;
    if (!copies.slots.empty() && !copies.slots[copies.front].lent()) {
        pick = copies.front;
    }
    for (std::size_t i = 0; !pick && i < copies.slots.size(); ++i) {
        if (!copies.slots[i].lent()) {
            pick = i;
        }
    }
    if (!pick) {
        if (copies.slots.size() >= max_copies) {
            // The oldest goes; whoever holds it keeps its memory until done.
            std::size_t oldest = copies.front == 0 ? 1 : 0;
            copies.slots.erase(copies.slots.begin() + std::ptrdiff_t(oldest));
            copies.front -= copies.front > oldest ? 1 : 0;
        }
        const std::size_t bytes = rect.bytes();
        if (!make_room(bytes)) {
            return false;
        }
        auto lease = pool_->acquire(bytes);
        ShmCopy fresh{ShmPixels{std::move(lease.pixels), 0, w, h, w * 4},
                      lease.bytes,
                      rect.x0,
                      rect.y0,
                      std::nullopt,
                      ByteCharge(retained_bytes_, bytes)};
        copies.slots.push_back(std::move(fresh));
        pick = copies.slots.size() - 1;
    }
    ShmCopy& copy = copies.slots[*pick];
    copy.pixels.fourcc =
        buffer.format() == WL_SHM_FORMAT_ARGB8888 ? fourcc_argb8888 : fourcc_xrgb8888;
    // What it lacks, from the client's buffer, which holds the whole frame.
    const std::size_t stride = std::size_t(w) * 4;
    auto fill = [&](const BufferRect& r) {
        auto c = clipped(std::max<std::int64_t>(r.x, rect.x0), std::max<std::int64_t>(r.y, rect.y0),
                         std::min<std::int64_t>(std::int64_t(r.x) + r.width, rect.x1),
                         std::min<std::int64_t>(std::int64_t(r.y) + r.height, rect.y1), size);
        if (!c) {
            return true;
        }
        std::uint8_t* to =
            copy.bytes + std::size_t(c->y - rect.y0) * stride + std::size_t(c->x - rect.x0) * 4;
        return buffer.copy_rect(to, stride, server::Rect{c->x, c->y, c->width, c->height});
    };
    bool ok = true;
    if (!copy.missing) {
        ok = fill(BufferRect{std::int32_t(rect.x0), std::int32_t(rect.y0), w, h});
    } else {
        for (const BufferRect& r : *copy.missing) {
            ok = ok && fill(r);
        }
    }
    if (!ok) {
        // The client's memory failed under the copy: it holds nothing useful.
        copy.missing.reset();
        return false;
    }
    copy.missing = std::vector<BufferRect>{};
    copies.front = *pick;
    record.copied = true;
    return true;
}

bool OrvelCompositor::make_room(std::size_t bytes) {
    if (*retained_bytes_ + bytes <= max_retained_bytes) {
        return true;
    }
    for (auto& entry : retained_) {
        auto surface = alive(entry);
        auto* record = surface ? surface->data<CachedBuffer>() : nullptr;
        if (record && record->copies && record->walked_in != rebuild_) {
            record->copies.reset();
            record->copied = false;
            record->unpublished.reset();
            if (*retained_bytes_ + bytes <= max_retained_bytes) {
                break;
            }
        }
    }
    prune_retained();
    return *retained_bytes_ + bytes <= max_retained_bytes;
}

void OrvelCompositor::prune_retained() {
    std::erase_if(retained_, [](const std::weak_ptr<server::Surface>& entry) {
        auto surface = alive(entry);
        auto* record = surface ? surface->data<CachedBuffer>() : nullptr;
        if (record && !record->copies) {
            record->retained = false;
        }
        return !record || !record->copies;
    });
}

std::optional<SurfaceLayer> OrvelCompositor::surface_layer(server::Surface& surface,
                                                           server::Position origin,
                                                           std::size_t& bytes, bool& excess) {
    auto* record = surface.data<CachedBuffer>();
    if (!record) {
        return std::nullopt;
    }
    auto shown = shown_of(surface.current, record->size);
    if (!shown) {
        return std::nullopt;
    }
    const SourceRect whole{0, 0, double(record->size.x), double(record->size.y)};
    // Drawn opaque: a buffer without alpha, or one whose opaque region
    // covers the surface.
    auto opaque = [&](bool no_alpha) {
        return no_alpha ||
               region_covers(surface.current.opaque_region, shown->width, shown->height);
    };
    // Its identity and what changed since the render loop's last layer of
    // it, in the layer's own buffer pixels.
    auto published = [&](std::optional<SurfaceLayer> layer, std::int64_t dx, std::int64_t dy,
                         server::Point held) {
        if (!layer) {
            return layer;
        }
        layer->surface = record->id;
        if (record->unpublished) {
            layer->damage = std::vector<BufferRect>{};
            for (const BufferRect& r : *record->unpublished) {
                if (auto c = clipped(r.x - dx, r.y - dy, std::int64_t(r.x) + r.width - dx,
                                     std::int64_t(r.y) + r.height - dy, held)) {
                    add_damage(layer->damage, *c);
                }
            }
        }
        record->unpublished = std::vector<BufferRect>{};
        return layer;
    };
    auto held = alive(record->buffer);
    if (held && held->kind() == server::Buffer::Kind::Dmabuf) {
        if (excess) {
            return std::nullopt;
        }
        const auto& dmabuf = static_cast<server::DmabufBuffer&>(*held).dmabuf();
        auto layer = place(dmabuf, *shown, origin, whole);
        if (layer) {
            layer->opaque = opaque(dmabuf->fourcc == fourcc_xrgb8888);
        }
        return published(std::move(layer), 0, 0, record->size);
    }
    if (held && held->kind() == server::Buffer::Kind::Shm && !excess) {
        auto& shm = static_cast<server::ShmBuffer&>(*held);
        // The room the copy may take, before taking it.
        std::size_t most =
            std::min(std::size_t(shm.width()) * std::size_t(shm.height()) * 4, max_copy_bytes);
        if (bytes + most > max_layer_bytes) {
            excess = true;
            return std::nullopt;
        }
        if (!copy_shown(*record, shm, *shown, origin)) {
            // Nothing of it can be held (it stays with us until it can), or
            // the client's memory failed under the copy.
            return std::nullopt;
        }
        held->release();
        record->buffer.reset();
        if (!record->retained) {
            record->retained = true;
            if (retained_.size() >= 16 && std::has_single_bit(retained_.size())) {
                prune_retained();
            }
            retained_.push_back(
                std::static_pointer_cast<server::Surface>(surface.shared_from_this()));
        }
    }
    if (!record->copied || !record->copies) {
        return std::nullopt;
    }
    const ShmCopy& copy = record->copies->latest();
    std::size_t size = copy.pixels.data.size();
    if (excess || bytes + size > max_layer_bytes) {
        excess = true;
        return std::nullopt;
    }
    bytes += size;
    auto layer = place(copy.pixels, *shown, origin,
                       SourceRect{double(copy.x), double(copy.y), double(copy.pixels.width),
                                  double(copy.pixels.height)});
    if (layer) {
        layer->opaque = opaque(copy.pixels.fourcc == fourcc_xrgb8888);
    }
    return published(std::move(layer), copy.x, copy.y,
                     server::Point{copy.pixels.width, copy.pixels.height});
}

void OrvelCompositor::rebuild_layers(server::Surface& root) {
    server::Point geo = geometry_offset(root);
    ++rebuild_;
    // Which surfaces the window shows first, so that making room for a new
    // copy never takes the copy of a surface still to come in this rebuild.
    std::vector<std::pair<server::Surface*, server::Position>> visits;
    bool whole = root.walk(
        [&](server::Surface& surface, server::Position at) {
            if (auto* record = surface.data<CachedBuffer>()) {
                record->walked_in = rebuild_;
            }
            visits.emplace_back(&surface, at);
        },
        max_walk_surfaces);

    std::vector<SurfaceLayer> next;
    std::size_t bytes = 0;
    bool excess = false;
    std::size_t left_out = 0;
    for (auto [surface, at] : visits) {
        server::Position origin{at.x - geo.x, at.y - geo.y};
        bool was_excess = excess || next.size() >= max_layers;
        excess = was_excess;
        auto layer = surface_layer(*surface, origin, bytes, excess);
        if (layer) {
            next.push_back(std::move(*layer));
        } else if (excess) {
            auto* record = surface->data<CachedBuffer>();
            left_out += record && (record->copied || alive(record->buffer)) ? 1 : 0;
        }
    }
    if ((left_out != 0 || !whole) && !bound_reported_) {
        bound_reported_ = true;
        core::log("[compositor] window tree beyond what one frame holds ({} surfaces, {} layers, "
                  "{} MiB): {} layers not drawn{}",
                  max_walk_surfaces, max_layers, max_layer_bytes >> 20, left_out,
                  whole ? "" : ", further surfaces not walked");
    }
    if (next.empty()) {
        return;
    }
    if (frame_lines) {
        core::log("[compositor] commit produced {} layers (geo_offset ({}, {}))", next.size(),
                  geo.x, geo.y);
    }
    layers->replace(std::move(next));
    waker->wake();
}

// Shell policy

void OrvelCompositor::new_toplevel(server::XdgToplevel& window) {
    core::log("[compositor] new xdg_toplevel created");
    show_window(window, true);
}

void OrvelCompositor::show_window(server::XdgToplevel& window, bool is_new) {
    auto& pending = window.pending;
    pending.size = {window_width, window_height};
    for (std::uint32_t state : {XDG_TOPLEVEL_STATE_FULLSCREEN, XDG_TOPLEVEL_STATE_ACTIVATED}) {
        if (std::find(pending.states.begin(), pending.states.end(), state) ==
            pending.states.end()) {
            pending.states.push_back(state);
        }
    }
    window.send_configure();

    auto surface = alive(window.surface);
    if (auto* keyboard = seat->keyboard(); keyboard && surface) {
        keyboard->set_focus(surface, wl_display_next_serial(display_));
        core::log("[compositor] keyboard focus set on toplevel");
    }
    // A window shown again has entered the output already.
    if (is_new) {
        if (surface) {
            output->enter(*surface);
        }
        core::log("[compositor] wl_surface.enter sent for output");
    }
    client_active->store(true, std::memory_order_relaxed);
    auto self = std::static_pointer_cast<server::XdgToplevel>(window.shared_from_this());
    toplevel = Toplevel{self, window.surface, window.client(), false};
    bound_reported_ = false;
}

void OrvelCompositor::window_died() {
    if (!toplevel || toplevel->alive()) {
        return;
    }
    // A dialog that closes gives the window back to the app's newest other
    // toplevel.
    std::shared_ptr<server::XdgToplevel> next;
    if (!toplevel->owner_gone) {
        for (auto& candidate : xdg_shell_state->toplevels()) {
            if (candidate->client() == toplevel->owner && candidate->alive_with_surface()) {
                next = candidate;
            }
        }
    }
    if (next) {
        core::log("[compositor] toplevel surface died (window closed), showing the client's "
                  "previous toplevel");
        show_window(*next, false);
        if (auto root = toplevel->live_surface()) {
            rebuild_layers(*root);
        }
        return;
    }
    core::log("[compositor] toplevel surface died ({}), cleaning up",
              toplevel->owner_gone ? "client disconnect" : "window closed");
    toplevel.reset();
    client_active->store(false, std::memory_order_relaxed);
}

void OrvelCompositor::client_gone(wl_client* client) {
    if (toplevel && toplevel->owner == client) {
        toplevel->owner_gone = true;
    }
}

void OrvelCompositor::new_popup(server::XdgPopup& popup) {
    auto serial = popup.send_configure();
    if (serial) {
        core::log("[compositor] popup configured (serial Serial({}))", *serial);
    } else {
        core::log("[compositor] popup configure error: {}", serial.error().message());
    }
}

void OrvelCompositor::popup_grab(server::XdgPopup& popup) {
    core::log("[compositor] popup grab denied → sending popup_done");
    popup.send_popup_done();
}

void OrvelCompositor::popup_reposition(server::XdgPopup&) {}

// Both are answered with the configure the window already has.
void OrvelCompositor::fullscreen_request(server::XdgToplevel& window) {
    window.send_configure();
}

void OrvelCompositor::maximize_request(server::XdgToplevel& window) {
    window.send_configure();
}

// The window stays full screen; the client still gets the configure that
// the protocol promises it.
void OrvelCompositor::unfullscreen_request(server::XdgToplevel& window) {
    window.send_configure();
}

void OrvelCompositor::unmaximize_request(server::XdgToplevel& window) {
    window.send_configure();
}

void OrvelCompositor::dmabuf_imported(server::DmabufImport import) {
    if (auto accepted = import.accept(); !accepted) {
        core::log("[compositor] dmabuf import notification failed: {}", accepted.error().message());
    }
}

// Every window is decorated server-side, whatever the client asks.
void OrvelCompositor::configure_server_side(server::XdgToplevel& window) {
    window.pending.decoration_mode = server::DecorationMode::ServerSide;
    window.send_configure();
}

void OrvelCompositor::new_decoration(server::XdgToplevel& window) {
    configure_server_side(window);
}

void OrvelCompositor::request_mode(server::XdgToplevel& window, server::DecorationMode) {
    configure_server_side(window);
}

void OrvelCompositor::unset_mode(server::XdgToplevel& window) {
    configure_server_side(window);
}

// Input and commands

namespace {

// Whether a region as its client built it holds the point.
bool region_holds(const std::optional<server::RegionOps>& region, double x, double y) {
    if (!region) {
        return true; // no input region set: all of the surface
    }
    bool in = false;
    for (const auto& op : region->ops) {
        const auto& r = op.rect;
        if (x >= r.x && y >= r.y && x < double(r.x) + r.width && y < double(r.y) + r.height) {
            in = op.add;
        }
    }
    return in;
}

} // namespace

std::optional<OrvelCompositor::Target> OrvelCompositor::target_at(server::Surface& root, double x,
                                                                  double y) {
    std::vector<std::pair<server::Surface*, server::Position>> visits;
    root.walk([&](server::Surface& s, server::Position at) { visits.emplace_back(&s, at); },
              max_walk_surfaces);
    // Topmost first.
    for (auto it = visits.rbegin(); it != visits.rend(); ++it) {
        auto [surface, at] = *it;
        auto* record = surface->data<CachedBuffer>();
        if (!record || (!record->copied && !alive(record->buffer))) {
            continue; // not mapped
        }
        auto shown = shown_of(surface->current, record->size);
        if (!shown) {
            continue;
        }
        const double lx = x - double(at.x);
        const double ly = y - double(at.y);
        if (lx < 0 || ly < 0 || lx >= shown->width || ly >= shown->height ||
            !region_holds(surface->current.input_region, lx, ly)) {
            continue;
        }
        return Target{std::static_pointer_cast<server::Surface>(surface->shared_from_this()), lx,
                      ly};
    }
    return std::nullopt;
}

std::optional<server::Position> OrvelCompositor::position_in(const server::Surface& root,
                                                             const server::Surface& surface) const {
    server::Position at;
    const server::Surface* s = &surface;
    for (std::size_t level = 0; s != &root; ++level) {
        auto parent = s->parent();
        if (!parent || level >= server::max_subsurface_depth) {
            return std::nullopt;
        }
        server::Point p = s->position();
        at.x += p.x;
        at.y += p.y;
        s = parent.get();
    }
    return at;
}

void OrvelCompositor::on_touch(const TouchEvent& event) {
    auto root = toplevel ? toplevel->live_surface() : nullptr;
    server::Pointer* pointer = seat->pointer();
    if (!root || !pointer) {
        grab_.reset();
        pressed_ = false;
        return;
    }
    std::uint32_t serial = wl_display_next_serial(display_);
    std::uint32_t time = timestamp_ms();
    // Client-area pixels to the root surface's own.
    server::Point geo = geometry_offset(*root);
    const double x = event.x + geo.x;
    const double y = event.y + geo.y;
    bool sent = false;
    switch (event.phase) {
    case TouchPhase::Down: {
        // The gesture goes to the surface under the finger, if any accepts
        // input there; an unmapped window takes none.
        auto target = target_at(*root, x, y);
        grab_.reset();
        pressed_ = false;
        if (!target) {
            break;
        }
        pointer->motion(target->surface, target->x, target->y, serial, time);
        pointer->button(button_left, true, serial, time);
        grab_ = target->surface;
        pressed_ = true;
        sent = true;
        break;
    }
    case TouchPhase::Motion: {
        // The surface the gesture began on follows the finger, also off it.
        auto grabbed = alive(grab_);
        auto at = grabbed ? position_in(*root, *grabbed) : std::nullopt;
        if (!grabbed || !at) {
            break;
        }
        pointer->motion(grabbed, x - double(at->x), y - double(at->y), serial, time);
        sent = true;
        break;
    }
    case TouchPhase::Up:
        if (pressed_) {
            pointer->button(button_left, false, serial, time);
            sent = true;
        }
        pressed_ = false;
        grab_.reset();
        break;
    }
    if (sent) {
        pointer->frame();
    }
}

void OrvelCompositor::on_key(const KeyEvent& event) {
    server::Keyboard* keyboard = seat->keyboard();
    if (!keyboard) {
        return;
    }
    if (!toplevel || !toplevel->alive()) {
        // Nothing reaches a client, but a key let go now (a shift held over
        // the close) must not stay pressed for the next window.
        keyboard->track(event.keycode, event.pressed);
        return;
    }
    keyboard->input(event.keycode, event.pressed, wl_display_next_serial(display_), timestamp_ms());
}

void OrvelCompositor::on_command(CompositorCommand command) {
    switch (command) {
    case CompositorCommand::FrameDone:
        frame_pending = true;
        break;
    case CompositorCommand::CloseApp:
        // Only our handle goes: the client keeps its objects and connection.
        toplevel.reset();
        client_active->store(false, std::memory_order_relaxed);
        core::log("[compositor] CloseApp: toplevel dropped, has_toplevel=false");
        break;
    }
}

} // namespace vanter::compositor
