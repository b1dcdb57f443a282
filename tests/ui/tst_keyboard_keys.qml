import QtQuick
import QtTest
import Vanter

// What each key of the keyboard page shows and sends, and the one-shot shift.
TestCase {
    id: tc
    name: "KeyboardKeys"
    when: windowShown
    width: 1700
    height: 1100
    // A TestCase hides itself; the page lives in it and must take input.
    visible: true

    Component {
        id: pageComponent
        Keyboard { width: 1620; height: 984 }
    }
    Component {
        id: appComponent
        App { visible: true; width: 1620; height: 1080 }
    }

    SignalSpy { id: tapSpy; signalName: "key_tapped" }

    readonly property string letters: "qwertyuiopasdfghjklzxcvbnm"

    function makePage() {
        const page = createTemporaryObject(pageComponent, tc)
        verify(page)
        tapSpy.target = page
        tapSpy.clear()
        return page
    }

    // Keys are found by the name they send; "shift" is the shift key.
    function key(page, name) {
        const found = findChild(page, "key_" + name)
        verify(found, name)
        return found
    }

    function tap(page, name) {
        mouseClick(key(page, name))
    }

    function sent() {
        const out = []
        for (let i = 0; i < tapSpy.count; ++i)
            out.push(tapSpy.signalArguments[i][0])
        return out
    }

    // The keys of a row, left to right.
    function rowKeys(page, r) {
        const row = findChild(page, "row" + r)
        verify(row, "row " + r)
        const caps = []
        for (let i = 0; i < row.children.length; ++i) {
            if (row.children[i].objectName.startsWith("key_"))
                caps.push(row.children[i])
        }
        return caps.sort((a, b) => a.x - b.x)
    }

    function letterLabels(page) {
        return letters.split("").map(c => key(page, c).label).join("")
    }

    // Row by row, left to right: label, label with shift on, stretch, what a
    // tap sends, and with shift on (null: nothing).
    function keyTable() {
        const table = []
        for (const d of "1234567890")
            table.push([1, d, d, 1.0, d, d])
        for (const c of "qwertyuiop")
            table.push([2, c, c.toUpperCase(), 1.0, c, c.toUpperCase()])
        for (const c of "asdfghjkl")
            table.push([3, c, c.toUpperCase(), 1.0, c, c.toUpperCase()])
        table.push([4, "⇧", "⇧ ON", 1.5, null, null])
        for (const c of "zxcvbnm")
            table.push([4, c, c.toUpperCase(), 1.0, c, c.toUpperCase()])
        table.push([4, "⌫", "⌫", 1.5, "BackSpace", "BackSpace"])
        table.push([5, "Tab", "Tab", 1.2, "Tab", "Tab"])
        table.push([5, "Ctrl", "Ctrl", 1.2, "Ctrl", "Ctrl"])
        table.push([5, "Alt", "Alt", 1.2, "Alt", "Alt"])
        table.push([5, " ", " ", 4.0, "space", "space"])
        table.push([5, "Enter", "Enter", 1.5, "Return", "Return"])
        return table
    }

    function test_key_table() {
        const page = makePage()
        const table = keyTable()
        compare(table.length, 43)
        // The keys of each row, in order, are the children of that row.
        let i = 0
        for (let r = 1; r <= 5; ++r) {
            const caps = rowKeys(page, r)
            compare(caps.length, table.filter(t => t[0] === r).length, "row " + r)
            for (const cap of caps) {
                const [, label, shifted, stretch, sends, sendsShifted] = table[i++]
                const tag = "key " + i
                compare(cap.label, label, tag)
                compare(cap.stretch, stretch, tag)
                for (const shift of [false, true]) {
                    page.shift_active = shift
                    compare(cap.label, shift ? shifted : label, tag)
                    tapSpy.clear()
                    mouseClick(cap)
                    const expected = shift ? sendsShifted : sends
                    compare(sent(), expected === null ? [] : [expected], tag)
                    // Every key but shift clears the shift; shift toggles it.
                    compare(page.shift_active, expected === null ? !shift : false, tag)
                }
            }
        }
        compare(i, 43)
    }

    function test_new_page() {
        const page = makePage()
        compare(page.shift_active, false)
        compare(letterLabels(page), letters)
        compare(key(page, "shift").label, "⇧")
    }

    function test_shift_sequences_data() {
        return [
            { tag: "shift q q", taps: ["shift", "q", "q"], sent: ["Q", "q"], after: false },
            { tag: "shift twice", taps: ["shift", "shift"], sent: [], after: false },
            { tag: "shift", taps: ["shift"], sent: [], after: true },
            { tag: "shift 5", taps: ["shift", "5"], sent: ["5"], after: false },
            { tag: "shift backspace", taps: ["shift", "BackSpace"], sent: ["BackSpace"], after: false },
            { tag: "shift space", taps: ["shift", "space"], sent: ["space"], after: false },
            { tag: "ctrl c", taps: ["Ctrl", "c"], sent: ["Ctrl", "c"], after: false },
            { tag: "shift ctrl c", taps: ["shift", "Ctrl", "c"], sent: ["Ctrl", "c"], after: false },
            { tag: "alt tab enter", taps: ["Alt", "Tab", "Return"], sent: ["Alt", "Tab", "Return"],
              after: false },
            { tag: "shift shift shift m", taps: ["shift", "shift", "shift", "m"], sent: ["M"],
              after: false },
        ]
    }

    function test_shift_sequences(data) {
        const page = makePage()
        for (const name of data.taps)
            tap(page, name)
        compare(sent(), data.sent)
        compare(page.shift_active, data.after)
        compare(letterLabels(page), data.after ? letters.toUpperCase() : letters)
        compare(key(page, "shift").label, data.after ? "⇧ ON" : "⇧")
    }

    function test_labels_during_key_tapped() {
        const page = makePage()
        const seen = []
        page.key_tapped.connect(name => seen.push({
            name: name,
            shift: page.shift_active,
            letters: letterLabels(page),
            shiftLabel: key(page, "shift").label,
        }))
        tap(page, "shift")
        tap(page, "g")
        tap(page, "shift")
        tap(page, "7")
        compare(seen, [
            { name: "G", shift: true, letters: letters.toUpperCase(), shiftLabel: "⇧ ON" },
            { name: "7", shift: true, letters: letters.toUpperCase(), shiftLabel: "⇧ ON" },
        ])
        compare(letterLabels(page), letters)
        compare(key(page, "shift").label, "⇧")
    }

    function test_no_handler() {
        const page = makePage()
        tapSpy.target = null
        tap(page, "shift")
        compare(page.shift_active, true)
        tap(page, "x")
        compare(page.shift_active, false)
        tap(page, "shift")
        tap(page, "Tab")
        compare(page.shift_active, false)
    }

    function readLines(url) {
        const xhr = new XMLHttpRequest()
        xhr.open("GET", url, false)
        xhr.send()
        verify(xhr.responseText.length > 0, "read " + url)
        return xhr.responseText.split("\n").filter(l => l.length > 0)
    }

    // The key-name map's tests read the same file: whatever the page can send
    // is exactly that list.
    function test_sent_names_match_shared_list() {
        const page = makePage()
        for (const shift of [false, true]) {
            for (let r = 1; r <= 5; ++r) {
                for (const cap of rowKeys(page, r)) {
                    page.shift_active = shift
                    mouseClick(cap)
                }
            }
        }
        const names = [...new Set(sent())].sort()
        const file = readLines(Qt.resolvedUrl("../data/keyboard_key_names.txt")).sort()
        compare(names, file)
        compare(names.length, 68)
    }

    // The shell hides the page on other tabs without destroying it.
    function test_shift_survives_tab_switch() {
        const app = createTemporaryObject(appComponent, tc)
        verify(app)
        const pressed = []
        app.key_pressed.connect(name => pressed.push(name))
        const page = findChild(app.contentItem, "keyboardPage")
        verify(page)
        mouseClick(key(page, "shift"))
        mouseClick(findChild(app.contentItem, "statsButton"))
        compare(page.visible, false)
        mouseClick(findChild(app.contentItem, "keyboardButton"))
        compare(page.visible, true)
        compare(key(page, "shift").label, "⇧ ON")
        compare(key(page, "a").label, "A")
        mouseClick(key(page, "a"))
        mouseClick(key(page, "a"))
        compare(pressed, ["A", "a"])
    }
}
