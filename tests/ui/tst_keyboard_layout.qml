import QtQuick
import QtTest
import Vanter

// Where the keyboard page puts its rows and keys: the column of five rows of
// equal height, and each row's keys sharing its free width by stretch.
TestCase {
    id: tc
    name: "KeyboardLayout"
    when: windowShown
    width: 1700
    height: 1100
    // A TestCase hides itself; the page lives in it and must take input.
    visible: true

    Component {
        id: pageComponent
        Keyboard {}
    }

    SignalSpy { id: tapSpy; signalName: "key_tapped" }

    // The keys of each row by the name they send; "shift" is the shift key.
    readonly property var rowKeys: [
        ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"],
        ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p"],
        ["a", "s", "d", "f", "g", "h", "j", "k", "l"],
        ["shift", "z", "x", "c", "v", "b", "n", "m", "BackSpace"],
        ["Tab", "Ctrl", "Alt", "space", "Return"],
    ]
    readonly property var rowStretches: [
        [1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
        [1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
        [1, 1, 1, 1, 1, 1, 1, 1, 1],
        [1.5, 1, 1, 1, 1, 1, 1, 1, 1.5],
        [1.2, 1.2, 1.2, 4.0, 1.5],
    ]

    function makePage(w, h) {
        const page = createTemporaryObject(pageComponent, tc, { width: w, height: h })
        verify(page)
        tapSpy.target = page
        tapSpy.clear()
        return page
    }

    function row(page, r) {
        const found = findChild(page, "row" + (r + 1))
        verify(found, "row" + (r + 1))
        return found
    }

    function key(page, name) {
        const found = findChild(page, "key_" + name)
        verify(found, name)
        return found
    }

    function keysOf(page, r) {
        return rowKeys[r].map(name => key(page, name))
    }

    function test_background() {
        const page = makePage(1620, 984)
        const bg = findChild(page, "background")
        compare(bg.color, "#1a1a2e")
        compare([bg.x, bg.y, bg.width, bg.height], [0, 0, 1620, 984])
    }

    function test_rows_data() {
        return [
            { tag: "984", h: 984, height: 189.6, ys: [6, 201.6, 397.2, 592.8, 788.4] },
            { tag: "704", h: 704, height: 133.6, ys: [6, 145.6, 285.2, 424.8, 564.4] },
            { tag: "276", h: 276, height: 48, ys: [6, 60, 114, 168, 222] },
            // Too low: nothing shrinks below 48, the last row runs past the end.
            { tag: "200", h: 200, height: 48, ys: [6, 60, 114, 168, 222] },
            { tag: "0", h: 0, height: 48, ys: [6, 60, 114, 168, 222] },
        ]
    }

    function test_rows(data) {
        for (const w of [1620, 480]) {
            const page = makePage(w, data.h)
            for (let r = 0; r < 5; ++r) {
                const it = row(page, r)
                compare(it.x, 6)
                compare(it.width, w - 12)
                fuzzyCompare(it.y, data.ys[r], 1e-3)
                fuzzyCompare(it.height, data.height, 1e-3)
                for (const k of keysOf(page, r)) {
                    compare(k.y, 0)
                    compare(k.height, it.height)
                }
            }
        }
    }

    // Every key gets its label's width plus its stretch's share of the free
    // width; keys follow each other 4 apart from the row's start.
    function checkRow(page, r) {
        const keys = keysOf(page, r)
        const labels = keys.map(k => k.naturalWidth)
        const stretches = rowStretches[r]
        const sum = stretches.reduce((a, b) => a + b, 0)
        const free = row(page, r).width - 4 * (keys.length - 1) - labels.reduce((a, b) => a + b, 0)
        verify(free > 0)
        let x = 0
        for (let i = 0; i < keys.length; ++i) {
            compare(keys[i].stretch, stretches[i])
            verify(labels[i] > 0 || rowKeys[r][i] === "space")
            fuzzyCompare(keys[i].x, x, 0.01)
            fuzzyCompare(keys[i].width, labels[i] + free * stretches[i] / sum, 0.01)
            x += keys[i].width + 4
        }
        fuzzyCompare(x - 4, row(page, r).width, 0.01)
        return { labels: labels, free: free }
    }

    function test_key_widths_data() {
        return [ { tag: "1620", w: 1620 }, { tag: "480", w: 480 } ]
    }

    function test_key_widths(data) {
        const page = makePage(data.w, 984)
        for (let r = 0; r < 5; ++r)
            checkRow(page, r)
        // Row 5: the space bar takes 4.0 / 9.1 of the free width on top of its
        // label (a blank), Tab, Ctrl and Alt 1.2 / 9.1 each, Enter 1.5 / 9.1.
        const five = checkRow(page, 4)
        const space = key(page, "space")
        fuzzyCompare(space.width - space.naturalWidth, five.free * 4.0 / 9.1, 0.01)
        for (const name of ["Tab", "Ctrl", "Alt"])
            fuzzyCompare(key(page, name).width - key(page, name).naturalWidth,
                         five.free * 1.2 / 9.1, 0.01)
        fuzzyCompare(key(page, "Return").width - key(page, "Return").naturalWidth,
                     five.free * 1.5 / 9.1, 0.01)
        // Row 4: shift and backspace 1.5 / 10 each, the letters 1 / 10.
        const four = checkRow(page, 3)
        for (const name of ["shift", "BackSpace"])
            fuzzyCompare(key(page, name).width - key(page, name).naturalWidth,
                         four.free * 1.5 / 10, 0.01)
        fuzzyCompare(key(page, "z").width - key(page, "z").naturalWidth, four.free / 10, 0.01)
    }

    function test_too_narrow_row() {
        const page = makePage(100, 984)
        for (const r of [1, 3, 4]) {
            const keys = keysOf(page, r)
            const labels = keys.reduce((a, k) => a + k.naturalWidth, 0)
            verify(labels > row(page, r).width - 4 * (keys.length - 1), "row " + (r + 1))
            let x = 0
            for (const k of keys) {
                fuzzyCompare(k.x, x, 1e-3)
                compare(k.width, k.naturalWidth)
                x += k.width + 4
            }
        }
    }

    function geometry(page, r) {
        return keysOf(page, r).map(k => [k.x, k.width])
    }

    function test_shift_relays_rows_two_to_four() {
        const page = makePage(1620, 984)
        const before = [0, 1, 2, 3, 4].map(r => geometry(page, r))
        mouseClick(key(page, "shift"))
        compare(page.shift_active, true)
        for (const r of [0, 4])
            compare(geometry(page, r), before[r], "row " + (r + 1))
        for (const r of [1, 2, 3]) {
            verify(JSON.stringify(geometry(page, r)) !== JSON.stringify(before[r]),
                   "row " + (r + 1))
            checkRow(page, r)
        }
        mouseClick(key(page, "shift"))
        for (let r = 0; r < 5; ++r)
            compare(geometry(page, r), before[r], "row " + (r + 1))
    }

    function test_resizing() {
        const page = makePage(1620, 984)
        const keysBefore = [0, 1, 2, 3, 4].map(r => geometry(page, r))
        page.height = 704
        fuzzyCompare(row(page, 4).y, 564.4, 1e-3)
        for (let r = 0; r < 5; ++r)
            compare(geometry(page, r), keysBefore[r])
        page.width = 800
        for (let r = 0; r < 5; ++r) {
            compare(row(page, r).width, 788)
            checkRow(page, r)
        }
    }

    // Page points in the gaps and margins, and one just inside a key as a
    // check that the points are where the test thinks.
    function test_gaps_hit_nothing() {
        const page = makePage(1620, 984)
        const one = key(page, "1")
        const r1 = row(page, 0)
        const midY = r1.y + r1.height / 2
        const gapX = 6 + one.x + one.width + 2
        const misses = [
            [gapX, midY],                              // between two keys
            [6 + 100, r1.y + r1.height + 3],           // between two rows
            [3, midY], [1617, midY],                   // left and right margins
            [800, 3], [800, 981],                      // top and bottom margins
        ]
        for (const p of misses)
            mouseClick(page, p[0], p[1])
        compare(tapSpy.count, 0)
        compare(page.shift_active, false)
        mouseClick(page, 6 + one.x + one.width - 1, midY)
        compare(tapSpy.count, 1)
        compare(tapSpy.signalArguments[0][0], "1")
    }
}
