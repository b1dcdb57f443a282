#include "compositor/orvel_compositor.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "protocol/wayland-core-server-protocol.h"
#include "protocol/xdg-shell-server-protocol.h"

namespace vanter::compositor {

using server::alive;

bool Toplevel::alive() const {
    return server::alive(toplevel) && server::alive(surface);
}

std::shared_ptr<server::Surface> Toplevel::live_surface() const {
    return alive() ? server::alive(surface) : nullptr;
}

wl_client* Toplevel::client() const {
    auto t = toplevel.lock();
    return t && t->resource() ? t->client() : nullptr;
}

std::uint32_t timestamp_ms() {
    using clock = std::chrono::steady_clock;
    static const clock::time_point epoch = clock::now();
    auto elapsed = clock::now() - epoch;
    if (elapsed.count() < 0) {
        return 0;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::uint32_t(std::uint64_t(ms)); // wraps after about 49.7 days
}

OrvelCompositor::OrvelCompositor(wl_display* display, std::shared_ptr<LayerList> layers,
                                 std::shared_ptr<RenderWaker> waker,
                                 std::shared_ptr<ClientActiveFlag> client_active)
    : client_active(std::move(client_active))
    , layers(std::move(layers))
    , waker(std::move(waker))
    , display_(display) {}

// Commits and layers

void OrvelCompositor::commit(server::Surface& surface) {
    core::log("[compositor] commit() on surface {}", surface.describe());

    // The buffer bookkeeping: a held buffer is released when, and only when,
    // a different buffer or a null attach replaces it.
    if (surface.current.attach) {
        server::BufferAttach attach = std::move(*surface.current.attach);
        surface.current.attach.reset();
        if (!attach.null) {
            auto next = attach.buffer.lock();
            auto& record = surface.data_or_insert<CachedBuffer>();
            auto held = alive(record.buffer);
            if (held && held != next) {
                held->release();
            }
            record.buffer = next;
        } else if (auto* record = surface.data<CachedBuffer>()) {
            if (auto held = alive(record->buffer)) {
                held->release();
            }
            record->buffer.reset();
        }
    }

    if (!toplevel) {
        return;
    }
    if (auto root = toplevel->live_surface()) {
        rebuild_layers(*root);
    }
}

std::optional<BufferData> OrvelCompositor::extract_buffer(server::Surface& surface) {
    auto* record = surface.data<CachedBuffer>();
    auto buffer = record ? alive(record->buffer) : nullptr;
    if (!buffer) {
        return std::nullopt;
    }
    if (buffer->kind() == server::Buffer::Kind::Shm) {
        auto& shm = static_cast<server::ShmBuffer&>(*buffer);
        auto pixels = shm.copy_pixels();
        if (!pixels) {
            return std::nullopt;
        }
        return ShmPixels{std::move(*pixels),
                         shm.format() == WL_SHM_FORMAT_ARGB8888 ? fourcc_argb8888 : fourcc_xrgb8888,
                         shm.width(), shm.height(), shm.stride()};
    }
    if (buffer->kind() == server::Buffer::Kind::Dmabuf) {
        return static_cast<server::DmabufBuffer&>(*buffer).dmabuf();
    }
    return std::nullopt;
}

server::Point OrvelCompositor::geometry_offset(const server::Surface& root) const {
    const auto& geometry = root.current.window_geometry;
    return geometry ? server::Point{geometry->x, geometry->y} : server::Point{};
}

void OrvelCompositor::rebuild_layers(server::Surface& root) {
    server::Point geo = geometry_offset(root);
    std::vector<SurfaceLayer> next;
    root.walk([&](server::Surface& surface, server::Point at) {
        if (auto data = extract_buffer(surface)) {
            next.push_back(SurfaceLayer{std::move(*data), at.x, at.y});
        }
    });
    if (next.empty()) {
        return;
    }
    for (auto& layer : next) {
        layer.x -= geo.x;
        layer.y -= geo.y;
    }
    core::log("[compositor] commit produced {} layers (geo_offset ({}, {}))", next.size(), geo.x,
              geo.y);
    layers->replace(std::move(next));
    waker->wake();
}

// Shell policy

void OrvelCompositor::new_toplevel(server::XdgToplevel& window) {
    core::log("[compositor] new xdg_toplevel created");
    auto& pending = window.pending;
    pending.size = {window_width, window_height};
    for (std::uint32_t state : {XDG_TOPLEVEL_STATE_FULLSCREEN, XDG_TOPLEVEL_STATE_ACTIVATED}) {
        if (std::find(pending.states.begin(), pending.states.end(), state) ==
            pending.states.end()) {
            pending.states.push_back(state);
        }
    }
    window.send_configure();

    auto surface = alive(window.surface);
    if (auto* keyboard = seat->keyboard(); keyboard && surface) {
        keyboard->set_focus(surface, wl_display_next_serial(display_));
        core::log("[compositor] keyboard focus set on toplevel");
    }
    if (surface) {
        output->enter(*surface);
    }
    core::log("[compositor] wl_surface.enter sent for output");
    client_active->store(true, std::memory_order_relaxed);
    auto self = std::static_pointer_cast<server::XdgToplevel>(window.shared_from_this());
    toplevel = Toplevel{self, window.surface};
}

void OrvelCompositor::new_popup(server::XdgPopup& popup) {
    auto serial = popup.send_configure();
    if (serial) {
        core::log("[compositor] popup configured (serial Serial({}))", *serial);
    } else {
        core::log("[compositor] popup configure error: {}", serial.error().message());
    }
}

void OrvelCompositor::popup_grab(server::XdgPopup& popup) {
    core::log("[compositor] popup grab denied → sending popup_done");
    popup.send_popup_done();
}

void OrvelCompositor::popup_reposition(server::XdgPopup&) {}

// Both are answered with the configure the window already has.
void OrvelCompositor::fullscreen_request(server::XdgToplevel& window) {
    window.send_configure();
}

void OrvelCompositor::maximize_request(server::XdgToplevel& window) {
    window.send_configure();
}

void OrvelCompositor::dmabuf_imported(server::DmabufImport import) {
    if (auto accepted = import.accept(); !accepted) {
        core::log("[compositor] dmabuf import notification failed: {}", accepted.error().message());
    }
}

// Every window is decorated server-side, whatever the client asks.
void OrvelCompositor::configure_server_side(server::XdgToplevel& window) {
    window.pending.decoration_mode = server::DecorationMode::ServerSide;
    window.send_configure();
}

void OrvelCompositor::new_decoration(server::XdgToplevel& window) {
    configure_server_side(window);
}

void OrvelCompositor::request_mode(server::XdgToplevel& window, server::DecorationMode) {
    configure_server_side(window);
}

void OrvelCompositor::unset_mode(server::XdgToplevel& window) {
    configure_server_side(window);
}

// Input and commands

void OrvelCompositor::on_touch(const TouchEvent& event) {
    auto surface = toplevel ? toplevel->live_surface() : nullptr;
    server::Pointer* pointer = seat->pointer();
    if (!surface || !pointer) {
        return;
    }
    std::uint32_t serial = wl_display_next_serial(display_);
    std::uint32_t time = timestamp_ms();
    server::Point geo = geometry_offset(*surface);
    double x = event.x + geo.x;
    double y = event.y + geo.y;
    switch (event.phase) {
    case TouchPhase::Down:
        pointer->motion(surface, x, y, serial, time);
        pointer->button(button_left, true, serial, time);
        break;
    case TouchPhase::Motion:
        pointer->motion(surface, x, y, serial, time);
        break;
    case TouchPhase::Up:
        pointer->button(button_left, false, serial, time);
        break;
    }
    pointer->frame();
}

void OrvelCompositor::on_key(const KeyEvent& event) {
    server::Keyboard* keyboard = seat->keyboard();
    if (!toplevel || !toplevel->alive() || !keyboard) {
        return;
    }
    keyboard->input(event.keycode, event.pressed, wl_display_next_serial(display_), timestamp_ms());
}

void OrvelCompositor::on_command(CompositorCommand command) {
    switch (command) {
    case CompositorCommand::FrameDone:
        frame_pending = true;
        break;
    case CompositorCommand::CloseApp:
        // Only our handle goes: the client keeps its objects and connection.
        toplevel.reset();
        client_active->store(false, std::memory_order_relaxed);
        core::log("[compositor] CloseApp: toplevel dropped, has_toplevel=false");
        break;
    }
}

} // namespace vanter::compositor
