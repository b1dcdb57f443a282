import QtQuick
import Vanter

// One button of the tab bar: an icon glyph on a rounded background.
Rectangle {
    id: button

    property bool active: false
    property string icon: ""
    signal clicked()

    // The layout's minimum and preferred width: the icon's natural width.
    readonly property real naturalWidth: label.naturalWidth

    radius: 8
    color: active ? Theme.button : "transparent"

    MouseArea {
        anchors.fill: parent
        onClicked: button.clicked()
    }
    CentredText {
        id: label
        text: button.icon
        font.pixelSize: 22
        color: button.active ? Theme.accent : Theme.secondaryText
    }
}
