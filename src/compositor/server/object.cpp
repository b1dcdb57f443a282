/*
 * Ties C++ objects to the life of their wl_resources and bounds how many a client may hold.
 * destroy_resource undoes in a fixed order what create_object set up. Lists hold raw pointers to
 * objects and objects hold iterators into lists, so whichever side goes first must unhook the
 * other. A client's charges share one count, found through the client's destroy listener.
 */
#include "compositor/server/object.hpp"

#include <sys/types.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/log.hpp"
#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

// Objects

void Object::destroy_resource(wl_resource* resource) {
    auto* object = static_cast<Object*>(wl_resource_get_user_data(resource));
    // The hook runs first, while resource() and the list memberships still stand. Clearing
    // resource_ then makes alive() report the object dead, and the charge is given back even if
    // someone still holds a strong reference.
    object->destroyed();
    object->resource_ = nullptr;
    object->leave_lists();
    object->charge_ = ObjectCharge();
    // Dropping the self reference may delete the object: nothing after this.
    auto self = std::move(object->self_);
}

Object::~Object() {
    leave_lists();
}

void Object::leave_lists() {
    // Each stored iterator removes its entry without a search, and std::list keeps the others
    // valid. erase leaves lists_ alone, so this loop may walk it.
    for (const Membership& m : lists_) {
        m.list->erase(m.at);
    }
    lists_.clear();
}

void Object::post_error(std::uint32_t code, const std::string& message) const {
    if (resource_) {
        wl_resource_post_error(resource_, code, "%s", message.c_str());
    }
}

std::uint64_t next_object_serial() {
    // The first serial is 1, which leaves 0 for an Object that create_object hasn't filled in.
    // Relaxed order is enough because only uniqueness matters.
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string Object::describe() const {
    return fmt::format("{}@{} (client {}, serial {})", interface_, id_,
                       static_cast<const void*>(client_), serial_);
}

// Object lists

namespace {
std::atomic<std::size_t> list_records{0};
} // namespace

ObjectListBase::~ObjectListBase() {
    for (Object* o : members_) {
        // Drops the members' records of this list, or their later leave_lists would go through a
        // dead pointer. An object added twice loses both records on the first pass.
        std::erase_if(o->lists_, [this](const Object::Membership& m) { return m.list == this; });
    }
    list_records.fetch_sub(members_.size(), std::memory_order_relaxed);
}

std::size_t ObjectListBase::records() {
    return list_records.load(std::memory_order_relaxed);
}

void ObjectListBase::insert(Object& object) {
    members_.push_back(&object);
    object.lists_.push_back({this, std::prev(members_.end())});
    list_records.fetch_add(1, std::memory_order_relaxed);
}

void ObjectListBase::erase(std::list<Object*>::iterator at) {
    members_.erase(at);
    list_records.fetch_sub(1, std::memory_order_relaxed);
}

// The per-client bound

// A client's count of counted objects. The client's destroy listener holds
// it while the client lives, each counted object while its resource does:
// the library ends the client's listeners before it destroys its resources.
struct ObjectCharge::Count {
    wl_listener listener; // first: the listener's address is the count's
    std::size_t objects = 0;
    bool refused = false; // the client has been told
    std::shared_ptr<Count> self;

    static void client_destroyed(wl_listener* listener, void*) {
        auto* count = reinterpret_cast<Count*>(listener);
        wl_list_remove(&count->listener.link);
        // May delete the count: nothing after this.
        auto self = std::move(count->self);
    }

    static Count& of(wl_client* client) {
        // The library finds a listener by its notify function, so a client gets one count, made on
        // its first counted request.
        if (wl_listener* l = wl_client_get_destroy_listener(client, &Count::client_destroyed)) {
            return *reinterpret_cast<Count*>(l);
        }
        auto count = std::make_shared<Count>();
        count->listener.notify = &Count::client_destroyed;
        // The count owns itself until client_destroyed moves this reference out; charges still
        // held then keep it alive.
        count->self = count;
        wl_client_add_destroy_listener(client, &count->listener);
        return *count;
    }
};

namespace {

// The kinds a client can make as many of as it likes; the others come one
// for each global bound or for each object of these.
bool counted(const wl_interface* interface) {
    return interface == &wl_surface_interface || interface == &wl_subsurface_interface ||
           interface == &wl_buffer_interface || interface == &wl_region_interface ||
           interface == &wl_callback_interface;
}

} // namespace

ObjectCharge::ObjectCharge(std::shared_ptr<Count> count)
    : count_(std::move(count)) {
    ++count_->objects;
}

ObjectCharge& ObjectCharge::operator=(ObjectCharge&& other) noexcept {
    if (this != &other) {
        if (count_) {
            --count_->objects;
        }
        // The slot held before has been given back by now. The other token is left null, so its
        // destructor returns nothing and the moved slot stays counted once.
        count_ = std::move(other.count_);
    }
    return *this;
}

ObjectCharge::~ObjectCharge() {
    if (count_) {
        --count_->objects;
    }
}

std::optional<ObjectCharge> ObjectCharge::take(wl_client* client, const wl_interface* interface) {
    if (!counted(interface)) {
        // An empty token stands for a kind without a bound; only nullopt means refusal.
        return ObjectCharge();
    }
    Count& count = Count::of(client);
    // With 9999 objects held the request passes and makes 10000; the next one is refused.
    if (count.objects >= max_client_objects) {
        if (!count.refused) {
            count.refused = true;
            pid_t pid = 0;
            wl_client_get_credentials(client, &pid, nullptr, nullptr);
            core::log("[compositor] client pid {} went past {} objects (surfaces, sub-surfaces, "
                      "buffers, regions, callbacks): disconnected",
                      pid, max_client_objects);
        }
        wl_client_post_no_memory(client);
        return std::nullopt;
    }
    return ObjectCharge(count.self);
}

// Globals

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
        // The resource gets no destructor and no charge, and it doesn't own data, which must
        // therefore outlive it.
        wl_resource_set_implementation(r, implementation, data, nullptr);
    };
}

} // namespace vanter::compositor::server
