/*
 * Takes a client's crop and scale for a surface and vets them when that surface commits. Each
 * request finds the surface through the viewport's weak link, refuses bad numbers at once and
 * writes into the surface's pending state. What depends on the whole next state (source against
 * destination, buffer scale, transform and size) waits for check_commit, which the constructor
 * registers with the compositor.
 */
#include "compositor/server/viewporter.hpp"

#include <cmath>

#include <fmt/format.h>

#include "protocol/viewporter-server-protocol.h"
#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {

// The viewport's surface, or null after posting no_surface.
std::shared_ptr<Surface> surface_of(Viewport* viewport) {
    auto surface = alive(viewport->surface);
    if (!surface) {
        viewport->post_error(WP_VIEWPORT_ERROR_NO_SURFACE, "the wl_surface was destroyed");
    }
    return surface;
}

const struct wp_viewport_interface viewport_impl = {
    .destroy = destroy_request,
    .set_source =
        [](wl_client*, wl_resource* r, wl_fixed_t x, wl_fixed_t y, wl_fixed_t w, wl_fixed_t h) {
            auto* viewport = from<Viewport>(r);
            auto surface = surface_of(viewport);
            if (!surface) {
                return;
            }
            double sx = wl_fixed_to_double(x), sy = wl_fixed_to_double(y);
            double sw = wl_fixed_to_double(w), sh = wl_fixed_to_double(h);
            // Only all four values at -1 remove the source rectangle. A mix such as (-1, -1, 10,
            // 10) is not unset and fails the sx < 0 test below. Fixed-point values convert to
            // double exactly, so == is reliable here.
            bool unset = sx == -1 && sy == -1 && sw == -1 && sh == -1;
            if (!unset && (sx < 0 || sy < 0 || sw <= 0 || sh <= 0)) {
                viewport->post_error(
                    WP_VIEWPORT_ERROR_BAD_VALUE,
                    fmt::format("invalid source rectangle ({}, {}, {}, {})", sx, sy, sw, sh));
                return;
            }
            auto& v = surface->pending.viewport;
            v.src_x = sx;
            v.src_y = sy;
            v.src_width = sw;
            v.src_height = sh;
        },
    .set_destination =
        [](wl_client*, wl_resource* r, std::int32_t w, std::int32_t h) {
            auto* viewport = from<Viewport>(r);
            auto surface = surface_of(viewport);
            if (!surface) {
                return;
            }
            bool unset = w == -1 && h == -1;
            if (!unset && (w <= 0 || h <= 0)) {
                viewport->post_error(WP_VIEWPORT_ERROR_BAD_VALUE,
                                     fmt::format("invalid destination size {}x{}", w, h));
                return;
            }
            surface->pending.viewport.dst_width = w;
            surface->pending.viewport.dst_height = h;
        },
};

const struct wp_viewporter_interface viewporter_impl = {
    .destroy = destroy_request,
    .get_viewport =
        [](wl_client* client, wl_resource* r, std::uint32_t id, wl_resource* surface_resource) {
            auto surface = shared_from<Surface>(surface_resource);
            // The link made at the end of this request is what refuses a second viewport while the
            // first is alive.
            if (alive(surface->viewport)) {
                wl_resource_post_error(r, WP_VIEWPORTER_ERROR_VIEWPORT_EXISTS,
                                       "%s already has a viewport", surface->describe().c_str());
                return;
            }
            auto viewport = create_object<Viewport>(client, &wp_viewport_interface,
                                                    wl_resource_get_version(r), id, &viewport_impl);
            if (viewport) {
                viewport->surface = surface;
                surface->viewport = viewport;
            }
        },
};

} // namespace

void Viewport::destroyed() {
    // Destroying the viewport removes crop and scale with the next commit.
    if (auto s = alive(surface)) {
        // Without this reset the old crop would stay in every later commit, and check_commit,
        // finding no viewport, would let it through unchecked.
        s->pending.viewport = ViewportState{};
    }
}

ViewporterState::ViewporterState(wl_display* display, CompositorState& compositor)
    : global_(display, &wp_viewporter_interface, version,
              Global::plain(&wp_viewporter_interface, &viewporter_impl, this)) {
    // The compositor keeps a plain pointer, so this object must stay in place as long as surfaces
    // commit.
    compositor.add_commit_check(*this);
}

bool ViewporterState::check_commit(Surface& surface, const SurfaceState& next) {
    auto viewport = alive(surface.viewport);
    const ViewportState& v = next.viewport;
    // set_source accepts a negative width only when all four values are -1, so the width alone
    // tells whether a source is set.
    if (!viewport || v.src_width == -1) {
        return true;
    }
    // With no destination the source size becomes the surface size, which must be whole: 100.5x50
    // fails here, but passes once a destination of 200x100 is set.
    if (v.dst_width == -1 &&
        (std::floor(v.src_width) != v.src_width || std::floor(v.src_height) != v.src_height)) {
        viewport->post_error(WP_VIEWPORT_ERROR_BAD_SIZE,
                             fmt::format("source size {}x{} is not integer and no destination "
                                         "is set",
                                         v.src_width, v.src_height));
        return false;
    }
    if (!surface.latest_buffer_size) {
        return true; // a null buffer does not raise out_of_buffer
    }
    // The buffer's size in surface coordinates.
    double w = double(surface.latest_buffer_size->x) / next.buffer_scale;
    double h = double(surface.latest_buffer_size->y) / next.buffer_scale;
    // Odd transforms are the quarter turns, plain or flipped, which exchange the sides. An 800x600
    // buffer at scale 2 is 400x300, and with transform 1 it is 300x400.
    if (next.buffer_transform % 2 == 1) {
        std::swap(w, h);
    }
    // Only the far edges need a test, as set_source refuses a negative origin. Touching the edge
    // is allowed: x 100 with width 300 fits a width of 400.
    if (v.src_x + v.src_width > w || v.src_y + v.src_height > h) {
        viewport->post_error(WP_VIEWPORT_ERROR_OUT_OF_BUFFER,
                             fmt::format("source rectangle ({}, {}, {}, {}) extends outside the "
                                         "{}x{} buffer",
                                         v.src_x, v.src_y, v.src_width, v.src_height, w, h));
        return false;
    }
    return true;
}

} // namespace vanter::compositor::server
