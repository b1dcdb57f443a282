import QtQuick
import QtTest
import Vanter

// One key: its tile, its label placement, what it reports to its row, and
// which pointer sequences count as a tap.
TestCase {
    id: tc
    name: "KeyCap"
    when: windowShown
    width: 400
    height: 300
    // A TestCase hides itself; the keys live in it and must take input.
    visible: true

    Component {
        id: keyComponent
        KeyCap { x: 10; y: 10; width: 100; height: 60 }
    }

    SignalSpy { id: clickSpy; signalName: "clicked" }

    function makeKey(props) {
        const key = createTemporaryObject(keyComponent, tc, props || {})
        verify(key)
        clickSpy.target = key
        clickSpy.clear()
        return key
    }

    function labelOf(key) {
        const text = findChild(key, "label")
        verify(text)
        return text
    }

    function test_tile() {
        const key = makeKey({ label: "q" })
        compare(key.radius, 6)
        compare(key.border.width, 1)
        compare(key.border.color, "#2a2a4a")
        compare(key.color, "#16213e")
        compare(key.stretch, 1.0)
        const text = labelOf(key)
        compare(text.color, "#e0e0f0")
        compare(text.font.pixelSize, 18)
    }

    function test_label_natural_size_and_centred_data() {
        return [
            { tag: "letter", label: "q", w: 100, h: 60 },
            { tag: "shift on", label: "⇧ ON", w: 100, h: 60 },
            { tag: "backspace", label: "⌫", w: 37.3, h: 48 },
            { tag: "narrower than label", label: "Enter", w: 20, h: 48 },
        ]
    }

    function test_label_natural_size_and_centred(data) {
        const key = makeKey({ label: data.label, width: data.w, height: data.h })
        const text = labelOf(key)
        verify(text.implicitWidth > 0)
        compare(text.width, Math.ceil(text.implicitWidth))
        compare(text.height, Math.ceil(text.implicitHeight))
        fuzzyCompare(text.x, (data.w - text.width) / 2, 1e-4)
        fuzzyCompare(text.y, (data.h - text.height) / 2, 1e-4)
        compare(text.clip, false)
        compare(text.wrapMode, Text.NoWrap)
        // What the row reads.
        compare(key.naturalWidth, text.width)
        compare(key.naturalHeight, text.height)
        compare(key.minimumHeight, Math.max(48, text.height))
    }

    function test_layout_information_follows_label() {
        const key = makeKey({ label: "⇧" })
        const narrow = key.naturalWidth
        key.label = "⇧ ON"
        verify(key.naturalWidth > narrow)
        compare(key.naturalWidth, labelOf(key).width)
    }

    function test_empty_label() {
        const key = makeKey({ label: "" })
        compare(key.naturalWidth, 0)
        compare(key.minimumHeight, 48)
        compare(key.color, "#16213e")
        mouseClick(key)
        compare(clickSpy.count, 1)
    }

    function test_press_colour_and_release_outside() {
        const key = makeKey({ label: "a" })
        mousePress(key, 50, 30)
        compare(key.color, "#0f3460")
        mouseMove(key, 150, 30)
        mouseRelease(key, 150, 30)
        compare(key.color, "#16213e")
        compare(clickSpy.count, 0)
    }

    function test_press_outside_release_inside() {
        const key = makeKey({ label: "a" })
        mousePress(tc, 300, 200)
        mouseMove(key, 50, 30)
        mouseRelease(key, 50, 30)
        compare(key.color, "#16213e")
        compare(clickSpy.count, 0)
    }

    function test_taps_count_once_each() {
        const key = makeKey({ label: "a" })
        // A corner outside the rounded outline is still the key.
        mouseClick(key, 0, 0)
        compare(clickSpy.count, 1)
        mouseClick(key, 99, 59)
        compare(clickSpy.count, 2)
        // A double click is two taps and nothing more.
        mouseDoubleClickSequence(key, 50, 30)
        compare(clickSpy.count, 4)
        compare(key.color, "#16213e")
    }

    function test_no_handler() {
        const key = makeKey({ label: "a" })
        clickSpy.target = null
        mouseClick(key)
        compare(key.color, "#16213e")
    }
}
