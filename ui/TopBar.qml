import QtQuick
import Vanter

// Clock, status label and battery state across the top of the window.
Rectangle {
    id: bar

    color: Theme.surface

    readonly property real clockWidth: Math.ceil(clock.implicitWidth)
    readonly property real batteryWidth: Math.ceil(battery.implicitWidth)
    readonly property real minimumWidth: 32 + clockWidth + status.minimumWidth + batteryWidth

    readonly property real batteryPercent: StatsStore.battery_percent
    readonly property string batteryText: (StatsStore.battery_charging ? "⚡ " : "🔋 ")
                                          + Num.r(batteryPercent) + "%"

    readonly property var cells: BoxLayout.solve(width, 16, 16, 0, BoxLayout.SpaceBetween, [
        { min: clockWidth, pref: clockWidth },
        { min: status.minimumWidth, pref: status.naturalWidth, stretch: 1 },
        { min: batteryWidth, pref: batteryWidth }
    ])

    Text {
        id: clock
        objectName: "clockText"
        x: bar.cells[0].pos
        width: bar.cells[0].size
        height: Theme.topBarHeight
        text: StatsStore.clock
        font.pixelSize: 18
        color: Theme.text
        verticalAlignment: Text.AlignVCenter
    }
    ElidingText {
        id: status
        objectName: "statusText"
        x: bar.cells[1].pos
        width: bar.cells[1].size
        height: Theme.topBarHeight
        text: "Steam Game Mode"
        font.pixelSize: 16
        color: Theme.secondaryText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    Text {
        id: battery
        objectName: "batteryText"
        x: bar.cells[2].pos
        width: bar.cells[2].size
        height: Theme.topBarHeight
        text: bar.batteryText
        font.pixelSize: 16
        // The colour follows the unrounded value: 19.6 shows 20% in red.
        color: bar.batteryPercent < 20 ? Theme.accent : Theme.text
        verticalAlignment: Text.AlignVCenter
    }
}
