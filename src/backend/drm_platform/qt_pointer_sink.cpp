/*
 * Turns the interface's touches into left-button mouse events on one Qt window. Each of press,
 * move and release chooses the button values and passes them to deliver(), which adds the global
 * position.
 */
#include "backend/drm_platform/qt_pointer_sink.hpp"

#include <qpa/qwindowsysteminterface.h>

namespace vanter::backend::drm_platform {

namespace {

void deliver(QWindow* window, float x, float y, Qt::MouseButtons state, Qt::MouseButton button,
             QEvent::Type type) {
    if (window == nullptr) {
        return;
    }
    const QPointF local(x, y);
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
        window, local, window->mapToGlobal(local), state, button, type);
}

} // namespace

QtPointerSink::QtPointerSink(QWindow* window)
    : window_(window) {}

void QtPointerSink::press(float x, float y) {
    pressed_ = true;
    deliver(window_, x, y, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
}

void QtPointerSink::move(float x, float y) {
    // The first value is the buttons held, the second the one that changed; a move changes none.
    deliver(window_, x, y, pressed_ ? Qt::LeftButton : Qt::NoButton, Qt::NoButton,
            QEvent::MouseMove);
}

void QtPointerSink::release(float x, float y) {
    pressed_ = false;
    // Qt expects the state after the event, so the released button is no longer in it.
    deliver(window_, x, y, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
}

} // namespace vanter::backend::drm_platform
