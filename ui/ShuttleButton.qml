import QtQuick
import Vanter

// A small square button with a one-glyph label, raising clicked on a tap.
Rectangle {
    id: button

    property string label: ""
    signal clicked()

    // Size information for a parent that places the button by its own size.
    readonly property real naturalWidth: labelText.naturalWidth
    readonly property real naturalHeight: labelText.naturalHeight

    width: 48
    height: 48
    radius: 8
    color: area.pressed ? Theme.buttonPressed : Theme.button

    MouseArea {
        id: area
        x: 0
        y: 0
        width: 48
        height: 48
        onClicked: button.clicked()
    }
    CentredText {
        id: labelText
        text: button.label
        color: Theme.text
        font.pixelSize: 20
    }
}
