#pragma once
// wl_compositor and wl_subcompositor: surfaces with their double-buffered
// state, regions, frame callbacks and sub-surface trees.
//
// A surface keeps three states: `pending` (what requests change; always the
// complete next state), `cached` (a synchronised sub-surface's committed
// state waiting for its parent) and `current` (what is shown). Committing
// moves pending into current, or into the cache of a synchronised
// sub-surface; applying a parent's state also applies its synchronised
// children's caches. The commit handler then runs once for every surface
// whose state became current.

#include <algorithm>
#include <any>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compositor/handoff.hpp"
#include "compositor/server/buffer.hpp"
#include "compositor/server/object.hpp"

namespace vanter::compositor::server {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A position in 64 bits: sums of client coordinates never overflow.
struct Position {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// Client values combined in 64 bits and brought back into 32.
constexpr std::int32_t saturate32(std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

using Rect = BufferRect;

// A region as its client built it: rectangles added and subtracted in order.
struct RegionOps {
    struct Op {
        bool add;
        Rect rect;
    };
    std::vector<Op> ops;
};

class Region : public Object {
public:
    RegionOps region;
};

// wl_callback of wl_surface.frame.
class FrameCallback : public Object {
public:
    // Sends done and destroys the callback object, as the protocol says.
    void done(std::uint32_t time);
};

// What one commit does with the surface's buffer.
struct BufferAttach {
    std::weak_ptr<Buffer> buffer; // empty for a null attach
    bool null = false;            // wl_surface.attach with a null buffer
};

// The viewport (wp_viewporter) part of the surface state; -1 means unset,
// as on the wire.
struct ViewportState {
    double src_x = -1, src_y = -1, src_width = -1, src_height = -1;
    std::int32_t dst_width = -1, dst_height = -1;
};

// The double-buffered state of one surface, with the parts that the shell
// extensions keep there.
struct SurfaceState {
    std::optional<BufferAttach> attach; // this commit's attach, if any
    Point offset;                       // wl_surface.offset, or attach's x, y before v5
    std::vector<Rect> damage;
    std::vector<Rect> buffer_damage;
    std::vector<std::weak_ptr<FrameCallback>> frame_callbacks;
    std::optional<RegionOps> opaque_region; // none: empty
    std::optional<RegionOps> input_region;  // none: infinite
    std::int32_t buffer_scale = 1;
    std::int32_t buffer_transform = 0; // wl_output.transform
    ViewportState viewport;
    std::optional<Rect> window_geometry; // xdg_surface.set_window_geometry
    Point min_size;                      // xdg_toplevel.set_min_size
    Point max_size;                      // xdg_toplevel.set_max_size
};

enum class Role { None, Subsurface, XdgToplevel, XdgPopup, Cursor, DragIcon };
const char* role_name(Role role);

class Surface;
class Subsurface;
class XdgSurface;
class Viewport;
class CompositorState;

// Called for every surface whose state has just become current.
class CompositorHandler {
public:
    virtual ~CompositorHandler() = default;
    virtual void commit(Surface& surface) = 0;
    // After commit() for every surface that one commit request made
    // current: the request's surface, whose tree changed as one.
    virtual void committed(Surface&) {}
    // The surface's resource is going; its own data is still there.
    virtual void surface_destroyed(Surface&) {}
    // A buffer a commit attached goes without ever becoming current: a later
    // commit replaced it in a synchronised sub-surface's cache, or the cache
    // went with the sub-surface or the surface.
    virtual void attach_dropped(Surface&, Buffer&) {}
};

// How deep sub-surfaces may nest, the root counting as the first level: a
// deeper tree is a protocol error, so no walk over a tree costs more than
// this many levels.
constexpr std::size_t max_subsurface_depth = 256;

// Checks an extension makes before a commit; false after posting an error.
class CommitCheck {
public:
    virtual ~CommitCheck() = default;
    virtual bool check_commit(Surface& surface, const SurfaceState& next) = 0;
};

class Surface : public Object {
public:
    explicit Surface(CompositorState& state)
        : state_(&state) {}

    SurfaceState pending;
    SurfaceState current;
    std::optional<SurfaceState> cached;

    Role role() const { return role_; }
    // Gives the surface a role. A surface keeps its first role: asking for
    // another one posts `error_code` on `error_object` and fails.
    bool set_role(Role role, const Object& error_object, std::uint32_t error_code);

    // The stacking order of this surface and its direct sub-surfaces, bottom
    // to top; the surface itself is one entry. `pending_order` takes effect
    // when this surface's state is applied.
    std::vector<std::weak_ptr<Surface>> current_order;
    std::vector<std::weak_ptr<Surface>> pending_order;

    // The sub-surface role object while this surface is one.
    std::weak_ptr<Subsurface> subsurface;
    // Position relative to the parent, as currently applied, its offsets
    // included (0, 0 for a surface that is not a sub-surface: a window is
    // placed by its geometry).
    Point position() const;
    std::shared_ptr<Surface> parent() const;

    // Extension objects that check commits (xdg_surface, wp_viewport).
    std::weak_ptr<XdgSurface> xdg_surface;
    std::weak_ptr<Viewport> viewport;

    // Where the buffer's content lies from the surface's origin: the
    // offsets of every commit applied so far, added up (each one moves the
    // new buffer against the one before, as wl_surface.offset says).
    Point content_offset;

    // The size of the buffer that the latest commit leaves on the surface
    // (also when that commit is still cached), or none.
    std::optional<Point> latest_buffer_size;

    // Per-surface data of the compositor's own, one value per type.
    template <typename T> T* data() {
        auto it = data_.find(typeid(T));
        return it == data_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <typename T> T& data_or_insert() {
        auto [it, inserted] = data_.try_emplace(typeid(T), std::in_place_type<T>);
        return *std::any_cast<T>(&it->second);
    }

    // Requests.
    void attach(wl_resource* buffer, std::int32_t x, std::int32_t y);
    void frame(std::uint32_t id);
    void commit();

    // Takes out the frame callbacks of the current state, in request order.
    std::vector<std::weak_ptr<FrameCallback>> take_frame_callbacks();

    // Calls f(surface, position) for this surface and its sub-surfaces,
    // depth first in stacking order, positions relative to this surface, at
    // most `limit` surfaces. False when the limit cut the walk short.
    template <typename F>
    bool walk(F&& f, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        struct Frame {
            std::shared_ptr<Surface> surface;
            std::size_t next = 0;
            Position origin;
        };
        std::vector<Frame> stack;
        stack.push_back({std::static_pointer_cast<Surface>(shared_from_this()), 0, {}});
        std::size_t visited = 0;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next >= top.surface->current_order.size()) {
                stack.pop_back();
                continue;
            }
            auto child = alive(top.surface->current_order[top.next++]);
            if (!child) {
                continue;
            }
            if (child == top.surface) {
                if (visited++ == limit) {
                    return false;
                }
                f(*child, top.origin);
            } else {
                Point p = child->position();
                Position at{top.origin.x + p.x, top.origin.y + p.y};
                stack.push_back({std::move(child), 0, at});
            }
        }
        return true;
    }

    // The levels of this surface's sub-surface tree, itself included.
    std::size_t tree_height() const;
    // The levels from the root of this surface's tree down to it, itself
    // included.
    std::size_t depth() const;

    CompositorState& state() const { return *state_; }

protected:
    void destroyed() override;

private:
    friend class Subsurface;
    void apply(SurfaceState&& next, std::vector<std::shared_ptr<Surface>>& applied);
    void apply_own(SurfaceState&& next);
    // Tells the handler of the cached commit's buffer when `replacement`
    // (none: nothing) takes its place and is not that buffer.
    void drop_cached_buffer(const std::optional<BufferAttach>& replacement);
    bool check_commit(const SurfaceState& next);

    CompositorState* state_;
    Role role_ = Role::None;
    std::unordered_map<std::type_index, std::any> data_;
};

class Subsurface : public Object {
public:
    std::weak_ptr<Surface> surface;
    std::weak_ptr<Surface> parent;
    bool sync = true;
    Point position;
    Point pending_position;

    // Synchronised itself or below a synchronised ancestor.
    bool effectively_sync() const;
    void place(wl_resource* sibling, bool above);

protected:
    void destroyed() override;
};

// The wl_compositor and wl_subcompositor globals.
class CompositorState {
public:
    CompositorState(wl_display* display, CompositorHandler& handler);
    CompositorState(const CompositorState&) = delete;
    CompositorState& operator=(const CompositorState&) = delete;

    CompositorHandler& handler() const { return *handler_; }
    wl_display* display() const { return display_; }

    // Extensions that check commits register here (xdg-shell, viewporter).
    void add_commit_check(CommitCheck& check) { checks_.push_back(&check); }
    const std::vector<CommitCheck*>& commit_checks() const { return checks_; }

private:
    wl_display* display_;
    CompositorHandler* handler_;
    std::vector<CommitCheck*> checks_;
    Global compositor_global_;
    Global subcompositor_global_;
};

} // namespace vanter::compositor::server
