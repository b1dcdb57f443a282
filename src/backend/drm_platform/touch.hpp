#pragma once
// The lower screen's touch panel: finding it, the thread that reads it, and
// the render loop's routing of each touch to the interface or to the client.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/drm_platform/game_state.hpp"
#include "compositor/handoff.hpp"
#include "core/event_loop_channel.hpp"
#include "core/unbounded_channel.hpp"
#include "input/evdev_device.hpp"

namespace vanter::backend::drm_platform {

// Looks through /dev/input (directory order) for the first event device
// whose name holds "Goodix" and prints its "[touch] found" line. The
// directory and the way devices are opened are for tests.
std::optional<std::string> find_touch_panel(const std::string& input_dir = "/dev/input");
std::optional<std::string> find_touch_panel(const std::string& input_dir,
                                            const input::EvdevOpener& open);

// Starts the detached, unnamed thread that reads the panel at path and sends
// its touches, in landscape interface pixels of w x h, on tx. A panel that
// goes away (re-created across a suspend, a controller reset) is waited for
// in input_dir, found by the same rule as at start and read again. Failing
// to start the thread is fatal.
void spawn_touch_thread(core::UnboundedSender<TouchEvent> tx, std::string path, std::uint32_t w,
                        std::uint32_t h, const std::string& input_dir = "/dev/input");
void spawn_touch_thread(core::UnboundedSender<TouchEvent> tx, std::string path, std::uint32_t w,
                        std::uint32_t h, const std::string& input_dir, input::EvdevOpener open);

// Touch positions reach the log only with VANTER_DEBUG_TOUCH=1 (looked at
// when the touch thread or a router starts): with the keyboard's fixed
// geometry they would spell out everything typed on it.
bool touch_positions_logged();

// Where the interface's pointer events go: the platform's window (through
// Qt's window-system interface), or a recorder in tests.
class PointerSink {
public:
    virtual ~PointerSink() = default;
    virtual void press(float x, float y) = 0;
    virtual void move(float x, float y) = 0;
    virtual void release(float x, float y) = 0;
};

// The render loop's touch routing: a gesture that begins in the client band
// (types/screen.hpp) while a client is shown on the apps tab goes to the
// compositor, in client-area pixels; every other gesture goes to the
// interface as a left-button pointer. A gesture stays with its side. Its
// "[touch-dispatch]" lines hold positions, so they are written only when
// touch_positions_logged() (read once, at construction).
class TouchRouter {
public:
    TouchRouter(PointerSink& interface, core::EventLoopSender<compositor::TouchEvent> client);

    // client_seen: the client-active flag as the render loop last saw it;
    // current_tab: GameState::current_tab.
    void route(const TouchEvent& event, bool client_seen, int current_tab);

    // The client went away or is being closed: the rest of the gesture goes
    // to the interface.
    void clear_client_flag();

private:
    PointerSink& interface_;
    core::EventLoopSender<compositor::TouchEvent> client_;
    bool log_positions_;
    bool to_client_ = false;
    bool finger_down_ = false;
    float last_x_ = 0;
    float last_y_ = 0;
};

} // namespace vanter::backend::drm_platform
