#pragma once
// Widths of short texts that many labels ask for in the same few fonts,
// measured once per font.

#include <QFont>
#include <QHash>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

class TextWidths : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The advance of "…" in `font`, as the toolkit's font metrics give it.
    Q_INVOKABLE qreal ellipsis(const QFont& font);

private:
    QHash<QString, qreal> ellipsis_;
};

} // namespace vanter::ui
