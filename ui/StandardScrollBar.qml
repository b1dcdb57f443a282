import QtQuick
import QtQuick.Templates as T
import Vanter

// The list views' scroll bar: a 14 px strip with an arrow button at each end
// and the thumb between them, in the style palette's colours. It shows only
// while the content does not fit. Built on the bare template, which draws
// nothing of its own: loading the standard controls and their style would
// cost the start-up a fifth of its work.
T.ScrollBar {
    id: bar

    readonly property real thickness: 14
    // Room left at the far end for the corner where the other bar runs: the
    // attached bars' layout gives both the list's full length.
    property real endGap: 0

    implicitWidth: thickness
    implicitHeight: thickness
    padding: 0
    // The thumb runs between the two arrows.
    topPadding: vertical ? thickness : 0
    bottomPadding: vertical ? thickness + endGap : 0
    leftPadding: vertical ? 0 : thickness
    rightPadding: vertical ? 0 : thickness + endGap
    bottomInset: vertical ? endGap : 0
    rightInset: vertical ? 0 : endGap
    policy: T.ScrollBar.AsNeeded
    visible: size < 1
    // A thumb never shorter than it is wide.
    minimumSize: vertical ? thickness / Math.max(thickness, availableHeight)
                          : thickness / Math.max(thickness, availableWidth)

    contentItem: Rectangle {
        objectName: "thumb"
        radius: 3
        color: bar.pressed ? StylePalette.scroll_thumb_pressed : StylePalette.scroll_thumb
    }

    background: Rectangle {
        objectName: "track"
        color: StylePalette.scroll_track
    }

    // The corner: drawn like the track, and a press there moves nothing.
    Rectangle {
        visible: bar.endGap > 0
        x: bar.vertical ? 0 : bar.width - bar.endGap
        y: bar.vertical ? bar.height - bar.endGap : 0
        width: bar.vertical ? bar.thickness : bar.endGap
        height: bar.vertical ? bar.endGap : bar.thickness
        color: StylePalette.scroll_track
        MouseArea { anchors.fill: parent }
    }

    // A press on an arrow moves the content one step towards its end;
    // increase() and decrease() stop at the ends. The arrows are children of
    // the bar itself: the background lies below the bar, which would take
    // their presses as presses on the track.
    component Arrow: Rectangle {
        id: arrow
        property alias glyph: label.text
        signal stepped()
        width: bar.thickness
        height: bar.thickness
        color: touch.pressed ? StylePalette.scroll_thumb : "transparent"
        Text {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 10
            color: StylePalette.scroll_arrow
        }
        MouseArea {
            id: touch
            anchors.fill: parent
            onPressed: arrow.stepped()
        }
    }

    Arrow {
        objectName: "backArrow"
        glyph: bar.vertical ? "▴" : "◂"
        onStepped: bar.decrease()
    }
    Arrow {
        objectName: "forwardArrow"
        x: bar.vertical ? 0 : bar.width - bar.endGap - width
        y: bar.vertical ? bar.height - bar.endGap - height : 0
        glyph: bar.vertical ? "▾" : "▸"
        onStepped: bar.increase()
    }
}
