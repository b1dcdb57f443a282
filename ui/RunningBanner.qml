import QtQuick
import Vanter

// The bar that stands for the running app: "Running: " and its name, cut
// short with "…" when it does not fit between the 16 px paddings.
Rectangle {
    id: banner

    // The running app's name.
    property string name: ""

    readonly property real minimumWidth: label.minimumWidth + 32

    readonly property var cells: BoxLayout.solve(width, 16, 16, 8, BoxLayout.SpaceBetween, [
        { min: label.minimumWidth, pref: label.naturalWidth, stretch: 1 }
    ])

    objectName: "runningBanner"
    color: Theme.runningBackground
    radius: 8

    ElidingText {
        id: label
        objectName: "bannerText"
        x: banner.cells[0].pos
        width: banner.cells[0].size
        height: banner.height
        text: "Running: " + banner.name
        color: Theme.runningText
        font.pixelSize: 16
        verticalAlignment: Text.AlignVCenter
    }
}
