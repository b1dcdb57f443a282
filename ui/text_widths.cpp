#include "text_widths.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace vanter::ui {

namespace {

// The fonts of the first frame and what it draws in them: the top bar (the
// status and the battery at 16, the clock at 18), the keyboard's caps (18,
// shift off) and the tab buttons' icons (22). The pages hidden at start are
// built after that frame and set up their own.
constexpr std::u16string_view kTopBarTexts[] = {u"Steam Game Mode", u"\U0001F50B 100%",
                                                u"\u26A1 100%"};
constexpr std::u16string_view kKeyTexts[] = {u"\u21E7", u"\u232B", u"Tab",
                                             u"Ctrl",   u"Alt",    u"Enter"};
constexpr std::u16string_view kTabTexts[] = {u"\u2328\uFE0F", u"\U0001F4CA", u"\U0001F680",
                                             u"\U0001FA9F"};
constexpr InterfaceFont kInterfaceFonts[] = {
    {16, false, u"0123456789%", kTopBarTexts},
    {18, false, u"1234567890qwertyuiopasdfghjklzxcvbnm:", kKeyTexts},
    {22, false, u"", kTabTexts},
};

// The load of the font configuration on its own thread.
struct FontConfiguration {
    std::mutex mutex; // guards started and loaded
    std::condition_variable loaded_changed;
    bool started = false;
    bool loaded = false;
};

FontConfiguration& font_configuration() {
    // Never destroyed: the thread may still load while the process ends.
    static auto* c = new FontConfiguration;
    return *c;
}

void mark_loaded() {
    FontConfiguration& c = font_configuration();
    std::lock_guard lock(c.mutex);
    c.loaded = true;
    c.loaded_changed.notify_all();
}

void wait_font_configuration() {
    FontConfiguration& c = font_configuration();
    std::unique_lock lock(c.mutex);
    c.loaded_changed.wait(lock, [&] { return !c.started || c.loaded; });
}

} // namespace

std::span<const InterfaceFont> interface_fonts() {
    return kInterfaceFonts;
}

void start_font_configuration() {
    FontConfiguration& c = font_configuration();
    {
        std::lock_guard lock(c.mutex);
        if (c.started) {
            return;
        }
        c.started = true;
    }
    auto started = core::spawn_thread("font-config", [] {
        // A configuration that cannot be loaded is the toolkit's to report
        // when it tries again; loaded or not, nobody waits for it any longer.
        (void)FcInit();
        mark_loaded();
    });
    if (!started) {
        core::log("[warn] fonts: the font configuration loads with the first text: {}",
                  started.error().message());
        mark_loaded();
    }
}

void prepare_interface_fonts() {
    wait_font_configuration();
    // Wide and tall enough for every text, so that none is clipped away
    // before its glyphs are made.
    QImage scratch(320, 64, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&scratch);
    const QPointF origin(0, 40);
    for (const InterfaceFont& wanted : kInterfaceFonts) {
        QFont font;
        font.setPixelSize(wanted.pixel_size);
        if (wanted.bold) {
            font.setWeight(QFont::Bold);
        }
        painter.setFont(font);
        // Laying a text out makes the engines of its scripts and fallbacks
        // (the toolkit keeps one per script: letters are Latin, digits and
        // signs common) and loads its glyphs' metrics. Drawing it at a whole
        // pixel renders its glyphs where the first frame's text nodes
        // measure them, each text from its own origin.
        for (const char16_t c : wanted.characters) {
            painter.drawText(origin, QString(QChar(c)));
        }
        for (const std::u16string_view text : wanted.texts) {
            painter.drawText(origin, QString::fromUtf16(text.data(), qsizetype(text.size())));
        }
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

qreal TextWidths::advance(const QString& text, const QFont& font) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

int TextWidths::fitting_pixel_size(const QString& text, const QFont& font, qreal room, int floor) {
    const int largest = font.pixelSize();
    QFont sized = font;
    auto fits = [&](int size) {
        sized.setPixelSize(size);
        return QFontMetricsF(sized).horizontalAdvance(text) <= room;
    };
    if (largest <= floor || fits(largest)) {
        return largest;
    }
    // A text's width grows about in proportion to its size, so the size in
    // that proportion is at most a step or two away; hinting decides those.
    const qreal wide = QFontMetricsF(font).horizontalAdvance(text);
    if (!(room > 0) || !(wide > 0)) {
        return floor;
    }
    int size = std::clamp(static_cast<int>(std::floor(largest * room / wide)), floor, largest - 1);
    while (size > floor && !fits(size)) {
        --size;
    }
    while (size + 1 < largest && fits(size + 1)) {
        ++size;
    }
    return size;
}

} // namespace vanter::ui
