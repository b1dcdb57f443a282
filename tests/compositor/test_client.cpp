/*
 * Speaks to a compositor over its Unix socket as an ordinary Wayland client and turns the events
 * that come back into lines of text for tests to compare. The constructor connects, collects the
 * advertised globals and binds them; the listeners receive the client as their user data and log
 * one line per event, and the create helpers make named objects so that those lines can tell them
 * apart. Listeners run only while a call such as roundtrip() or wait_for() dispatches, on the
 * calling thread. Proxies kept in owned_ are destroyed by disconnect(), so one that is destroyed
 * earlier must go through forget() as well.
 */
#include "test_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vanter::compositor::test {

namespace {

// The cast is unchecked: a listener that uses it must be added with the TestClient itself as user
// data.
TestClient* self(void* data) {
    return static_cast<TestClient*>(data);
}

// The size of a wl_array is in bytes, so 8 bytes give two values. An empty array gives an empty
// vector without its data pointer being read.
std::vector<std::uint32_t> values(const wl_array* array) {
    std::vector<std::uint32_t> out;
    const auto* p = static_cast<const std::uint32_t*>(array->data);
    for (std::size_t i = 0; i < array->size / sizeof(std::uint32_t); ++i) {
        out.push_back(p[i]);
    }
    return out;
}

// Two states 2 and 4 become "[2,4]", and an empty array becomes "[]", as in a keyboard enter with
// no key held.
std::string list(const wl_array* array) {
    return fmt::format("[{}]", fmt::join(values(array), ","));
}

// wl_fixed_t counts in steps of 1/256: a raw 1280 is 5.0 and prints as "5.00". Two decimals are
// coarser than one step, so positions that differ by 1/256 can print alike.
std::string fixed(wl_fixed_t v) {
    return fmt::format("{:.2f}", wl_fixed_to_double(v));
}

// A callback fires once, so its proxy is finished with here. The name is read first, while the
// proxy still exists.
const wl_callback_listener callback_listener = {
    .done =
        [](void* data, wl_callback* cb, std::uint32_t) {
            self(data)->log(fmt::format("wl_callback.done {}", self(data)->name_of(cb)));
            // It leaves owned_ together with being destroyed; otherwise disconnect() would destroy
            // the same proxy a second time.
            self(data)->forget(cb);
            wl_callback_destroy(cb);
        },
};

// A release only says that the compositor is done reading. The buffer stays alive and can be
// attached again.
const wl_buffer_listener buffer_listener = {
    .release =
        [](void* data, wl_buffer* b) {
            self(data)->log(fmt::format("wl_buffer.release {}", self(data)->name_of(b)));
        },
};

const wl_surface_listener surface_listener = {
    .enter =
        [](void* data, wl_surface* s, wl_output*) {
            self(data)->log(fmt::format("wl_surface.enter {}", self(data)->name_of(s)));
        },
    .leave =
        [](void* data, wl_surface* s, wl_output*) {
            self(data)->log(fmt::format("wl_surface.leave {}", self(data)->name_of(s)));
        },
};

// A client that leaves pings unanswered may be treated as hung. The ping is logged too, so it
// shows up in exact comparisons of events.
const xdg_wm_base_listener wm_base_listener = {
    .ping =
        [](void* data, xdg_wm_base* wm, std::uint32_t serial) {
            self(data)->log("xdg_wm_base.ping");
            xdg_wm_base_pong(wm, serial);
        },
};

// One listener serves windows and popups, because both roles sit on an xdg_surface; the two maps
// tell which record the event belongs to. An xdg_surface found in neither is logged without a
// name.
const xdg_surface_listener xdg_surface_listener_ = {
    .configure =
        [](void* data, xdg_surface* xs, std::uint32_t serial) {
            auto* c = self(data);
            if (auto it = c->windows_by_xdg.find(xs); it != c->windows_by_xdg.end()) {
                // Only the newest serial is kept, and that is the one ack() sends. The count lets
                // create_window() notice the first configure.
                it->second->serial = serial;
                ++it->second->configures;
                c->log(fmt::format("xdg_surface.configure {}", c->name_of(it->second->surface)));
            } else if (auto p = c->popups_by_xdg.find(xs); p != c->popups_by_xdg.end()) {
                p->second->serial = serial;
                c->log(fmt::format("xdg_surface.configure {}", c->name_of(p->second->surface)));
            } else {
                c->log("xdg_surface.configure");
            }
        },
};

const xdg_toplevel_listener toplevel_listener = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array* states) {
            self(data)->log(fmt::format("xdg_toplevel.configure {} {} {}", w, h, list(states)));
        },
    .close = [](void* data, xdg_toplevel*) { self(data)->log("xdg_toplevel.close"); },
    .configure_bounds =
        [](void* data, xdg_toplevel*, std::int32_t w, std::int32_t h) {
            self(data)->log(fmt::format("xdg_toplevel.configure_bounds {} {}", w, h));
        },
    .wm_capabilities =
        [](void* data, xdg_toplevel*, wl_array* caps) {
            self(data)->log(fmt::format("xdg_toplevel.wm_capabilities {}", list(caps)));
        },
};

const xdg_popup_listener popup_listener = {
    .configure =
        [](void* data, xdg_popup*, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
            self(data)->log(fmt::format("xdg_popup.configure {} {} {} {}", x, y, w, h));
        },
    .popup_done = [](void* data, xdg_popup*) { self(data)->log("xdg_popup.popup_done"); },
    .repositioned = [](void* data, xdg_popup*,
                       std::uint32_t) { self(data)->log("xdg_popup.repositioned"); },
};

const wl_keyboard_listener keyboard_listener = {
    .keymap =
        [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
            auto* c = self(data);
            // The descriptor that arrives with a keymap belongs to the client. A new keymap
            // replaces the old one, which is closed here; disconnect() closes the last.
            if (c->keymap_fd >= 0) {
                ::close(c->keymap_fd);
            }
            c->keymap_fd = fd;
            c->keymap_size = size;
            c->log(fmt::format("wl_keyboard.keymap {}", format));
        },
    .enter =
        [](void* data, wl_keyboard*, std::uint32_t, wl_surface* s, wl_array* keys) {
            self(data)->log(
                fmt::format("wl_keyboard.enter {} {}", self(data)->name_of(s), list(keys)));
        },
    .leave =
        [](void* data, wl_keyboard*, std::uint32_t, wl_surface* s) {
            self(data)->log(fmt::format("wl_keyboard.leave {}", self(data)->name_of(s)));
        },
    .key =
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
           std::uint32_t state) {
            self(data)->log(fmt::format("wl_keyboard.key {} {}", key, state));
        },
    .modifiers =
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
            self(data)->log(fmt::format("wl_keyboard.modifiers {} {} {} {}", depressed, latched,
                                        locked, group));
        },
    .repeat_info =
        [](void* data, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
            self(data)->log(fmt::format("wl_keyboard.repeat_info {} {}", rate, delay));
        },
};

// The pointer inherits the version of the seat, bound at up to 9, so events as late as
// axis_relative_direction can arrive. Each needs a handler, since libwayland aborts on an event
// whose handler is null. Scroll events are logged without their values, so a test can see that one
// came but not how far it went.
const wl_pointer_listener pointer_listener = {
    .enter =
        [](void* data, wl_pointer*, std::uint32_t, wl_surface* s, wl_fixed_t x, wl_fixed_t y) {
            self(data)->log(fmt::format("wl_pointer.enter {} {} {}", self(data)->name_of(s),
                                        fixed(x), fixed(y)));
        },
    .leave =
        [](void* data, wl_pointer*, std::uint32_t, wl_surface* s) {
            self(data)->log(fmt::format("wl_pointer.leave {}", self(data)->name_of(s)));
        },
    .motion =
        [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
            self(data)->log(fmt::format("wl_pointer.motion {} {}", fixed(x), fixed(y)));
        },
    .button =
        [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
           std::uint32_t state) {
            self(data)->log(fmt::format("wl_pointer.button {} {}", button, state));
        },
    .axis = [](void* data, wl_pointer*, std::uint32_t, std::uint32_t,
               wl_fixed_t) { self(data)->log("wl_pointer.axis"); },
    .frame = [](void* data, wl_pointer*) { self(data)->log("wl_pointer.frame"); },
    .axis_source = [](void* data, wl_pointer*,
                      std::uint32_t) { self(data)->log("wl_pointer.axis_source"); },
    .axis_stop = [](void* data, wl_pointer*, std::uint32_t,
                    std::uint32_t) { self(data)->log("wl_pointer.axis_stop"); },
    .axis_discrete = [](void* data, wl_pointer*, std::uint32_t,
                        std::int32_t) { self(data)->log("wl_pointer.axis_discrete"); },
    .axis_value120 = [](void* data, wl_pointer*, std::uint32_t,
                        std::int32_t) { self(data)->log("wl_pointer.axis_value120"); },
    .axis_relative_direction =
        [](void* data, wl_pointer*, std::uint32_t, std::uint32_t) {
            self(data)->log("wl_pointer.axis_relative_direction");
        },
};

const wl_seat_listener seat_listener = {
    .capabilities =
        [](void* data, wl_seat*, std::uint32_t caps) {
            self(data)->log(fmt::format("wl_seat.capabilities {}", caps));
        },
    .name = [](void* data, wl_seat*,
               const char* name) { self(data)->log(fmt::format("wl_seat.name {}", name)); },
};

const wl_output_listener output_listener = {
    .geometry =
        [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
           std::int32_t subpixel, const char* make, const char* model, std::int32_t transform) {
            self(data)->log(fmt::format("wl_output.geometry {} {} {} {} {} {} {} {}", x, y, w, h,
                                        subpixel, make, model, transform));
        },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
           std::int32_t refresh) {
            self(data)->log(fmt::format("wl_output.mode {} {} {} {}", flags, w, h, refresh));
        },
    .done = [](void* data, wl_output*) { self(data)->log("wl_output.done"); },
    .scale = [](void* data, wl_output*,
                std::int32_t s) { self(data)->log(fmt::format("wl_output.scale {}", s)); },
    .name = [](void* data, wl_output*,
               const char* n) { self(data)->log(fmt::format("wl_output.name {}", n)); },
    .description =
        [](void* data, wl_output*, const char* d) {
            self(data)->log(fmt::format("wl_output.description {}", d));
        },
};

const wl_shm_listener shm_listener = {
    .format = [](void* data, wl_shm*,
                 std::uint32_t f) { self(data)->log(fmt::format("wl_shm.format {}", f)); },
};

// These two events announce formats up to version 3 of the protocol, the highest that
// bind_globals() asks for. From version 4 on, feedback objects take their place.
const zwp_linux_dmabuf_v1_listener dmabuf_listener = {
    .format =
        [](void* data, zwp_linux_dmabuf_v1*, std::uint32_t f) {
            self(data)->log(fmt::format("zwp_linux_dmabuf_v1.format {:#x}", f));
        },
    .modifier =
        [](void* data, zwp_linux_dmabuf_v1*, std::uint32_t f, std::uint32_t hi, std::uint32_t lo) {
            // The modifier arrives as two 32-bit halves. The widening must come before the shift,
            // as shifting a 32-bit value by 32 is undefined; a high half of 1 and a low half of 2
            // give 0x100000002.
            self(data)->log(fmt::format("zwp_linux_dmabuf_v1.modifier {:#x} {:#x}", f,
                                        std::uint64_t(hi) << 32 | lo));
        },
};

// The empty handlers belong to drag and drop, which is not recorded. They still have to exist,
// because a null handler would abort the process when its event arrives.
const wl_data_offer_listener offer_listener = {
    .offer = [](void* data, wl_data_offer*,
                const char* mime) { self(data)->log(fmt::format("wl_data_offer.offer {}", mime)); },
    .source_actions = [](void*, wl_data_offer*, std::uint32_t) {},
    .action = [](void*, wl_data_offer*, std::uint32_t) {},
};

const wl_data_device_listener data_device_listener = {
    .data_offer =
        [](void* data, wl_data_device*, wl_data_offer* offer) {
            // The compositor creates this object, not a request of the client, so it is taken into
            // ownership here. The listener has to be added before returning: the offer's MIME
            // types follow as its next events and would otherwise be dropped.
            self(data)->own(offer);
            wl_data_offer_add_listener(offer, &offer_listener, data);
            self(data)->log("wl_data_device.data_offer");
        },
    .enter = [](void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                wl_data_offer*) {},
    .leave = [](void*, wl_data_device*) {},
    .motion = [](void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {},
    .drop = [](void*, wl_data_device*) {},
    .selection =
        [](void* data, wl_data_device*, wl_data_offer* offer) {
            auto* c = self(data);
            // A new selection, or none at all, makes the previous offer obsolete, so it is
            // destroyed here. The comparison keeps an offer that is announced again from being
            // destroyed while still in use.
            if (c->selection_offer && c->selection_offer != offer) {
                c->forget(c->selection_offer);
                wl_data_offer_destroy(c->selection_offer);
            }
            c->selection_offer = offer;
            c->log(offer ? "wl_data_device.selection offer" : "wl_data_device.selection none");
        },
};

const wl_data_source_listener source_listener = {
    .target = [](void*, wl_data_source*, const char*) {},
    .send =
        [](void* data, wl_data_source* source, const char* mime, std::int32_t fd) {
            auto* c = self(data);
            // The same text is written whatever MIME type is asked for. Closing the descriptor
            // afterwards matters as much as the write, because the reader sees the end of the data
            // only once the write ends are closed.
            const std::string& text = c->source_texts[source];
            [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
            ::close(fd);
            c->log(fmt::format("wl_data_source.send {}", mime));
        },
    .cancelled = [](void* data, wl_data_source*) { self(data)->log("wl_data_source.cancelled"); },
    .dnd_drop_performed = [](void*, wl_data_source*) {},
    .dnd_finished = [](void*, wl_data_source*) {},
    .action = [](void*, wl_data_source*, std::uint32_t) {},
};

// Globals are only noted here and bound later in bind_globals(), so a client made without binding
// can still inspect what was advertised. Removals are ignored, and the list keeps what was
// announced.
const wl_registry_listener registry_listener = {
    .global =
        [](void* data, wl_registry*, std::uint32_t name, const char* interface,
           std::uint32_t version) {
            self(data)->globals_.push_back({name, interface, version});
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

} // namespace

// The first round trip brings in the list of globals, which binding depends on. The second
// collects what the bound objects say about themselves, such as the seat's capabilities and the
// output's mode, so these lines are already in events when the constructor returns. With bind
// false it stops after the first.
TestClient::TestClient(const std::string& socket_path, bool bind) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short of its end, so the path stays
    // terminated. On Linux that leaves room for 107 characters.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to " + socket_path);
    }
    // From here on the display owns the socket, and wl_display_disconnect() closes it.
    display_ = wl_display_connect_to_fd(fd);
    if (!display_) {
        throw std::runtime_error("wl_display_connect_to_fd failed");
    }
    registry_ = own(wl_display_get_registry(display_));
    wl_registry_add_listener(registry_, &registry_listener, this);
    roundtrip();
    if (bind) {
        bind_globals();
        roundtrip();
    }
}

TestClient::~TestClient() {
    disconnect();
}

// A test may call this itself to drop the connection; the destructor then calls it again, and the
// cleared state makes the second call do nothing.
void TestClient::disconnect() {
    if (display_) {
        // Newest first, so that objects go before those they were made from, and all before the
        // display they belong to. wl_proxy_destroy() only frees the client's side and sends no
        // request, so the compositor learns of the end from the closed socket, as when a program
        // exits abruptly.
        for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
            wl_proxy_destroy(*it);
        }
        owned_.clear();
        wl_display_disconnect(display_);
        display_ = nullptr;
    }
    // These descriptors stayed open since create_buffer() so that fill() and shrink_pool() could
    // reach the pixels.
    for (auto& [buffer, pool] : pools_) {
        ::close(pool.fd);
    }
    pools_.clear();
    if (keymap_fd >= 0) {
        ::close(keymap_fd);
        keymap_fd = -1;
    }
}

// Removes the proxy from the list without destroying it; that is left to the caller. A proxy that
// is not listed is ignored.
void TestClient::forget(void* proxy) {
    std::erase(owned_, static_cast<wl_proxy*>(proxy));
}

// Only queues requests and adds listeners. Nothing is dispatched in here, so each listener is in
// place before the first event of its object can be delivered, which happens in the caller's next
// round trip.
void TestClient::bind_globals() {
    auto bind = [&](const Global& g, const wl_interface* interface, std::uint32_t max) {
        // Asking for more than the advertised version is a protocol error, and the cap keeps out
        // events newer than the listeners know. A seat advertised at 7 with a cap of 9 is bound at
        // 7; one advertised at 10 is bound at 9.
        return own(wl_registry_bind(registry_, g.name, interface, std::min(g.version, max)));
    };
    for (const Global& g : globals_) {
        if (g.interface == "wl_compositor") {
            compositor = static_cast<wl_compositor*>(bind(g, &wl_compositor_interface, 5));
        } else if (g.interface == "wl_subcompositor") {
            subcompositor = static_cast<wl_subcompositor*>(bind(g, &wl_subcompositor_interface, 1));
        } else if (g.interface == "xdg_wm_base") {
            wm_base = static_cast<xdg_wm_base*>(bind(g, &xdg_wm_base_interface, 6));
            xdg_wm_base_add_listener(wm_base, &wm_base_listener, this);
        } else if (g.interface == "wl_shm") {
            shm = static_cast<wl_shm*>(bind(g, &wl_shm_interface, 2));
            wl_shm_add_listener(shm, &shm_listener, this);
        } else if (g.interface == "zwp_linux_dmabuf_v1") {
            dmabuf = static_cast<zwp_linux_dmabuf_v1*>(bind(g, &zwp_linux_dmabuf_v1_interface, 3));
            zwp_linux_dmabuf_v1_add_listener(dmabuf, &dmabuf_listener, this);
        } else if (g.interface == "wl_data_device_manager") {
            data_device_manager =
                static_cast<wl_data_device_manager*>(bind(g, &wl_data_device_manager_interface, 3));
        } else if (g.interface == "wp_viewporter") {
            viewporter = static_cast<wp_viewporter*>(bind(g, &wp_viewporter_interface, 1));
        } else if (g.interface == "zxdg_decoration_manager_v1") {
            decoration_manager = static_cast<zxdg_decoration_manager_v1*>(
                bind(g, &zxdg_decoration_manager_v1_interface, 1));
        } else if (g.interface == "wl_seat") {
            seat = static_cast<wl_seat*>(bind(g, &wl_seat_interface, 9));
            wl_seat_add_listener(seat, &seat_listener, this);
        } else if (g.interface == "wl_output") {
            output = static_cast<wl_output*>(bind(g, &wl_output_interface, 4));
            wl_output_add_listener(output, &output_listener, this);
        }
    }
    // Done after the loop because the data device needs both the seat and the manager, and the
    // registry may announce them in either order. Keyboard and pointer are requested without
    // waiting for the capabilities event, so the seat has to offer both.
    if (seat) {
        keyboard = own(wl_seat_get_keyboard(seat));
        wl_keyboard_add_listener(keyboard, &keyboard_listener, this);
        pointer = own(wl_seat_get_pointer(seat));
        wl_pointer_add_listener(pointer, &pointer_listener, this);
        if (data_device_manager) {
            data_device = own(wl_data_device_manager_get_data_device(data_device_manager, seat));
            wl_data_device_add_listener(data_device, &data_device_listener, this);
        }
    }
}

// Returns the lines added since the last call and moves the mark. With seven lines of which five
// were taken, it returns the last two, and a second call returns none. The lines also stay in
// events, where has_event() still finds them.
std::vector<std::string> TestClient::take_events() {
    std::vector<std::string> out(events.begin() + std::ptrdiff_t(taken_), events.end());
    taken_ = events.size();
    return out;
}

// Searches the whole history, taken lines included, for an exact match of the full line.
bool TestClient::has_event(const std::string& line) const {
    return std::find(events.begin(), events.end(), line) != events.end();
}

// Sends what is queued and runs listeners until the compositor has answered a sync, which it does
// after handling the earlier requests. False means that the client is disconnected or the
// connection has failed.
bool TestClient::roundtrip() {
    return display_ && wl_display_roundtrip(display_) >= 0;
}

// Dispatches events until the condition holds, time runs out or the connection fails. The
// condition is tested before anything is read, so one that already holds returns at once. On the
// two other ways out, its last value is the result.
bool TestClient::wait_for(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (!display_ || wl_display_get_error(display_) != 0) {
            return done();
        }
        // Without this, requests could stay in the client's buffer while the loop waits for their
        // answer.
        wl_display_flush(display_);
        // Preparing to read fails while undispatched events are queued. They are dispatched and
        // the condition is tested again, since they may be just what it waits for.
        if (wl_display_prepare_read(display_) != 0) {
            wl_display_dispatch_pending(display_);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // After a successful prepare, each path must either read or cancel, this one included.
        // Less than a whole millisecond left is rounded down to 0 and counts as over.
        if (left.count() <= 0) {
            wl_display_cancel_read(display_);
            return done();
        }
        pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
        // Sleeps at most 50 ms at a time, because the condition may depend on something other than
        // this socket, such as the compositor's log. With 120 ms left and a silent socket, it
        // wakes after about 50, 100 and 120 ms.
        if (::poll(&pfd, 1, int(std::min<long>(left.count(), 50))) > 0) {
            wl_display_read_events(display_);
        } else {
            wl_display_cancel_read(display_);
        }
        // Reading only queues the events; the listeners run here.
        wl_display_dispatch_pending(display_);
    }
    return true;
}

// A line that arrived before the call counts too, even if already taken. To wait for a repeated
// event, count its lines in events with wait_for() instead.
bool TestClient::wait_for_event(const std::string& line, double seconds) {
    return wait_for([&] { return has_event(line); }, seconds);
}

void TestClient::settle(double seconds) {
    // The round trip makes sure the compositor has handled every request
    // sent so far, and that what it answered them with has arrived.
    roundtrip();
    // The condition is never true, so this keeps dispatching for the whole time unless the
    // connection fails. That gives unwanted late events a chance to show up before a test claims
    // there were none.
    wait_for([] { return false; }, seconds);
}

// Gives 0 while the connection is healthy. A disconnected client reports EPIPE, so a test
// expecting 0 also notices a missing connection.
int TestClient::error() const {
    return display_ ? wl_display_get_error(display_) : EPIPE;
}

std::string TestClient::protocol_error() const {
    if (!display_) {
        return "";
    }
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
    // The interface decides whether there was an error, not the code, because 0 is a valid error
    // code: XDG_POSITIONER_ERROR_INVALID_INPUT has it, giving "xdg_positioner 0".
    return interface ? fmt::format("{} {}", interface->name, code) : "";
}

// Keeps a null proxy ("null") apart from one that was given no name ("?"), so that either is
// visible in a logged line.
std::string TestClient::name_of(const void* proxy) const {
    auto it = names_.find(proxy);
    return it == names_.end() ? (proxy ? "?" : "null") : it->second;
}

wl_surface* TestClient::create_surface(const std::string& name) {
    wl_surface* surface = own(wl_compositor_create_surface(compositor));
    wl_surface_add_listener(surface, &surface_listener, this);
    names_[surface] = name;
    return surface;
}

wl_subsurface* TestClient::create_subsurface(wl_surface* surface, wl_surface* parent) {
    return own(wl_subcompositor_get_subsurface(subcompositor, surface, parent));
}

// Makes the surface and its roles, then waits until the compositor has sent a first configure. The
// events of that wait stay in the log for the test to take. With ack_it false, the test has to ack
// before it attaches a buffer.
TestClient::Window& TestClient::create_window(const std::string& name, bool ack_it) {
    auto window = std::make_unique<Window>();
    window->surface = create_surface(name);
    window->xdg = own(xdg_wm_base_get_xdg_surface(wm_base, window->surface));
    xdg_surface_add_listener(window->xdg, &xdg_surface_listener_, this);
    window->toplevel = own(xdg_surface_get_toplevel(window->xdg));
    xdg_toplevel_add_listener(window->toplevel, &toplevel_listener, this);
    // This first commit carries no buffer on purpose: it asks for the initial configure, and
    // attaching a buffer before that is acked is a protocol error.
    wl_surface_commit(window->surface);
    Window& w = *window;
    // Has to be registered before wait_for() dispatches; otherwise the configure would find no
    // window, and its count would stay 0.
    windows_by_xdg[w.xdg] = &w;
    // The windows are held by pointer, so the returned reference and the entry in windows_by_xdg
    // stay valid when the vector grows.
    windows_.push_back(std::move(window));
    wait_for([&] { return w.configures > 0; });
    if (ack_it) {
        ack(w);
    }
    return w;
}

// Acks the last configure received, which covers the earlier ones as well. The ack applies to the
// surface's next commit.
void TestClient::ack(Window& window) {
    xdg_surface_ack_configure(window.xdg, window.serial);
}

// The order is fixed by the protocol: the toplevel goes before its xdg_surface, and that before
// the wl_surface. With surface false, the wl_surface lives on until disconnect(). The Window
// record remains, but its destroyed proxies must not be used again.
void TestClient::close_window(Window& window, bool surface) {
    forget(window.toplevel);
    forget(window.xdg);
    xdg_toplevel_destroy(window.toplevel);
    xdg_surface_destroy(window.xdg);
    if (surface) {
        forget(window.surface);
        wl_surface_destroy(window.surface);
    }
    // No round trip follows, so the requests have to be pushed out here for the compositor to see
    // the window close.
    wl_display_flush(display_);
}

// When this returns, the compositor has handled the commit, and the events it sent before
// answering the sync are logged. A new window must have acked its configure first.
void TestClient::show(wl_surface* surface, wl_buffer* buffer) {
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_commit(surface);
    roundtrip();
}

// The first two numbers are the popup's size, the next four the anchor rectangle in the parent's
// coordinates. The positioner stays owned until disconnect(), so a test can use it again or change
// it.
xdg_positioner* TestClient::create_positioner(std::int32_t w, std::int32_t h, std::int32_t ax,
                                              std::int32_t ay, std::int32_t aw, std::int32_t ah,
                                              std::uint32_t anchor, std::uint32_t gravity) {
    xdg_positioner* p = own(xdg_wm_base_create_positioner(wm_base));
    xdg_positioner_set_size(p, w, h);
    xdg_positioner_set_anchor_rect(p, ax, ay, aw, ah);
    xdg_positioner_set_anchor(p, anchor);
    xdg_positioner_set_gravity(p, gravity);
    return p;
}

// Unlike create_window(), this neither commits nor waits. The caller commits the popup's surface
// to ask for its configure, and acks it before attaching a buffer.
TestClient::Popup& TestClient::create_popup(const std::string& name, xdg_surface* parent,
                                            xdg_positioner* positioner) {
    auto popup = std::make_unique<Popup>();
    popup->surface = create_surface(name);
    popup->xdg = own(xdg_wm_base_get_xdg_surface(wm_base, popup->surface));
    xdg_surface_add_listener(popup->xdg, &xdg_surface_listener_, this);
    popup->popup = own(xdg_surface_get_popup(popup->xdg, parent, positioner));
    xdg_popup_add_listener(popup->popup, &popup_listener, this);
    Popup& p = *popup;
    popups_by_xdg[p.xdg] = &p;
    popups_.push_back(std::move(popup));
    return p;
}

wl_buffer* TestClient::create_buffer(const std::string& name, std::int32_t width,
                                     std::int32_t height, const ShmOptions& options) {
    // A stride of 0 means tightly packed rows of 4 bytes a pixel. A 100 x 50 buffer then has a
    // stride of 400 and, with an offset of 0, a pool of 20000 bytes.
    std::int32_t stride = options.stride ? options.stride : width * 4;
    std::size_t size = std::size_t(options.offset) + std::size_t(stride) * std::size_t(height);
    int fd = ::memfd_create("test-pool", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) < 0) {
        throw std::runtime_error("cannot make a pool");
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto* bytes = static_cast<std::uint8_t*>(data);
    // The padding before the buffer is a different colour than its pixels.
    std::fill(bytes, bytes + options.offset, std::uint8_t(0xee));
    for (std::int32_t y = 0; y < height; ++y) {
        // Only the visible pixels are painted. With a larger stride, the bytes after each row keep
        // the zeros that ftruncate() filled the file with.
        auto* row = reinterpret_cast<std::uint32_t*>(bytes + options.offset + y * stride);
        std::fill(row, row + width, options.pixel);
    }
    ::munmap(data, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, std::int32_t(size));
    wl_buffer* buffer =
        own(wl_shm_pool_create_buffer(pool, options.offset, width, height, stride, options.format));
    // The pool object can go at once, because the buffer keeps the compositor's hold on the
    // memory. The descriptor is kept in pools_ for later changes to the pixels.
    wl_shm_pool_destroy(pool);
    wl_buffer_add_listener(buffer, &buffer_listener, this);
    names_[buffer] = name;
    pools_[buffer] = Pool{fd, options.offset, width, height, stride};
    return buffer;
}

// Empties the file under a buffer that the compositor may have mapped. Reading such a mapping past
// the end of the file raises SIGBUS, so this plays a client that takes its memory back. A buffer
// not made by create_buffer() makes at() throw.
void TestClient::shrink_pool(wl_buffer* buffer) {
    [[maybe_unused]] int r = ::ftruncate(pools_.at(buffer).fd, 0);
}

void TestClient::fill(wl_buffer* buffer, std::uint32_t pixel) {
    fill(buffer, [pixel](std::int32_t, std::int32_t) { return pixel; });
}

// Writes straight into the file shared with the compositor and sends no request. A test has to
// attach and commit the buffer for the new pixels to be announced.
void TestClient::fill(wl_buffer* buffer,
                      const std::function<std::uint32_t(std::int32_t x, std::int32_t y)>& pixel) {
    const Pool& pool = pools_.at(buffer);
    std::size_t size =
        std::size_t(pool.offset) + std::size_t(pool.stride) * std::size_t(pool.height);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, pool.fd, 0);
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (std::int32_t y = 0; y < pool.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(bytes + pool.offset + y * pool.stride);
        for (std::int32_t x = 0; x < pool.width; ++x) {
            row[x] = pixel(x, y);
        }
    }
    ::munmap(data, size);
}

void TestClient::fill_rect(wl_buffer* buffer, std::int32_t x0, std::int32_t y0, std::int32_t w,
                           std::int32_t h, std::uint32_t pixel) {
    const Pool& pool = pools_.at(buffer);
    std::size_t size =
        std::size_t(pool.offset) + std::size_t(pool.stride) * std::size_t(pool.height);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, pool.fd, 0);
    auto* bytes = static_cast<std::uint8_t*>(data);
    // The rectangle is clipped to the buffer. In one of 100 x 50, a rectangle at (-10, 40) of 30 x
    // 20 paints columns 0 to 19 and rows 40 to 49.
    for (std::int32_t y = std::max(y0, 0); y < std::min(y0 + h, pool.height); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(bytes + pool.offset + y * pool.stride);
        std::fill(row + std::max(x0, 0), row + std::min(x0 + w, pool.width), pixel);
    }
    ::munmap(data, size);
}

// Backs the buffer with plain shared memory instead of memory from a graphics driver. It is not
// entered in pools_, so fill(), fill_rect() and shrink_pool() do not accept it.
wl_buffer* TestClient::create_dmabuf(const std::string& name, std::int32_t width,
                                     std::int32_t height) {
    int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(width) * 4 * height) < 0) {
        throw std::runtime_error("cannot make a dmabuf stand-in");
    }
    auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf);
    // One plane, starting at offset 0 with packed rows. libwayland duplicates a descriptor when it
    // queues the request, so this copy can be closed right away.
    zwp_linux_buffer_params_v1_add(params, fd, 0, 0, std::uint32_t(width) * 4, 0, 0);
    ::close(fd);
    // The immediate form returns a buffer without waiting for the compositor to accept it, so the
    // buffer can be attached straight away.
    wl_buffer* buffer =
        own(zwp_linux_buffer_params_v1_create_immed(params, width, height, 0x34325258, 0));
    zwp_linux_buffer_params_v1_destroy(params);
    wl_buffer_add_listener(buffer, &buffer_listener, this);
    names_[buffer] = name;
    return buffer;
}

// The request is part of the surface's pending state: it takes effect with the next commit, which
// is left to the caller. The name appears in the "wl_callback.done" line.
wl_callback* TestClient::frame(wl_surface* surface, const std::string& name) {
    wl_callback* cb = own(wl_surface_frame(surface));
    wl_callback_add_listener(cb, &callback_listener, this);
    names_[cb] = name;
    return cb;
}

wl_data_source* TestClient::offer_selection(const std::string& mime, const std::string& text) {
    wl_data_source* source = own(wl_data_device_manager_create_data_source(data_device_manager));
    wl_data_source_add_listener(source, &source_listener, this);
    wl_data_source_offer(source, mime.c_str());
    // Stored before anything is dispatched, since the send handler looks the text up here. That
    // handler runs only while this client dispatches, so a test must keep it going while another
    // client reads.
    source_texts[source] = text;
    wl_data_device_set_selection(data_device, source, 0);
    wl_display_flush(display_);
    return source;
}

// Returns the read end of a pipe that the selection's owner writes to; the caller owns it and can
// hand it to read_all(). The result is -1 when there is no selection or no pipe can be made.
int TestClient::receive_selection(const std::string& mime) {
    int fds[2];
    if (!selection_offer || ::pipe2(fds, O_CLOEXEC) < 0) {
        return -1;
    }
    // The request carries its own duplicate of the write end. Closing this one is necessary, or
    // the reader would not see the end of the data while the client itself held the pipe open.
    wl_data_offer_receive(selection_offer, mime.c_str(), fds[1]);
    ::close(fds[1]);
    wl_display_flush(display_);
    return fds[0];
}

// Takes over the descriptor and closes it in the end. It stops at the end of the data, on a read
// error or at the deadline, and returns what had arrived by then; a descriptor of -1 gives an
// empty string.
std::string read_all(int fd, double seconds) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // The short wait lets the loop check its deadline when nothing arrives. A closed write end
        // also wakes it, and the read then returns 0 and ends the loop.
        if (::poll(&pfd, 1, 50) > 0) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text.append(buf, std::size_t(n));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return text;
}

} // namespace vanter::compositor::test
