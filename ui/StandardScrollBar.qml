import QtQuick
import Vanter

// The list views' scroll bar: a 14 px strip over one edge of its flickable,
// with an arrow button at each end and the thumb between them, in the style
// palette's colours. It shows only while the flickable's content does not
// fit. Built of plain items: the standard controls, or even their bare
// templates, would cost the start-up a tenth of its work.
Item {
    id: bar

    // The flickable that the bar scrolls. The bar lies over it, as its
    // child, along its right edge (vertical) or its bottom edge.
    required property Flickable flickable
    property int orientation: Qt.Vertical
    readonly property bool vertical: orientation === Qt.Vertical
    readonly property real thickness: 14
    // Room left at the far end for the corner where the other bar runs: both
    // bars take the flickable's full length.
    property real endGap: 0
    // How far an arrow press moves the content, as a fraction of it; 0 means
    // a tenth.
    property real stepSize: 0
    readonly property bool pressed: drag.pressed

    // The part of the content in view, as fractions of the content.
    readonly property real size: vertical ? flickable.visibleArea.heightRatio
                                          : flickable.visibleArea.widthRatio
    readonly property real position: vertical ? flickable.visibleArea.yPosition
                                              : flickable.visibleArea.xPosition

    readonly property Item contentItem: thumb
    readonly property Item background: track

    // The run between the two arrows, the thumb's length in it (never less
    // than the bar is thick), and how far the thumb can travel.
    readonly property real length: vertical ? height : width
    readonly property real available: Math.max(0, length - 2 * thickness - endGap)
    readonly property real thumbLength: Math.min(available, Math.max(size * available, thickness))
    readonly property real travel: available - thumbLength

    parent: flickable
    x: vertical ? flickable.width - thickness : 0
    y: vertical ? 0 : flickable.height - thickness
    width: vertical ? thickness : flickable.width
    height: vertical ? flickable.height : thickness
    visible: size < 1

    // Scrolls the content so that `to` of it lies before the view, held
    // between the start and the last position at which the end is in view.
    function setPosition(to) {
        const p = Math.max(0, Math.min(to, 1 - size))
        if (vertical) {
            const extent = flickable.contentHeight + flickable.topMargin + flickable.bottomMargin
            flickable.contentY = flickable.originY - flickable.topMargin + p * extent
        } else {
            const extent = flickable.contentWidth + flickable.leftMargin + flickable.rightMargin
            flickable.contentX = flickable.originX - flickable.leftMargin + p * extent
        }
    }
    function increase() { setPosition(position + (stepSize > 0 ? stepSize : 0.1)) }
    function decrease() { setPosition(position - (stepSize > 0 ? stepSize : 0.1)) }

    Rectangle {
        id: track
        objectName: "track"
        width: bar.vertical ? bar.thickness : bar.width - bar.endGap
        height: bar.vertical ? bar.height - bar.endGap : bar.thickness
        color: StylePalette.scroll_track
    }

    Rectangle {
        id: thumb
        objectName: "thumb"
        readonly property real start: bar.thickness
            + (bar.size < 1 ? bar.position / (1 - bar.size) * bar.travel : 0)
        x: bar.vertical ? 0 : start
        y: bar.vertical ? start : 0
        width: bar.vertical ? bar.thickness : bar.thumbLength
        height: bar.vertical ? bar.thumbLength : bar.thickness
        radius: 3
        color: bar.pressed ? StylePalette.scroll_thumb_pressed : StylePalette.scroll_thumb
    }

    // A press on the thumb takes it along; a press on the track first brings
    // the thumb's centre under it. The arrows and the corner lie above.
    MouseArea {
        id: drag
        width: track.width
        height: track.height

        property real pressedAt: 0
        property real pressedPosition: 0

        function along(mouse) { return bar.vertical ? mouse.y : mouse.x }
        function follow(mouse) {
            if (bar.travel > 0) {
                const moved = (along(mouse) - pressedAt) / bar.travel * (1 - bar.size)
                bar.setPosition(pressedPosition + moved)
            }
        }

        onPressed: mouse => {
            const at = along(mouse)
            if (at < thumb.start || at > thumb.start + bar.thumbLength)
                bar.setPosition(bar.travel > 0
                    ? (at - bar.thumbLength / 2 - bar.thickness) / bar.travel * (1 - bar.size)
                    : 0)
            pressedAt = at
            pressedPosition = bar.position
        }
        onPositionChanged: mouse => follow(mouse)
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
    // increase() and decrease() stop at the ends.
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
