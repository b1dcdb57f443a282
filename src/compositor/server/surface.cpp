/*
 * Implements surfaces, regions and sub-surfaces with their double-buffered state. Requests write
 * into Surface::pending; commit() checks it and then either stores it in `cached`, for a
 * synchronised sub-surface, or hands it to apply(), which makes it current together with the
 * cached states of synchronised children. The tree is held by links between Surface and Subsurface
 * and by two stacking lists per surface: pending_order, which requests edit, and current_order,
 * which apply_own() refreshes. The CompositorHandler is told of applied surfaces, finished
 * commits, dropped buffers and destroyed surfaces.
 */
#include "compositor/server/surface.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {

constexpr std::uint32_t compositor_version = 5;
constexpr std::uint32_t subcompositor_version = 1;

// The parts of the state that stay until the client changes them again
// (everything but the buffer, its offset, damage and frame callbacks).
void copy_persistent(SurfaceState& into, const SurfaceState& from) {
    into.opaque_region = from.opaque_region;
    into.input_region = from.input_region;
    into.buffer_scale = from.buffer_scale;
    into.buffer_transform = from.buffer_transform;
    into.viewport = from.viewport;
    into.window_geometry = from.window_geometry;
    into.min_size = from.min_size;
    into.max_size = from.max_size;
}

// Adds the commit's state on top of the state it follows (the cache of a
// synchronised sub-surface): one-shot parts accumulate, the rest is the
// newer value.
void merge(SurfaceState& into, SurfaceState&& from) {
    // A commit without an attach leaves the cached buffer in place; an attach of null does replace
    // it.
    if (from.attach) {
        into.attach = std::move(from.attach);
    }
    // Offsets are relative moves, so they add up: (3, 0) followed by (-1, 2) gives (2, 2). The sum
    // is formed in 64 bits so that the addition itself cannot overflow.
    into.offset = {saturate32(std::int64_t(into.offset.x) + from.offset.x),
                   saturate32(std::int64_t(into.offset.y) + from.offset.y)};
    into.damage.insert(into.damage.end(), from.damage.begin(), from.damage.end());
    into.buffer_damage.insert(into.buffer_damage.end(), from.buffer_damage.begin(),
                              from.buffer_damage.end());
    into.frame_callbacks.insert(into.frame_callbacks.end(), from.frame_callbacks.begin(),
                                from.frame_callbacks.end());
    copy_persistent(into, from);
}

// What stays in pending after a commit: the persistent parts, so pending is
// always the complete next state.
SurfaceState carry_over(const SurfaceState& committed) {
    SurfaceState next;
    copy_persistent(next, committed);
    return next;
}

// Returns a copy, so later requests on the wl_region, or its destruction, do not change a surface
// that already took it.
RegionOps region_of(wl_resource* resource) {
    return resource ? from<Region>(resource)->region : RegionOps{};
}

// wl_region

const struct wl_region_interface region_impl = {
    .destroy = destroy_request,
    .add =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y, std::int32_t w,
           std::int32_t h) {
            // Operations are recorded in request order, which matters: adding an area after
            // subtracting it gives a different region than the reverse.
            from<Region>(r)->region.ops.push_back({true, {x, y, w, h}});
        },
    .subtract =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y, std::int32_t w,
           std::int32_t h) {
            from<Region>(r)->region.ops.push_back({false, {x, y, w, h}});
        },
};

// wl_surface

const struct wl_surface_interface surface_impl = {
    .destroy = destroy_request,
    .attach = [](wl_client*, wl_resource* r, wl_resource* buffer, std::int32_t x,
                 std::int32_t y) { from<Surface>(r)->attach(buffer, x, y); },
    .damage =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y, std::int32_t w,
           std::int32_t h) {
            from<Surface>(r)->pending.damage.push_back({x, y, w, h});
        },
    .frame = [](wl_client*, wl_resource* r, std::uint32_t id) { from<Surface>(r)->frame(id); },
    .set_opaque_region =
        [](wl_client*, wl_resource* r, wl_resource* region) {
            auto* s = from<Surface>(r);
            s->pending.opaque_region =
                region ? std::optional(region_of(region)) : std::optional<RegionOps>();
        },
    .set_input_region =
        [](wl_client*, wl_resource* r, wl_resource* region) {
            auto* s = from<Surface>(r);
            // No region and an empty one differ: null restores the protocol's default, input
            // everywhere, while a region without operations accepts none.
            s->pending.input_region =
                region ? std::optional(region_of(region)) : std::optional<RegionOps>();
        },
    .commit = [](wl_client*, wl_resource* r) { from<Surface>(r)->commit(); },
    .set_buffer_transform =
        [](wl_client*, wl_resource* r, std::int32_t transform) {
            auto* s = from<Surface>(r);
            if (transform < WL_OUTPUT_TRANSFORM_NORMAL ||
                transform > WL_OUTPUT_TRANSFORM_FLIPPED_270) {
                s->post_error(WL_SURFACE_ERROR_INVALID_TRANSFORM,
                              fmt::format("buffer transform {} is not valid", transform));
                return;
            }
            s->pending.buffer_transform = transform;
        },
    .set_buffer_scale =
        [](wl_client*, wl_resource* r, std::int32_t scale) {
            auto* s = from<Surface>(r);
            if (scale < 1) {
                s->post_error(WL_SURFACE_ERROR_INVALID_SCALE,
                              fmt::format("buffer scale {} is not positive", scale));
                return;
            }
            s->pending.buffer_scale = scale;
        },
    .damage_buffer =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y, std::int32_t w,
           std::int32_t h) {
            from<Surface>(r)->pending.buffer_damage.push_back({x, y, w, h});
        },
    .offset =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y) {
            auto* s = from<Surface>(r);
            // Replaces an offset set earlier in the same cycle; adding up happens between commits,
            // in merge and apply_own.
            s->pending.offset = {x, y};
        },
};

// wl_compositor

const struct wl_compositor_interface compositor_impl = {
    .create_surface =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            auto* state = static_cast<CompositorState*>(wl_resource_get_user_data(r));
            auto surface =
                create_object<Surface>(client, &wl_surface_interface, wl_resource_get_version(r),
                                       id, &surface_impl, *state);
            if (surface) {
                // A surface is an entry in its own stacking lists. That entry marks where its
                // content lies among its children, so place_below can put a child underneath it.
                // Code that walks the lists for children has to skip it.
                surface->current_order.push_back(surface);
                surface->pending_order.push_back(surface);
            }
        },
    .create_region =
        [](wl_client* client, wl_resource*, std::uint32_t id) {
            create_object<Region>(client, &wl_region_interface, 1, id, &region_impl);
        },
};

// wl_subsurface

const struct wl_subsurface_interface subsurface_impl = {
    .destroy = destroy_request,
    .set_position =
        [](wl_client*, wl_resource* r, std::int32_t x, std::int32_t y) {
            // Held back until the parent's state is applied; apply_own of the parent copies it to
            // `position`.
            from<Subsurface>(r)->pending_position = {x, y};
        },
    .place_above = [](wl_client*, wl_resource* r,
                      wl_resource* sibling) { from<Subsurface>(r)->place(sibling, true); },
    .place_below = [](wl_client*, wl_resource* r,
                      wl_resource* sibling) { from<Subsurface>(r)->place(sibling, false); },
    .set_sync = [](wl_client*, wl_resource* r) { from<Subsurface>(r)->sync = true; },
    .set_desync = [](wl_client*, wl_resource* r) { from<Subsurface>(r)->sync = false; },
};

bool is_ancestor(const Surface& candidate, const Surface& of) {
    for (auto p = of.parent(); p; p = p->parent()) {
        if (p.get() == &candidate) {
            return true;
        }
    }
    return false;
}

// Runs every check before creating anything, so a refused request leaves both surfaces unchanged.
void get_subsurface(wl_client* client, wl_resource* r, std::uint32_t id,
                    wl_resource* surface_resource, wl_resource* parent_resource) {
    auto surface = shared_from<Surface>(surface_resource);
    auto parent = shared_from<Surface>(parent_resource);
    auto fail = [&](const std::string& why) {
        wl_resource_post_error(r, WL_SUBCOMPOSITOR_ERROR_BAD_SURFACE, "%s", why.c_str());
    };
    if (surface == parent) {
        fail(fmt::format("{} cannot be its own parent", surface->describe()));
        return;
    }
    if (alive(surface->subsurface)) {
        fail(fmt::format("{} is already a sub-surface", surface->describe()));
        return;
    }
    // The role outlives the wl_subsurface object, so a surface whose sub-surface was destroyed may
    // become one again.
    if (surface->role() != Role::None && surface->role() != Role::Subsurface) {
        fail(fmt::format("{} already has the role {}", surface->describe(),
                         role_name(surface->role())));
        return;
    }
    // Such a link would close a cycle, and the loops that climb through parent() would never end.
    if (is_ancestor(*surface, *parent)) {
        fail(fmt::format("{} is an ancestor of the parent {}", surface->describe(),
                         parent->describe()));
        return;
    }
    // Counts the levels of the joined tree: a parent at depth 3 and a surface with one level of
    // children (height 2) make 5, which must not exceed the limit.
    if (parent->depth() + surface->tree_height() > max_subsurface_depth) {
        fail(fmt::format("sub-surfaces would nest deeper than {} levels: {} under {}",
                         max_subsurface_depth, surface->describe(), parent->describe()));
        return;
    }
    auto sub = create_object<Subsurface>(client, &wl_subsurface_interface, 1, id, &subsurface_impl);
    if (!sub) {
        return;
    }
    // Cannot fail after the role check above, so the error code 0 is never sent.
    surface->set_role(Role::Subsurface, *sub, 0);
    sub->surface = surface;
    sub->parent = parent;
    surface->subsurface = sub;
    // A new sub-surface starts on top of its parent's stack.
    parent->pending_order.push_back(surface);
    // A child enters both lists here and leaves both through erase_entry; between parent commits
    // they differ in sequence alone.
    parent->current_order.push_back(surface);
}

const struct wl_subcompositor_interface subcompositor_impl = {
    .destroy = destroy_request,
    .get_subsurface = get_subsurface,
};

// Also sweeps out entries whose surface no longer exists.
void erase_entry(std::vector<std::weak_ptr<Surface>>& order, const Surface* surface) {
    std::erase_if(order, [&](const std::weak_ptr<Surface>& e) {
        auto s = e.lock();
        return !s || s.get() == surface;
    });
}

} // namespace

const char* role_name(Role role) {
    switch (role) {
    case Role::None:
        return "none";
    case Role::Subsurface:
        return "wl_subsurface";
    case Role::XdgToplevel:
        return "xdg_toplevel";
    case Role::XdgPopup:
        return "xdg_popup";
    case Role::Cursor:
        return "cursor";
    case Role::DragIcon:
        return "drag icon";
    }
    return "unknown";
}

// wl_callback has no destroy request, so the server destroys the resource once the event is sent.
// Nothing happens when the resource is already gone.
void FrameCallback::done(std::uint32_t time) {
    if (resource()) {
        wl_callback_send_done(resource(), time);
        wl_resource_destroy(resource());
    }
}

// A role sticks once set: asking for the same one again succeeds, a different one posts error_code
// on error_object and returns false. The caller must then stop, as role_ is unchanged.
bool Surface::set_role(Role role, const Object& error_object, std::uint32_t error_code) {
    if (role_ != Role::None && role_ != role) {
        error_object.post_error(
            error_code, fmt::format("{} already has the role {}", describe(), role_name(role_)));
        return false;
    }
    role_ = role;
    return true;
}

// Relative to the parent, and (0, 0) for a surface that is no sub-surface. With the sub-surface at
// (10, 20) and a content offset of (-2, 0) the result is (8, 20).
Point Surface::position() const {
    auto sub = alive(subsurface);
    if (!sub) {
        return {};
    }
    // A sub-surface's offsets move it, and its own sub-surfaces with it.
    return {saturate32(std::int64_t(sub->position.x) + content_offset.x),
            saturate32(std::int64_t(sub->position.y) + content_offset.y)};
}

std::shared_ptr<Surface> Surface::parent() const {
    auto sub = alive(subsurface);
    return sub ? alive(sub->parent) : nullptr;
}

// A null buffer is recorded as an explicit attach, because commit must tell "remove the content"
// from "no attach in this cycle". Clients below version 5 set the offset here, later ones through
// the offset request.
void Surface::attach(wl_resource* buffer_resource, std::int32_t x, std::int32_t y) {
    if (version() >= 5 && (x != 0 || y != 0)) {
        post_error(
            WL_SURFACE_ERROR_INVALID_OFFSET,
            fmt::format("attach offset ({}, {}) must be 0 since version 5; use offset", x, y));
        return;
    }
    BufferAttach attach;
    if (buffer_resource) {
        Buffer* buffer = Buffer::from_resource(buffer_resource);
        if (!buffer) {
            // Every wl_buffer is made by one of our factories.
            post_error(WL_DISPLAY_ERROR_INVALID_OBJECT, "unknown wl_buffer");
            return;
        }
        attach.buffer = std::static_pointer_cast<Buffer>(buffer->shared_from_this());
    } else {
        attach.null = true;
    }
    pending.attach = std::move(attach);
    if (version() < 5) {
        pending.offset = {x, y};
    }
}

void Surface::frame(std::uint32_t id) {
    auto callback = create_object<FrameCallback>(client(), &wl_callback_interface, 1, id, nullptr);
    if (callback) {
        pending.frame_callbacks.push_back(callback);
    }
}

// Validates the state before any of it is taken over. The buffer size is remembered across commits
// because a new scale without a new buffer must still fit the last one: 100x50 passes at scale 2,
// 101x50 fails since 101 % 2 is 1. After a null attach there is no size to check.
bool Surface::check_commit(const SurfaceState& next) {
    if (next.attach) {
        auto buffer = alive(next.attach->buffer);
        latest_buffer_size =
            buffer ? std::optional(Point{buffer->width(), buffer->height()}) : std::nullopt;
    }
    if (latest_buffer_size && (latest_buffer_size->x % next.buffer_scale != 0 ||
                               latest_buffer_size->y % next.buffer_scale != 0)) {
        post_error(WL_SURFACE_ERROR_INVALID_SIZE,
                   fmt::format("buffer size {}x{} is not a multiple of the buffer scale {}",
                               latest_buffer_size->x, latest_buffer_size->y, next.buffer_scale));
        return false;
    }
    // The first check that returns false ends the commit, and later checks are not asked.
    for (CommitCheck* check : state_->commit_checks()) {
        if (!check->check_commit(*this, next)) {
            return false;
        }
    }
    return true;
}

void Surface::commit() {
    if (!check_commit(pending)) {
        return;
    }
    // carry_over copies the persistent parts before exchange moves the old value out, so pending
    // is complete again for the next cycle.
    SurfaceState committed = std::exchange(pending, carry_over(pending));
    // What an earlier commit left in the cache comes first.
    if (cached) {
        // Must come before merge, which overwrites the cached attach and with it the reference to
        // the buffer being dropped.
        if (committed.attach) {
            drop_cached_buffer(committed.attach);
        }
        merge(*cached, std::move(committed));
        committed = std::move(*cached);
        cached.reset();
    }
    auto sub = alive(subsurface);
    // The state now waits until the parent is applied; neither handler call below is made for this
    // commit.
    if (sub && sub->effectively_sync()) {
        cached = std::move(committed);
        return;
    }
    std::vector<std::shared_ptr<Surface>> applied;
    apply(std::move(committed), applied);
    // The handler runs after the whole tree has been applied, so it never sees a parent with new
    // state beside a child still waiting for its own.
    for (auto& surface : applied) {
        if (surface->resource()) {
            state_->handler().commit(*surface);
        }
    }
    // Sent once, for the surface the client committed, while commit() above goes to every applied
    // surface that still has its resource.
    if (resource()) {
        state_->handler().committed(*this);
    }
}

// Reports a cached buffer that will never become current. A null replacement attach counts as
// dropping it, attaching the same buffer again does not. Callers must still have the cache intact,
// so they reset or merge it afterwards.
void Surface::drop_cached_buffer(const std::optional<BufferAttach>& replacement) {
    if (!cached || !cached->attach || cached->attach->null) {
        return;
    }
    auto dropped = alive(cached->attach->buffer);
    if (!dropped) {
        return;
    }
    if (replacement && !replacement->null && alive(replacement->buffer) == dropped) {
        return;
    }
    state_->handler().attach_dropped(*this, *dropped);
}

void Surface::apply(SurfaceState&& next, std::vector<std::shared_ptr<Surface>>& applied) {
    // Depth first, each surface before its synchronised children, in their
    // stacking order; a stack rather than recursion, whatever the tree.
    std::vector<std::pair<std::shared_ptr<Surface>, SurfaceState>> todo;
    todo.emplace_back(std::static_pointer_cast<Surface>(shared_from_this()), std::move(next));
    while (!todo.empty()) {
        auto [surface, state] = std::move(todo.back());
        todo.pop_back();
        surface->apply_own(std::move(state));
        applied.push_back(surface);
        std::size_t first_child = todo.size();
        for (auto& entry : surface->current_order) {
            auto child = alive(entry);
            // A child with nothing cached is passed over with its subtree; caches further down
            // wait until that child itself is applied.
            if (!child || child == surface || !child->cached) {
                continue;
            }
            auto sub = alive(child->subsurface);
            // A child that has become desynchronised keeps its cache here; its own next commit
            // merges and applies it.
            if (sub && sub->effectively_sync()) {
                SurfaceState cached_state = std::move(*child->cached);
                child->cached.reset();
                todo.emplace_back(std::move(child), std::move(cached_state));
            }
        }
        // The stack pops from the back, so children are reversed to come out in stacking order.
        // Children A, B are stored as B, A: A is popped first, and A's children go on top of B, so
        // they precede it.
        std::reverse(todo.begin() + std::ptrdiff_t(first_child), todo.end());
    }
}

void Surface::apply_own(SurfaceState&& next) {
    // A dead buffer attached before the commit leaves nothing to show.
    if (next.attach && !next.attach->null && !alive(next.attach->buffer)) {
        next.attach = BufferAttach{{}, true};
    }
    // Callbacks not yet taken from the old state go in front of the new ones; otherwise assigning
    // `current` would lose them and the client would wait for a done event that never comes.
    auto callbacks = std::move(current.frame_callbacks);
    callbacks.insert(callbacks.end(), next.frame_callbacks.begin(), next.frame_callbacks.end());
    next.frame_callbacks = std::move(callbacks);
    // Accumulates over the surface's life: offsets (5, 0) and then (-2, 0) leave (3, 0).
    content_offset = {saturate32(std::int64_t(content_offset.x) + next.offset.x),
                      saturate32(std::int64_t(content_offset.y) + next.offset.y)};
    current = std::move(next);

    // Sub-surface positions and the stacking order follow the parent's state.
    current_order = pending_order;
    for (auto& entry : current_order) {
        auto child = alive(entry);
        if (!child || child.get() == this) {
            continue;
        }
        if (auto sub = alive(child->subsurface)) {
            sub->position = sub->pending_position;
        }
    }
}

// Empties the list, so a callback is handed out once; the caller takes over sending done.
std::vector<std::weak_ptr<FrameCallback>> Surface::take_frame_callbacks() {
    return std::exchange(current.frame_callbacks, {});
}

// Counts the surface itself: a root has depth 1, its child 2.
std::size_t Surface::depth() const {
    std::size_t levels = 1;
    for (auto p = parent(); p; p = p->parent()) {
        ++levels;
    }
    return levels;
}

// Levels from this surface down, itself included: 1 without children, 3 with a child and a
// grandchild. get_subsurface adds this to the parent's depth.
std::size_t Surface::tree_height() const {
    std::size_t height = 0;
    std::vector<std::pair<const Surface*, std::size_t>> stack{{this, 1}};
    while (!stack.empty()) {
        auto [surface, level] = stack.back();
        stack.pop_back();
        height = std::max(height, level);
        // A new sub-surface enters both orders at once; the pending one
        // holds every child.
        for (auto& entry : surface->pending_order) {
            auto child = alive(entry);
            if (child && child.get() != surface) {
                stack.push_back({child.get(), level + 1});
            }
        }
    }
    return height;
}

// The dropped buffer is reported while the cache still exists, and the handler is called while the
// surface is still in its parent's lists; the unlinking comes last.
void Surface::destroyed() {
    drop_cached_buffer(std::nullopt);
    cached.reset();
    state_->handler().surface_destroyed(*this);
    if (auto sub = alive(subsurface)) {
        if (auto p = sub->parent.lock()) {
            erase_entry(p->pending_order, this);
            erase_entry(p->current_order, this);
        }
    }
}

// Synchronised mode is inherited: a desynchronised sub-surface still counts as synchronised when a
// sub-surface above it is. The climb ends with false at the first surface that is not a
// sub-surface.
bool Subsurface::effectively_sync() const {
    if (sync) {
        return true;
    }
    for (auto p = alive(parent); p; p = p->parent()) {
        auto sub = alive(p->subsurface);
        if (!sub) {
            return false;
        }
        if (sub->sync) {
            return true;
        }
    }
    return false;
}

// Edits pending_order alone, so the new stacking shows once the parent's state is applied.
void Subsurface::place(wl_resource* sibling_resource, bool above) {
    auto self = alive(surface);
    auto p = alive(parent);
    if (!self || !p) {
        return; // the sub-surface is inert once its surface or parent is gone
    }
    auto sibling = shared_from<Surface>(sibling_resource);
    auto& order = p->pending_order;
    auto find = [&](const Surface* s) {
        return std::find_if(order.begin(), order.end(),
                            [&](const std::weak_ptr<Surface>& e) { return e.lock().get() == s; });
    };
    // The parent passes this test through its own entry in the list, which is how a child is
    // placed relative to it.
    if (sibling == self || find(sibling.get()) == order.end()) {
        post_error(WL_SUBSURFACE_ERROR_BAD_SURFACE,
                   fmt::format("{} is neither a sibling nor the parent of {}", sibling->describe(),
                               self->describe()));
        return;
    }
    // Erasing shifts the entries and invalidates iterators, so the sibling is looked up
    // afterwards. In [P, A, B], placing A above B gives [P, B] and then [P, B, A].
    order.erase(find(self.get()));
    auto at = find(sibling.get());
    order.insert(above ? std::next(at) : at, self);
}

void Subsurface::destroyed() {
    auto s = surface.lock();
    auto p = parent.lock();
    if (s && p) {
        erase_entry(p->pending_order, s.get());
        erase_entry(p->current_order, s.get());
    }
    // The surface itself may live on without its wl_subsurface; state waiting for a parent commit
    // is discarded with the link.
    if (s) {
        s->drop_cached_buffer(std::nullopt);
        s->cached.reset();
    }
}

// Both globals pass `this` as user data, which create_surface reads back to give each new surface
// its state.
CompositorState::CompositorState(wl_display* display, CompositorHandler& handler)
    : display_(display)
    , handler_(&handler)
    , compositor_global_(display, &wl_compositor_interface, compositor_version,
                         Global::plain(&wl_compositor_interface, &compositor_impl, this))
    , subcompositor_global_(display, &wl_subcompositor_interface, subcompositor_version,
                            Global::plain(&wl_subcompositor_interface, &subcompositor_impl, this)) {
}

} // namespace vanter::compositor::server
