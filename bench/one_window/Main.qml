import QtQuick

// The plainest Qt Quick program with vanter's window: one 480x800 window,
// a bar at the top with a text, a bar at the bottom.
Window {
    width: 480
    height: 800
    visible: true
    title: "One window"
    color: "#1a1a2e"

    Rectangle {
        width: parent.width
        height: 40
        color: "#16213e"

        Text {
            anchors.centerIn: parent
            text: "12:00"
            color: "#e0e0f0"
            font.pixelSize: 18
        }
    }
    Rectangle {
        y: parent.height - 56
        width: parent.width
        height: 56
        color: "#16213e"
    }
}
