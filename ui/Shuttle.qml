import QtQuick
import Vanter

// The window-shuttle page: a title, Refresh, and the window list of
// ShuttleStore with a hint while it is empty.
Rectangle {
    id: page

    signal refresh()
    signal shuttle(string id, string direction)

    color: Theme.background

    readonly property bool empty: list.count === 0
    readonly property real innerWidth: width - 24
    readonly property real titleWidth: Math.ceil(title.implicitWidth)
    readonly property real emptyHeight: Math.ceil(emptyText.implicitHeight)

    // Header, hint (only while the list is empty) and list, top to bottom.
    readonly property var cells: BoxLayout.solve(height, 12, 12, 10, BoxLayout.Stretch, [
        { min: Math.max(48, Math.ceil(title.implicitHeight)), pref: 48, max: 48 },
        ...(empty ? [{ min: emptyHeight, pref: emptyHeight, max: emptyHeight }] : []),
        { min: 50, pref: 50, stretch: 1 },
    ])
    readonly property var listCell: cells[cells.length - 1]
    readonly property var headerCells: BoxLayout.solve(innerWidth, 0, 0, 8, BoxLayout.Stretch, [
        { min: titleWidth, pref: titleWidth, stretch: 1 },
        { min: 96, pref: 96, max: 96 },
    ])

    Item {
        id: header
        objectName: "shuttleHeader"
        x: 12
        y: page.cells[0].pos
        width: page.innerWidth
        height: page.cells[0].size

        Text {
            id: title
            objectName: "shuttleTitle"
            text: "Window Shuttle"
            color: Theme.text
            font.pixelSize: 22
            verticalAlignment: Text.AlignVCenter
            x: page.headerCells[0].pos
            y: 0
            width: page.headerCells[0].size
            height: 48
        }
        Rectangle {
            id: refreshButton
            objectName: "refreshButton"
            x: page.headerCells[1].pos
            y: 0
            width: 96
            height: 48
            radius: 8
            color: refreshArea.pressed ? Theme.buttonPressed : Theme.button

            MouseArea {
                id: refreshArea
                x: 0
                y: 0
                width: 96
                height: 48
                onClicked: page.refresh()
            }
            CentredText {
                objectName: "refreshLabel"
                text: "Refresh"
                color: Theme.text
                font.pixelSize: 16
            }
        }
    }
    Text {
        id: emptyText
        objectName: "shuttleEmptyText"
        visible: page.empty
        text: "No windows. Tap Refresh."
        color: Theme.faintText
        font.pixelSize: 14
        horizontalAlignment: Text.AlignHCenter
        x: 12
        y: page.empty ? page.cells[1].pos : 0
        width: page.innerWidth
        height: page.emptyHeight
    }
    StandardListView {
        id: list
        objectName: "windowList"
        x: 12
        y: page.listCell.pos
        width: page.innerWidth
        height: page.listCell.size
        model: ShuttleStore.windows
        delegate: WindowRow {
            required property var model
            width: ListView.view.width
            caption: model.caption
            output: model.output
            window_id: model.id
            onShuttle: (id, direction) => page.shuttle(id, direction)
        }
    }
}
