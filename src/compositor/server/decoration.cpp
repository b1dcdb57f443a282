/*
 * Lets clients negotiate who draws a toplevel's decorations. The manager global carries the
 * DecorationHandler as its user data; get_toplevel_decoration checks the request, links decoration
 * and toplevel, and tells the handler. Later set_mode and unset_mode requests find the toplevel
 * through that link and go to the same handler, which decides the mode.
 */
#include <fmt/format.h>

#include "compositor/server/xdg_shell.hpp"
#include "protocol/xdg-decoration-server-protocol.h"
#include "protocol/xdg-shell-server-protocol.h"

namespace vanter::compositor::server {

namespace {

// The toplevel of a decoration, or null after posting orphaned: requests on a
// decoration whose toplevel is gone are the client's error.
std::shared_ptr<XdgToplevel> toplevel_of(ToplevelDecoration* decoration) {
    // The toplevel is looked up afresh for each request, since the client can destroy it while the
    // decoration object lives on.
    auto toplevel = alive(decoration->toplevel);
    if (!toplevel) {
        decoration->post_error(ZXDG_TOPLEVEL_DECORATION_V1_ERROR_ORPHANED,
                               "the decoration's xdg_toplevel was destroyed before it");
    }
    return toplevel;
}

DecorationHandler& handler_of(wl_resource* r) {
    return *static_cast<DecorationHandler*>(wl_resource_get_user_data(r));
}

const struct zxdg_toplevel_decoration_v1_interface decoration_impl = {
    .destroy = destroy_request,
    .set_mode =
        [](wl_client*, wl_resource* r, std::uint32_t mode) {
            auto* decoration = from<ToplevelDecoration>(r);
            // After an orphaned error the handler is not called; this also keeps a decoration that
            // was never linked from using its unset handler.
            if (auto toplevel = toplevel_of(decoration)) {
                decoration->handler->request_mode(*toplevel, DecorationMode(mode));
            }
        },
    .unset_mode =
        [](wl_client*, wl_resource* r) {
            auto* decoration = from<ToplevelDecoration>(r);
            if (auto toplevel = toplevel_of(decoration)) {
                decoration->handler->unset_mode(*toplevel);
            }
        },
};

void get_toplevel_decoration(wl_client* client, wl_resource* r, std::uint32_t id,
                             wl_resource* toplevel_resource) {
    auto toplevel = shared_from<XdgToplevel>(toplevel_resource);
    // The errors belong to the decoration interface: they go on the new object.
    auto decoration =
        create_object<ToplevelDecoration>(client, &zxdg_toplevel_decoration_v1_interface,
                                          wl_resource_get_version(r), id, &decoration_impl);
    if (!decoration) {
        return;
    }
    // Only a living decoration blocks a new one, so a client may destroy its decoration and ask
    // again.
    if (alive(toplevel->decoration)) {
        decoration->post_error(
            ZXDG_TOPLEVEL_DECORATION_V1_ERROR_ALREADY_CONSTRUCTED,
            fmt::format("{} already has a decoration object", toplevel->describe()));
        return;
    }
    auto xs = alive(toplevel->xdg_surface);
    auto surface = alive(toplevel->surface);
    // Counts only a pending attach of a real buffer; attaching null removes content and is
    // allowed. Before the first configure the client cannot know the decoration mode its buffer
    // should be drawn for.
    bool attached = surface && surface->pending.attach && !surface->pending.attach->null;
    if (attached && xs && !xs->configured) {
        decoration->post_error(ZXDG_TOPLEVEL_DECORATION_V1_ERROR_UNCONFIGURED_BUFFER,
                               fmt::format("{} has a buffer attached before its first configure",
                                           toplevel->describe()));
        return;
    }
    // Both links and the handler are set before new_decoration runs, so the handler can already
    // reach the decoration from the toplevel. The error paths above leave the toplevel untouched.
    decoration->toplevel = toplevel;
    decoration->handler = &handler_of(r);
    toplevel->decoration = decoration;
    decoration->handler->new_decoration(*toplevel);
}

const struct zxdg_decoration_manager_v1_interface manager_impl = {
    .destroy = destroy_request,
    .get_toplevel_decoration = get_toplevel_decoration,
};

} // namespace

DecorationState::DecorationState(wl_display* display, DecorationHandler& handler)
    : handler_(&handler)
    , global_(display, &zxdg_decoration_manager_v1_interface, version,
              Global::plain(&zxdg_decoration_manager_v1_interface, &manager_impl, &handler)) {}

} // namespace vanter::compositor::server
