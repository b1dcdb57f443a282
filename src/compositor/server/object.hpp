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
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vanter::compositor::server {

std::uint64_t next_object_serial();

// The most objects of the kinds a client can make without end (surfaces,
// sub-surfaces, buffers, regions and callbacks, counted together) that one
// client may hold at once. The request that would make one more ends the
// client with wl_display's no_memory error.
inline constexpr std::size_t max_client_objects = 10000;

class Object;
class ObjectListBase;

// One object counted against its client's bound, until the token goes.
class ObjectCharge {
public:
    struct Count;
    ObjectCharge() = default;
    explicit ObjectCharge(std::shared_ptr<Count> count);
    ObjectCharge(ObjectCharge&& other) noexcept = default;
    ObjectCharge& operator=(ObjectCharge&& other) noexcept;
    ~ObjectCharge();

    // Counts one more object of `interface` for the client when that kind
    // is counted. At the bound the client is told it ran out of memory, one
    // line says so, and the result is empty.
    static std::optional<ObjectCharge> take(wl_client* client, const wl_interface* interface);

private:
    std::shared_ptr<Count> count_;
};

class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();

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
    friend class ObjectListBase;
    struct Membership {
        ObjectListBase* list;
        std::list<Object*>::iterator at;
    };

    static void destroy_resource(wl_resource* resource);
    void leave_lists();

    wl_resource* resource_ = nullptr;
    wl_client* client_ = nullptr;
    std::uint32_t version_ = 0;
    std::uint32_t id_ = 0;
    std::uint64_t serial_ = 0;
    const char* interface_ = "";
    std::shared_ptr<Object> self_;
    ObjectCharge charge_;
    std::vector<Membership> lists_; // the lists that hold this object
};

// Creates the resource and its object. On allocation failure the client is
// told it ran out of memory and the result is empty.
template <typename T, typename... Args>
std::shared_ptr<T> create_object(wl_client* client, const wl_interface* interface,
                                 std::uint32_t version, std::uint32_t id,
                                 const void* implementation, Args&&... args) {
    auto charge = ObjectCharge::take(client, interface);
    if (!charge) {
        return nullptr;
    }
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
    object->charge_ = std::move(*charge);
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

// What a global keeps of its clients' objects: a list of live objects, oldest
// first. An object leaves it as its resource is destroyed, by a request or
// because its client went away, so nothing of a departed client stays
// behind. An object may be in several lists; a list that goes first lets its
// members go.
class ObjectListBase {
public:
    ObjectListBase() = default;
    ObjectListBase(const ObjectListBase&) = delete;
    ObjectListBase& operator=(const ObjectListBase&) = delete;
    ~ObjectListBase();

    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }

    // The members of every list of the process together. Read by any
    // thread; exact only on the compositor thread.
    static std::size_t records();

protected:
    void insert(Object& object);
    std::list<Object*> members_;

private:
    friend class Object;
    void erase(std::list<Object*>::iterator at);
};

template <typename T> class ObjectList : public ObjectListBase {
public:
    void add(T& object) { insert(object); }

    // The members, held while the caller sends them events.
    std::vector<std::shared_ptr<T>> members() const {
        return select([](Object&) { return true; });
    }
    // The members that belong to one client.
    std::vector<std::shared_ptr<T>> of_client(wl_client* client) const {
        return select([client](Object& o) { return o.client() == client; });
    }

private:
    template <typename P> std::vector<std::shared_ptr<T>> select(P&& keep) const {
        std::vector<std::shared_ptr<T>> out;
        for (Object* o : members_) {
            if (keep(*o)) {
                out.push_back(std::static_pointer_cast<T>(o->shared_from_this()));
            }
        }
        return out;
    }
};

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
