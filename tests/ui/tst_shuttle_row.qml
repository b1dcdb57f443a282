import QtQuick
import QtTest
import Vanter

// One line of the window-shuttle list: the card, its texts and its buttons.
// The rows live in a visible stage; the TestCase itself is not drawn.
Item {
    id: stage
    width: 900
    height: 200

    TestCase {
        id: tc
        name: "ShuttleRow"
        when: windowShown

        Component {
            id: rowComponent
            WindowRow {}
        }

        SignalSpy { id: shuttleSpy; signalName: "shuttle" }

        function makeRow(props) {
            const row = createTemporaryObject(rowComponent, stage, props)
            verify(row)
            shuttleSpy.target = row
            shuttleSpy.clear()
            return row
        }

        function child(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function textOf(button) {
            for (let i = 0; i < button.children.length; ++i) {
                if (button.children[i].text !== undefined)
                    return button.children[i]
            }
            fail("the button has no label")
        }

        function test_geometry_data() {
            return [{ tag: "W 456", w: 456 }, { tag: "W 800", w: 800 }, { tag: "W 301.5", w: 301.5 }]
        }

        function test_geometry(data) {
            const row = makeRow({ width: data.w, caption: "Editor", output: "DP-1", window_id: "7" })
            compare(row.height, 64)
            compare(row.radius, 8)
            compare(row.color, "#16213e")
            const column = child(row, "textColumn")
            compare([column.x, column.y, column.height], [12, 0, 64])
            fuzzyCompare(column.width, data.w - 132, 0.001)
            const up = child(row, "upButton")
            const down = child(row, "downButton")
            // Both buttons sit on the card's top edge, not centred.
            fuzzyCompare(up.x, data.w - 112, 0.001)
            fuzzyCompare(down.x, data.w - 56, 0.001)
            for (const b of [up, down]) {
                compare([b.y, b.width, b.height, b.radius], [0, 48, 48, 8])
                compare(b.color, "#0f3460")
            }
            compare(up.label, "⬆")
            compare(down.label, "⬇")
            // The two lines are one block centred in the card, 2 apart, as wide
            // as the column.
            const caption = child(row, "captionText")
            const screen = child(row, "screenText")
            compare(caption.height, Math.ceil(caption.implicitHeight))
            compare(screen.height, Math.ceil(screen.implicitHeight))
            fuzzyCompare(caption.y, (64 - (caption.height + 2 + screen.height)) / 2, 0.001)
            fuzzyCompare(screen.y, caption.y + caption.height + 2, 0.001)
            compare(caption.x, 0)
            compare(caption.width, column.width)
            compare(screen.width, column.width)
        }

        function test_texts() {
            const row = makeRow({ width: 500, caption: "Editor", output: "DP-1", window_id: "7" })
            const caption = child(row, "captionText")
            const screen = child(row, "screenText")
            compare(caption.text, "Editor")
            compare(caption.color, "#e0e0f0")
            compare(caption.font.pixelSize, 16)
            compare(caption.horizontalAlignment, Text.AlignLeft)
            compare(caption.verticalAlignment, Text.AlignTop)
            compare(caption.wrapMode, Text.NoWrap)
            compare(screen.text, "DP-1")
            compare(screen.color, "#808098")
            compare(screen.font.pixelSize, 12)
            // An empty output reads "unknown"; anything else, blanks too, as is.
            row.output = ""
            compare(screen.text, "unknown")
            row.output = " "
            compare(screen.text, " ")
            const label = textOf(child(row, "upButton"))
            compare(label.color, "#e0e0f0")
            compare(label.font.pixelSize, 20)
            compare(label.width, Math.ceil(label.implicitWidth))
            fuzzyCompare(label.x, (48 - label.width) / 2, 0.001)
            fuzzyCompare(label.y, (48 - label.height) / 2, 0.001)
        }

        function test_long_caption_elides() {
            const title = "A very long window title that cannot possibly fit into the card at all"
            const row = makeRow({ width: 320, caption: title, output: "DP-1", window_id: "1" })
            const caption = child(row, "captionText")
            verify(caption.implicitWidth > 320 - 132)
            compare(caption.width, 320 - 132)
            compare(caption.truncated, true)
            compare(caption.elide, Text.ElideRight)
            compare(child(row, "upButton").x, 320 - 112)
            compare(child(row, "downButton").x, 320 - 56)
            compare(child(row, "screenText").truncated, false)
        }

        function test_directions_use_the_id_at_tap_time() {
            const row = makeRow({ width: 500, caption: "c", output: "o", window_id: "first" })
            mouseClick(child(row, "upButton"))
            mouseClick(child(row, "upButton"))
            row.window_id = "second"
            mouseClick(child(row, "downButton"))
            compare(shuttleSpy.count, 3)
            const args = i => Array.from(shuttleSpy.signalArguments[i])
            compare(args(0), ["first", "up"])
            compare(args(1), ["first", "up"])
            compare(args(2), ["second", "down"])
        }

        function test_press_released_outside_raises_nothing() {
            const row = makeRow({ width: 500, caption: "c", output: "o", window_id: "1" })
            const down = child(row, "downButton")
            mousePress(down, 24, 24)
            compare(down.color, "#1a5276")
            mouseMove(down, -100, 24)
            mouseRelease(down, -100, 24)
            compare(down.color, "#0f3460")
            compare(shuttleSpy.count, 0)
        }
    }
}
