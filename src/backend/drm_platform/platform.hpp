#pragma once
// DrmPlatform: the interface toolkit's platform on the leased lower screen.
// It owns the software window, the GPU renderer and its spare lease
// descriptor, the touch receiver, and its ends of what it shares with the
// compositor thread; its event loop is game mode's render loop.
//
// Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/drm_platform/game_state.hpp"
#include "backend/drm_platform/software_window.hpp"
#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "compositor/handoff.hpp"
#include "core/error.hpp"
#include "core/event_loop_channel.hpp"
#include "core/unique_fd.hpp"
#include "input/keyboard_thread.hpp"

namespace vanter::backend::drm_platform {

class PointerSink;
class UiKeyboard;

// What the render loop uses besides the platform's fields: the ways it
// rebuilds the renderer, reaches the input devices and the abort guard.
// Production fills them from the real modules (see default_loop_hooks());
// tests replace what this machine lacks.
struct LoopHooks {
    // Builds a renderer on a lease descriptor (the GPU recreation).
    RendererFactory make_renderer;
    // Starts the physical-keyboard thread; false when there is no keyboard.
    std::function<bool(core::EventLoopSender<compositor::KeyEvent>,
                       core::UnboundedReceiver<compositor::GrabCommand>,
                       std::shared_ptr<input::keyboard_thread::GrabEnd>)>
        start_keyboard;
    // Builds the uinput keyboard "vanter-kb"; nothing when that fails.
    std::function<std::optional<UiKeyboard>()> build_ui_keyboard;
    // Where the interface's touches go as pointer events, once the window
    // exists.
    std::function<std::unique_ptr<PointerSink>(QWindow*)> make_pointer_sink;
    // The abort guard's side of each frame.
    std::function<bool()> abort_intercepted;
    std::function<void(std::uint32_t error_count)> arm_frame;
    std::function<void()> disarm_frame;
    // Re-executes the program; does not return in production.
    std::function<void()> self_restart;
    // The end of the program: the compositor's socket and its lock file go,
    // then the process ends with the status (does not return in
    // production).
    std::function<void()> remove_socket;
    std::function<void(int status)> exit_program;
};

LoopHooks default_loop_hooks();

struct DrmPlatform {
    std::shared_ptr<SoftwareWindow> window;
    // Replaced in place when the GPU state is recreated.
    std::unique_ptr<GpuRenderer> gpu;
    // A duplicate of the lease descriptor, kept for recreating the renderer.
    core::UniqueFd spare_lease_fd;
    // Touches from the touch thread; absent without a touch panel.
    std::optional<core::UnboundedReceiver<TouchEvent>> touch_input;
    std::shared_ptr<compositor::RenderWaker> waker;
    std::shared_ptr<compositor::LayerList> layers;
    std::shared_ptr<compositor::ClientActiveFlag> client_active;
    core::EventLoopSender<compositor::TouchEvent> touch_tx;
    // Copied for the physical-keyboard thread; the platform sends nothing.
    core::EventLoopSender<compositor::KeyEvent> key_tx;
    core::EventLoopSender<compositor::CompositorCommand> command_tx;
    std::uint32_t logical_width = 0;
    std::uint32_t logical_height = 0;
    std::chrono::steady_clock::time_point start;
    // SIGTERM, SIGINT and SIGHUP, which end game mode; none in tests that
    // do not end it.
    core::UniqueFd end_signals;

    // The cells shared with the handlers.
    std::shared_ptr<GameState> state;
    LoopHooks hooks;

    // The time since `start` on the monotonic clock; zero for a clock
    // reading before it. The toolkit's animations run on it.
    std::chrono::nanoseconds duration_since_start() const;

    // The render loop. Never returns.
    [[noreturn]] void run_event_loop();
};

// The compositor thread's ends of the channels the platform sends on.
struct CompositorEnds {
    core::EventLoopReceiver<compositor::TouchEvent> touch_rx;
    core::EventLoopReceiver<compositor::KeyEvent> key_rx;
    core::EventLoopReceiver<compositor::CompositorCommand> command_rx;
};

// Gives the platform a new waker, an empty layer list, a client-active flag
// (false) and the sending ends of the three channels into the compositor.
CompositorEnds share_with_compositor(DrmPlatform& platform);

// How DrmPlatform::create reaches the hardware; tests replace parts.
struct PlatformDevices {
    RendererFactory make_renderer;
    // The pause between two renderer attempts.
    std::chrono::milliseconds retry_delay{1000};
    // Where the touch panel is looked for.
    std::string input_dir = "/dev/input";
};

PlatformDevices default_platform_devices();

// Builds the platform on the lease descriptor, which it closes on every
// path: the spare duplicate, the renderer (5 attempts), the software window,
// the touch thread, the compositor's shared state and channels, and the
// compositor thread. state receives the close handler's command sender. The
// error is the text of the "failed to create DRM platform" line.
core::Result<std::shared_ptr<DrmPlatform>>
create_platform(core::UniqueFd lease, std::shared_ptr<GameState> state, PlatformDevices devices);

// Installs the platform into the interface toolkit for the whole process:
// Qt creates its window there, and App::run enters its render loop. Fails
// when a platform is installed already.
core::Result<> install_platform(std::shared_ptr<DrmPlatform> platform);

} // namespace vanter::backend::drm_platform
