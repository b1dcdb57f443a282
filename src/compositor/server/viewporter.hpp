#pragma once
// wp_viewporter: a surface's source crop and destination size. The state is
// kept and checked as the protocol says; the compositor draws every buffer
// at one buffer pixel per client-area pixel whatever it holds.

#include <memory>

#include "compositor/server/object.hpp"
#include "compositor/server/surface.hpp"

namespace vanter::compositor::server {

class Viewport : public Object {
public:
    std::weak_ptr<Surface> surface;

protected:
    void destroyed() override;
};

class ViewporterState : public CommitCheck {
public:
    ViewporterState(wl_display* display, CompositorState& compositor);
    static constexpr std::uint32_t version = 1;

    bool check_commit(Surface& surface, const SurfaceState& next) override;

private:
    Global global_;
};

} // namespace vanter::compositor::server
