import QtQuick

// A label at its natural size, its measured width and line height each
// rounded up to a whole pixel, centred in its parent by position: since the
// element is exactly as large as its text, its own centre alignment leaves
// the glyphs where they are.
Text {
    readonly property real naturalWidth: Math.ceil(implicitWidth)
    readonly property real naturalHeight: Math.ceil(implicitHeight)

    width: naturalWidth
    height: naturalHeight
    x: (parent.width - width) / 2
    y: (parent.height - height) / 2
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
