/*
 * Turns input into wl_keyboard and wl_pointer events for the client that has the focus, and offers
 * the seat through which clients get those objects. Input goes to Keyboard or Pointer, which
 * updates its own state, finds the focused surface and sends to the resources its client has
 * bound. That state is kept so that a surface focused later, or an object bound later, can be
 * brought up to date. Seat announces its devices as capabilities, again after each one is added.
 */
#include "compositor/server/seat.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {

class SeatObject : public Object {};

const struct wl_keyboard_interface keyboard_impl = {
    .release = destroy_request,
};

const struct wl_touch_interface touch_impl = {
    .release = destroy_request,
};

const struct wl_pointer_interface pointer_impl = {
    .set_cursor =
        [](wl_client*, wl_resource* r, std::uint32_t, wl_resource* surface_resource, std::int32_t,
           std::int32_t) {
            // The cursor is never drawn; the surface only takes its role.
            if (surface_resource) {
                // A null surface is a valid request that hides the cursor, so it is not an error
                // here. Serial and hotspot are ignored because nothing is drawn.
                from<Surface>(surface_resource)
                    ->set_role(Role::Cursor, *from<Object>(r), WL_POINTER_ERROR_ROLE);
            }
        },
    .release = destroy_request,
};

// Calls f with each resource of `client` among `resources`.
template <typename F>
void for_client(const ObjectList<Object>& resources, wl_client* client, F&& f) {
    // A client may have bound several objects of one kind, and each gets the event. of_client
    // returns strong references, so the objects stay alive during the loop.
    for (auto& r : resources.of_client(client)) {
        f(r->resource());
    }
}

// A sealed, read-only memfd holding text and its terminating NUL.
core::Result<core::UniqueFd> sealed_memfd(const char* name, const std::string& text,
                                          std::uint32_t& size) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
    core::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        return core::fail("memfd_create: {}", core::os_error_text(errno));
    }
    // The size counts the terminating NUL, which c_str() supplies: a text of 3 bytes gives 4.
    size = std::uint32_t(text.size() + 1);
    const char* at = text.c_str();
    std::size_t left = size;
    // write may take fewer bytes than asked, so the loop moves on by what was taken. With 10 left
    // and 6 written, it goes on with the last 4.
    while (left > 0) {
        ssize_t n = ::write(fd.get(), at, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return core::fail("write keymap: {}", core::os_error_text(errno));
        }
        at += n;
        left -= std::size_t(n);
    }
    // One file serves all the clients, so none may change or shrink it under another's mapping.
    // The seals come after the writing, which F_SEAL_WRITE would block, and F_SEAL_SEAL fixes the
    // set.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) <
        0) {
        return core::fail("seal keymap: {}", core::os_error_text(errno));
    }
    return fd;
}

} // namespace

// Keyboard

core::Result<std::unique_ptr<Keyboard>> Keyboard::create(const xkb_rule_names& names,
                                                         std::int32_t repeat_delay_ms,
                                                         std::int32_t repeat_rate) {
    // An early return below deletes the half-built keyboard, whose destructor unrefs all three XKB
    // pointers. Those not yet made must be null, which the unref functions accept.
    std::unique_ptr<Keyboard> k(new Keyboard());
    k->repeat_delay_ = repeat_delay_ms;
    k->repeat_rate_ = repeat_rate;
    k->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!k->context_) {
        return core::fail("cannot create an XKB context");
    }
    k->keymap_ = xkb_keymap_new_from_names(k->context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!k->keymap_) {
        return core::fail("cannot compile the keymap");
    }
    k->state_ = xkb_state_new(k->keymap_);
    if (!k->state_) {
        return core::fail("cannot create the keyboard state");
    }
    char* text = xkb_keymap_get_as_string(k->keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) {
        return core::fail("cannot write the keymap");
    }
    std::string keymap(text);
    // The string from xkbcommon belongs to the caller and comes from malloc, so it is copied and
    // then freed with free.
    std::free(text);
    auto fd = sealed_memfd("orvel-keymap", keymap, k->keymap_size_);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    k->keymap_fd_ = std::move(*fd);
    return k;
}

Keyboard::~Keyboard() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

void Keyboard::send_modifiers(wl_client* client, std::uint32_t serial) {
    for_client(resources_, client, [&](wl_resource* r) {
        wl_keyboard_send_modifiers(r, serial, mods_.depressed, mods_.latched, mods_.locked,
                                   mods_.group);
    });
}

void Keyboard::set_focus(const std::shared_ptr<Surface>& surface, std::uint32_t serial) {
    auto old = focus();
    // Also true when both are null, so clearing an empty focus sends nothing and doesn't run
    // on_focus_change.
    if (old == surface) {
        return;
    }
    if (old) {
        // The leave goes out before the enter, to the old surface's client, which may differ from
        // the new one.
        for_client(resources_, old->client(),
                   [&](wl_resource* r) { wl_keyboard_send_leave(r, serial, old->resource()); });
    }
    focus_ = surface;
    if (surface) {
        // The enter lists the keys already held, so the client knows of presses that happened
        // before it had the focus.
        U32Array keys(pressed_);
        for_client(resources_, surface->client(), [&](wl_resource* r) {
            wl_keyboard_send_enter(r, serial, surface->resource(), keys.get());
        });
        // The protocol has modifiers follow the enter, so that the client doesn't start from stale
        // ones.
        send_modifiers(surface->client(), serial);
    }
    // Runs for any change of surface, even between two surfaces of one client, and gets null when
    // the focus is cleared.
    if (on_focus_change) {
        on_focus_change(surface ? surface->client() : nullptr);
    }
}

bool Keyboard::update(std::uint32_t keycode, bool pressed) {
    // XKB keycodes are evdev codes plus 8: keycode 38 is evdev key 30. Callers must rule out
    // keycodes below 8, for which this would wrap around.
    const std::uint32_t key = keycode - 8;
    auto changed = xkb_state_update_key(state_, keycode, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    auto it = std::find(pressed_.begin(), pressed_.end(), key);
    // pressed_ holds a key at most once: a repeated press adds nothing, and the release of a key
    // not in it is ignored.
    if (pressed && it == pressed_.end()) {
        pressed_.push_back(key);
    } else if (!pressed && it != pressed_.end()) {
        pressed_.erase(it);
    }
    // Reports whether the effective modifiers or layout changed; if not, mods_ stays as it is and
    // input sends no modifiers event.
    if (!(changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE))) {
        return false;
    }
    mods_.depressed = xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED);
    mods_.latched = xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED);
    mods_.locked = xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED);
    mods_.group = xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE);
    return true;
}

void Keyboard::input(std::uint32_t keycode, bool pressed, std::uint32_t serial,
                     std::uint32_t time) {
    if (keycode < 8) {
        return; // not an XKB keycode of an evdev key
    }
    // Runs before the focus check, so the key state stays right even while no surface has the
    // focus.
    const bool mods_changed = update(keycode, pressed);
    auto target = focus();
    if (!target) {
        return;
    }
    for_client(resources_, target->client(), [&](wl_resource* r) {
        wl_keyboard_send_key(r, serial, time, keycode - 8,
                             pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                     : WL_KEYBOARD_KEY_STATE_RELEASED);
    });
    // Follows the key event, so the client reads that key with the modifiers in force before it.
    // Pressing Shift gives the key first, then the modifiers with Shift in them.
    if (mods_changed) {
        send_modifiers(target->client(), serial);
    }
}

// Follows a key without sending it to a client. The update still counts: a later set_focus passes
// on the held keys and modifiers gathered here.
void Keyboard::track(std::uint32_t keycode, bool pressed) {
    if (keycode >= 8) {
        (void)update(keycode, pressed);
    }
}

void Keyboard::bind(wl_client* client, wl_resource* seat, std::uint32_t id) {
    auto k = create_object<SeatObject>(client, &wl_keyboard_interface,
                                       wl_resource_get_version(seat), id, &keyboard_impl);
    if (!k) {
        return;
    }
    resources_.add(*k);
    // The keymap comes first because the client needs it to read any key. The library duplicates
    // the descriptor as it queues the event, so keymap_fd_ stays open here for the next client.
    wl_keyboard_send_keymap(k->resource(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, keymap_fd_.get(),
                            keymap_size_);
    if (k->version() >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
        // The event takes rate, then delay, the reverse of the order in Keyboard::create.
        wl_keyboard_send_repeat_info(k->resource(), repeat_rate_, repeat_delay_);
    }
    // A keyboard made by the focused client starts in the focus.
    if (auto f = focus(); f && f->client() == client) {
        // No input event lies behind this enter, so it draws a serial of its own, shared with the
        // modifiers. Both go to the new object alone; the client's other keyboards have had
        // theirs.
        std::uint32_t serial = wl_display_next_serial(wl_client_get_display(client));
        wl_keyboard_send_enter(k->resource(), serial, f->resource(), U32Array().get());
        wl_keyboard_send_modifiers(k->resource(), serial, mods_.depressed, mods_.latched,
                                   mods_.locked, mods_.group);
    }
}

// Pointer

void Pointer::motion(const std::shared_ptr<Surface>& surface, double x, double y,
                     std::uint32_t serial, std::uint32_t time) {
    // Kept so that a pointer bound later can be entered at the current position. The surface
    // passed in must not be null: both paths below use it.
    x_ = x;
    y_ = y;
    auto old = focus();
    if (old == surface) {
        for_client(resources_, surface->client(), [&](wl_resource* r) {
            wl_pointer_send_motion(r, time, wl_fixed_from_double(x), wl_fixed_from_double(y));
        });
        return;
    }
    if (old) {
        for_client(resources_, old->client(), [&](wl_resource* r) {
            wl_pointer_send_leave(r, serial, old->resource());
            // The old client gets its own frame at once, since a later frame() reaches only the
            // new focus. Objects bound below the version that added frame must not be sent it.
            if (wl_resource_get_version(r) >= WL_POINTER_FRAME_SINCE_VERSION) {
                wl_pointer_send_frame(r);
            }
        });
    }
    focus_ = surface;
    // The enter carries the position, so no motion is sent with it. The group stays open until the
    // caller runs frame().
    for_client(resources_, surface->client(), [&](wl_resource* r) {
        wl_pointer_send_enter(r, serial, surface->resource(), wl_fixed_from_double(x),
                              wl_fixed_from_double(y));
    });
}

void Pointer::button(std::uint32_t button, bool pressed, std::uint32_t serial, std::uint32_t time) {
    if (auto f = focus()) {
        for_client(resources_, f->client(), [&](wl_resource* r) {
            wl_pointer_send_button(r, serial, time, button,
                                   pressed ? WL_POINTER_BUTTON_STATE_PRESSED
                                           : WL_POINTER_BUTTON_STATE_RELEASED);
        });
    }
}

void Pointer::frame() {
    if (auto f = focus()) {
        for_client(resources_, f->client(), [&](wl_resource* r) {
            if (wl_resource_get_version(r) >= WL_POINTER_FRAME_SINCE_VERSION) {
                wl_pointer_send_frame(r);
            }
        });
    }
}

void Pointer::bind(wl_client* client, wl_resource* seat, std::uint32_t id, wl_display* display) {
    auto p = create_object<SeatObject>(client, &wl_pointer_interface, wl_resource_get_version(seat),
                                       id, &pointer_impl);
    if (!p) {
        return;
    }
    resources_.add(*p);
    // A pointer made by the client under the pointer starts entered.
    if (auto f = focus(); f && f->client() == client) {
        // wl_fixed_t has 8 fractional bits, so x_ = 1.5 is sent as 384.
        wl_pointer_send_enter(p->resource(), wl_display_next_serial(display), f->resource(),
                              wl_fixed_from_double(x_), wl_fixed_from_double(y_));
        if (p->version() >= WL_POINTER_FRAME_SINCE_VERSION) {
            wl_pointer_send_frame(p->resource());
        }
    }
}

// Seat

namespace {

class SeatResource : public Object {
public:
    explicit SeatResource(Seat& seat)
        : seat(&seat) {}
    // A plain pointer that the requests below follow, so the Seat must outlive the resources bound
    // to it.
    Seat* seat;
};

void missing(wl_resource* r, const char* what) {
    // A protocol error is fatal to the client, so callers just return after it and leave the
    // requested id without an object.
    wl_resource_post_error(r, WL_SEAT_ERROR_MISSING_CAPABILITY, "the seat has no %s", what);
}

const struct wl_seat_interface seat_impl = {
    .get_pointer =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            Seat& seat = *from<SeatResource>(r)->seat;
            if (!seat.pointer()) {
                missing(r, "pointer");
                return;
            }
            seat.pointer()->bind(client, r, id, seat.display());
        },
    .get_keyboard =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            Seat& seat = *from<SeatResource>(r)->seat;
            if (!seat.keyboard()) {
                missing(r, "keyboard");
                return;
            }
            seat.keyboard()->bind(client, r, id);
        },
    .get_touch =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            // The result can be dropped: the object keeps itself alive through self_, and on
            // failure create_object has already told the client.
            create_object<SeatObject>(client, &wl_touch_interface, wl_resource_get_version(r), id,
                                      &touch_impl);
        },
    .release = destroy_request,
};

} // namespace

Seat::Seat(wl_display* display, std::string name)
    : display_(display)
    , name_(std::move(name))
    , global_(display, &wl_seat_interface, version,
              [this](wl_client* client, std::uint32_t v, std::uint32_t id) {
                  auto r = create_object<SeatResource>(client, &wl_seat_interface, v, id,
                                                       &seat_impl, *this);
                  if (!r) {
                      return;
                  }
                  // Once in the list, the object also gets the capabilities of devices added after
                  // this bind.
                  resources_.add(*r);
                  wl_seat_send_capabilities(r->resource(), capabilities());
                  if (v >= WL_SEAT_NAME_SINCE_VERSION) {
                      wl_seat_send_name(r->resource(), name_.c_str());
                  }
              }) {}

std::uint32_t Seat::capabilities() const {
    // The mask has pointer as 1, keyboard as 2 and touch as 4, so a seat with keyboard and pointer
    // gives 3, and one without devices 0.
    std::uint32_t caps = 0;
    if (keyboard_) {
        caps |= WL_SEAT_CAPABILITY_KEYBOARD;
    }
    if (pointer_) {
        caps |= WL_SEAT_CAPABILITY_POINTER;
    }
    if (touch_) {
        caps |= WL_SEAT_CAPABILITY_TOUCH;
    }
    return caps;
}

void Seat::send_capabilities() {
    // The event carries the whole mask, not the difference, so every bound seat object can be sent
    // the same value.
    for (auto& r : resources_.members()) {
        wl_seat_send_capabilities(r->resource(), capabilities());
    }
}

core::Result<> Seat::add_keyboard(const xkb_rule_names& names, std::int32_t repeat_delay_ms,
                                  std::int32_t repeat_rate) {
    auto keyboard = Keyboard::create(names, repeat_delay_ms, repeat_rate);
    if (!keyboard) {
        return std::unexpected(std::move(keyboard.error()));
    }
    // Set before the announcement, since capabilities() reads it. On failure above, the seat keeps
    // what it had and clients hear nothing.
    keyboard_ = std::move(*keyboard);
    send_capabilities();
    return {};
}

void Seat::add_touch() {
    touch_ = true;
    send_capabilities();
}

void Seat::add_pointer() {
    pointer_ = std::make_unique<Pointer>();
    send_capabilities();
}

Seat& SeatState::new_seat(wl_display* display, std::string name) {
    // Each Seat has its own allocation, so the returned reference, and the this captured by its
    // global, hold when the vector grows.
    seats_.push_back(std::make_unique<Seat>(display, std::move(name)));
    return *seats_.back();
}

} // namespace vanter::compositor::server
