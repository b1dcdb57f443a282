import QtQuick
import Vanter

// One statistic: a dark rounded card with an accent stripe at its left edge,
// a small title, a large value and, when asked for, a bar graph of recent
// percentages along its bottom.
Rectangle {
    id: card

    property color accent: Theme.statusGood
    property bool show_graph: false
    property string title: ""
    property string value: ""
    // Percentages, oldest first: a list model of role "value" or an array.
    property var history: []

    readonly property real titleHeight: Math.ceil(titleText.implicitHeight)
    // The value's line at the card's own size, whatever size it is drawn
    // at, so a value that shrinks to fit moves nothing of the layout.
    readonly property real valueHeight: Math.ceil(valueMetrics.height)
    readonly property real bottomPadding: show_graph ? 0 : 12
    readonly property real graphHeight: 60

    // Title, value and, while shown, the graph area: the value takes what
    // is left, so the graph sits on the card's bottom edge.
    readonly property var cells: {
        const list = [{ min: titleHeight, pref: titleHeight },
                      { min: valueHeight, pref: valueHeight, stretch: 1 }]
        if (show_graph)
            list.push({ min: graphHeight, pref: graphHeight, max: graphHeight })
        return list
    }
    readonly property var rows: BoxLayout.solve(height, 12, bottomPadding, 4, BoxLayout.Stretch,
                                                cells)

    // The value is always shown whole: at its own size where it fits, else
    // at the largest size down to valueFloor that fits the room; only past
    // that is it cut short with "…", as the title is.
    readonly property int valueFloor: 20
    readonly property font valueFont: Qt.font({ pixelSize: show_graph ? 48 : 56,
                                                weight: Font.Bold })
    readonly property font floorFont: Qt.font({ pixelSize: valueFloor, weight: Font.Bold })
    readonly property int valueSize: TextWidths.fitting_pixel_size(value, valueFont, contentWidth,
                                                                   valueFloor)
    readonly property real valueMinimumWidth: Math.ceil(Math.min(
                                                  TextWidths.advance(value, floorFont),
                                                  TextWidths.ellipsis(floorFont)))

    readonly property real minimumWidth: Math.max(titleText.minimumWidth, valueMinimumWidth) + 28
    readonly property real minimumHeight: BoxLayout.extent(12, bottomPadding, 4, cells).min

    readonly property real contentWidth: Math.max(0, width - 28)

    FontMetrics {
        id: valueMetrics
        font: card.valueFont
    }

    color: Theme.surface
    radius: 10
    // Together with the rounded stripe below this keeps everything inside
    // the card: the corners hold nothing but the stripe and the background.
    clip: true

    // The stripe is the card's own outline in the accent colour, cut at 4
    // wide, so its left corners follow the card's rounded edge. Its own
    // rounding of 2 at the right corners lies wholly outside that outline.
    Item {
        id: stripe
        objectName: "accentStripe"
        x: 0
        y: 0
        width: 4
        height: card.height
        clip: true

        Rectangle {
            width: card.width
            height: card.height
            radius: card.radius
            color: card.accent
        }
    }

    ElidingText {
        id: titleText
        objectName: "titleText"
        x: 16
        width: card.contentWidth
        y: card.rows[0].pos
        height: card.rows[0].size
        text: card.title
        font.pixelSize: 14
        color: Theme.secondaryText
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignTop
    }

    Text {
        id: valueText
        objectName: "valueText"
        x: 16
        width: card.contentWidth
        y: card.rows[1].pos
        height: card.rows[1].size
        text: card.value
        font.pixelSize: card.valueSize
        font.weight: Font.Bold
        elide: Text.ElideRight
        color: Theme.text
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
    }

    Loader {
        id: graph
        objectName: "graphArea"
        active: card.show_graph
        x: 16
        width: card.contentWidth
        y: card.show_graph ? card.rows[2].pos : 0
        height: card.graphHeight

        sourceComponent: Item {
            id: area
            readonly property real slot: card.contentWidth / bars.count
            readonly property color barColor: Num.faded(card.accent)

            Repeater {
                id: bars
                model: card.history
                delegate: Rectangle {
                    required property int index
                    required property var modelData

                    objectName: "bar" + index
                    x: index * area.slot
                    width: Math.max(area.slot - 1, 1)
                    // A value that is not a number draws a full bar.
                    height: Math.max(Num.clamp(modelData / 100, 0, 1) * card.graphHeight, 1)
                    y: card.graphHeight - height
                    color: area.barColor
                }
            }
        }
    }
}
