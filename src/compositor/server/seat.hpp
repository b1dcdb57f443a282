#pragma once
// wl_seat version 9 with its keyboard (an XKB keymap in a sealed memfd,
// key state, repeat settings), pointer and touch. Focus, enter and leave
// follow the protocol: events go to the objects of the client that owns the
// focused surface.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compositor/server/object.hpp"
#include "compositor/server/surface.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter::compositor::server {

class Keyboard {
public:
    // Compiles the keymap from rule names (empty: libxkbcommon's defaults).
    static core::Result<std::unique_ptr<Keyboard>>
    create(const xkb_rule_names& names, std::int32_t repeat_delay_ms, std::int32_t repeat_rate);
    ~Keyboard();

    std::shared_ptr<Surface> focus() const { return alive(focus_); }
    // Moves the focus: leave for the old surface, enter (with the pressed
    // keys) and modifiers for the new one.
    void set_focus(const std::shared_ptr<Surface>& surface, std::uint32_t serial);
    // Updates the key state and forwards the key, and the modifiers when
    // they changed, to the focused client.
    void input(std::uint32_t keycode, bool pressed, std::uint32_t serial, std::uint32_t time);
    // Updates the key state alone, sending nothing: the physical keyboard
    // goes on while no window is shown, and the next window must find its
    // keys and modifiers as they are, not as they were.
    void track(std::uint32_t keycode, bool pressed);

    // Called with the newly focused client (or null) after every change.
    std::function<void(wl_client*)> on_focus_change;

    void bind(wl_client* client, wl_resource* seat, std::uint32_t id);

private:
    Keyboard() = default;
    void send_modifiers(wl_client* client, std::uint32_t serial);
    // The key state after the key; true when the modifiers changed.
    bool update(std::uint32_t keycode, bool pressed);

    struct Mods {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    };
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    core::UniqueFd keymap_fd_;
    std::uint32_t keymap_size_ = 0;
    std::int32_t repeat_delay_ = 0;
    std::int32_t repeat_rate_ = 0;
    Mods mods_;
    std::vector<std::uint32_t> pressed_; // Linux key codes
    std::weak_ptr<Surface> focus_;
    ObjectList<Object> resources_;
};

class Pointer {
public:
    std::shared_ptr<Surface> focus() const { return alive(focus_); }
    // Moves the pointer to (x, y) on surface: enter when the surface is not
    // the focus yet (after leave for the old one), motion otherwise.
    void motion(const std::shared_ptr<Surface>& surface, double x, double y, std::uint32_t serial,
                std::uint32_t time);
    void button(std::uint32_t button, bool pressed, std::uint32_t serial, std::uint32_t time);
    // wl_pointer.frame for the focused client (version 5 and later).
    void frame();

    void bind(wl_client* client, wl_resource* seat, std::uint32_t id, wl_display* display);

private:
    std::weak_ptr<Surface> focus_;
    double x_ = 0, y_ = 0;
    ObjectList<Object> resources_;
};

class Seat {
public:
    Seat(wl_display* display, std::string name);

    static constexpr std::uint32_t version = 9;

    core::Result<> add_keyboard(const xkb_rule_names& names, std::int32_t repeat_delay_ms,
                                std::int32_t repeat_rate);
    void add_touch();
    void add_pointer();

    Keyboard* keyboard() const { return keyboard_.get(); }
    Pointer* pointer() const { return pointer_.get(); }
    const std::string& name() const { return name_; }
    wl_display* display() const { return display_; }

private:
    std::uint32_t capabilities() const;
    void send_capabilities();

    wl_display* display_;
    std::string name_;
    std::unique_ptr<Keyboard> keyboard_;
    std::unique_ptr<Pointer> pointer_;
    bool touch_ = false;
    ObjectList<Object> resources_;
    Global global_;
};

// The seats of the display.
class SeatState {
public:
    Seat& new_seat(wl_display* display, std::string name);

private:
    std::vector<std::unique_ptr<Seat>> seats_;
};

} // namespace vanter::compositor::server
