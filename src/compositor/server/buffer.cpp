/*
 * Passes wl_buffer releases to the client and recognises our own buffers, using the address of
 * buffer_impl as the mark that both creation and lookup share.
 */
#include "compositor/server/buffer.hpp"

#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {
const struct wl_buffer_interface buffer_impl = {
    .destroy = destroy_request,
};
} // namespace

void Buffer::release() const {
    if (resource()) {
        wl_buffer_send_release(resource());
    }
}

const void* Buffer::implementation() {
    return &buffer_impl;
}

Buffer* Buffer::from_resource(wl_resource* resource) {
    // Interface and implementation pointer must both match before the cast to Buffer can be valid.
    if (!wl_resource_instance_of(resource, &wl_buffer_interface, &buffer_impl)) {
        return nullptr;
    }
    return from<Buffer>(resource);
}

} // namespace vanter::compositor::server
