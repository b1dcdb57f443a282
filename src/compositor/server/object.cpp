#include "compositor/server/object.hpp"

#include <atomic>

#include <fmt/format.h>

namespace vanter::compositor::server {

void Object::destroy_resource(wl_resource* resource) {
    auto* object = static_cast<Object*>(wl_resource_get_user_data(resource));
    object->destroyed();
    object->resource_ = nullptr;
    // Dropping the self reference may delete the object: nothing after this.
    auto self = std::move(object->self_);
}

void Object::post_error(std::uint32_t code, const std::string& message) const {
    if (resource_) {
        wl_resource_post_error(resource_, code, "%s", message.c_str());
    }
}

std::uint64_t next_object_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string Object::describe() const {
    return fmt::format("{}@{} (client {}, serial {})", interface_, id_,
                       static_cast<const void*>(client_), serial_);
}

Global::Global(wl_display* display, const wl_interface* interface, std::uint32_t version, Bind bind)
    : bind_(std::move(bind)) {
    global_ =
        wl_global_create(display, interface, int(version), this,
                         [](wl_client* client, void* data, std::uint32_t v, std::uint32_t id) {
                             static_cast<Global*>(data)->bind_(client, v, id);
                         });
}

Global::~Global() {
    if (global_) {
        wl_global_destroy(global_);
    }
}

Global::Bind Global::plain(const wl_interface* interface, const void* implementation, void* data) {
    return [=](wl_client* client, std::uint32_t version, std::uint32_t id) {
        wl_resource* r = wl_resource_create(client, interface, int(version), id);
        if (!r) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(r, implementation, data, nullptr);
    };
}

} // namespace vanter::compositor::server
