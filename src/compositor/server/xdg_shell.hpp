#pragma once
// xdg-shell version 6 (xdg_wm_base, positioners, xdg_surface, toplevels and
// popups) and the toplevel decorations of zxdg_decoration_manager_v1.
//
// The toolkit validates requests and keeps the protocol state (configure
// serials and their acks, window geometry, the toplevel's pending and last
// sent configure); what the compositor does with a new window or popup is the
// handler's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/server/object.hpp"
#include "compositor/server/surface.hpp"
#include "core/error.hpp"

namespace vanter::compositor::server {

class XdgShellState;
class XdgToplevel;
class XdgPopup;
class ToplevelDecoration;

// The rules of an xdg_positioner, copied when a popup is made.
struct PositionerState {
    Point size;
    Rect anchor_rect;
    bool anchor_rect_set = false; // 0 x 0 is a valid anchor rectangle
    std::uint32_t anchor = 0;     // xdg_positioner.anchor
    std::uint32_t gravity = 0;    // xdg_positioner.gravity
    std::uint32_t constraint_adjustment = 0;
    Point offset;
    bool reactive = false;
    std::optional<Point> parent_size;
    std::optional<std::uint32_t> parent_configure;

    bool complete() const;
    // The popup's rectangle relative to the parent's window geometry, as the
    // rules place it; no constraint is applied.
    Rect geometry() const;
};

class XdgWmBase : public Object {
public:
    explicit XdgWmBase(XdgShellState& state)
        : state(&state) {}
    XdgShellState* state;
    ObjectList<class XdgSurface> surfaces;
};

class XdgPositioner : public Object {
public:
    PositionerState rules;
};

class XdgSurface : public Object {
public:
    XdgSurface(XdgShellState& state, std::shared_ptr<Surface> surface,
               std::shared_ptr<XdgWmBase> wm_base)
        : state(&state)
        , surface(surface)
        , wm_base(wm_base) {}

    XdgShellState* state;
    std::weak_ptr<Surface> surface;
    std::weak_ptr<XdgWmBase> wm_base;
    Role role = Role::None;
    std::weak_ptr<Object> role_object;
    std::vector<std::uint32_t> unacked_serials; // sent, not yet acked, oldest first
    bool configured = false;                    // a configure was acked

    // Sends xdg_surface.configure with a new serial and returns the serial.
    std::uint32_t send_configure();
    void ack_configure(std::uint32_t serial);
    bool check_commit(Surface& surface, const SurfaceState& next);
    // The role object is alive.
    bool constructed() const { return alive(role_object) != nullptr; }
};

enum class DecorationMode : std::uint32_t { ClientSide = 1, ServerSide = 2 };

// What the next xdg_toplevel.configure says.
struct ToplevelConfigure {
    Point size;
    std::vector<std::uint32_t> states; // xdg_toplevel.state values, in order
    std::optional<DecorationMode> decoration_mode;
    friend bool operator==(const ToplevelConfigure&, const ToplevelConfigure&) = default;
};

class XdgToplevel : public Object {
public:
    std::weak_ptr<XdgSurface> xdg_surface;
    std::weak_ptr<Surface> surface;
    ToplevelConfigure pending;
    std::optional<ToplevelConfigure> last_sent;
    std::weak_ptr<ToplevelDecoration> decoration;
    std::weak_ptr<XdgToplevel> parent;
    // A null buffer unmapped the window: its next commit is an initial
    // commit again, answered with a configure as for a new window.
    bool awaiting_initial_commit = false;
    std::string title;
    std::string app_id;

    // Back to the state of a window that has not been configured yet: the
    // next configure is its first again.
    void unmap();

    // Sends the pending state: wm_capabilities before the first configure
    // (version 5 and later), the decoration's configure when that object has
    // not been told the mode yet,
    // xdg_toplevel.configure and xdg_surface.configure. Returns the serial.
    std::uint32_t send_configure();
    // Both the xdg_toplevel and its wl_surface still exist.
    bool alive_with_surface() const;
};

class XdgPopup : public Object {
public:
    std::weak_ptr<XdgSurface> xdg_surface;
    std::weak_ptr<Surface> surface;
    std::weak_ptr<XdgSurface> parent;
    PositionerState positioner;
    Rect geometry;
    bool configure_sent = false;
    bool mapped = false; // committed a buffer
    ObjectList<XdgPopup> children;

    // xdg_popup.configure with the geometry, then xdg_surface.configure.
    // Refused once the first configure went out, unless the popup is reactive.
    core::Result<std::uint32_t> send_configure();
    void send_popup_done();
    bool alive_with_surface() const;
};

class XdgShellHandler {
public:
    virtual ~XdgShellHandler() = default;
    virtual void new_toplevel(XdgToplevel& toplevel) = 0;
    virtual void new_popup(XdgPopup& popup) = 0;
    virtual void popup_grab(XdgPopup& popup) = 0;
    virtual void popup_reposition(XdgPopup& popup) = 0;
    virtual void fullscreen_request(XdgToplevel& toplevel) = 0;
    virtual void maximize_request(XdgToplevel& toplevel) = 0;
    virtual void unfullscreen_request(XdgToplevel& toplevel) = 0;
    virtual void unmaximize_request(XdgToplevel& toplevel) = 0;
};

class XdgShellState : public CommitCheck {
public:
    // capabilities: the xdg_toplevel.wm_capabilities values to advertise.
    XdgShellState(wl_display* display, CompositorState& compositor, XdgShellHandler& handler,
                  std::vector<std::uint32_t> capabilities);

    static constexpr std::uint32_t version = 6;

    XdgShellHandler& handler() const { return *handler_; }
    wl_display* display() const { return display_; }
    const std::vector<std::uint32_t>& capabilities() const { return capabilities_; }

    // Every toplevel still alive, of any client, oldest first.
    std::vector<std::shared_ptr<XdgToplevel>> toplevels();
    void add_toplevel(const std::shared_ptr<XdgToplevel>& toplevel);
    // Every popup still known, of any client.
    std::vector<std::shared_ptr<XdgPopup>> popups();
    void add_popup(const std::shared_ptr<XdgPopup>& popup);

    bool check_commit(Surface& surface, const SurfaceState& next) override;

private:
    wl_display* display_;
    XdgShellHandler* handler_;
    std::vector<std::uint32_t> capabilities_;
    ObjectList<XdgToplevel> toplevels_;
    ObjectList<XdgPopup> popups_;
    Global global_;
};

// zxdg_decoration_manager_v1.
class DecorationHandler;

class ToplevelDecoration : public Object {
public:
    std::weak_ptr<XdgToplevel> toplevel;
    DecorationHandler* handler = nullptr;
    // The mode this object's last configure carried: a new decoration object
    // of the same toplevel is told its mode afresh.
    std::optional<DecorationMode> sent_mode;
};

class DecorationHandler {
public:
    virtual ~DecorationHandler() = default;
    virtual void new_decoration(XdgToplevel& toplevel) = 0;
    virtual void request_mode(XdgToplevel& toplevel, DecorationMode mode) = 0;
    virtual void unset_mode(XdgToplevel& toplevel) = 0;
};

class DecorationState {
public:
    DecorationState(wl_display* display, DecorationHandler& handler);
    static constexpr std::uint32_t version = 1;
    DecorationHandler& handler() const { return *handler_; }

private:
    DecorationHandler* handler_;
    Global global_;
};

} // namespace vanter::compositor::server
