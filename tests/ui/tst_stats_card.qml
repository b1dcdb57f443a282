import QtQuick
import QtTest
import Vanter

// One statistics card: its layout, its bar graph and its clipping.
TestCase {
    id: tc
    name: "StatCard"
    when: windowShown
    // A black window, so that what the card does not draw reads as black.
    Component {
        id: windowComponent
        Window {
            width: 400
            height: 300
            color: "black"
            visible: true
        }
    }

    Component {
        id: cardComponent
        StatCard { title: "🖥  CPU"; value: "42%" }
    }

    // Measures a text in the value's face at a given size.
    TextMetrics {
        id: metrics
        font.weight: Font.Bold
    }
    function widthAt(text, size) {
        metrics.font.pixelSize = size
        metrics.text = text
        return metrics.advanceWidth
    }

    // The card in a window of its own, for the tests that look at pixels.
    function showCard(props) {
        const window = createTemporaryObject(windowComponent, tc)
        verify(window)
        const card = createTemporaryObject(cardComponent, window.contentItem, props)
        verify(card)
        waitForRendering(card)
        return card
    }

    function makeCard(props) {
        const card = createTemporaryObject(cardComponent, tc, props)
        verify(card)
        return card
    }

    function child(card, name) {
        return findChild(card, name)
    }

    function bars(card) {
        const out = []
        for (let i = 0; ; ++i) {
            const bar = findChild(card, "bar" + i)
            if (!bar)
                return out
            out.push(bar)
        }
    }

    function values(n, v) {
        return Array.from({ length: n }, () => v)
    }

    function test_layout_with_graph() {
        const card = makeCard({ width: 223, height: 220, show_graph: true })
        const title = child(card, "titleText")
        const value = child(card, "valueText")
        const graph = child(card, "graphArea")
        const titleHeight = Math.ceil(title.implicitHeight)
        compare([title.x, title.y, title.width, title.height], [16, 12, 195, titleHeight])
        compare(graph.item !== null, true)
        // The graph sits on the bottom edge; the value takes the rest.
        compare([graph.x, graph.y, graph.width, graph.height], [16, 220 - 60, 195, 60])
        compare([value.x, value.y, value.width], [16, 12 + titleHeight + 4, 195])
        compare(value.y + value.height + 4, graph.y)
        compare(value.font.pixelSize, 48)
        compare(value.font.weight, Font.Bold)
        compare(value.verticalAlignment, Text.AlignVCenter)
        compare(title.font.pixelSize, 14)
        compare(title.color, "#a0a0b8")
        compare(value.color, "#e0e0f0")
        compare(card.color, "#16213e")
        compare(card.radius, 10)
        // An empty history: the area is there, without bars.
        compare(bars(card).length, 0)
        compare(card.minimumHeight, 12 + titleHeight + 4 + Math.ceil(value.implicitHeight) + 4 + 60)
        // As wide as the narrower of its texts' shortest forms, plus 28: the
        // title cut to "…", the value at 20 px ("42%" there) or its "…".
        compare(title.elide, Text.ElideRight)
        const valueMinimum = Math.ceil(Math.min(widthAt("42%", 20), widthAt("…", 20)))
        verify(title.minimumWidth > 0)
        compare(card.minimumWidth, 28 + Math.max(title.minimumWidth, valueMinimum))
    }

    function test_layout_without_graph() {
        const card = makeCard({ width: 223, height: 220, history: values(5, 50) })
        const title = child(card, "titleText")
        const value = child(card, "valueText")
        compare(child(card, "graphArea").item, null)
        compare(bars(card).length, 0)
        compare(value.font.pixelSize, 56)
        const titleHeight = Math.ceil(title.implicitHeight)
        compare(value.y, 12 + titleHeight + 4)
        compare(value.y + value.height, 220 - 12)
        compare(card.minimumHeight, 12 + titleHeight + 4 + Math.ceil(value.implicitHeight) + 12)
        // Switching the graph on and off creates and removes it.
        card.show_graph = true
        compare(bars(card).length, 5)
        compare(value.font.pixelSize, 48)
        compare(value.y + value.height, 220 - 60 - 4)
        card.show_graph = false
        compare(bars(card).length, 0)
        compare(child(card, "graphArea").item, null)
        compare(value.y + value.height, 220 - 12)
    }

    function test_bar_slots() {
        const card = makeCard({ width: 223, height: 220, show_graph: true,
                                history: TestModels.history(values(30, 50)) })
        const list = bars(card)
        compare(list.length, 30)
        for (let i = 0; i < 30; ++i) {
            compare(list[i].x, i * 6.5, "bar " + i)
            compare(list[i].width, 5.5, "bar " + i)
        }
        compare(list[2].x, 13)
        // The slots follow the card's width and the number of values.
        card.width = 88
        compare(bars(card)[1].x, 2)
        compare(bars(card)[1].width, 1)
        card.history = TestModels.history(values(4, 50))
        compare(bars(card).length, 4)
        compare(bars(card)[3].x, 45)
        compare(bars(card)[3].width, 14)
    }

    function test_narrow_slots_data() {
        return [
            { tag: "slot 1.5", width: 28 + 45, slot: 1.5 },
            { tag: "slot 0.5, overlapping", width: 28 + 15, slot: 0.5 },
        ]
    }

    function test_narrow_slots(data) {
        const card = makeCard({ width: data.width, height: 220, show_graph: true,
                                history: values(30, 50) })
        const list = bars(card)
        compare(list.length, 30)
        for (let i = 0; i < 30; ++i) {
            fuzzyCompare(list[i].x, i * data.slot, 1e-9)
            compare(list[i].width, 1)
        }
    }

    function test_bar_heights_data() {
        return [
            { tag: "0", value: 0, height: 1 },
            { tag: "below 0", value: -20, height: 1 },
            { tag: "1", value: 1, height: 1 },
            { tag: "50", value: 50, height: 30 },
            { tag: "100", value: 100, height: 60 },
            { tag: "above 100", value: 250, height: 60 },
            { tag: "NaN", value: NaN, height: 60 },
        ]
    }

    function test_bar_heights(data) {
        const card = makeCard({ width: 223, height: 220, show_graph: true,
                                history: TestModels.history([data.value]) })
        const bar = bars(card)[0]
        compare(bar.height, data.height)
        compare(bar.y, 60 - data.height)
        compare(bar.radius, 0)
        // One value takes the whole width, less the gap of 1.
        compare(bar.width, 194)
    }

    function test_bar_colour_data() {
        return [
            { tag: "default green", accent: undefined, rgb: "#2ecc71", alpha: 153 },
            { tag: "red", accent: "#e94560", rgb: "#e94560", alpha: 153 },
            { tag: "half transparent", accent: "#80f0a500", rgb: "#f0a500", alpha: 77 },
        ]
    }

    function test_bar_colour(data) {
        const props = { width: 223, height: 220, show_graph: true, history: [40, 60] }
        if (data.accent !== undefined)
            props.accent = data.accent
        const card = makeCard(props)
        for (const bar of bars(card)) {
            compare(Qt.rgba(bar.color.r, bar.color.g, bar.color.b, 1), Qt.color(data.rgb))
            compare(Math.round(bar.color.a * 255), data.alpha)
        }
        // The bars follow the accent.
        card.accent = "#e94560"
        compare(Math.round(bars(card)[0].color.a * 255), 153)
        compare(Qt.rgba(bars(card)[0].color.r, bars(card)[0].color.g, bars(card)[0].color.b, 1),
                Qt.color("#e94560"))
    }

    function pixel(image, x, y) {
        return Qt.color(image.pixel(x, y))
    }

    function colourNear(got, want, what) {
        const w = Qt.color(want)
        verify(Math.abs(got.r - w.r) < 0.02 && Math.abs(got.g - w.g) < 0.02
               && Math.abs(got.b - w.b) < 0.02, what + ": " + got + " is not " + want)
    }

    function test_stripe_clipped_by_rounded_card() {
        const card = showCard({ x: 20, y: 20, width: 223, height: 120, accent: "#e94560" })
        const stripe = child(card, "accentStripe")
        compare([stripe.x, stripe.y, stripe.width, stripe.height], [0, 0, 4, 120])
        const image = grabImage(card.parent)
        // The stripe along the left edge, the card beside it.
        colourNear(pixel(image, 20 + 1, 20 + 60), "#e94560", "stripe")
        colourNear(pixel(image, 20 + 3, 20 + 60), "#e94560", "stripe")
        colourNear(pixel(image, 20 + 5, 20 + 60), "#16213e", "card")
        // The card's rounded corners cut the stripe: its corner pixels are
        // outside, the pixels a little further in are drawn.
        colourNear(pixel(image, 20 + 0, 20 + 0), "black", "top-left corner")
        colourNear(pixel(image, 20 + 1, 20 + 2), "black", "top-left corner")
        colourNear(pixel(image, 20 + 0, 20 + 119), "black", "bottom-left corner")
        colourNear(pixel(image, 20 + 3, 20 + 6), "#e94560", "stripe below the corner")
        colourNear(pixel(image, 20 + 3, 20 + 113), "#e94560", "stripe above the corner")
    }

    // A value wider than its room is drawn smaller, at the largest size
    // that fits, down to 20 px; the card's width never changes for it.
    function test_value_shrinks_to_fit_data() {
        return [
            { tag: "fits at 48", graph: true, value: "42%", size: 48 },
            { tag: "fits at 56", graph: false, value: "85°C", size: 56 },
            { tag: "memory at 48", graph: true, value: "7.6 / 16 GB", shrinks: true },
            { tag: "memory at 48, wider", graph: true, value: "12.3 / 15.5 GB", shrinks: true },
            { tag: "temperature at 56", graph: false, value: "1234.5°C", shrinks: true },
        ]
    }

    function test_value_shrinks_to_fit(data) {
        const card = makeCard({ width: 223, height: 220, show_graph: data.graph, value: data.value })
        const value = child(card, "valueText")
        const own = data.graph ? 48 : 56
        const size = value.font.pixelSize
        if (data.size !== undefined)
            compare(size, data.size)
        else
            verify(size < own && size >= 20, "size " + size)
        verify(widthAt(data.value, size) <= 195, "fits at " + size)
        // The largest size that fits: one pixel more would not.
        if (size < own)
            verify(widthAt(data.value, size + 1) > 195, "would fit at " + (size + 1))
        compare(value.truncated, false)
        verify(value.paintedWidth <= 195)
        compare([card.width, value.width], [223, 195])
        // Wider again, the value grows back to its own size.
        card.width = 1000
        compare(value.font.pixelSize, own)
    }

    function test_long_value_shrinks_to_the_floor_then_elides() {
        const card = showCard({ x: 20, y: 20, width: 150, height: 120,
                                value: "123456789 / 123456789 GB" })
        const value = child(card, "valueText")
        compare(value.font.pixelSize, 20)
        verify(widthAt(value.text, 20) > 122)
        compare(value.elide, Text.ElideRight)
        compare(value.wrapMode, Text.NoWrap)
        compare(value.truncated, true)
        verify(value.paintedWidth <= 122)
        const image = grabImage(card.parent)
        // Text pixels in the room; right of it, up to the card's edge, only
        // the card, and beyond the card nothing.
        const row = Math.round(20 + value.y + value.height / 2)
        let lit = false
        for (let x = 20 + 16; x < 20 + 138; ++x)
            lit = lit || pixel(image, x, row).r > 0.5
        verify(lit, "the value text is drawn")
        for (let x = 20 + 139; x < 20 + 148; ++x)
            colourNear(pixel(image, x, row), "#16213e", "right of the value at " + x)
        for (let x = 20 + 151; x < 400; ++x)
            colourNear(pixel(image, x, row), "black", "outside the card at " + x)
    }
}
