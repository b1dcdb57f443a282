#include "compositor/orvel_compositor.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <string_view>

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

namespace {

// The surface shows nothing any more: the buffer goes back to the client.
void let_go(CachedBuffer& record) {
    if (auto held = alive(record.buffer)) {
        held->release();
    }
    record.buffer.reset();
    record.copy.reset();
}

} // namespace

bool frame_lines_logged() {
    const char* value = std::getenv("VANTER_DEBUG_COMPOSITOR");
    return value != nullptr && std::string_view(value) == "1";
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
    if (frame_lines) {
        core::log("[compositor] commit() on surface {}", surface.describe());
    }

    // The buffer bookkeeping. A buffer we still hold is released when a
    // different buffer or a null attach replaces it; a shared-memory buffer
    // of the window is released as soon as the rebuild below has copied it.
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
            record.copy.reset();
        } else if (auto* record = surface.data<CachedBuffer>()) {
            let_go(*record);
        }
    }

    if (!toplevel) {
        return;
    }
    if (auto root = toplevel->live_surface()) {
        rebuild_layers(*root);
    }
}

void OrvelCompositor::surface_destroyed(server::Surface& surface) {
    // Nothing shows the buffer any more: the client may have it back.
    if (auto* record = surface.data<CachedBuffer>()) {
        let_go(*record);
    }
}

void OrvelCompositor::attach_dropped(server::Surface& surface, server::Buffer& buffer) {
    // Never shown: the client may have it back, unless the surface still
    // shows it from an earlier commit.
    if (auto* record = surface.data<CachedBuffer>()) {
        if (alive(record->buffer).get() == &buffer) {
            return;
        }
    }
    buffer.release();
}

server::Point OrvelCompositor::geometry_offset(const server::Surface& root) const {
    const auto& geometry = root.current.window_geometry;
    return geometry ? server::Point{geometry->x, geometry->y} : server::Point{};
}

std::optional<ShmCopy> OrvelCompositor::copy_visible(server::ShmBuffer& buffer,
                                                     server::Position origin) {
    // The part of the buffer that falls inside the client area.
    std::int64_t x0 = std::max<std::int64_t>(0, -origin.x);
    std::int64_t y0 = std::max<std::int64_t>(0, -origin.y);
    std::int64_t x1 = std::min<std::int64_t>(buffer.width(), client_area_width - origin.x);
    std::int64_t y1 = std::min<std::int64_t>(buffer.height(), client_area_height - origin.y);
    if (x1 <= x0 || y1 <= y0) {
        return std::nullopt;
    }
    server::Rect rect{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0),
                      std::int32_t(y1 - y0)};
    std::size_t bytes = std::size_t(rect.width) * std::size_t(rect.height) * 4;
    auto lease = pool_->acquire(bytes);
    if (!buffer.copy_rect(lease.bytes, rect)) {
        return std::nullopt;
    }
    ShmPixels pixels{std::move(lease.pixels),
                     buffer.format() == WL_SHM_FORMAT_ARGB8888 ? fourcc_argb8888 : fourcc_xrgb8888,
                     rect.width, rect.height, rect.width * 4};
    return ShmCopy{std::move(pixels), x0, y0, ByteCharge(retained_bytes_, bytes)};
}

bool OrvelCompositor::make_room(std::size_t bytes) {
    if (*retained_bytes_ + bytes <= max_retained_bytes) {
        return true;
    }
    for (auto& entry : retained_) {
        auto surface = alive(entry);
        auto* record = surface ? surface->data<CachedBuffer>() : nullptr;
        if (record && record->copy && record->walked_in != rebuild_) {
            record->copy.reset();
            if (*retained_bytes_ + bytes <= max_retained_bytes) {
                break;
            }
        }
    }
    prune_retained();
    return *retained_bytes_ + bytes <= max_retained_bytes;
}

void OrvelCompositor::prune_retained() {
    std::erase_if(retained_, [](const std::weak_ptr<server::Surface>& entry) {
        auto surface = alive(entry);
        auto* record = surface ? surface->data<CachedBuffer>() : nullptr;
        if (record && !record->copy) {
            record->retained = false;
        }
        return !record || !record->copy;
    });
}

std::optional<SurfaceLayer> OrvelCompositor::surface_layer(server::Surface& surface,
                                                           server::Position origin,
                                                           std::size_t& bytes, bool& excess) {
    auto* record = surface.data<CachedBuffer>();
    if (!record) {
        return std::nullopt;
    }
    auto held = alive(record->buffer);
    if (held && held->kind() == server::Buffer::Kind::Dmabuf) {
        if (excess) {
            return std::nullopt;
        }
        return SurfaceLayer{static_cast<server::DmabufBuffer&>(*held).dmabuf(),
                            server::saturate32(origin.x), server::saturate32(origin.y)};
    }
    if (held && held->kind() == server::Buffer::Kind::Shm && !excess) {
        auto& shm = static_cast<server::ShmBuffer&>(*held);
        // The room the copy would take, before taking it.
        std::int64_t w = std::min<std::int64_t>(shm.width(), client_area_width);
        std::int64_t h = std::min<std::int64_t>(shm.height(), client_area_height);
        std::size_t most = std::size_t(w) * std::size_t(h) * 4;
        if (bytes + most > max_layer_bytes || !make_room(most)) {
            excess = true;
            return std::nullopt;
        }
        auto copy = copy_visible(shm, origin);
        if (!copy) {
            // Nothing of it can be seen (it stays held until it can), or the
            // client's memory failed under the copy.
            return std::nullopt;
        }
        held->release();
        record->buffer.reset();
        record->copy = std::make_shared<const ShmCopy>(std::move(*copy));
        if (!record->retained) {
            record->retained = true;
            if (retained_.size() >= 16 && std::has_single_bit(retained_.size())) {
                prune_retained();
            }
            retained_.push_back(
                std::static_pointer_cast<server::Surface>(surface.shared_from_this()));
        }
    }
    if (!record->copy) {
        return std::nullopt;
    }
    std::size_t size = record->copy->pixels.data.size();
    if (excess || bytes + size > max_layer_bytes) {
        excess = true;
        return std::nullopt;
    }
    bytes += size;
    return SurfaceLayer{record->copy->pixels, server::saturate32(origin.x + record->copy->x),
                        server::saturate32(origin.y + record->copy->y)};
}

void OrvelCompositor::rebuild_layers(server::Surface& root) {
    server::Point geo = geometry_offset(root);
    ++rebuild_;
    // Which surfaces the window shows first, so that making room for a new
    // copy never takes the copy of a surface still to come in this rebuild.
    std::vector<std::pair<server::Surface*, server::Position>> visits;
    bool whole = root.walk(
        [&](server::Surface& surface, server::Position at) {
            if (auto* record = surface.data<CachedBuffer>()) {
                record->walked_in = rebuild_;
            }
            visits.emplace_back(&surface, at);
        },
        max_walk_surfaces);

    std::vector<SurfaceLayer> next;
    std::size_t bytes = 0;
    bool excess = false;
    std::size_t left_out = 0;
    for (auto [surface, at] : visits) {
        server::Position origin{at.x - geo.x, at.y - geo.y};
        bool was_excess = excess || next.size() >= max_layers;
        excess = was_excess;
        auto layer = surface_layer(*surface, origin, bytes, excess);
        if (layer) {
            next.push_back(std::move(*layer));
        } else if (excess) {
            auto* record = surface->data<CachedBuffer>();
            left_out += record && (record->copy || alive(record->buffer)) ? 1 : 0;
        }
    }
    if ((left_out != 0 || !whole) && !bound_reported_) {
        bound_reported_ = true;
        core::log("[compositor] window tree beyond what one frame holds ({} surfaces, {} layers, "
                  "{} MiB): {} layers not drawn{}",
                  max_walk_surfaces, max_layers, max_layer_bytes >> 20, left_out,
                  whole ? "" : ", further surfaces not walked");
    }
    if (next.empty()) {
        return;
    }
    if (frame_lines) {
        core::log("[compositor] commit produced {} layers (geo_offset ({}, {}))", next.size(),
                  geo.x, geo.y);
    }
    layers->replace(std::move(next));
    waker->wake();
}

// Shell policy

void OrvelCompositor::new_toplevel(server::XdgToplevel& window) {
    core::log("[compositor] new xdg_toplevel created");
    show_window(window, true);
}

void OrvelCompositor::show_window(server::XdgToplevel& window, bool is_new) {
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
    // A window shown again has entered the output already.
    if (is_new) {
        if (surface) {
            output->enter(*surface);
        }
        core::log("[compositor] wl_surface.enter sent for output");
    }
    client_active->store(true, std::memory_order_relaxed);
    auto self = std::static_pointer_cast<server::XdgToplevel>(window.shared_from_this());
    toplevel = Toplevel{self, window.surface, window.client(), false};
    bound_reported_ = false;
}

void OrvelCompositor::window_died() {
    if (!toplevel || toplevel->alive()) {
        return;
    }
    // A dialog that closes gives the window back to the app's newest other
    // toplevel.
    std::shared_ptr<server::XdgToplevel> next;
    if (!toplevel->owner_gone) {
        for (auto& candidate : xdg_shell_state->toplevels()) {
            if (candidate->client() == toplevel->owner && candidate->alive_with_surface()) {
                next = candidate;
            }
        }
    }
    if (next) {
        core::log("[compositor] toplevel surface died (window closed), showing the client's "
                  "previous toplevel");
        show_window(*next, false);
        if (auto root = toplevel->live_surface()) {
            rebuild_layers(*root);
        }
        return;
    }
    core::log("[compositor] toplevel surface died ({}), cleaning up",
              toplevel->owner_gone ? "client disconnect" : "window closed");
    toplevel.reset();
    client_active->store(false, std::memory_order_relaxed);
}

void OrvelCompositor::client_gone(wl_client* client) {
    if (toplevel && toplevel->owner == client) {
        toplevel->owner_gone = true;
    }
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

// The window stays full screen; the client still gets the configure that
// the protocol promises it.
void OrvelCompositor::unfullscreen_request(server::XdgToplevel& window) {
    window.send_configure();
}

void OrvelCompositor::unmaximize_request(server::XdgToplevel& window) {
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
    if (!keyboard) {
        return;
    }
    if (!toplevel || !toplevel->alive()) {
        // Nothing reaches a client, but a key let go now (a shift held over
        // the close) must not stay pressed for the next window.
        keyboard->track(event.keycode, event.pressed);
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
