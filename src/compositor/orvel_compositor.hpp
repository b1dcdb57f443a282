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
#include <utility>
#include <vector>

#include "compositor/handoff.hpp"
#include "compositor/pixel_pool.hpp"
#include "compositor/server/data_device.hpp"
#include "compositor/server/dmabuf.hpp"
#include "compositor/server/output.hpp"
#include "compositor/server/seat.hpp"
#include "compositor/server/shm.hpp"
#include "compositor/server/surface.hpp"
#include "compositor/server/viewporter.hpp"
#include "compositor/server/xdg_shell.hpp"
#include "types/screen.hpp"

namespace vanter::compositor {

// The output's one mode: the screen in landscape.
constexpr std::int32_t output_width = types::kScreenLandscape.width;
constexpr std::int32_t output_height = types::kScreenLandscape.height;
// BTN_LEFT: touches reach the client as this pointer button.
constexpr std::uint32_t button_left = 0x110;

// What of the window can be shown: the client band below the top bar, in
// client-area pixels. The window is configured at this size, and the render
// loop clips every layer to it.
constexpr std::int32_t client_area_width = types::kScreenLandscape.width;
constexpr std::int32_t client_area_height = types::kClientBand.height();
constexpr std::int32_t window_width = client_area_width;
constexpr std::int32_t window_height = client_area_height;
constexpr std::size_t client_area_bytes =
    std::size_t(client_area_width) * std::size_t(client_area_height) * 4;

// Bounds of one layer rebuild, whatever the client's tree: the surfaces
// walked, the layers delivered and the shared-memory bytes they hold. What
// lies beyond is not drawn.
constexpr std::size_t max_walk_surfaces = 4096;
constexpr std::size_t max_layers = 64;
constexpr std::size_t max_layer_bytes = 6 * client_area_bytes;
// One copy: a band's worth at buffer scale 2. A larger buffer is copied as
// far as it is shown, or as far as the band shows it.
constexpr std::size_t max_copy_bytes = 4 * client_area_bytes;
// The copies kept for every surface together; those of surfaces outside the
// shown window go first when a new copy needs the room.
constexpr std::size_t max_retained_bytes = 12 * client_area_bytes;
// Copies of one surface: the one a layer shows, the one the render loop may
// be reading, the one the next frame goes into.
constexpr std::size_t max_copies = 3;
// Returned copy memory kept for the next frames.
constexpr std::size_t pool_keep_bytes = 4 * client_area_bytes;

// Bytes counted against a shared total while this lives.
class ByteCharge {
public:
    ByteCharge(std::shared_ptr<std::size_t> total, std::size_t bytes)
        : total_(std::move(total))
        , bytes_(bytes) {
        *total_ += bytes_;
    }
    ByteCharge(ByteCharge&& other) noexcept
        : total_(std::move(other.total_))
        , bytes_(std::exchange(other.bytes_, 0)) {}
    ByteCharge& operator=(ByteCharge&& other) noexcept {
        if (this != &other) {
            if (total_) {
                *total_ -= bytes_;
            }
            total_ = std::move(other.total_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~ByteCharge() {
        if (total_) {
            *total_ -= bytes_;
        }
    }

private:
    std::shared_ptr<std::size_t> total_;
    std::size_t bytes_;
};

// Damage in buffer pixels: none is all of the buffer.
using Damage = std::optional<std::vector<BufferRect>>;

// Our own copy of a shared-memory buffer: all of it, or at least the part
// it shows. The client's buffer went back as soon as it was copied.
struct ShmCopy {
    ShmPixels pixels;
    std::uint8_t* bytes = nullptr; // the same memory, ours to write while not lent
    std::int64_t x = 0;            // the copied rectangle's origin in the buffer
    std::int64_t y = 0;
    // What of the surface's latest frame it lacks, in buffer pixels.
    Damage missing;
    ByteCharge charge;

    // A layer still holds it: the render loop may be reading it.
    bool lent() const;
};

// A surface's copies: a few, so that a frame is copied into one that no
// layer holds while the render loop reads another. Only what changed since a
// copy's own frame is copied into it.
struct ShmCopies {
    std::vector<ShmCopy> slots;
    std::size_t front = 0; // the one holding the latest frame
    const ShmCopy& latest() const { return slots[front]; }
};

// What a surface currently shows, kept in the surface's own data.
struct CachedBuffer {
    // The client's buffer, while we still use it: a dmabuf, or a
    // shared-memory buffer not copied yet. Empty once it is released.
    std::weak_ptr<server::Buffer> buffer;
    // The copies of its shared-memory frames. (Surface data must be
    // copyable; nothing copies it.)
    std::shared_ptr<ShmCopies> copies;
    // Whether the latest frame is in copies->latest().
    bool copied = false;
    // The size of that buffer.
    server::Point size;
    // What changed since the layer that the render loop was last given.
    Damage unpublished;
    // The surface as layers name it.
    std::uint64_t id = 0;
    // The rebuild that last walked this surface in the window's tree.
    std::uint64_t walked_in = 0;
    // Listed among the surfaces that may hold a copy.
    bool retained = false;
};

// The one client window: its xdg_toplevel and wl_surface.
struct Toplevel {
    std::weak_ptr<server::XdgToplevel> toplevel;
    std::weak_ptr<server::Surface> surface;
    // Its client, compared only, and whether that client has gone.
    wl_client* owner = nullptr;
    bool owner_gone = false;

    // Both protocol objects still exist.
    bool alive() const;
    std::shared_ptr<server::Surface> live_surface() const;
    // The client that made the window, while its xdg_toplevel exists.
    wl_client* client() const;
};

// The lines written for every commit and every answer to frame callbacks
// reach the log only with VANTER_DEBUG_COMPOSITOR=1 (looked at when the
// compositor starts): an app drawing at 60 Hz would have them write 180
// lines a second for as long as it runs.
bool frame_lines_logged();

// How a surface shows its buffer: the size it is drawn at, in client-area
// pixels, and the part of the buffer drawn there, as the viewport, the
// buffer scale and the buffer transform say. None for an empty size.
struct Shown {
    std::int32_t width = 0;
    std::int32_t height = 0;
    SourceRect source; // buffer pixels
    BufferTransform transform = BufferTransform::Normal;
};
std::optional<Shown> shown_of(const server::SurfaceState& state, server::Point buffer);
// The damage of a commit that attached a buffer of `size`, in its pixels:
// wl_surface.damage_buffer as it is, wl_surface.damage through the viewport,
// the scale and the transform.
Damage buffer_damage(const server::SurfaceState& state, server::Point size);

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
    const bool frame_lines = frame_lines_logged();

    wl_display* display() const { return display_; }

    // The messages of the event-loop channels.
    void on_touch(const TouchEvent& event);
    void on_key(const KeyEvent& event);
    void on_command(CompositorCommand command);

    // The loop pass found the window dead: the client's newest other window
    // takes its place, or there is no window any more.
    void window_died();
    // The window's client has disconnected.
    void client_gone(wl_client* client);

    // Server-layer hooks.
    void commit(server::Surface& surface) override;
    void new_toplevel(server::XdgToplevel& toplevel) override;
    void new_popup(server::XdgPopup& popup) override;
    void popup_grab(server::XdgPopup& popup) override;
    void popup_reposition(server::XdgPopup& popup) override;
    void fullscreen_request(server::XdgToplevel& toplevel) override;
    void maximize_request(server::XdgToplevel& toplevel) override;
    void unfullscreen_request(server::XdgToplevel& toplevel) override;
    void unmaximize_request(server::XdgToplevel& toplevel) override;
    void surface_destroyed(server::Surface& surface) override;
    void attach_dropped(server::Surface& surface, server::Buffer& buffer) override;
    void dmabuf_imported(server::DmabufImport import) override;
    void new_decoration(server::XdgToplevel& toplevel) override;
    void request_mode(server::XdgToplevel& toplevel, server::DecorationMode mode) override;
    void unset_mode(server::XdgToplevel& toplevel) override;

private:
    // Configures the window full screen, focuses it and makes it the one
    // shown; a new one also enters the output.
    void show_window(server::XdgToplevel& window, bool is_new);
    void rebuild_layers(server::Surface& root);
    void committed(server::Surface& surface) override;
    // The layer a surface of the window adds at `origin` (client-area
    // pixels), copying a new shared-memory buffer first; none when it shows
    // nothing or the rebuild's bounds leave no room. `bytes` counts the
    // rebuild's shared-memory bytes.
    std::optional<SurfaceLayer> surface_layer(server::Surface& surface, server::Position origin,
                                              std::size_t& bytes, bool& excess);
    // Brings a copy of the buffer up to date: a copy no layer holds,
    // filled with what it lacks. False when nothing of it can be held now
    // or the client's memory failed.
    bool copy_shown(CachedBuffer& record, server::ShmBuffer& buffer, const Shown& shown,
                    server::Position origin);
    // The layer of a buffer shown at `origin`, of which the pixels `held`
    // (buffer pixels) are at hand.
    static std::optional<SurfaceLayer> place(BufferData buffer, const Shown& shown,
                                             server::Position origin, const SourceRect& held);
    // The surface of the window under a point of the root surface, honouring
    // input regions, with the point in its own coordinates.
    struct Target {
        std::shared_ptr<server::Surface> surface;
        double x = 0;
        double y = 0;
    };
    std::optional<Target> target_at(server::Surface& root, double x, double y);
    // Where a surface of the window lies in its root surface; none once it
    // has left the tree.
    std::optional<server::Position> position_in(const server::Surface& root,
                                                const server::Surface& surface) const;
    // Drops the copies of surfaces that this rebuild did not walk until
    // `bytes` more fit under the bound.
    bool make_room(std::size_t bytes);
    // Forgets the listed surfaces that hold no copy.
    void prune_retained();
    void configure_server_side(server::XdgToplevel& toplevel);
    server::Point geometry_offset(const server::Surface& root) const;

    wl_display* display_;
    std::shared_ptr<PixelPool> pool_ = PixelPool::create(pool_keep_bytes);
    std::shared_ptr<std::size_t> retained_bytes_ = std::make_shared<std::size_t>(0);
    std::vector<std::weak_ptr<server::Surface>> retained_; // surfaces that may hold a copy
    std::uint64_t rebuild_ = 0;
    std::uint64_t next_surface_id_ = 1;
    bool bound_reported_ = false; // the excess line was written for this window
    // The surface a touch went down on, which the gesture follows, and
    // whether the button is down for it.
    std::weak_ptr<server::Surface> grab_;
    bool pressed_ = false;
};

} // namespace vanter::compositor
