import QtQuick
import QtTest
import Vanter

// The item that builds and places the keyboard's rows, on a small table of
// its own: what it makes, where the solver's rules put it, what it follows
// afterwards, and what it does with a table or delegate it cannot use.
TestCase {
    id: tc
    name: "KeyRows"
    when: windowShown
    width: 400
    height: 300

    // A key whose wishes the test sets: a width of its own, 30 high at the
    // least. `seen` keeps the entry its bindings saw first.
    Component {
        id: rowsComponent
        KeyRows {
            width: 200
            height: 100
            padding: 5
            rowSpacing: 10
            keySpacing: 2
            rows: [[{ name: "a", w: 20, stretch: 1 }, { name: "b", w: 40, stretch: 3 }],
                   [{ name: "c", w: 50, stretch: 0 }]]
            delegate: Item {
                property var entry
                property real wide: entry.w
                property real tall: 30
                readonly property string seen: entry.name
                objectName: "key_" + entry.name
                readonly property real naturalWidth: wide
                property real stretch: entry.stretch
                readonly property real naturalHeight: tall
                readonly property real minimumHeight: tall
            }
        }
    }
    Component {
        id: noDelegate
        KeyRows { width: 100; height: 100; rows: [[{}]] }
    }
    Component {
        id: notATable
        KeyRows { width: 100; height: 100; rows: 3; delegate: Item {} }
    }
    Component {
        id: notAnItem
        KeyRows { width: 100; height: 100; rows: [[{}]]; delegate: QtObject {} }
    }

    function keyOf(rows, name) {
        const found = findChild(rows, "key_" + name)
        verify(found, name)
        return found
    }

    function names(row) {
        const out = []
        for (let i = 0; i < row.children.length; ++i)
            out.push(row.children[i].objectName)
        return out
    }

    function geometry(item) {
        return [item.x, item.y, item.width, item.height]
    }

    function test_builds_and_places() {
        const rows = createTemporaryObject(rowsComponent, tc)
        verify(rows)
        const one = findChild(rows, "row1")
        const two = findChild(rows, "row2")
        verify(one && two)
        compare(findChild(rows, "row3"), null)
        compare(one.parent, rows)
        compare(names(one), ["key_a", "key_b"])
        compare(names(two), ["key_c"])
        compare(keyOf(rows, "b").seen, "b")
        // Column: 100 - 5 - 5 - 10 = 80 shared by two rows that do not
        // stretch: each gets half. Rows are 190 wide inside the padding.
        compare(geometry(one), [5, 5, 190, 40])
        compare(geometry(two), [5, 55, 190, 40])
        // Row 1: 190 - 2 - 20 - 40 = 128 free, shared 1 : 3.
        compare(geometry(keyOf(rows, "a")), [0, 0, 52, 40])
        compare(geometry(keyOf(rows, "b")), [54, 0, 136, 40])
        // Row 2: one key without stretch still takes all of the free room.
        compare(geometry(keyOf(rows, "c")), [0, 0, 190, 40])
    }

    function test_follows_changes() {
        const rows = createTemporaryObject(rowsComponent, tc)
        const c = keyOf(rows, "c")
        const before = geometry(c)
        // A wider key: its row again, the other row left alone.
        keyOf(rows, "a").wide = 60
        compare(geometry(keyOf(rows, "a")), [0, 0, 82, 40])
        compare(geometry(keyOf(rows, "b")), [84, 0, 106, 40])
        compare(geometry(c), before)
        // Another stretch: 190 - 2 - 60 - 40 = 88 free, now shared 1 : 1.
        keyOf(rows, "b").stretch = 1
        compare(geometry(keyOf(rows, "a")), [0, 0, 104, 40])
        compare(geometry(keyOf(rows, "b")), [106, 0, 84, 40])
        // A taller key: the column again; the two rows now fill the 80.
        c.tall = 50
        compare(geometry(findChild(rows, "row1")), [5, 5, 190, 30])
        compare(geometry(findChild(rows, "row2")), [5, 45, 190, 50])
        compare(c.height, 50)
        // Its own size and its padding: everything again.
        rows.width = 100
        rows.height = 200
        compare(geometry(findChild(rows, "row2")), [5, 95, 90, 100])
        compare(geometry(keyOf(rows, "c")), [0, 0, 90, 100])
        // 88 is too narrow for 60 and 40: the keys keep their minimum and
        // the row runs past its end.
        compare(geometry(keyOf(rows, "a")), [0, 0, 60, 80])
        compare(geometry(keyOf(rows, "b")), [62, 0, 40, 80])
        rows.padding = 0
        compare(geometry(findChild(rows, "row1")), [0, 0, 100, 85])
    }

    function test_unusable_input_data() {
        return [
            { tag: "no delegate", component: noDelegate, warning: /no delegate/ },
            { tag: "not a table", component: notATable, warning: /not an array of rows/ },
            { tag: "not an item", component: notAnItem, warning: /makes no item/ },
        ]
    }

    function test_unusable_input(data) {
        ignoreWarning(data.warning)
        const rows = createTemporaryObject(data.component, tc)
        verify(rows)
        for (let i = 0; i < rows.children.length; ++i)
            compare(rows.children[i].children.length, 0)
        // Built once: a later table is refused with a warning, not built.
        const count = rows.children.length
        ignoreWarning(/built once/)
        rows.rows = [[{}], [{}]]
        compare(rows.children.length, count)
    }
}
