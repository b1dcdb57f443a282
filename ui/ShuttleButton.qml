import QtQuick

// A small square button with a one-glyph label, raising clicked on a tap.
Rectangle {
    id: button

    property string label: ""
    signal clicked()

    // Size information for a parent that places the button by its own size.
    readonly property real naturalWidth: Math.max(0, Math.ceil(labelText.implicitWidth))
    readonly property real naturalHeight: Math.ceil(labelText.implicitHeight)

    width: 48
    height: 48
    radius: 8
    color: area.pressed ? "#1a5276" : "#0f3460"

    MouseArea {
        id: area
        x: 0
        y: 0
        width: 48
        height: 48
        onClicked: button.clicked()
    }
    Text {
        id: labelText
        text: button.label
        color: "#e0e0f0"
        font.pixelSize: 20
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        width: Math.ceil(implicitWidth)
        height: Math.ceil(implicitHeight)
        x: (48 - width) / 2
        y: (48 - height) / 2
    }
}
