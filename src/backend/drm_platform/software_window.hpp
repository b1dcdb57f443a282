#pragma once
// The interface's one window in game mode, as the program sees it: the
// persistent picture that Qt Quick's software renderer paints into (its
// backing store), the region it repainted since the render loop last looked,
// and the few toolkit steps of a render pass.
//
// The picture is W x H words of QImage::Format_RGB32, which is exactly the
// XRGB8888 layout of the GPU renderer: blue in the lowest byte, the top byte
// 0xFF where drawing touched it. It lives as long as the window and is
// repainted in place, only where something changed (the reused-buffer
// policy), so it must never be cleared between passes.
//
// Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <QImage>
#include <QRegion>

#include "backend/gpu_renderer/gpu_renderer.hpp"
#include "core/error.hpp"

class QAnimationDriver;
class QPlatformWindow;
class QWindow;

namespace vanter::backend::drm_platform {

class SoftwareWindow {
public:
    // A zeroed picture of width x height (the landscape logical size).
    SoftwareWindow(std::uint32_t width, std::uint32_t height);
    SoftwareWindow(const SoftwareWindow&) = delete;
    SoftwareWindow& operator=(const SoftwareWindow&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The picture, W words per row, top row first.
    QImage& image() { return image_; }
    std::span<const std::uint32_t> pixels() const;

    // What the renderer repainted since the previous call, as rectangles of
    // the picture (clipped to it, possibly none).
    std::vector<PixelRect> take_dirty();

    // The toolkit's window once Qt has created it (null before).
    QWindow* window() const;

    // Pass step: posted and window-system events (input included), timers,
    // deferred deletions, then one animation tick on the platform's clock.
    void update_timers_and_animations();
    // Pass step: lets the toolkit draw what it asked to redraw, if anything.
    // The software render runs in here, synchronously, into image().
    void render();

    // The QPA layer's side (integration.cpp).
    void attach(QPlatformWindow* window);
    void detach(QPlatformWindow* window);
    void flushed(const QRegion& region) { dirty_ += region; }
    void set_animation_driver(QAnimationDriver* driver) { animations_ = driver; }

private:
    std::uint32_t width_;
    std::uint32_t height_;
    QImage image_;
    QRegion dirty_;
    QPlatformWindow* platform_window_ = nullptr;
    QAnimationDriver* animations_ = nullptr;
};

// The platform's clock: the time since the platform was assembled.
using PlatformClock = std::function<std::chrono::nanoseconds()>;

// The Qt platform plugin's name, for QGuiApplication's -platform.
inline constexpr const char* qpa_plugin_key = "vanter-drm";

// Hands the window and the clock to the Qt platform plugin, which Qt creates
// with the application object, and selects the plugin and Qt Quick's software
// renderer. Fails when called twice or once an application object exists.
core::Result<> install_qpa(std::shared_ptr<SoftwareWindow> window, PlatformClock clock);

} // namespace vanter::backend::drm_platform
