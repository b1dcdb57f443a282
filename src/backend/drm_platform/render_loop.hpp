#pragma once
// Game mode's main loop on the main thread. One pass: route the panel's
// touches, type the on-screen keyboard's keys, hand over the newest
// statistics sample, let the toolkit run its events, timers and animations,
// render the interface in software, upload what changed, import the
// client's layers, draw and present a frame, recover from render errors,
// tell the compositor a frame was shown, and wait at most 16 ms for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backend/drm_platform/platform.hpp"
#include "backend/drm_platform/touch.hpp"
#include "backend/drm_platform/ui_keyboard.hpp"
#include "backend/gpu_renderer/gpu_renderer.hpp"

namespace vanter::backend::drm_platform {

class RenderLoop {
public:
    explicit RenderLoop(DrmPlatform& platform);
    ~RenderLoop();
    RenderLoop(const RenderLoop&) = delete;
    RenderLoop& operator=(const RenderLoop&) = delete;

    // Once, before the first pass: the physical-keyboard thread, the uinput
    // keyboard, the "entering render loop" line.
    void start();
    // A pass begins by looking for an end signal: it ends the program (see
    // end_game_mode).
    void pass();

    // For tests.
    bool client_seen() const { return client_seen_; }
    std::uint32_t error_count() const { return error_count_; }
    const std::vector<LayerTexture>& layer_textures() const { return layer_textures_; }

private:
    void route_touches();
    void inject_keys();
    void deliver_statistics();
    std::optional<TextureHandle> upload_interface();
    void follow_client();
    // True when it took a list of layers from the compositor.
    bool import_layers();
    enum class FrameOutcome { Drawn, Failed, Rebuilt };
    // Rebuilt: the pass ends after rebuilding the GPU state.
    FrameOutcome draw_frame(const std::optional<TextureHandle>& ui_texture);
    void recreate_gpu();
    // A FrameDone owed goes when a frame interval has passed since the last.
    void send_frame_done_if_due();
    // At most 16 ms, ended early by the compositor's wake or an end signal;
    // a FrameDone owed goes out during it when it falls due.
    void wait_for_next_pass();
    // The running app closed and what it left ended, the keyboard's grab
    // released, the uinput keyboard and the compositor's socket removed,
    // then the end with status 0. A second end signal on the way ends it at
    // once.
    void end_game_mode(int signal);

    DrmPlatform& platform_;
    GameState& state_;
    std::optional<UiKeyboard> ui_keyboard_;
    // How the end releases the physical keyboard; none without its thread.
    std::shared_ptr<input::keyboard_thread::GrabEnd> keyboard_end_;
    std::unique_ptr<PointerSink> pointer_;
    std::optional<TouchRouter> router_;
    bool client_seen_ = false;
    std::uint32_t error_count_ = 0;
    std::vector<LayerTexture> layer_textures_;
    // The renderer holds no interface texture yet (first pass, new renderer,
    // failed upload): the next upload takes the whole picture.
    bool full_upload_ = true;
    // The renderer that the last rebuild replaced, until the new one has
    // shown a frame; and when the rebuilds of the last minute were.
    std::unique_ptr<GpuRenderer> retired_;
    std::vector<std::chrono::steady_clock::time_point> rebuilds_;
    // A list failed to import as a whole: the textures kept are behind the
    // compositor's damage, so the next list is uploaded whole.
    bool textures_behind_ = false;
    // The pass's frame was presented (not only attempted).
    bool presented_ = false;
    // A FrameDone the client is owed, and when the last one went.
    bool frame_done_owed_ = false;
    std::chrono::steady_clock::time_point last_frame_done_{};
};

} // namespace vanter::backend::drm_platform
