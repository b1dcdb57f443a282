#include "text_widths.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <QFontMetricsF>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace vanter::ui {

namespace {

// The fonts of the first frame: the top bar (16, the battery with its
// emoji), the keyboard's caps (18) and the tab buttons (22, emoji). The
// pages hidden at start are built after that frame and set up their own.
constexpr InterfaceFont kInterfaceFonts[] = {
    {16, false, true},
    {18, false},
    {22, false, true},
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
        if (wanted.emoji) {
            // The fallback engine of the emoji font, with its face and its
            // shaping tables, is made the first time a text needs it.
            (void)metrics.horizontalAdvance(QStringLiteral("\U0001F680"));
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
