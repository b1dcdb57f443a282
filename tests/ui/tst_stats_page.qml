import QtQuick
import QtTest
import Vanter

// The statistics page: its grid, the texts and accents it shows of
// StatsStore, its graphs and the placeholder.
TestCase {
    id: tc
    name: "StatsPage"
    when: windowShown
    // The pages made here are shown: a hidden one reads nothing of the store.
    visible: true

    Component {
        id: pageComponent
        Stats { width: 480; height: 704 }
    }
    Component {
        id: appComponent
        App { visible: true; width: 480; height: 800 }
    }

    readonly property var cardNames: ["cpuCard", "gpuCard", "cpuTempCard", "gpuTempCard", "memCard"]
    readonly property string green: "#2ecc71"
    readonly property string amber: "#f0a500"
    readonly property string red: "#e94560"

    function resetStore() {
        StatsStore.cpu_usage = 0
        StatsStore.gpu_usage = 0
        StatsStore.cpu_temp = 0
        StatsStore.gpu_temp = 0
        StatsStore.mem_used = 0
        StatsStore.mem_total = 16
        StatsStore.cpu_history = null
        StatsStore.gpu_history = null
        StatsStore.mem_history = null
    }

    function makePage() {
        const page = createTemporaryObject(pageComponent, tc)
        verify(page)
        return page
    }

    function child(parent, name) {
        const found = findChild(parent, name)
        verify(found, name)
        return found
    }

    function valueOf(page, card) {
        return child(child(page, card), "valueText").text
    }

    function barCount(card) {
        let n = 0
        while (findChild(card, "bar" + n))
            ++n
        return n
    }

    function rectIn(page, item) {
        const p = item.mapToItem(page, 0, 0)
        return [p.x, p.y, item.width, item.height]
    }

    // Runs before any test writes the store: what a new App shows.
    function initTestCase() {
        const page = makePage()
        compare(cardNames.map(n => valueOf(page, n)), ["0%", "0%", "0°C", "0°C", "0 / 16 GB"])
        for (const n of cardNames) {
            compare(child(page, n).accent, green, n)
            compare(barCount(child(page, n)), 0, n)
        }
    }

    function init() {
        resetStore()
    }

    function test_grid() {
        const page = makePage()
        compare(page.color, "#1a1a2e")
        const names = cardNames.concat(["fpsPlaceholder"])
        const xs = [12, 245]
        const ys = [12, 242, 472]
        for (let i = 0; i < 6; ++i)
            compare(rectIn(page, child(page, names[i])), [xs[i % 2], ys[Math.floor(i / 2)], 223, 220],
                    names[i])
        // Titles and graphs.
        compare(names.slice(0, 5).map(n => child(child(page, n), "titleText").text),
                ["🖥  CPU", "🎮  GPU", "🌡  CPU Temp", "🌡  GPU Temp", "💾  RAM"])
        compare(cardNames.map(n => child(page, n).show_graph), [true, true, false, false, true])
    }

    function test_grid_in_the_shell() {
        const app = createTemporaryObject(appComponent, tc)
        verify(app)
        app.active_tab = 1
        const page = child(app.contentItem, "statsPage")
        compare([page.width, page.height], [480, 704])
        compare(rectIn(page, child(page, "memCard")), [12, 472, 223, 220])
        compare(rectIn(page, child(page, "fpsPlaceholder")), [245, 472, 223, 220])
    }

    function test_rows_share_equally_unless_a_minimum_demands_more() {
        const page = makePage()
        const cpu = child(page, "cpuCard")
        const temp = child(page, "cpuTempCard")
        // The rows with graphs need more than the middle row.
        verify(cpu.minimumHeight > temp.minimumHeight)
        compare(page.minimumHeight, 24 + 20 + 2 * cpu.minimumHeight + temp.minimumHeight)
        compare(page.minimumWidth, 24 + child(page, "memCard").minimumWidth + 10
                                   + child(page, "fpsPlaceholder").minimumWidth)
        // Just below three equal minimum rows: the middle row gives way.
        page.height = 24 + 20 + 3 * cpu.minimumHeight - 6
        compare(cpu.height, cpu.minimumHeight)
        compare(temp.height, cpu.minimumHeight - 6)
        compare(child(page, "memCard").height, cpu.minimumHeight)
        // Too small for every minimum: the rows keep them and overflow.
        page.height = 100
        compare(cpu.height, cpu.minimumHeight)
        compare(temp.height, temp.minimumHeight)
        compare(temp.y, 12 + cpu.minimumHeight + 10)
        // The cells of a row share its width equally; the placeholder's
        // text asks for more than a card, and gets it only when it must.
        const fps = child(page, "fpsPlaceholder")
        const mem = child(page, "memCard")
        page.width = 24 + 10 + 2 * fps.minimumWidth
        compare(mem.width, fps.minimumWidth)
        compare(fps.width, fps.minimumWidth)
        verify(fps.minimumWidth > mem.minimumWidth + 40)
        page.width = 24 + 10 + fps.minimumWidth + mem.minimumWidth + 40
        compare(fps.width, fps.minimumWidth)
        compare(mem.width, mem.minimumWidth + 40)
        compare(cpu.width, (fps.minimumWidth + mem.minimumWidth + 40) / 2)
    }

    function test_usage_texts_and_accents_data() {
        return [
            { tag: "42.4", value: 42.4, text: "42%", accent: green },
            { tag: "59.5", value: 59.5, text: "60%", accent: green },
            { tag: "60", value: 60, text: "60%", accent: amber },
            { tag: "84.6", value: 84.6, text: "85%", accent: amber },
            { tag: "85", value: 85, text: "85%", accent: red },
            { tag: "NaN", value: NaN, text: "NaN%", accent: green },
        ]
    }

    function test_usage_texts_and_accents(data) {
        const page = makePage()
        StatsStore.cpu_usage = data.value
        compare(valueOf(page, "cpuCard"), data.text)
        compare(child(page, "cpuCard").accent, data.accent)
        compare(valueOf(page, "gpuCard"), "0%")
        StatsStore.gpu_usage = data.value
        compare(valueOf(page, "gpuCard"), data.text)
        compare(child(page, "gpuCard").accent, data.accent)
    }

    function test_temperature_texts_and_accents_data() {
        return [
            { tag: "64.6", value: 64.6, text: "65°C", accent: green },
            { tag: "65", value: 65, text: "65°C", accent: amber },
            { tag: "84.9", value: 84.9, text: "85°C", accent: amber },
            { tag: "85", value: 85, text: "85°C", accent: red },
            { tag: "-0.3", value: -0.3, text: "-0°C", accent: green },
            { tag: "NaN", value: NaN, text: "NaN°C", accent: green },
        ]
    }

    function test_temperature_texts_and_accents(data) {
        const page = makePage()
        StatsStore.cpu_temp = data.value
        compare(valueOf(page, "cpuTempCard"), data.text)
        compare(child(page, "cpuTempCard").accent, data.accent)
        StatsStore.gpu_temp = data.value
        compare(valueOf(page, "gpuTempCard"), data.text)
        compare(child(page, "gpuTempCard").accent, data.accent)
    }

    function test_memory_text_and_accent_data() {
        return [
            { tag: "4.25 of 16", used: 4.25, total: 16, text: "4.3 / 16 GB", accent: green },
            { tag: "9.5 of 16", used: 9.5, total: 16, text: "9.5 / 16 GB", accent: green },
            { tag: "9.6 of 16", used: 9.6, total: 16, text: "9.6 / 16 GB", accent: amber },
            { tag: "13.6 of 16", used: 13.6, total: 16, text: "13.6 / 16 GB", accent: red },
            { tag: "total 0", used: 3, total: 0, text: "3 / 0 GB", accent: green },
            { tag: "total NaN", used: 3, total: NaN, text: "3 / NaN GB", accent: green },
        ]
    }

    function test_memory_text_and_accent(data) {
        const page = makePage()
        StatsStore.mem_used = data.used
        StatsStore.mem_total = data.total
        compare(valueOf(page, "memCard"), data.text)
        compare(child(page, "memCard").accent, data.accent)
    }

    function test_histories() {
        const page = makePage()
        const values = Array.from({ length: 30 }, (_, i) => i * 100 / 29)
        StatsStore.cpu_history = TestModels.history(values)
        StatsStore.gpu_history = TestModels.history([0, 50])
        StatsStore.mem_history = TestModels.history([NaN])
        const cpu = child(page, "cpuCard")
        compare(barCount(cpu), 30)
        compare(child(cpu, "bar1").x, 6.5)
        compare(child(cpu, "bar1").width, 5.5)
        compare(child(cpu, "bar0").height, 1)
        compare(child(cpu, "bar29").height, 60)
        compare(barCount(child(page, "gpuCard")), 2)
        compare(child(child(page, "gpuCard"), "bar1").height, 30)
        compare(child(child(page, "memCard"), "bar0").height, 60)
        compare(barCount(child(page, "cpuTempCard")), 0)
        compare(barCount(child(page, "gpuTempCard")), 0)
        // The bars take the card's accent at 60 % opacity.
        StatsStore.cpu_usage = 90
        compare(Math.round(child(cpu, "bar0").color.a * 255), 153)
        compare(Qt.rgba(child(cpu, "bar0").color.r, child(cpu, "bar0").color.g,
                        child(cpu, "bar0").color.b, 1), Qt.color(red))
        // A new model replaces the bars as a whole.
        StatsStore.cpu_history = TestModels.history([10])
        compare(barCount(cpu), 1)
        compare(child(cpu, "bar0").width, 194)
    }

    // Behind another page the page follows no store write; shown again, it
    // shows the store's values at once.
    function test_hidden_page_follows_the_store_once_shown() {
        const page = makePage()
        StatsStore.cpu_usage = 42
        StatsStore.cpu_history = TestModels.history([42])
        page.visible = false
        const cpu = child(page, "cpuCard")
        const shows = () => [valueOf(page, "cpuCard"), cpu.accent.toString(), barCount(cpu),
                             valueOf(page, "memCard")]
        const hidden = shows()
        StatsStore.cpu_usage = 90
        StatsStore.mem_used = 15
        StatsStore.cpu_history = TestModels.history([10, 20, 90])
        compare(shows(), hidden)
        page.visible = true
        compare(valueOf(page, "cpuCard"), "90%")
        compare(cpu.accent, Qt.color(red))
        compare(barCount(cpu), 3)
        compare(valueOf(page, "memCard"), "15 / 16 GB")
    }

    // Every value is shown whole in the desktop window's 223-wide cards,
    // smaller where it must be; the game-mode page keeps the cards' own
    // sizes.
    function test_values_fit_their_cards_data() {
        return [
            { tag: "7.6 of 16", card: "memCard", used: 7.6, total: 16, text: "7.6 / 16 GB" },
            { tag: "12.3 of 15.5", card: "memCard", used: 12.3, total: 15.5, text: "12.3 / 15.5 GB" },
            { tag: "999.9 of 999.9", card: "memCard", used: 999.9, total: 999.9,
              text: "999.9 / 999.9 GB" },
            { tag: "NaN°C", card: "cpuTempCard", temp: NaN, text: "NaN°C" },
        ]
    }

    function test_values_fit_their_cards(data) {
        const page = makePage()
        if (data.temp !== undefined)
            StatsStore.cpu_temp = data.temp
        else {
            StatsStore.mem_used = data.used
            StatsStore.mem_total = data.total
        }
        const card = child(page, data.card)
        const value = child(card, "valueText")
        compare(value.text, data.text)
        compare([card.width, card.height], [223, 220])
        compare(card.contentWidth, 195)
        verify(value.paintedWidth <= card.contentWidth,
               value.paintedWidth + " px at " + value.font.pixelSize + " px")
        compare(value.truncated, false)
        verify(value.font.pixelSize >= 20)

        page.width = 1620
        page.height = 984
        compare(value.font.pixelSize, card.show_graph ? 48 : 56)
        compare(value.truncated, false)
        verify(value.paintedWidth <= card.contentWidth)
    }

    function test_value_fonts() {
        const page = makePage()
        page.width = 1620
        page.height = 984
        compare(cardNames.map(n => child(child(page, n), "valueText").font.pixelSize),
                [48, 48, 56, 56, 48])
    }

    function test_placeholder() {
        const page = makePage()
        const fps = child(page, "fpsPlaceholder")
        compare(fps.opacity, 0.3)
        // Drawn as one group, so the text does not let the card show through.
        compare(fps.layer.enabled, true)
        const text = child(fps, "placeholderText")
        compare(text.text, "FPS\n(coming soon)")
        compare(text.font.pixelSize, 14)
        compare(text.color, "#a0a0b8")
        compare(text.horizontalAlignment, Text.AlignHCenter)
        compare(text.lineCount, 2)
        compare([text.width, text.height],
                [Math.ceil(text.implicitWidth), Math.ceil(text.implicitHeight)])
        compare(text.x, (223 - text.width) / 2)
        compare(text.y, (220 - text.height) / 2)
        // Nothing the store holds reaches it.
        StatsStore.mem_used = 15
        StatsStore.cpu_usage = 99
        compare(text.text, "FPS\n(coming soon)")
        compare(fps.opacity, 0.3)
    }
}
