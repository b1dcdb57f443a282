#include "first_frame.hpp"

#include <QGuiApplication>

namespace vanter::ui {

void FirstFrame::set_window(QQuickWindow* window) {
    if (window == window_) {
        return;
    }
    QObject::disconnect(swapped_);
    window_ = window;
    if (window && !presented_) {
        // A threaded render loop announces its frames from its own thread:
        // queued, the news arrives on this object's thread, after the frame.
        swapped_ = connect(
            window, &QQuickWindow::frameSwapped, this,
            [this] {
                QObject::disconnect(swapped_);
                // A swapped frame may still wait in the connection to the
                // window system, which sends it only once this thread is
                // idle: it is on the screen once the system has it.
                QGuiApplication::sync();
                if (!presented_) {
                    presented_ = true;
                    emit presented_changed();
                }
            },
            Qt::QueuedConnection);
    }
    emit window_changed();
}

} // namespace vanter::ui
