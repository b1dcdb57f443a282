#pragma once
// The interface's side of the touch routing: a left-button mouse on the
// platform's window, delivered through Qt's window-system interface.

#include <QPointer>
#include <QWindow>

#include "backend/drm_platform/touch.hpp"

namespace vanter::backend::drm_platform {

// Positions are landscape interface pixels, the window's own coordinates.
// Each event is handled before the call returns, so the handlers of a tap
// have run before the render pass goes on. A window that is gone receives
// nothing.
class QtPointerSink final : public PointerSink {
public:
    explicit QtPointerSink(QWindow* window);

    void press(float x, float y) override;
    void move(float x, float y) override;
    void release(float x, float y) override;

private:
    QPointer<QWindow> window_;
    // Whether the left button is down as Qt last saw it: a move carries it.
    bool pressed_ = false;
};

} // namespace vanter::backend::drm_platform
