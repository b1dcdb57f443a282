import QtQuick
import Vanter
import "key_table.js" as KeyTable

// The on-screen keyboard page: five rows of keys with a one-shot shift. Each
// tap of a key other than shift reports one key name through key_tapped.
Item {
    id: page

    // The one-shot shift: set by the shift key, cleared by the next other key.
    property bool shift_active: false
    signal key_tapped(string key)

    // Reads the shift once, reports the name, and clears the shift only after
    // key_tapped has returned, so whoever handles it still sees the labels
    // that chose the name.
    function tap(key) {
        if (key.sends === null) {
            shift_active = !shift_active
            return
        }
        const name = shift_active ? key.sendsShifted : key.sends
        key_tapped(name)
        shift_active = false
    }

    // A solution's cell, or an empty one while the row's keys are still being
    // built.
    function cell(cells, i) {
        return i < cells.length ? cells[i] : { pos: 0, size: 0 }
    }

    // The column of rows: padding 6, spacing 6, rows of equal height that
    // share the free height and never shrink below 48. The tables are fixed,
    // so the repeaters report their items once, when all of them exist:
    // counting them one by one would lay every row out again for each key.
    property int rowsBuilt: 0
    readonly property var rowCells: {
        const out = []
        for (let r = 0; r < rowsBuilt; ++r)
            out.push(rowRepeater.itemAt(r).verticalCell)
        return rowsBuilt === rowRepeater.count ? out : []
    }
    readonly property var column: BoxLayout.solve(height, 6, 6, 6, BoxLayout.Stretch, rowCells)

    Rectangle {
        id: background
        objectName: "background"
        anchors.fill: parent
        color: Theme.background

        Repeater {
            id: rowRepeater
            model: KeyTable.rows
            Component.onCompleted: page.rowsBuilt = count

            delegate: Item {
                id: row
                required property var modelData
                required property int index
                objectName: "row" + (index + 1)

                readonly property var placed: page.cell(page.column, index)
                x: 6
                y: placed.pos
                width: page.width - 6 - 6
                height: placed.size

                property int built: 0
                readonly property var keyCaps: {
                    const out = []
                    for (let k = 0; k < built; ++k)
                        out.push(keyRepeater.itemAt(k))
                    return built === keyRepeater.count ? out : []
                }
                // Free width is shared by stretch; no key goes below its
                // label's width, so a row too narrow runs past its end.
                readonly property var cells: BoxLayout.solve(width, 0, 0, 4, BoxLayout.Stretch,
                                                             keyCaps.map(k => k.horizontalCell))
                // What the row reports to the column: its tallest key's wishes.
                readonly property var verticalCell:
                    BoxLayout.extentCross(0, 0, keyCaps.map(k => k.verticalCell))

                Repeater {
                    id: keyRepeater
                    model: row.modelData
                    Component.onCompleted: row.built = count

                    delegate: KeyCap {
                        required property var modelData
                        required property int index
                        objectName: "key_" + (modelData.sends === null ? "shift" : modelData.sends)
                        readonly property var placed: page.cell(row.cells, index)
                        x: placed.pos
                        y: 0
                        width: placed.size
                        height: row.height
                        label: KeyTable.label(modelData, page.shift_active)
                        stretch: modelData.stretch
                        onClicked: page.tap(modelData)
                    }
                }
            }
        }
    }
}
