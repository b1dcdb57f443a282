#include "text_widths.hpp"

#include <QFontMetricsF>

namespace vanter::ui {

namespace {

constexpr InterfaceFont kInterfaceFonts[] = {
    {10, false}, {12, false}, {14, false}, {16, false}, {18, false},
    {20, false}, {22, false}, {28, false}, {48, true},  {56, true},
};

} // namespace

std::span<const InterfaceFont> interface_fonts() { return kInterfaceFonts; }

void prepare_interface_fonts() {
    for (const InterfaceFont& wanted : kInterfaceFonts) {
        QFont font;
        font.setPixelSize(wanted.pixel_size);
        if (wanted.bold) {
            font.setWeight(QFont::Bold);
        }
        // The toolkit keeps an engine per script: letters are laid out as
        // Latin, digits and signs on their own as common script.
        const QFontMetricsF metrics(font);
        (void)metrics.horizontalAdvance(QStringLiteral("A"));
        (void)metrics.horizontalAdvance(QStringLiteral("1"));
    }
}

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
