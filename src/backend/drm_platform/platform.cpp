/*
 * Builds everything around the leased screen and hands it to Qt. create_platform() runs first: it
 * makes the renderer, the software window, the touch input and the state shared with the
 * compositor, starts the compositor's thread, and gathers the main thread's side in one
 * DrmPlatform. install_platform() then registers that object with Qt, so that the toolkit's event
 * loop becomes the endless render loop. The hooks filled in here are how that loop reaches the
 * input devices, the abort guard and the end of the process.
 */
#include "backend/drm_platform/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "backend/abort_guard.hpp"
#include "backend/drm_platform/qt_pointer_sink.hpp"
#include "backend/drm_platform/render_loop.hpp"
#include "backend/drm_platform/touch.hpp"
#include "backend/drm_platform/ui_keyboard.hpp"
#include "compositor/wayland_thread.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "input/keyboard_thread.hpp"
#include "types/screen.hpp"
#include "ui/qt_platform_setup.hpp"

namespace vanter::backend::drm_platform {

namespace {

// The last failure returns without a pause, so with the default delay of 1000 ms five failed
// attempts sleep four times, about 4 s.
constexpr int kRendererAttempts = 5;

// A close-on-exec duplicate at the lowest free number from 3 up.
std::optional<core::UniqueFd> duplicate(int fd, int& errnum) {
    // Counting from 3 keeps the copy off the standard streams' numbers even when one of them is
    // closed. The flag is set in the same call, so an exec on another thread cannot inherit the
    // copy.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        // Saved at once, since a later call may overwrite errno.
        errnum = errno;
        return std::nullopt;
    }
    return core::UniqueFd(dup);
}

// The factory takes ownership of the descriptor it is given, so each attempt spends a fresh
// duplicate and the lease stays open for the next one. On failure the spare is closed as well; the
// caller still closes the lease itself.
core::Result<std::unique_ptr<GpuRenderer>>
build_renderer(const core::UniqueFd& lease, core::UniqueFd& spare, const PlatformDevices& devices) {
    for (int attempt = 1;; ++attempt) {
        int errnum = 0;
        auto copy = duplicate(lease.get(), errnum);
        if (!copy) {
            spare.reset();
            return core::fail("dup lease fd for gpu init: {}", core::os_error_text(errnum));
        }
        auto made = devices.make_renderer(std::move(*copy));
        if (made) {
            return std::move(*made);
        }
        core::log("[drm-platform] GpuRenderer init attempt {}/{} failed: {}", attempt,
                  kRendererAttempts, made.error().display());
        if (attempt == kRendererAttempts) {
            spare.reset();
            return core::fail("GpuRenderer: failed after {} attempts", kRendererAttempts);
        }
        std::this_thread::sleep_for(devices.retry_delay);
    }
}

} // namespace

std::chrono::nanoseconds DrmPlatform::duration_since_start() const {
    const auto since = std::chrono::steady_clock::now() - start;
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

// start() comes first because it sets up the keyboards and the touch router that the passes use.
// The loop has no exit: the process ends inside a pass, through the exit_program or self_restart
// hook.
void DrmPlatform::run_event_loop() {
    RenderLoop loop(*this);
    loop.start();
    for (;;) {
        loop.pass();
    }
}

LoopHooks default_loop_hooks() {
    LoopHooks h;
    h.make_renderer = [](core::UniqueFd lease) { return GpuRenderer::create(std::move(lease)); };
    h.start_keyboard = [](core::EventLoopSender<compositor::KeyEvent> keys,
                          core::UnboundedReceiver<compositor::GrabCommand> grabs,
                          std::shared_ptr<input::keyboard_thread::GrabEnd> end) {
        return input::keyboard_thread::spawn(std::move(keys), std::move(grabs), std::move(end));
    };
    h.build_ui_keyboard = [] { return UiKeyboard::build(); };
    h.make_pointer_sink = [](QWindow* window) -> std::unique_ptr<PointerSink> {
        return std::make_unique<QtPointerSink>(window);
    };
    h.abort_intercepted = abort_guard::intercepted;
    h.arm_frame = abort_guard::arm_frame;
    h.disarm_frame = abort_guard::disarm_frame;
    h.self_restart = [] { abort_guard::self_restart(); };
    h.remove_socket = compositor::wayland_thread::remove_socket_files;
    // _exit() leaves stdio buffers unwritten, so they are flushed by hand first.
    h.exit_program = [](int status) {
        // Other threads still run: no static destructors.
        std::fflush(nullptr);
        ::_exit(status);
    };
    return h;
}

PlatformDevices default_platform_devices() {
    PlatformDevices d;
    d.make_renderer = [](core::UniqueFd lease) { return GpuRenderer::create(std::move(lease)); };
    return d;
}

// The platform keeps the sending ends and the caller gets the receiving ones. Call it once per
// platform, before the compositor starts: a second call would replace the objects and senders that
// a running compositor is connected to.
CompositorEnds share_with_compositor(DrmPlatform& p) {
    p.waker = std::make_shared<compositor::RenderWaker>();
    p.layers = std::make_shared<compositor::LayerList>();
    p.client_active = std::make_shared<compositor::ClientActiveFlag>(false);
    auto [touch_tx, touch_rx] = core::make_event_loop_channel<compositor::TouchEvent>();
    auto [key_tx, key_rx] = core::make_event_loop_channel<compositor::KeyEvent>();
    auto [command_tx, command_rx] = core::make_event_loop_channel<compositor::CompositorCommand>();
    p.touch_tx = std::move(touch_tx);
    p.key_tx = std::move(key_tx);
    p.command_tx = std::move(command_tx);
    return {std::move(touch_rx), std::move(key_rx), std::move(command_rx)};
}

core::Result<std::shared_ptr<DrmPlatform>>
create_platform(core::UniqueFd lease, std::shared_ptr<GameState> state, PlatformDevices devices) {
    int errnum = 0;
    // Taken before the first renderer exists; the render loop rebuilds a lost renderer from this
    // descriptor.
    auto spare = duplicate(lease.get(), errnum);
    if (!spare) {
        return core::fail("dup lease fd: {}", core::os_error_text(errnum));
    }
    auto gpu = build_renderer(lease, *spare, devices);
    // The renderer and the spare hold duplicates of their own.
    lease.reset();
    if (!gpu) {
        return std::unexpected(gpu.error());
    }

    auto formats = (*gpu)->dmabuf_formats();
    core::log("[drm-platform] GPU advertises {} dmabuf format+modifier pairs",
              formats ? formats->size() : 0);
    if (const auto& node = (*gpu)->render_node()) {
        core::log("[drm-platform] clients render on {}", node->path);
    }
    // A portrait panel seen in landscape: the interface's size is the mode
    // turned, and everything above the renderer speaks that size.
    const types::PixelSize mode{std::int32_t((*gpu)->width()), std::int32_t((*gpu)->height())};
    // For example, a 1080x1920 mode gives a 1920x1080 interface.
    const types::PixelSize logical = mode.turned();
    const auto logical_w = std::uint32_t(logical.width);
    const auto logical_h = std::uint32_t(logical.height);
    core::log("[drm-platform] physical: {}x{}, logical (landscape): {}x{}", mode.width, mode.height,
              logical.width, logical.height);

    auto platform = std::make_shared<DrmPlatform>();
    platform->window = std::make_shared<SoftwareWindow>(logical_w, logical_h);

    // Without a panel touch_input stays empty, and the render loop then skips its touch step;
    // start-up goes on. The thread gets the logical size because its reports are in landscape
    // pixels.
    if (auto panel = find_touch_panel(devices.input_dir)) {
        auto [tx, rx] = core::make_unbounded_channel<TouchEvent>();
        spawn_touch_thread(std::move(tx), *panel, logical_w, logical_h, devices.input_dir);
        platform->touch_input.emplace(std::move(rx));
        core::log("[drm-platform] touch input enabled");
    } else {
        core::log("[drm-platform] warning: no touch input device found");
    }

    CompositorEnds ends = share_with_compositor(*platform);
    // A copy, as the platform sends FrameDone on its own sender. It must follow
    // share_with_compositor(), which creates the channel, and precede the move of state below.
    state->compositor_sender = platform->command_tx;

    compositor::CompositorConfig config{
        .layers = platform->layers,
        .waker = platform->waker,
        .client_active = platform->client_active,
        .touch_rx = std::move(ends.touch_rx),
        .key_rx = std::move(ends.key_rx),
        .command_rx = std::move(ends.command_rx),
        .dmabuf_formats = std::move(formats),
    };
    if (const auto& node = (*gpu)->render_node()) {
        config.render_node = node->device;
    } else {
        // A missing render node does not stop start-up: the compositor receives the error in place
        // of the device.
        config.render_node = std::unexpected(node.error());
    }
    if (auto spawned = compositor::wayland_thread::spawn(std::move(config)); !spawned) {
        core::panic("failed to spawn compositor thread");
    }

    // Moved only now, because the steps above still read the formats, size and render node through
    // gpu.
    platform->gpu = std::move(*gpu);
    platform->spare_lease_fd = std::move(*spare);
    platform->logical_width = logical_w;
    platform->logical_height = logical_h;
    platform->state = std::move(state);
    platform->hooks = default_loop_hooks();
    // The zero point of the clock that drives Qt's animations.
    platform->start = std::chrono::steady_clock::now();
    return platform;
}

core::Result<> install_platform(std::shared_ptr<DrmPlatform> platform) {
    // The clock is kept for the whole process, so it holds the platform weakly and reads zero once
    // the platform is gone.
    std::weak_ptr<DrmPlatform> weak = platform;
    auto clock = [weak] {
        auto p = weak.lock();
        return p ? p->duration_since_start() : std::chrono::nanoseconds(0);
    };
    // On failure the function returns before the event loop is set, so an already installed
    // platform keeps its own.
    if (auto ok = install_qpa(platform->window, std::move(clock)); !ok) {
        return ok;
    }
    // The toolkit keeps the platform for the rest of the process.
    ui::set_event_loop([platform]() -> core::Result<> { platform->run_event_loop(); });
    return {};
}

} // namespace vanter::backend::drm_platform
