import QtQuick

// The standard list view: virtualised (delegates exist only for the rows
// that intersect the view), no drag panning, scrolled by the wheel and by
// scroll bars drawn over the content, which show only while it does not fit.
// The content is as wide as the view, or as the widest `minimumWidth` among
// the delegates that exist when that is larger; delegates keep the view's
// width.
ListView {
    id: view

    // How far one wheel notch or one arrow press moves the content.
    property real step: 20 * Qt.styleHints.wheelScrollLines

    readonly property real widestDelegate: {
        let widest = 0
        const items = contentItem.children
        for (let i = 0; i < items.length; ++i) {
            const w = items[i].minimumWidth
            if (w > widest)
                widest = w
        }
        return widest
    }

    // Pressing and moving goes to the delegate under the finger; a
    // non-interactive Flickable also drops wheel events, which the handler
    // below takes up.
    interactive: false
    cacheBuffer: 0
    clip: true
    contentWidth: Math.max(width, widestDelegate)

    // A current row would keep its delegate alive out of view. ListView
    // makes row 0 current when it completes or gets a model, unless the
    // current index was cleared after completion.
    Component.onCompleted: {
        currentIndex = -1
        Qt.callLater(makeNeededBars)
    }
    onModelChanged: currentIndex = -1

    // Moves the content by dx, dy pixels, held inside the content.
    function scrollBy(dx, dy) {
        const maxX = originX + Math.max(0, contentWidth - width)
        const maxY = originY + Math.max(0, contentHeight - height)
        contentX = Math.max(originX, Math.min(maxX, contentX + dx))
        contentY = Math.max(originY, Math.min(maxY, contentY + dy))
    }

    WheelHandler {
        target: null
        acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
        onWheel: event => {
            // A touchpad reports pixels; a wheel reports eighths of a degree,
            // 120 to a notch.
            const px = event.pixelDelta
            const dx = px.x !== 0 || px.y !== 0 ? px.x : event.angleDelta.x / 120 * view.step
            const dy = px.x !== 0 || px.y !== 0 ? px.y : event.angleDelta.y / 120 * view.step
            view.scrollBy(-dx, -dy)
        }
    }

    // The scroll bars: each is made once the content, settled, does not fit
    // along its direction while the list is shown, and stays from then on,
    // shown only while it is needed. A list whose rows fit, or a hidden one,
    // builds none. The need is looked at once the layout of the current
    // event has settled, so a size passed through on the way builds nothing.
    readonly property StandardScrollBar verticalBar: bars.vertical
    readonly property StandardScrollBar horizontalBar: bars.horizontal
    readonly property bool verticalBarNeeded: visible && visibleArea.heightRatio < 1
    readonly property bool horizontalBarNeeded: visible && visibleArea.widthRatio < 1
    onVerticalBarNeededChanged: Qt.callLater(makeNeededBars)
    onHorizontalBarNeededChanged: Qt.callLater(makeNeededBars)

    function makeNeededBars() {
        if (verticalBarNeeded && !bars.vertical)
            bars.vertical = barComponent.createObject(view, { orientation: Qt.Vertical })
        if (horizontalBarNeeded && !bars.horizontal)
            bars.horizontal = barComponent.createObject(view, { orientation: Qt.Horizontal })
    }

    QtObject {
        id: bars
        property StandardScrollBar vertical: null
        property StandardScrollBar horizontal: null
    }
    // One bar along either direction. When both bars show, each stops short
    // of the corner where they meet.
    Component {
        id: barComponent
        StandardScrollBar {
            readonly property StandardScrollBar other: vertical ? view.horizontalBar
                                                                : view.verticalBar
            readonly property real contentLength: vertical ? view.contentHeight
                                                           : view.contentWidth
            objectName: vertical ? "verticalBar" : "horizontalBar"
            flickable: view
            endGap: other && other.visible ? other.thickness : 0
            stepSize: contentLength > 0 ? view.step / contentLength : 0
        }
    }
}
