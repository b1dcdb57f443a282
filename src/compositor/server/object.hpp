#pragma once
// Protocol objects of the Wayland server layer. Each one is a C++ object
// owned by its wl_resource: it keeps itself alive through a strong reference
// that the resource's destructor drops. Everything else refers to it through
// weak references, so "is it still alive" is a weak reference that locks.
//
// All of this runs on the compositor thread only.

#include <wayland-server-core.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vanter::compositor::server {

std::uint64_t next_object_serial();

class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    wl_resource* resource() const { return resource_; }
    wl_client* client() const { return client_; }
    std::uint32_t version() const { return version_; }
    std::uint32_t id() const { return id_; }

    // interface@id with the owning client and this object's creation serial,
    // which tells apart objects that reused an id.
    std::string describe() const;

    // Posts a protocol error on this object; the client is disconnected.
    void post_error(std::uint32_t code, const std::string& message) const;

    template <typename T, typename... Args>
    friend std::shared_ptr<T> create_object(wl_client* client, const wl_interface* interface,
                                            std::uint32_t version, std::uint32_t id,
                                            const void* implementation, Args&&... args);

protected:
    // The resource is being destroyed (a destructor request, or the client
    // went away). The object dies right after unless someone holds it.
    virtual void destroyed() {}

private:
    static void destroy_resource(wl_resource* resource);

    wl_resource* resource_ = nullptr;
    wl_client* client_ = nullptr;
    std::uint32_t version_ = 0;
    std::uint32_t id_ = 0;
    std::uint64_t serial_ = 0;
    const char* interface_ = "";
    std::shared_ptr<Object> self_;
};

// Creates the resource and its object. On allocation failure the client is
// told it ran out of memory and the result is empty.
template <typename T, typename... Args>
std::shared_ptr<T> create_object(wl_client* client, const wl_interface* interface,
                                 std::uint32_t version, std::uint32_t id,
                                 const void* implementation, Args&&... args) {
    wl_resource* resource = wl_resource_create(client, interface, int(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return nullptr;
    }
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    object->resource_ = resource;
    object->client_ = client;
    object->version_ = version;
    object->id_ = wl_resource_get_id(resource);
    object->interface_ = interface->name;
    object->serial_ = next_object_serial();
    object->self_ = object;
    wl_resource_set_implementation(resource, implementation, static_cast<Object*>(object.get()),
                                   &Object::destroy_resource);
    return object;
}

// The object behind a resource of one of our interfaces.
template <typename T> T* from(wl_resource* resource) {
    return static_cast<T*>(static_cast<Object*>(wl_resource_get_user_data(resource)));
}

template <typename T> std::shared_ptr<T> shared_from(wl_resource* resource) {
    return resource ? std::static_pointer_cast<T>(from<T>(resource)->shared_from_this()) : nullptr;
}

// A strong reference to a live object, or null. An object whose resource is
// gone counts as dead even while someone still holds it.
template <typename T> std::shared_ptr<T> alive(const std::weak_ptr<T>& weak) {
    auto strong = weak.lock();
    return strong && strong->resource() ? strong : nullptr;
}

// A global offered to every client. `bind` creates the client's resource.
class Global {
public:
    using Bind = std::function<void(wl_client* client, std::uint32_t version, std::uint32_t id)>;

    Global(wl_display* display, const wl_interface* interface, std::uint32_t version, Bind bind);
    ~Global();
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;

    explicit operator bool() const { return global_ != nullptr; }

    // A bind that gives the resource `implementation` and `data` and nothing
    // else: for factories whose requests only need the shared state.
    static Bind plain(const wl_interface* interface, const void* implementation, void* data);

private:
    Bind bind_;
    wl_global* global_ = nullptr;
};

// The wl_array argument of one event: 32-bit values, released when it goes.
class U32Array {
public:
    explicit U32Array(const std::vector<std::uint32_t>& values = {}) {
        wl_array_init(&array_);
        std::size_t bytes = values.size() * sizeof(std::uint32_t);
        void* data = bytes != 0 ? wl_array_add(&array_, bytes) : nullptr;
        if (data) {
            std::memcpy(data, values.data(), bytes);
        }
    }
    ~U32Array() { wl_array_release(&array_); }
    U32Array(const U32Array&) = delete;
    U32Array& operator=(const U32Array&) = delete;

    wl_array* get() { return &array_; }

private:
    wl_array array_;
};

// The destructor request of every interface that has nothing else to do.
inline void destroy_request(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

} // namespace vanter::compositor::server
