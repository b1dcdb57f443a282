/*
 * Carries the clipboard selection between clients. A client fills a DataSource with mime types and
 * sets it on its device; DataDeviceState keeps a weak reference to it and sends an offer to the
 * devices of the client with keyboard focus. Offers are rebuilt when the focus changes, when the
 * selection is replaced or destroyed, and when a focused client adds a device. Reading an offer
 * passes the reader's descriptor on to the source's client, so the data itself does not pass
 * through here.
 */
#include "compositor/server/data_device.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {

constexpr std::uint32_t all_actions = WL_DATA_DEVICE_MANAGER_DND_ACTION_COPY |
                                      WL_DATA_DEVICE_MANAGER_DND_ACTION_MOVE |
                                      WL_DATA_DEVICE_MANAGER_DND_ACTION_ASK;

class DataOffer : public Object {
public:
    explicit DataOffer(DataDeviceState& state)
        : state(&state) {}
    DataDeviceState* state;
    // Weak, so an offer the client still holds does not keep a destroyed source alive.
    std::weak_ptr<DataSource> source;
};

const struct wl_data_offer_interface offer_impl = {
    .accept = [](wl_client*, wl_resource*, std::uint32_t, const char*) {},
    .receive =
        [](wl_client*, wl_resource* r, const char* mime_type, std::int32_t fd) {
            // The descriptor is ours on every path. libwayland duplicates it when it queues the
            // send event, so our copy is closed either way; left open, it would keep the reader
            // from seeing the end of the data.
            auto* offer = from<DataOffer>(r);
            auto source = alive(offer->source);
            // An offer of a replaced selection reads nothing.
            if (source && source == offer->state->selection()) {
                wl_data_source_send_send(source->resource(), mime_type, fd);
            }
            ::close(fd);
        },
    .destroy = destroy_request,
    .finish =
        [](wl_client*, wl_resource* r) {
            // Finish and set_actions belong to drag-and-drop, and the offers made here are
            // selection offers, so both are protocol errors.
            from<DataOffer>(r)->post_error(WL_DATA_OFFER_ERROR_INVALID_FINISH,
                                           "finish on a selection offer");
        },
    .set_actions =
        [](wl_client*, wl_resource* r, std::uint32_t, std::uint32_t) {
            from<DataOffer>(r)->post_error(WL_DATA_OFFER_ERROR_INVALID_OFFER,
                                           "set_actions on a selection offer");
        },
};

const struct wl_data_source_interface source_impl = {
    .offer = [](wl_client*, wl_resource* r,
                const char* mime_type) { from<DataSource>(r)->mime_types.emplace_back(mime_type); },
    .destroy = destroy_request,
    .set_actions =
        [](wl_client*, wl_resource* r, std::uint32_t actions) {
            auto* source = from<DataSource>(r);
            if (source->used) {
                source->post_error(WL_DATA_SOURCE_ERROR_INVALID_SOURCE,
                                   "set_actions on a source already in use");
                return;
            }
            // Actions may be set once, and only from the known bits: copy 1, move 2 and ask 4 give
            // the mask 7, so a request with 8 is refused while 0 passes.
            if (source->actions_set || (actions & ~all_actions) != 0) {
                source->post_error(WL_DATA_SOURCE_ERROR_INVALID_ACTION_MASK,
                                   fmt::format("invalid or repeated action mask 0x{:x}", actions));
                return;
            }
            source->actions_set = true;
        },
};

// Marks a source as used; false after posting invalid_source.
bool use_source(DataSource& source, const char* what) {
    // A source serves one request in its life. One with actions set was prepared for a drag, so it
    // is refused as a selection but still accepted for start_drag.
    if (source.used || (source.actions_set && std::string_view(what) == "selection")) {
        source.post_error(WL_DATA_SOURCE_ERROR_INVALID_SOURCE,
                          fmt::format("{} cannot be used for a {}", source.describe(), what));
        return false;
    }
    source.used = true;
    return true;
}

const struct wl_data_device_interface device_impl = {
    .start_drag =
        [](wl_client*, wl_resource* r, wl_resource* source_resource, wl_resource*,
           wl_resource* icon, std::uint32_t) {
            auto* device = from<DataDevice>(r);
            // The icon's role is settled first; if the surface cannot take it, the error is posted
            // and the source stays unused.
            if (icon && !from<Surface>(icon)->set_role(Role::DragIcon, *device,
                                                       WL_DATA_DEVICE_ERROR_ROLE)) {
                return;
            }
            if (source_resource) {
                auto* source = from<DataSource>(source_resource);
                // The source is marked used before it is cancelled, so it cannot come back as a
                // selection.
                if (use_source(*source, "drag")) {
                    wl_data_source_send_cancelled(source_resource);
                }
            }
        },
    .set_selection =
        [](wl_client*, wl_resource* r, wl_resource* source_resource, std::uint32_t) {
            auto* device = from<DataDevice>(r);
            auto source = shared_from<DataSource>(source_resource);
            // A null source skips the check and goes on to clear the selection.
            if (source && !use_source(*source, "selection")) {
                return;
            }
            device->state->set_selection(source);
        },
    .release = destroy_request,
};

const struct wl_data_device_manager_interface manager_impl = {
    .create_data_source =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            auto* state = static_cast<DataDeviceState*>(wl_resource_get_user_data(r));
            create_object<DataSource>(client, &wl_data_source_interface, wl_resource_get_version(r),
                                      id, &source_impl, *state);
        },
    .get_data_device =
        [](wl_client* client, wl_resource* r, std::uint32_t id, wl_resource*) {
            auto* state = static_cast<DataDeviceState*>(wl_resource_get_user_data(r));
            auto device =
                create_object<DataDevice>(client, &wl_data_device_interface,
                                          wl_resource_get_version(r), id, &device_impl, *state);
            // A device bound while its client already has the focus gets the selection at once
            // through add_device.
            if (device) {
                state->add_device(device);
            }
        },
};

} // namespace

void DataSource::destroyed() {
    state->source_destroyed(*this);
}

DataDeviceState::DataDeviceState(wl_display* display)
    : global_(display, &wl_data_device_manager_interface, version,
              Global::plain(&wl_data_device_manager_interface, &manager_impl, this)) {}

// The callback captures this and the keyboard is kept as a raw pointer, so neither object may go
// away while the other still uses it.
void DataDeviceState::attach_keyboard(Keyboard& keyboard) {
    keyboard_ = &keyboard;
    keyboard.on_focus_change = [this](wl_client* client) { offer_to(client); };
}

wl_client* DataDeviceState::focused_client() const {
    auto focus = keyboard_ ? keyboard_->focus() : nullptr;
    return focus ? focus->client() : nullptr;
}

void DataDeviceState::set_selection(const std::shared_ptr<DataSource>& source) {
    auto old = selection();
    // Also covers clearing an already empty selection, which would otherwise send the focused
    // client another null selection.
    if (old == source) {
        return;
    }
    // The new source is stored before any event goes out, because send_selection reads it back
    // through selection(). The old owner is told only if it still exists.
    selection_ = source;
    if (old) {
        wl_data_source_send_cancelled(old->resource());
    }
    offer_to(focused_client());
}

void DataDeviceState::add_device(const std::shared_ptr<DataDevice>& device) {
    devices_.add(*device);
    if (device->client() == focused_client()) {
        send_selection(*device);
    }
}

void DataDeviceState::source_destroyed(DataSource& source) {
    // Compares identity, so the end of a source that was replaced earlier leaves the current
    // selection alone. Resetting first makes offer_to announce a null selection.
    if (selection_.lock().get() == &source) {
        selection_.reset();
        offer_to(focused_client());
    }
}

void DataDeviceState::offer_to(wl_client* client) {
    if (!client) {
        return;
    }
    // A client may have several data devices; each gets its own offer object.
    for (auto& device : devices_.of_client(client)) {
        send_selection(*device);
    }
}

void DataDeviceState::send_selection(DataDevice& device) {
    auto source = selection();
    if (!source) {
        wl_data_device_send_selection(device.resource(), nullptr);
        return;
    }
    // Id 0 lets libwayland pick a server-side id, as the client did not ask for this object.
    auto offer = create_object<DataOffer>(device.client(), &wl_data_offer_interface,
                                          device.version(), 0, &offer_impl, *this);
    if (!offer) {
        return;
    }
    offer->source = source;
    // The order is fixed by the protocol: data_offer introduces the object, the mime types
    // describe it, and selection then gives it its meaning.
    wl_data_device_send_data_offer(device.resource(), offer->resource());
    for (const std::string& mime : source->mime_types) {
        wl_data_offer_send_offer(offer->resource(), mime.c_str());
    }
    wl_data_device_send_selection(device.resource(), offer->resource());
}

} // namespace vanter::compositor::server
