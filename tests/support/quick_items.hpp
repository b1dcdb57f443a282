#pragma once
// Finding the interface's elements from C++ tests.

#include <QQuickItem>
#include <QString>

namespace vanter::test {

// The item of the visual tree below `from` with this object name, or
// nullptr. An element that its condition removed has left this tree at once,
// even before it is deleted.
inline QQuickItem* find_item(QQuickItem* from, const QString& name) {
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name) {
            return child;
        }
        if (QQuickItem* found = find_item(child, name)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace vanter::test
