import QtQuick
import Vanter

// One desktop window as a card: its title, its screen, and the buttons that
// send it to the upper or the lower screen.
Rectangle {
    id: row

    property string caption: ""
    property string output: ""
    property string window_id: ""
    signal shuttle(string window_id, string direction)

    height: 64
    radius: 8
    color: Theme.surface

    readonly property real columnMinimum: Math.max(captionText.minimumWidth,
                                                   screenText.minimumWidth)
    readonly property real columnPreferred: Math.max(columnMinimum, captionText.naturalWidth,
                                                     screenText.naturalWidth)
    // The column stretches and the buttons are fixed, so the column always
    // takes the free width.
    readonly property var cells: BoxLayout.solve(width, 12, 8, 8, BoxLayout.Stretch, [
        { min: columnMinimum, pref: columnPreferred, stretch: 1 },
        { min: 48, pref: 48, max: 48 },
        { min: 48, pref: 48, max: 48 },
    ])
    readonly property var lines: BoxLayout.solve(64, 0, 0, 2, BoxLayout.Center, [
        { min: captionHeight, pref: captionHeight, max: captionHeight },
        { min: screenHeight, pref: screenHeight, max: screenHeight },
    ])
    readonly property real captionHeight: Math.ceil(captionText.implicitHeight)
    readonly property real screenHeight: Math.ceil(screenText.implicitHeight)

    Item {
        id: column
        objectName: "textColumn"
        x: row.cells[0].pos
        y: 0
        width: row.cells[0].size
        height: 64

        ElidingText {
            id: captionText
            objectName: "captionText"
            text: row.caption
            color: Theme.text
            font.pixelSize: 16
            x: 0
            y: row.lines[0].pos
            width: column.width
            height: row.captionHeight
        }
        ElidingText {
            id: screenText
            objectName: "screenText"
            text: row.output === "" ? "unknown" : row.output
            color: Theme.faintText
            font.pixelSize: 12
            x: 0
            y: row.lines[1].pos
            width: column.width
            height: row.screenHeight
        }
    }
    ShuttleButton {
        objectName: "upButton"
        label: "⬆"
        x: row.cells[1].pos
        y: 0
        onClicked: row.shuttle(row.window_id, "up")
    }
    ShuttleButton {
        objectName: "downButton"
        label: "⬇"
        x: row.cells[2].pos
        y: 0
        onClicked: row.shuttle(row.window_id, "down")
    }
}
