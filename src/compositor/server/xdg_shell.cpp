/*
 * Turns xdg-shell requests into surface state and handler calls, and sends the configure events
 * that answer them. An xdg_wm_base makes xdg_surfaces, and an xdg_surface gets its toplevel or
 * popup through take_role, which fixes the role for good. Size limits and window geometry go into
 * the wl_surface's pending state and wait for its commit, where check_commit refuses what breaks
 * the role's rules. A window has to go through a fixed order: role object, configure, ack, first
 * buffer; XdgToplevel::unmap() sends it back to the configure step. The objects refer to each
 * other weakly, so a request looks its partners up again and often does nothing when one is gone.
 */
#include "compositor/server/xdg_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/wayland-core-server-protocol.h"
#include "protocol/xdg-decoration-server-protocol.h"
#include "protocol/xdg-shell-server-protocol.h"

namespace vanter::compositor::server {

namespace {

// Serves anchors and gravities alike: both enums number their directions the same way, from none
// at 0 to bottom right, the highest. The value is unsigned, so one bound is enough.
bool valid_direction(std::uint32_t value) {
    return value <= XDG_POSITIONER_ANCHOR_BOTTOM_RIGHT;
}

// xdg_positioner

void positioner_invalid(XdgPositioner* p, const std::string& why) {
    p->post_error(XDG_POSITIONER_ERROR_INVALID_INPUT, why);
}

const struct xdg_positioner_interface positioner_impl = {
    .destroy = destroy_request,
    .set_size =
        [](wl_client*, wl_resource* r, std::int32_t w, std::int32_t h) {
            auto* p = from<XdgPositioner>(r);
            if (w <= 0 || h <= 0) {
                positioner_invalid(p, fmt::format("invalid size {}x{}", w, h));
                return;
            }
            p->rules.size = {w, h};
        },
    .set_anchor_rect =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y, std::int32_t w,
           std::int32_t h) {
            auto* p = from<XdgPositioner>(r);
            // Unlike the popup's size, the anchor rectangle may be empty: 0x0 anchors the popup to
            // a point.
            if (w < 0 || h < 0) {
                positioner_invalid(p, fmt::format("invalid anchor rectangle size {}x{}", w, h));
                return;
            }
            p->rules.anchor_rect = {x, y, w, h};
            p->rules.anchor_rect_set = true;
        },
    .set_anchor =
        [](wl_client*, wl_resource* r, std::uint32_t anchor) {
            auto* p = from<XdgPositioner>(r);
            if (!valid_direction(anchor)) {
                positioner_invalid(p, fmt::format("invalid anchor {}", anchor));
                return;
            }
            p->rules.anchor = anchor;
        },
    .set_gravity =
        [](wl_client*, wl_resource* r, std::uint32_t gravity) {
            auto* p = from<XdgPositioner>(r);
            if (!valid_direction(gravity)) {
                positioner_invalid(p, fmt::format("invalid gravity {}", gravity));
                return;
            }
            p->rules.gravity = gravity;
        },
    .set_constraint_adjustment =
        [](wl_client*, wl_resource* r, std::uint32_t value) {
            // Only stored: geometry() gives the place before any adjustment.
            from<XdgPositioner>(r)->rules.constraint_adjustment = value;
        },
    .set_offset =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y) {
            from<XdgPositioner>(r)->rules.offset = {x, y};
        },
    .set_reactive = [](wl_client*,
                       wl_resource* r) { from<XdgPositioner>(r)->rules.reactive = true; },
    .set_parent_size =
        [](wl_client*, wl_resource* r, std::int32_t w, std::int32_t h) {
            from<XdgPositioner>(r)->rules.parent_size = Point{w, h};
        },
    .set_parent_configure =
        [](wl_client*, wl_resource* r, std::uint32_t serial) {
            from<XdgPositioner>(r)->rules.parent_configure = serial;
        },
};

// xdg_toplevel

bool valid_resize_edge(std::uint32_t edge) {
    // The values are listed because they have gaps: left is 4 and right is 8, combined with top
    // (1) or bottom (2). A plain upper bound would let 3 and 7 through.
    switch (edge) {
    case XDG_TOPLEVEL_RESIZE_EDGE_NONE:
    case XDG_TOPLEVEL_RESIZE_EDGE_TOP:
    case XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM:
    case XDG_TOPLEVEL_RESIZE_EDGE_LEFT:
    case XDG_TOPLEVEL_RESIZE_EDGE_TOP_LEFT:
    case XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_LEFT:
    case XDG_TOPLEVEL_RESIZE_EDGE_RIGHT:
    case XDG_TOPLEVEL_RESIZE_EDGE_TOP_RIGHT:
    case XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_RIGHT:
        return true;
    default:
        return false;
    }
}

// The toplevel's xdg_surface must be alive, as the link is followed without a test; callers check
// it first.
XdgShellState& shell_of(XdgToplevel* t) {
    return *alive(t->xdg_surface)->state;
}

// Zero is accepted and means no limit. The two limits are not compared here, because a client sets
// them in separate requests and may pass through a state where they conflict;
// XdgSurface::check_commit compares them once both are final.
void set_size_limit(wl_resource* r, std::int32_t w, std::int32_t h, bool max) {
    auto* t = from<XdgToplevel>(r);
    if (w < 0 || h < 0) {
        t->post_error(XDG_TOPLEVEL_ERROR_INVALID_SIZE,
                      fmt::format("negative {} size {}x{}", max ? "maximum" : "minimum", w, h));
        return;
    }
    if (auto s = alive(t->surface)) {
        (max ? s->pending.max_size : s->pending.min_size) = {w, h};
    }
}

const struct xdg_toplevel_interface toplevel_impl = {
    .destroy = destroy_request,
    .set_parent =
        [](wl_client*, wl_resource* r, wl_resource* parent_resource) {
            auto* t = from<XdgToplevel>(r);
            auto parent = shared_from<XdgToplevel>(parent_resource);
            // Walks up from the proposed parent; meeting this toplevel means the link would close
            // a loop. If B is already the parent of A, asking for A as the parent of B visits A,
            // then B, and fails. As every link is tested before it is made, the chain has no loop
            // and the walk ends. A null parent skips the walk and clears the link.
            for (auto p = parent; p; p = alive(p->parent)) {
                if (p.get() == t) {
                    t->post_error(XDG_TOPLEVEL_ERROR_INVALID_PARENT,
                                  "the parent would make a loop of toplevels");
                    return;
                }
            }
            t->parent = parent;
        },
    .set_title = [](wl_client*, wl_resource* r,
                    const char* title) { from<XdgToplevel>(r)->title = title; },
    .set_app_id = [](wl_client*, wl_resource* r,
                     const char* app_id) { from<XdgToplevel>(r)->app_id = app_id; },
    .show_window_menu = [](wl_client*, wl_resource*, wl_resource*, std::uint32_t, std::int32_t,
                           std::int32_t) {},
    .move = [](wl_client*, wl_resource*, wl_resource*, std::uint32_t) {},
    .resize =
        [](wl_client*, wl_resource* r, wl_resource*, std::uint32_t, std::uint32_t edges) {
            // No interactive resize starts here, but an unknown edge is still a protocol error.
            if (!valid_resize_edge(edges)) {
                from<XdgToplevel>(r)->post_error(XDG_TOPLEVEL_ERROR_INVALID_RESIZE_EDGE,
                                                 fmt::format("invalid resize edge {}", edges));
            }
        },
    .set_max_size = [](wl_client*, wl_resource* r, std::int32_t w,
                       std::int32_t h) { set_size_limit(r, w, h, true); },
    .set_min_size = [](wl_client*, wl_resource* r, std::int32_t w,
                       std::int32_t h) { set_size_limit(r, w, h, false); },
    .set_maximized =
        [](wl_client*, wl_resource* r) {
            auto* t = from<XdgToplevel>(r);
            // shell_of() needs a live xdg_surface, so without one the request is dropped. The
            // toplevel's own state stays as it is; what the request leads to is up to the handler.
            // The three requests below work the same way.
            if (alive(t->xdg_surface)) {
                shell_of(t).handler().maximize_request(*t);
            }
        },
    .unset_maximized =
        [](wl_client*, wl_resource* r) {
            auto* t = from<XdgToplevel>(r);
            if (alive(t->xdg_surface)) {
                shell_of(t).handler().unmaximize_request(*t);
            }
        },
    .set_fullscreen =
        [](wl_client*, wl_resource* r, wl_resource*) {
            auto* t = from<XdgToplevel>(r);
            if (alive(t->xdg_surface)) {
                shell_of(t).handler().fullscreen_request(*t);
            }
        },
    .unset_fullscreen =
        [](wl_client*, wl_resource* r) {
            auto* t = from<XdgToplevel>(r);
            if (alive(t->xdg_surface)) {
                shell_of(t).handler().unfullscreen_request(*t);
            }
        },
    .set_minimized = [](wl_client*, wl_resource*) {},
};

// xdg_popup

const struct xdg_popup_interface popup_impl = {
    .destroy =
        [](wl_client*, wl_resource* r) {
            auto* popup = from<XdgPopup>(r);
            // Popups must be destroyed from the top down. get_popup enters a nested popup in its
            // parent's children, so a parent with an open child is refused here.
            bool has_child = !popup->children.empty();
            auto xs = alive(popup->xdg_surface);
            auto wm = xs ? alive(xs->wm_base) : nullptr;
            // The error belongs to the xdg_wm_base. When that is gone there is nothing to post it
            // on, and the popup is destroyed even with children.
            if (has_child && wm) {
                wm->post_error(XDG_WM_BASE_ERROR_NOT_THE_TOPMOST_POPUP,
                               fmt::format("{} is not the topmost popup", popup->describe()));
                return;
            }
            wl_resource_destroy(r);
        },
    .grab =
        [](wl_client*, wl_resource* r, wl_resource*, std::uint32_t) {
            auto* popup = from<XdgPopup>(r);
            // A grab has to come before the popup's first buffer; check_commit sets this flag when
            // a commit brings one.
            if (popup->mapped) {
                popup->post_error(XDG_POPUP_ERROR_INVALID_GRAB,
                                  "a popup cannot take a grab once it is mapped");
                return;
            }
            if (auto xs = alive(popup->xdg_surface)) {
                xs->state->handler().popup_grab(*popup);
            }
        },
    .reposition =
        [](wl_client*, wl_resource* r, wl_resource* positioner, std::uint32_t) {
            auto* popup = from<XdgPopup>(r);
            auto xs = alive(popup->xdg_surface);
            auto wm = xs ? alive(xs->wm_base) : nullptr;
            // An incomplete positioner never reaches the handler, whether or not an xdg_wm_base is
            // left to post the error on.
            if (!from<XdgPositioner>(positioner)->rules.complete()) {
                if (wm) {
                    wm->post_error(XDG_WM_BASE_ERROR_INVALID_POSITIONER,
                                   "reposition with an incomplete positioner");
                }
                return;
            }
            if (xs) {
                xs->state->handler().popup_reposition(*popup);
            }
        },
};

// xdg_surface

bool require_role(XdgSurface* xs) {
    if (xs->role == Role::None) {
        xs->post_error(XDG_SURFACE_ERROR_NOT_CONSTRUCTED,
                       fmt::format("{} has no role yet", xs->describe()));
        return false;
    }
    return true;
}

// The checks that get_toplevel and get_popup share. Gives the surface the role.
std::shared_ptr<Surface> take_role(XdgSurface* xs, Role role) {
    auto surface = alive(xs->surface);
    auto wm = alive(xs->wm_base);
    if (!surface || !wm) {
        return nullptr; // inert: the surface or the xdg_wm_base is gone
    }
    // A role and a role object are different things: the role outlasts the object. Only a live
    // object is refused here, so a client may destroy its toplevel and make another on the same
    // xdg_surface.
    if (xs->constructed()) {
        xs->post_error(XDG_SURFACE_ERROR_ALREADY_CONSTRUCTED,
                       fmt::format("{} already has a role object", xs->describe()));
        return nullptr;
    }
    // The role may come from an earlier role object, even one made through an earlier xdg_surface,
    // since get_xdg_surface copies it from the surface. A former toplevel cannot come back as a
    // popup.
    if (xs->role != Role::None && xs->role != role) {
        wm->post_error(
            XDG_WM_BASE_ERROR_ROLE,
            fmt::format("{} already has the role {}", surface->describe(), role_name(xs->role)));
        return nullptr;
    }
    // set_role posts the error itself. The role is recorded on the xdg_surface only after it
    // succeeds, so the two cannot disagree.
    if (!surface->set_role(role, *wm, XDG_WM_BASE_ERROR_ROLE)) {
        return nullptr;
    }
    xs->role = role;
    return surface;
}

void get_toplevel(wl_client* client, wl_resource* r, std::uint32_t id) {
    auto* xs = from<XdgSurface>(r);
    auto surface = take_role(xs, Role::XdgToplevel);
    // Null means that the objects are inert or that an error is already posted; either way there
    // is nothing to report.
    if (!surface) {
        return;
    }
    auto toplevel = create_object<XdgToplevel>(client, &xdg_toplevel_interface,
                                               wl_resource_get_version(r), id, &toplevel_impl);
    if (!toplevel) {
        return;
    }
    // The links and the shell's list are filled in before the handler hears of the toplevel,
    // because XdgToplevel::send_configure() does nothing without the xdg_surface.
    toplevel->xdg_surface = std::static_pointer_cast<XdgSurface>(xs->shared_from_this());
    toplevel->surface = surface;
    xs->role_object = toplevel;
    xs->state->add_toplevel(toplevel);
    xs->state->handler().new_toplevel(*toplevel);
}

void get_popup(wl_client* client, wl_resource* r, std::uint32_t id, wl_resource* parent_resource,
               wl_resource* positioner_resource) {
    auto* xs = from<XdgSurface>(r);
    auto wm = alive(xs->wm_base);
    const PositionerState& rules = from<XdgPositioner>(positioner_resource)->rules;
    if (wm && !rules.complete()) {
        wm->post_error(XDG_WM_BASE_ERROR_INVALID_POSITIONER,
                       "get_popup with an incomplete positioner");
        return;
    }
    auto parent = shared_from<XdgSurface>(parent_resource);
    // A null parent is accepted for now: check_commit refuses the popup's commit if it still has
    // none. A parent that is named must already have its role object.
    if (wm && parent && !parent->constructed()) {
        wm->post_error(XDG_WM_BASE_ERROR_INVALID_POPUP_PARENT,
                       fmt::format("the parent {} has no role object", parent->describe()));
        return;
    }
    // The role is taken only after the positioner and the parent have passed, since a surface
    // keeps its role for good.
    auto surface = take_role(xs, Role::XdgPopup);
    if (!surface) {
        return;
    }
    auto popup = create_object<XdgPopup>(client, &xdg_popup_interface, wl_resource_get_version(r),
                                         id, &popup_impl);
    if (!popup) {
        return;
    }
    popup->xdg_surface = std::static_pointer_cast<XdgSurface>(xs->shared_from_this());
    popup->surface = surface;
    popup->parent = parent;
    // The rules are copied, so the client may change or destroy the positioner afterwards without
    // moving this popup.
    popup->positioner = rules;
    popup->geometry = rules.geometry();
    xs->role_object = popup;
    // Only a parent that is itself a popup keeps a list of children; its destroy request reads
    // that list to enforce the topmost-first order. A toplevel parent needs none.
    if (parent && parent->role == Role::XdgPopup) {
        if (auto p = std::dynamic_pointer_cast<XdgPopup>(alive(parent->role_object))) {
            p->children.add(*popup);
        }
    }
    xs->state->add_popup(popup);
    xs->state->handler().new_popup(*popup);
}

const struct xdg_surface_interface xdg_surface_impl = {
    .destroy =
        [](wl_client*, wl_resource* r) {
            auto* xs = from<XdgSurface>(r);
            // The role object has to go first, then the xdg_surface, and the xdg_wm_base after all
            // its surfaces.
            if (xs->constructed()) {
                xs->post_error(XDG_SURFACE_ERROR_DEFUNCT_ROLE_OBJECT,
                               fmt::format("{} destroyed before its role object", xs->describe()));
                return;
            }
            wl_resource_destroy(r);
        },
    .get_toplevel = get_toplevel,
    .get_popup = get_popup,
    .set_window_geometry =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y, std::int32_t w,
           std::int32_t h) {
            auto* xs = from<XdgSurface>(r);
            if (!require_role(xs)) {
                return;
            }
            if (w <= 0 || h <= 0) {
                xs->post_error(XDG_SURFACE_ERROR_INVALID_SIZE,
                               fmt::format("invalid window geometry size {}x{}", w, h));
                return;
            }
            if (auto s = alive(xs->surface)) {
                // Goes into the pending state, so a new geometry takes effect together with the
                // buffer of the same commit.
                s->pending.window_geometry = Rect{x, y, w, h};
            }
        },
    .ack_configure = [](wl_client*, wl_resource* r,
                        std::uint32_t serial) { from<XdgSurface>(r)->ack_configure(serial); },
};

// xdg_wm_base

void get_xdg_surface(wl_client* client, wl_resource* r, std::uint32_t id,
                     wl_resource* surface_resource) {
    auto* wm = from<XdgWmBase>(r);
    auto surface = shared_from<Surface>(surface_resource);
    Role role = surface->role();
    // A surface that was a toplevel or popup before may get a new xdg_surface once the old one is
    // gone; any other role rules it out.
    if (alive(surface->xdg_surface) ||
        (role != Role::None && role != Role::XdgToplevel && role != Role::XdgPopup)) {
        wm->post_error(XDG_WM_BASE_ERROR_ROLE,
                       fmt::format("{} already has the role {}", surface->describe(),
                                   alive(surface->xdg_surface) ? "xdg_surface" : role_name(role)));
        return;
    }
    // A buffer counts whether it is attached but not committed, or left by the latest commit,
    // cached ones included. A pending null attach is no buffer, but it does not cancel a committed
    // one until it is committed itself. Starting without a buffer is what lets the first configure
    // come before any content.
    bool attached = surface->pending.attach && !surface->pending.attach->null;
    if (attached || surface->latest_buffer_size) {
        wm->post_error(XDG_WM_BASE_ERROR_INVALID_SURFACE_STATE,
                       fmt::format("{} already has a buffer", surface->describe()));
        return;
    }
    auto xs = create_object<XdgSurface>(
        client, &xdg_surface_interface, wl_resource_get_version(r), id, &xdg_surface_impl,
        *wm->state, surface, std::static_pointer_cast<XdgWmBase>(wm->shared_from_this()));
    if (!xs) {
        return;
    }
    // Carries over a role from an earlier xdg_surface, so take_role will accept only that same
    // role again.
    xs->role = role;
    surface->xdg_surface = xs;
    // Being in this set is what keeps the xdg_wm_base from being destroyed before the surface.
    wm->surfaces.add(*xs);
}

const struct xdg_wm_base_interface wm_base_impl = {
    .destroy =
        [](wl_client*, wl_resource* r) {
            auto* wm = from<XdgWmBase>(r);
            if (!wm->surfaces.empty()) {
                wm->post_error(XDG_WM_BASE_ERROR_DEFUNCT_SURFACES,
                               "xdg_wm_base destroyed while its surfaces exist");
                return;
            }
            wl_resource_destroy(r);
        },
    .create_positioner =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            create_object<XdgPositioner>(client, &xdg_positioner_interface,
                                         wl_resource_get_version(r), id, &positioner_impl);
        },
    .get_xdg_surface = get_xdg_surface,
    .pong = [](wl_client*, wl_resource*, std::uint32_t) {},
};

} // namespace

// set_size refuses zero and less, so a positive size proves that it was called. An anchor
// rectangle of zeros is valid, so that one needs its own flag.
bool PositionerState::complete() const {
    return size.x > 0 && size.y > 0 && anchor_rect_set;
}

// The anchor picks a point on the anchor rectangle, the gravity says which way the popup extends
// from it, and the offset moves the result. With rectangle (10, 20, 100, 30), anchor bottom left,
// gravity bottom right, size 200x150 and offset (0, 5), the point is (10, 50) and the result is
// (10, 55, 200, 150).
Rect PositionerState::geometry() const {
    // In 64 bits: every value here is the client's, and their sums can pass
    // the 32-bit range.
    const std::int64_t ax = anchor_rect.x, ay = anchor_rect.y;
    const std::int64_t aw = anchor_rect.width, ah = anchor_rect.height;
    const std::int64_t w = size.x, h = size.y;
    std::int64_t px, py;
    switch (anchor) {
    case XDG_POSITIONER_ANCHOR_TOP:
        px = ax + aw / 2, py = ay;
        break;
    case XDG_POSITIONER_ANCHOR_BOTTOM:
        px = ax + aw / 2, py = ay + ah;
        break;
    case XDG_POSITIONER_ANCHOR_LEFT:
        px = ax, py = ay + ah / 2;
        break;
    case XDG_POSITIONER_ANCHOR_RIGHT:
        px = ax + aw, py = ay + ah / 2;
        break;
    case XDG_POSITIONER_ANCHOR_TOP_LEFT:
        px = ax, py = ay;
        break;
    case XDG_POSITIONER_ANCHOR_BOTTOM_LEFT:
        px = ax, py = ay + ah;
        break;
    case XDG_POSITIONER_ANCHOR_TOP_RIGHT:
        px = ax + aw, py = ay;
        break;
    case XDG_POSITIONER_ANCHOR_BOTTOM_RIGHT:
        px = ax + aw, py = ay + ah;
        break;
    default:
        // No anchor means the centre of the rectangle. Halves are rounded down, as set_anchor_rect
        // lets no negative size in: a width of 5 puts the point 2 from the left.
        px = ax + aw / 2, py = ay + ah / 2;
        break;
    }
    std::int64_t x, y;
    // Each axis is settled by itself. Gravities that say nothing about left or right centre the
    // popup on the point: with gravity top, a width of 200 and the point at x 60, x becomes -40.
    switch (gravity) {
    case XDG_POSITIONER_GRAVITY_LEFT:
    case XDG_POSITIONER_GRAVITY_TOP_LEFT:
    case XDG_POSITIONER_GRAVITY_BOTTOM_LEFT:
        x = px - w;
        break;
    case XDG_POSITIONER_GRAVITY_RIGHT:
    case XDG_POSITIONER_GRAVITY_TOP_RIGHT:
    case XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT:
        x = px;
        break;
    default:
        x = px - w / 2;
        break;
    }
    // The same for the vertical axis: a top gravity puts the popup's lower edge on the point, a
    // bottom gravity its upper edge.
    switch (gravity) {
    case XDG_POSITIONER_GRAVITY_TOP:
    case XDG_POSITIONER_GRAVITY_TOP_LEFT:
    case XDG_POSITIONER_GRAVITY_TOP_RIGHT:
        y = py - h;
        break;
    case XDG_POSITIONER_GRAVITY_BOTTOM:
    case XDG_POSITIONER_GRAVITY_BOTTOM_LEFT:
    case XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT:
        y = py;
        break;
    default:
        y = py - h / 2;
        break;
    }
    // The offset joins the sum while it is still in 64 bits, and only then is the position brought
    // into range: a sum of 2147483657 becomes 2147483647 instead of wrapping to a negative place.
    return Rect{saturate32(x + offset.x), saturate32(y + offset.y), size.x, size.y};
}

// Closes a configure sequence: the role's own events must be sent first, as both role objects do,
// because the client applies them when this one arrives. The serial is remembered so that
// ack_configure can recognise it.
std::uint32_t XdgSurface::send_configure() {
    std::uint32_t serial = wl_display_next_serial(state->display());
    unacked_serials.push_back(serial);
    xdg_surface_send_configure(resource(), serial);
    return serial;
}

void XdgSurface::ack_configure(std::uint32_t serial) {
    if (!require_role(this)) {
        return;
    }
    // The serial must match one still waiting; it is not compared by size, as serials can wrap.
    // With 5, 6 and 7 waiting, acking 6 leaves only 7, and a later ack of 5 is an error.
    auto it = std::find(unacked_serials.begin(), unacked_serials.end(), serial);
    if (it == unacked_serials.end()) {
        post_error(XDG_SURFACE_ERROR_INVALID_SERIAL,
                   fmt::format("serial {} was not sent or was already acked", serial));
        return;
    }
    // Acking a configure also consumes every configure sent before it.
    unacked_serials.erase(unacked_serials.begin(), std::next(it));
    // From here on check_commit lets a buffer through, until the toplevel is unmapped.
    configured = true;
}

bool XdgSurface::check_commit(Surface& s, const SurfaceState& next) {
    if (role == Role::None) {
        post_error(XDG_SURFACE_ERROR_NOT_CONSTRUCTED,
                   fmt::format("{} committed before it has a role", s.describe()));
        return false;
    }
    // Only a real buffer needs an acked configure. The initial commit, which carries none, and a
    // null attach both pass.
    bool buffer = next.attach && !next.attach->null;
    if (buffer && !configured) {
        post_error(XDG_SURFACE_ERROR_UNCONFIGURED_BUFFER,
                   fmt::format("{} attached a buffer before acking a configure", s.describe()));
        return false;
    }
    // Null when the role object has been destroyed; both casts below then give null and no role
    // check applies.
    auto object = alive(role_object);
    if (auto toplevel = std::dynamic_pointer_cast<XdgToplevel>(object)) {
        const Point& min = next.min_size;
        const Point& max = next.max_size;
        // Each axis is compared only where a maximum is set. A minimum of 300x100 with a maximum
        // of 200x0 fails on the width, while the height has no upper limit.
        if ((max.x > 0 && min.x > max.x) || (max.y > 0 && min.y > max.y)) {
            toplevel->post_error(XDG_TOPLEVEL_ERROR_INVALID_SIZE,
                                 fmt::format("minimum size {}x{} exceeds maximum size {}x{}", min.x,
                                             min.y, max.x, max.y));
            return false;
        }
    }
    if (auto popup = std::dynamic_pointer_cast<XdgPopup>(object)) {
        auto wm = alive(wm_base);
        if (!popup->parent.lock() && wm) {
            // No other protocol of ours can give a popup its parent.
            wm->post_error(XDG_WM_BASE_ERROR_INVALID_POPUP_PARENT,
                           fmt::format("{} has no parent", popup->describe()));
            return false;
        }
        // The popup counts as mapped from its first commit with a buffer, after which its grab
        // request is refused.
        if (buffer) {
            popup->mapped = true;
        }
    }
    return true;
}

// Sends everything the client needs for its next state and ends with the xdg_surface's configure,
// whose serial it returns. It returns 0, with nothing sent, when the toplevel or its xdg_surface
// is gone.
std::uint32_t XdgToplevel::send_configure() {
    auto xs = alive(xdg_surface);
    if (!xs || !resource()) {
        return 0;
    }
    // last_sent is empty before the first configure and again after unmap(), so the capabilities
    // go out once per mapping. Clients bound to an older version do not know the event and must
    // not get it.
    if (!last_sent && version() >= XDG_TOPLEVEL_WM_CAPABILITIES_SINCE_VERSION) {
        U32Array capabilities(xs->state->capabilities());
        xdg_toplevel_send_wm_capabilities(resource(), capabilities.get());
    }
    auto deco = alive(decoration);
    // The decoration mode is sent only when it differs from the one last sent, and before the
    // closing configure, so that one ack covers both mode and size.
    if (deco && pending.decoration_mode && pending.decoration_mode != deco->sent_mode) {
        zxdg_toplevel_decoration_v1_send_configure(deco->resource(),
                                                   std::uint32_t(*pending.decoration_mode));
        deco->sent_mode = pending.decoration_mode;
    }
    U32Array states(pending.states);
    xdg_toplevel_send_configure(resource(), pending.size.x, pending.size.y, states.get());
    // Records what the client was told, which also marks the first configure as done.
    last_sent = pending;
    return xs->send_configure();
}

// Puts the toplevel back to where it was before its first configure: a buffer again needs a fresh
// ack, and the next send_configure() repeats the capabilities.
void XdgToplevel::unmap() {
    if (auto xs = alive(xdg_surface)) {
        xs->configured = false;
    }
    last_sent.reset();
    awaiting_initial_commit = true;
}

bool XdgToplevel::alive_with_surface() const {
    return resource() && alive(surface);
}

core::Result<std::uint32_t> XdgPopup::send_configure() {
    auto xs = alive(xdg_surface);
    if (!xs || !resource()) {
        return core::fail("InvalidObject");
    }
    // A popup is configured once, unless its positioner was made reactive; then later calls send
    // the current geometry again.
    if (configure_sent && !positioner.reactive) {
        return core::fail("AlreadyConfigured");
    }
    configure_sent = true;
    xdg_popup_send_configure(resource(), geometry.x, geometry.y, geometry.width, geometry.height);
    return xs->send_configure();
}

void XdgPopup::send_popup_done() {
    // The client may already have destroyed the popup, and then there is no one left to tell.
    if (resource()) {
        xdg_popup_send_popup_done(resource());
    }
}

bool XdgPopup::alive_with_surface() const {
    return resource() && alive(surface);
}

XdgShellState::XdgShellState(wl_display* display, CompositorState& compositor,
                             XdgShellHandler& handler, std::vector<std::uint32_t> capabilities)
    : display_(display)
    , handler_(&handler)
    , capabilities_(std::move(capabilities))
    , global_(display, &xdg_wm_base_interface, version,
              [this](wl_client* client, std::uint32_t v, std::uint32_t id) {
                  // Runs for each bind, so a client that binds twice has two xdg_wm_base objects,
                  // each with its own surfaces. They refer to this state, which must outlive them.
                  create_object<XdgWmBase>(client, &xdg_wm_base_interface, v, id, &wm_base_impl,
                                           *this);
              }) {
    compositor.add_commit_check(*this);
}

void XdgShellState::add_toplevel(const std::shared_ptr<XdgToplevel>& toplevel) {
    toplevels_.add(*toplevel);
}

void XdgShellState::add_popup(const std::shared_ptr<XdgPopup>& popup) {
    popups_.add(*popup);
}

std::vector<std::shared_ptr<XdgToplevel>> XdgShellState::toplevels() {
    return toplevels_.members();
}

std::vector<std::shared_ptr<XdgPopup>> XdgShellState::popups() {
    return popups_.members();
}

bool XdgShellState::check_commit(Surface& surface, const SurfaceState& next) {
    auto xs = alive(surface.xdg_surface);
    // A surface without a live xdg_surface is none of the shell's business and passes. Otherwise
    // the xdg_surface decides and posts the error itself.
    return !xs || xs->check_commit(surface, next);
}

} // namespace vanter::compositor::server
