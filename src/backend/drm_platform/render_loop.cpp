#include "backend/drm_platform/render_loop.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/end_signals.hpp"
#include "core/log.hpp"

namespace vanter::backend::drm_platform {

namespace {

constexpr auto kRecreationPause = std::chrono::milliseconds(100);
// FrameDone comes at most this often: the panel's frame rate, about.
constexpr auto kFrameInterval = std::chrono::microseconds(15000);
// A pass waits this long at most for something new.
constexpr auto kPassWait = std::chrono::milliseconds(16);

// How long the end waits for the keyboard thread to let go of its grab (it
// looks at least every 100 ms).
constexpr auto kGrabReleaseLimit = std::chrono::milliseconds(500);

std::string signal_name(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

// Rebuilds that come this often do not help: the program starts afresh.
constexpr std::size_t kRebuildLimit = 3;
constexpr auto kRebuildWindow = std::chrono::seconds(60);

} // namespace

RenderLoop::RenderLoop(DrmPlatform& platform)
    : platform_(platform)
    , state_(*platform.state) {}

RenderLoop::~RenderLoop() = default;

void RenderLoop::start() {
    const LoopHooks& hooks = platform_.hooks;
    if (state_.grab_receiver && hooks.start_keyboard) {
        auto grabs = std::move(*state_.grab_receiver);
        state_.grab_receiver.reset();
        auto end = std::make_shared<input::keyboard_thread::GrabEnd>();
        if (hooks.start_keyboard(platform_.key_tx, std::move(grabs), end)) {
            keyboard_end_ = std::move(end);
            core::log("[drm-platform] physical keyboard thread started");
        } else {
            core::log("[drm-platform] warning: no physical keyboard found");
        }
    }
    if (hooks.build_ui_keyboard) {
        ui_keyboard_ = hooks.build_ui_keyboard();
    }
    if (hooks.make_pointer_sink) {
        if (auto sink = hooks.make_pointer_sink(platform_.window->window())) {
            pointer_ = std::move(sink);
            router_.emplace(*pointer_, platform_.touch_tx);
        }
    }
    core::log("[drm-platform] entering render loop (logical {}x{}, GPU accelerated)",
              platform_.logical_width, platform_.logical_height);
}

void RenderLoop::pass() {
    if (platform_.end_signals) {
        if (auto signal = core::take_end_signal(platform_.end_signals.get())) {
            end_game_mode(*signal);
        }
    }
    route_touches();
    inject_keys();
    deliver_statistics();
    SoftwareWindow& window = *platform_.window;
    window.update_timers_and_animations();
    window.render();

    if (platform_.hooks.abort_intercepted && platform_.hooks.abort_intercepted()) {
        core::log("[render] GPU reset detected via abort() interposition");
        platform_.hooks.self_restart();
    }

    std::optional<TextureHandle> ui_texture = upload_interface();
    follow_client();
    const bool took_commit = import_layers();

    presented_ = false;
    bool failed = false;
    if (ui_texture || !layer_textures_.empty()) {
        const FrameOutcome outcome = draw_frame(ui_texture);
        if (outcome == FrameOutcome::Rebuilt) {
            return;
        }
        failed = outcome == FrameOutcome::Failed;
    }
    // The client hears of a frame after a pass that showed a new picture or
    // took its commit (also one that changed nothing on screen, so that it
    // keeps its pace), never after a failed frame, and at most once a frame
    // interval. A pass with nothing new tells it nothing.
    frame_done_owed_ = client_seen_ && !failed && (frame_done_owed_ || took_commit || presented_);
    send_frame_done_if_due();
    if (auto cleaned = platform_.gpu->cleanup(); !cleaned) {
        core::log("[render] cleanup: {}", cleaned.error().text);
    }
    ui_texture.reset();
    wait_for_next_pass();
}

void RenderLoop::send_frame_done_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (frame_done_owed_ && now - last_frame_done_ >= kFrameInterval) {
        (void)platform_.command_tx.send(compositor::CompositorCommand::FrameDone);
        last_frame_done_ = now;
        frame_done_owed_ = false;
    }
}

void RenderLoop::wait_for_next_pass() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + kPassWait;
    for (;;) {
        // A FrameDone that falls due meanwhile goes then, not a pass later:
        // a client that paces itself by its frame callbacks draws its next
        // frame while this wait goes on, and that frame's commit ends it.
        send_frame_done_if_due();
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            return;
        }
        const Clock::time_point end =
            frame_done_owed_ ? std::min(until, last_frame_done_ + kFrameInterval) : until;
        // An end signal ends the wait too; the next pass acts on it.
        if (platform_.waker->wait_for(end - now, platform_.end_signals.get()) !=
            compositor::RenderWaker::End::Timeout) {
            return;
        }
    }
}

void RenderLoop::route_touches() {
    if (!platform_.touch_input || !router_) {
        return;
    }
    while (auto touch = platform_.touch_input->try_receive()) {
        router_->route(*touch, client_seen_, state_.current_tab);
    }
}

void RenderLoop::inject_keys() {
    if (!ui_keyboard_ || !state_.key_receiver) {
        return;
    }
    while (auto name = state_.key_receiver->try_receive()) {
        ui_keyboard_->inject(*name);
    }
}

void RenderLoop::deliver_statistics() {
    if (state_.stats_slot) {
        if (auto sample = state_.stats_slot->take(); sample && state_.stats_callback) {
            state_.stats_callback(*sample);
        }
    }
    if (state_.per_pass) {
        state_.per_pass();
    }
}

std::optional<TextureHandle> RenderLoop::upload_interface() {
    SoftwareWindow& window = *platform_.window;
    const std::vector<PixelRect> dirty = window.take_dirty();
    const std::uint32_t w = platform_.logical_width;
    const std::uint32_t h = platform_.logical_height;
    auto uploaded = full_upload_ ? platform_.gpu->import_ui_texture(window.pixels(), w, h)
                                 : platform_.gpu->import_ui_texture(window.pixels(), w, h, dirty);
    if (!uploaded) {
        core::log("[render] import UI texture: {}", uploaded.error().text);
        full_upload_ = true;
        return std::nullopt;
    }
    full_upload_ = false;
    return std::move(*uploaded);
}

void RenderLoop::follow_client() {
    if (state_.app_closing.load(std::memory_order_acquire)) {
        if (!layer_textures_.empty()) {
            core::log("[drm-platform] force-clear: dropping cached client textures");
            layer_textures_.clear();
        }
        (void)platform_.layers->take();
        if (router_) {
            router_->clear_client_flag();
        }
        client_seen_ = false;
        return;
    }
    const bool active = platform_.client_active->load(std::memory_order_relaxed);
    if (client_seen_ && !active) {
        core::log("[drm-platform] client deactivated, clearing cached textures");
        layer_textures_.clear();
        if (router_) {
            router_->clear_client_flag();
        }
    }
    client_seen_ = active;
}

bool RenderLoop::import_layers() {
    if (!client_seen_) {
        return false;
    }
    std::vector<compositor::SurfaceLayer> taken = platform_.layers->take();
    if (taken.empty()) {
        return false;
    }
    std::vector<LayerTexture> imported;
    for (const compositor::SurfaceLayer& layer : taken) {
        // The surface's texture from before takes only what changed, unless
        // a failed list left the textures behind the compositor.
        const LayerTexture* previous = nullptr;
        if (!textures_behind_ && layer.surface != 0) {
            for (const LayerTexture& t : layer_textures_) {
                if (t.surface == layer.surface) {
                    previous = &t;
                    break;
                }
            }
        }
        auto texture = platform_.gpu->import_layer(layer, previous);
        if (!texture) {
            const bool shm = std::holds_alternative<compositor::ShmPixels>(layer.buffer);
            core::log("[render] import {} layer at ({},{}): {}", shm ? "shm" : "dma", layer.x,
                      layer.y, texture.error().text);
            continue;
        }
        imported.push_back(std::move(*texture));
    }
    if (!imported.empty()) {
        layer_textures_ = std::move(imported);
        textures_behind_ = false;
    } else {
        textures_behind_ = true;
    }
    return true;
}

RenderLoop::FrameOutcome RenderLoop::draw_frame(const std::optional<TextureHandle>& ui_texture) {
    const LoopHooks& hooks = platform_.hooks;
    if (hooks.arm_frame) {
        hooks.arm_frame(error_count_);
    }
    auto drawn = platform_.gpu->render_frame(ui_texture ? &*ui_texture : nullptr, layer_textures_,
                                             state_.current_tab == 2, platform_.logical_width,
                                             platform_.logical_height);
    if (hooks.disarm_frame) {
        hooks.disarm_frame();
    }
    if (drawn) {
        error_count_ = 0;
        presented_ = *drawn;
        // The renderer it replaced goes once this one has shown a frame:
        // the driver works again, and its descriptors, buffers and EGL
        // state are not held for the rest of the process.
        if (presented_) {
            retired_.reset();
        }
        return FrameOutcome::Drawn;
    }
    ++error_count_;
    core::log("[render] render_frame error ({}): {}", error_count_, drawn.error().display());
    if (hooks.abort_intercepted && hooks.abort_intercepted()) {
        core::log("[render] GPU reset detected during render_frame, re-execing...");
        hooks.self_restart();
    }
    if (error_count_ == 1) {
        return FrameOutcome::Failed;
    }
    recreate_gpu();
    platform_.waker->wait_timeout(platform_.end_signals.get());
    return FrameOutcome::Rebuilt;
}

void RenderLoop::recreate_gpu() {
    core::log("[render] GPU context likely lost, attempting recreation...");
    layer_textures_.clear();
    std::this_thread::sleep_for(kRecreationPause);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(rebuilds_, [&](auto at) { return now - at >= kRebuildWindow; });
    if (rebuilds_.size() >= kRebuildLimit) {
        core::log("[render] {} GPU rebuilds within {} s, re-execing...", rebuilds_.size(),
                  kRebuildWindow.count());
        platform_.hooks.self_restart();
        return;
    }
    core::UniqueFd spare = std::move(platform_.spare_lease_fd);
    if (!spare) {
        // Nothing left to rebuild from: a fresh start of the program takes a
        // new lease.
        core::log("[render] no spare lease fd for GPU recreation");
        platform_.hooks.self_restart();
        return;
    }
    core::UniqueFd next_spare(::fcntl(spare.get(), F_DUPFD_CLOEXEC, 3));
    auto made = platform_.hooks.make_renderer(std::move(spare));
    if (!made) {
        core::log("[render] GPU recreation FAILED: {}", made.error().display());
        next_spare.reset();
        platform_.hooks.self_restart();
        return;
    }
    // The old renderer is not torn down now, while the driver has just
    // failed: it goes after the new one's first frame. A renderer retired
    // before that frame came goes now.
    rebuilds_.push_back(now);
    retired_ = std::move(platform_.gpu);
    platform_.gpu = std::move(*made);
    core::log("[render] GPU renderer recreated (the old one goes after the next frame)");
    platform_.spare_lease_fd = std::move(next_spare);
    error_count_ = 0;
    full_upload_ = true;
}

void RenderLoop::end_game_mode(int signal) {
    const int fd = platform_.end_signals.get();
    core::log("[game-mode] {} received, ending", signal_name(signal));
    std::optional<int> again;
    auto hurry = [&] {
        if (!again) {
            again = core::take_end_signal(fd);
        }
        return again.has_value();
    };
    if (state_.stop_apps) {
        (void)state_.stop_apps(hurry);
    }
    if (!hurry() && keyboard_end_ && !keyboard_end_->release(kGrabReleaseLimit)) {
        core::log("[game-mode] the keyboard's grab was not released in time");
    }
    // Closing it removes the device.
    ui_keyboard_.reset();
    if (platform_.hooks.remove_socket) {
        platform_.hooks.remove_socket();
    }
    if (hurry()) {
        core::log("[game-mode] {} received again, ending at once", signal_name(*again));
        platform_.hooks.exit_program(128 + *again);
        return;
    }
    core::log("[game-mode] ended");
    platform_.hooks.exit_program(0);
}

} // namespace vanter::backend::drm_platform
