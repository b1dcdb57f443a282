import QtQuick
import Vanter

// One row of the app list: the app's icon text and name on a rounded tile.
// A click anywhere on the tile raises `tapped` with the tile's row index.
Rectangle {
    id: tile

    required property int index
    required property string icon
    required property string name

    signal tapped(int index)

    readonly property real iconWidth: Math.ceil(iconText.implicitWidth)
    // The paddings and the spacing (16 + 12 + 16), the icon whole and the
    // name at its narrowest: the list widens its content to this.
    readonly property real minimumWidth: 44 + iconWidth + nameText.minimumWidth

    // Only the name gives up width: the icon's minimum is its full width.
    readonly property var cells: BoxLayout.solve(width, 16, 16, 12, BoxLayout.Start, [
        { min: iconWidth, pref: iconWidth },
        { min: nameText.minimumWidth, pref: nameText.naturalWidth, stretch: 1 }
    ])

    height: 80
    radius: 12
    color: touch.pressed ? Theme.buttonPressed : Theme.button

    MouseArea {
        id: touch
        anchors.fill: parent
        onClicked: tile.tapped(tile.index)
    }
    Text {
        id: iconText
        objectName: "iconText"
        x: tile.cells[0].pos
        width: tile.cells[0].size
        height: 80
        text: tile.icon
        font.pixelSize: 28
        // The standard style's text colour: it follows the colour scheme.
        color: StylePalette.foreground
        verticalAlignment: Text.AlignVCenter
    }
    ElidingText {
        id: nameText
        objectName: "nameText"
        x: tile.cells[1].pos
        width: tile.cells[1].size
        height: 80
        text: tile.name
        font.pixelSize: 18
        color: Theme.text
        verticalAlignment: Text.AlignVCenter
    }
}
