#pragma once
// The fonts of the interface's texts, set up ahead of the markup, and widths
// of short texts that many labels ask for in the same few fonts, measured
// once per font.

#include <span>

#include <QFont>
#include <QHash>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

// A font the markup draws texts with: the toolkit's default family at this
// pixel size, bold where marked; `emoji` where its texts at start show
// emoji, which the toolkit draws from a fallback font of its own.
struct InterfaceFont {
    int pixel_size;
    bool bold;
    bool emoji = false;
};

// Every font of the texts that the first frame shows. A font missing here
// only costs its set-up during creation.
std::span<const InterfaceFont> interface_fonts();

// Starts loading the font configuration (fontconfig's files and caches, the
// largest part of the fonts' set-up) on a thread of its own, `font-config`,
// so that it overlaps the connection to the display and the engine's set-up
// instead of waiting for them. Needs no application object; only the first
// call starts anything. Without a thread, the toolkit loads it itself on
// first use.
void start_font_configuration();

// Sets up the font engines of interface_fonts() on the calling thread, for
// letters and for digits and signs, so that laying out the texts finds them
// ready. Needs the application object. It first waits for the load that
// start_font_configuration started: the toolkit would otherwise load the
// configuration a second time. The interface runs it while the engine's
// loader thread reads the markup, a wait it would otherwise spend idle.
void prepare_interface_fonts();

class TextWidths : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The advance of "…" in `font`, as the toolkit's font metrics give it.
    Q_INVOKABLE qreal ellipsis(const QFont& font);
    // The advance of a one-line text in `font`.
    Q_INVOKABLE qreal advance(const QString& text, const QFont& font);
    // The largest pixel size, at most font's own and at least `floor`, at
    // which the one-line text is no wider than `room`; `floor` when none
    // is (the text must then be cut short), font's own size when that is
    // already at or below `floor`.
    Q_INVOKABLE int fitting_pixel_size(const QString& text, const QFont& font, qreal room,
                                       int floor);

private:
    QHash<QString, qreal> ellipsis_;
};

} // namespace vanter::ui
