#include "backend/drm_platform/software_window.hpp"

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QEvent>
#include <QWindow>
#include <qpa/qplatformwindow.h>

namespace vanter::backend::drm_platform {

SoftwareWindow::SoftwareWindow(std::uint32_t width, std::uint32_t height)
    : width_(width)
    , height_(height)
    , image_(int(width), int(height), QImage::Format_RGB32) {
    image_.fill(0u);
}

std::span<const std::uint32_t> SoftwareWindow::pixels() const {
    // RGB32 rows are whole words, so the rows follow each other without gaps.
    return {reinterpret_cast<const std::uint32_t*>(image_.constBits()),
            std::size_t(width_) * height_};
}

std::vector<PixelRect> SoftwareWindow::take_dirty() {
    const QRegion region = dirty_.intersected(QRect(0, 0, int(width_), int(height_)));
    dirty_ = QRegion();
    std::vector<PixelRect> rects;
    for (const QRect& r : region) {
        rects.push_back(PixelRect{r.x(), r.y(), r.width(), r.height()});
    }
    return rects;
}

QWindow* SoftwareWindow::window() const {
    return platform_window_ ? platform_window_->window() : nullptr;
}

void SoftwareWindow::update_timers_and_animations() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (animations_) {
        animations_->advance();
    }
}

void SoftwareWindow::render() {
    // Qt Quick asks for an update itself whenever anything in the scene
    // changed (an item, a running animation, an exposure); a pass without
    // one would walk the whole scene only to repaint nothing.
    if (window() && platform_window_->hasPendingUpdateRequest()) {
        platform_window_->deliverUpdateRequest();
    }
}

void SoftwareWindow::attach(QPlatformWindow* window) {
    if (!platform_window_) {
        platform_window_ = window;
    }
}

void SoftwareWindow::detach(QPlatformWindow* window) {
    if (platform_window_ == window) {
        platform_window_ = nullptr;
    }
}

} // namespace vanter::backend::drm_platform
