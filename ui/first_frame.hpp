#pragma once
// Tells the markup once its window's first frame is on the screen, so that
// what that frame does not show can be built after it.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

class FirstFrame : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE set_window NOTIFY window_changed)
    Q_PROPERTY(bool presented READ presented NOTIFY presented_changed)

public:
    using QObject::QObject;

    QQuickWindow* window() const { return window_; }
    // Watches this window for its first presented frame; a frame presented
    // before the call does not count.
    void set_window(QQuickWindow* window);

    // True from the first frame on; it never turns back.
    bool presented() const { return presented_; }

signals:
    void window_changed();
    void presented_changed();

private:
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection swapped_;
    bool presented_ = false;
};

} // namespace vanter::ui
