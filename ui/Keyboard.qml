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

    Rectangle {
        id: background
        objectName: "background"
        anchors.fill: parent
        color: Theme.background

        // The column of rows: padding 6, spacing 6, rows of equal height that
        // share the free height and never shrink below 48. In a row the free
        // width is shared by stretch, keys 4 apart; no key goes below its
        // label's width, so a row too narrow runs past its end.
        KeyRows {
            x: 0
            y: 0
            width: page.width
            height: page.height
            padding: 6
            rowSpacing: 6
            keySpacing: 4
            rows: KeyTable.rows

            delegate: KeyCap {
                property var entry
                objectName: "key_" + (entry.sends === null ? "shift" : entry.sends)
                label: KeyTable.label(entry, page.shift_active)
                stretch: entry.stretch
                onClicked: page.tap(entry)
            }
        }
    }
}
