import QtQuick
import Vanter

// One key of the on-screen keyboard: a rounded, bordered tile with its label
// centred. The page sets the label and stretch, places and sizes the key, and
// decides what a tap means.
Rectangle {
    id: key

    property string label: ""
    property real stretch: 1.0
    signal clicked()

    // What the key reports to the row that holds it (KeyRows reads these
    // and `stretch`). Horizontally the label's width is both minimum and
    // preferred; vertically the key wants its label's height but never less
    // than 48, and does not stretch. Neither way has a maximum.
    readonly property real naturalWidth: text.naturalWidth
    readonly property real naturalHeight: text.naturalHeight
    readonly property real minimumHeight: Math.max(48, naturalHeight)

    radius: 6
    border.width: 1
    border.color: Theme.keyBorder
    color: area.pressed ? Theme.button : Theme.surface

    // The whole rectangle takes taps, corners outside the rounding included.
    // No double-click handler: a double click is two clicks.
    MouseArea {
        id: area
        x: 0
        y: 0
        width: key.width
        height: key.height
        onClicked: key.clicked()
    }

    // Not clipped to the key.
    CentredText {
        id: text
        objectName: "label"
        text: key.label
        font.pixelSize: 18
        color: Theme.text
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
    }
}
