#pragma once
// The compositor state: the protocol states of the server layer, the one
// seat and output, the one client window, and what is shared with the render
// loop. It answers the server layer's hooks with the compositor's policy:
// one full-screen window, popups configured but never drawn, every dmabuf
// accepted, server-side decorations, and on every commit the window's layers
// for the render loop.
//
// Everything here runs on the compositor thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "compositor/handoff.hpp"
#include "compositor/server/data_device.hpp"
#include "compositor/server/dmabuf.hpp"
#include "compositor/server/output.hpp"
#include "compositor/server/seat.hpp"
#include "compositor/server/shm.hpp"
#include "compositor/server/surface.hpp"
#include "compositor/server/viewporter.hpp"
#include "compositor/server/xdg_shell.hpp"

namespace vanter::compositor {

// The window's size: the mode of the compositor's output.
constexpr std::int32_t window_width = 1620;
constexpr std::int32_t window_height = 1080;
// BTN_LEFT: touches reach the client as this pointer button.
constexpr std::uint32_t button_left = 0x110;

// The buffer a surface currently shows, kept in the surface's own data.
struct CachedBuffer {
    std::weak_ptr<server::Buffer> buffer; // empty: no content
};

// The one client window: its xdg_toplevel and wl_surface.
struct Toplevel {
    std::weak_ptr<server::XdgToplevel> toplevel;
    std::weak_ptr<server::Surface> surface;

    // Both protocol objects still exist.
    bool alive() const;
    std::shared_ptr<server::Surface> live_surface() const;
    // The client that made the window, while its xdg_toplevel exists.
    wl_client* client() const;
};

// Milliseconds since a process-wide epoch taken at the first call, modulo
// 2^32: the time stamps of input events and frame callbacks.
std::uint32_t timestamp_ms();

class OrvelCompositor : public server::CompositorHandler,
                        public server::XdgShellHandler,
                        public server::DmabufHandler,
                        public server::DecorationHandler {
public:
    OrvelCompositor(wl_display* display, std::shared_ptr<LayerList> layers,
                    std::shared_ptr<RenderWaker> waker,
                    std::shared_ptr<ClientActiveFlag> client_active);

    // The protocol states, created by the thread's set-up in the order in
    // which their globals are offered.
    std::unique_ptr<server::CompositorState> compositor_state;
    std::unique_ptr<server::XdgShellState> xdg_shell_state;
    std::unique_ptr<server::ShmState> shm_state;
    std::unique_ptr<server::DmabufState> dmabuf_state;
    std::unique_ptr<server::SeatState> seat_state;
    server::Seat* seat = nullptr;
    std::unique_ptr<server::Output> output;
    std::optional<Toplevel> toplevel;
    std::shared_ptr<ClientActiveFlag> client_active;
    std::shared_ptr<LayerList> layers;
    std::shared_ptr<RenderWaker> waker;
    std::unique_ptr<server::DataDeviceState> data_device_state;
    std::unique_ptr<server::ViewporterState> viewporter_state;
    std::unique_ptr<server::DecorationState> decoration_state;
    bool frame_pending = false;

    wl_display* display() const { return display_; }

    // The messages of the event-loop channels.
    void on_touch(const TouchEvent& event);
    void on_key(const KeyEvent& event);
    void on_command(CompositorCommand command);

    // The pixels a surface shows, or none.
    static std::optional<BufferData> extract_buffer(server::Surface& surface);

    // Server-layer hooks.
    void commit(server::Surface& surface) override;
    void new_toplevel(server::XdgToplevel& toplevel) override;
    void new_popup(server::XdgPopup& popup) override;
    void popup_grab(server::XdgPopup& popup) override;
    void popup_reposition(server::XdgPopup& popup) override;
    void fullscreen_request(server::XdgToplevel& toplevel) override;
    void maximize_request(server::XdgToplevel& toplevel) override;
    void dmabuf_imported(server::DmabufImport import) override;
    void new_decoration(server::XdgToplevel& toplevel) override;
    void request_mode(server::XdgToplevel& toplevel, server::DecorationMode mode) override;
    void unset_mode(server::XdgToplevel& toplevel) override;

private:
    void rebuild_layers(server::Surface& root);
    void configure_server_side(server::XdgToplevel& toplevel);
    server::Point geometry_offset(const server::Surface& root) const;

    wl_display* display_;
};

} // namespace vanter::compositor
