import QtQuick
import Vanter

// A one-line text that is cut short with "…" at its end when its cell is
// narrower than it. It reports what a box layout needs of it: its natural
// width, rounded up, and the narrowest it may become, the width of "…" in
// its own font (or its natural width, if that is less).
Text {
    readonly property real naturalWidth: Math.ceil(implicitWidth)
    readonly property real minimumWidth: Math.min(naturalWidth, Math.ceil(TextWidths.ellipsis(font)))

    elide: Text.ElideRight
}
