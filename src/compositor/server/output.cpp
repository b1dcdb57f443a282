/*
 * Offers one screen as a wl_output global and describes it to each client that binds it. Modes and
 * properties are sent from bind alone, so they should be in place before create_global. The bound
 * objects are kept in resources_, where enter looks up those of a surface's client.
 */
#include "compositor/server/output.hpp"

#include <algorithm>

#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {

class OutputResource : public Object {};

const struct wl_output_interface output_impl = {
    .release = destroy_request,
};

} // namespace

Output::Output(std::string name, std::string description, PhysicalProperties physical)
    : name_(std::move(name))
    , description_(std::move(description))
    , physical_(std::move(physical)) {}

void Output::add_mode(const OutputMode& mode) {
    if (std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) {
        modes_.push_back(mode);
    }
}

bool Output::create_global(wl_display* display) {
    // The callback captures this, so the Output must not move once the global exists.
    global_ = std::make_unique<Global>(
        display, &wl_output_interface, version,
        [this](wl_client* client, std::uint32_t v, std::uint32_t id) { bind(client, v, id); });
    return bool(*global_);
}

void Output::bind(wl_client* client, std::uint32_t v, std::uint32_t id) {
    auto o = create_object<OutputResource>(client, &wl_output_interface, v, id, &output_impl);
    if (!o) {
        return;
    }
    resources_.add(*o);
    wl_resource* r = o->resource();
    wl_output_send_geometry(r, 0, 0, physical_.size_mm.x, physical_.size_mm.y, physical_.subpixel,
                            physical_.make.c_str(), physical_.model.c_str(),
                            WL_OUTPUT_TRANSFORM_NORMAL);
    for (const OutputMode& mode : modes_) {
        // An unset optional equals no mode, so it adds no flag. A mode that is both current (1)
        // and preferred (2) is sent with 3. The flags go only on modes that add_mode has stored.
        std::uint32_t flags = (mode == current_ ? std::uint32_t(WL_OUTPUT_MODE_CURRENT) : 0u) |
                              (mode == preferred_ ? std::uint32_t(WL_OUTPUT_MODE_PREFERRED) : 0u);
        wl_output_send_mode(r, flags, mode.width, mode.height, mode.refresh_mhz);
    }
    if (v >= WL_OUTPUT_SCALE_SINCE_VERSION) {
        wl_output_send_scale(r, 1);
    }
    if (v >= WL_OUTPUT_NAME_SINCE_VERSION) {
        wl_output_send_name(r, name_.c_str());
    }
    if (v >= WL_OUTPUT_DESCRIPTION_SINCE_VERSION) {
        wl_output_send_description(r, description_.c_str());
    }
    // Must come last: it tells the client that the description is complete and can be applied as a
    // whole.
    if (v >= WL_OUTPUT_DONE_SINCE_VERSION) {
        wl_output_send_done(r);
    }
}

void Output::enter(Surface& surface) {
    for (auto& o : resources_.of_client(surface.client())) {
        wl_surface_send_enter(surface.resource(), o->resource());
    }
}

} // namespace vanter::compositor::server
