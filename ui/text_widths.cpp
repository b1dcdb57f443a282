#include "text_widths.hpp"

#include <QFontMetricsF>

namespace vanter::ui {

qreal TextWidths::ellipsis(const QFont& font) {
    // The key names every attribute that can change a glyph's advance.
    const QString key = font.key();
    if (auto it = ellipsis_.constFind(key); it != ellipsis_.cend()) {
        return *it;
    }
    const qreal width = QFontMetricsF(font).horizontalAdvance(QStringLiteral("\u2026"));
    ellipsis_.insert(key, width);
    return width;
}

} // namespace vanter::ui
