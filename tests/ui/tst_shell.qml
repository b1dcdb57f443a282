import QtQuick
import QtTest
import Vanter

// The window frame, top bar and tab bar of the root component.
TestCase {
    id: tc
    name: "Shell"
    when: windowShown

    Component {
        id: appComponent
        App { visible: true }
    }

    SignalSpy { id: tabSpy; signalName: "active_tab_changed" }
    SignalSpy { id: closeSpy; signalName: "close_app" }

    function init() {
        AppStore.running = false
        AppStore.running_app_name = ""
        StatsStore.battery_percent = 0
        StatsStore.battery_charging = false
        StatsStore.clock = "--:--"
    }

    Component {
        id: hiddenAppComponent
        App { visible: false }
    }

    readonly property var laterPages: ["statsPage", "shuttlePage", "appsPage"]

    function built(app, name) {
        return findChild(app.contentItem, name) !== null
    }

    // Game mode (three tabs) unless desktop is true (four tabs). Every page
    // is built once the first frame is on the screen.
    function makeApp(w, h, desktop) {
        const app = createTemporaryObject(appComponent, tc,
                                          { width: w, height: h, desktop_mode: !!desktop })
        verify(app)
        tryVerify(() => laterPages.every(name => built(app, name)), 5000,
                  "the hidden pages after the first frame")
        tabSpy.target = app
        tabSpy.clear()
        closeSpy.target = app
        closeSpy.clear()
        return app
    }

    // The first frame waits only for the keyboard page and the bars. A tab
    // tapped before that frame builds its page at once and shows it; the
    // frame builds the rest, and a built page stays when another is shown.
    function test_hidden_pages_are_built_after_the_first_frame() {
        const app = createTemporaryObject(hiddenAppComponent, tc,
                                          { width: 480, height: 800, desktop_mode: true })
        verify(app)
        verify(built(app, "keyboardPage"))
        compare(laterPages.filter(name => built(app, name)), [])
        // No frame comes while the window is hidden.
        wait(100)
        compare(laterPages.filter(name => built(app, name)), [])

        tabSpy.target = app
        tabSpy.clear()
        tap(app, "statsButton")
        compare(tabSpy.count, 1)
        compare(laterPages.filter(name => built(app, name)), ["statsPage"])
        const stats = item(app, "statsPage")
        compare(stats.visible, true)
        compare(rectOf(stats), { x: 0, y: 40, w: 480, h: 704 })
        compare(item(app, "keyboardPage").visible, false)
        // Another tab: the statistics page is hidden, not destroyed.
        tap(app, "windowsButton")
        compare(item(app, "shuttlePage").visible, true)
        verify(item(app, "statsPage") === stats)
        compare(stats.visible, false)
        verify(!built(app, "appsPage"))

        app.visible = true
        tryVerify(() => built(app, "appsPage"), 5000, "the apps page after the first frame")
        compare(item(app, "appsPage").visible, false)
        verify(item(app, "statsPage") === stats)
        compare(item(app, "shuttlePage").visible, true)
    }

    function item(app, name) {
        const found = findChild(app.contentItem, name)
        verify(found, name)
        return found
    }

    function tap(app, name) {
        mouseClick(item(app, name))
    }

    function rectOf(it) {
        const p = it.mapToItem(null, 0, 0)
        return { x: p.x, y: p.y, w: it.width, h: it.height }
    }

    function test_bands_data() {
        return [
            { tag: "480x800 game", w: 480, h: 800, desktop: false },
            { tag: "1620x1080 game", w: 1620, h: 1080, desktop: false },
            { tag: "480x800 desktop", w: 480, h: 800, desktop: true },
            { tag: "1620x1080 desktop", w: 1620, h: 1080, desktop: true },
        ]
    }

    function test_bands(data) {
        const app = makeApp(data.w, data.h, data.desktop)
        compare(rectOf(item(app, "topBar")), { x: 0, y: 0, w: data.w, h: 40 })
        compare(rectOf(item(app, "pageArea")), { x: 0, y: 40, w: data.w, h: data.h - 96 })
        compare(rectOf(item(app, "tabBar")), { x: 0, y: data.h - 56, w: data.w, h: 56 })
        // Every page fills the page area.
        for (const page of ["keyboardPage", "statsPage", "shuttlePage", "appsPage"])
            compare(rectOf(item(app, page)), { x: 0, y: 40, w: data.w, h: data.h - 96 }, page)
        // The buttons: natural widths plus an equal share of the rest, from
        // x 4 with gaps of 4, the last ending at W - 4, 48 high at y 4. The
        // window-shuttle button is there in desktop mode only.
        const names = ["keyboardButton", "statsButton", "appsButton"]
        if (data.desktop)
            names.push("windowsButton")
        compare(item(app, "windowsButton").visible, data.desktop)
        const buttons = names.map(n => item(app, n))
        const natural = buttons.map(b => b.naturalWidth)
        const n = buttons.length
        const share = (data.w - 4 * (n + 1) - natural.reduce((a, b) => a + b, 0)) / n
        compare(item(app, "tabBar").minimumWidth, 4 * (n + 1) + natural.reduce((a, b) => a + b, 0))
        let x = 4
        for (let i = 0; i < n; ++i) {
            const r = rectOf(buttons[i])
            fuzzyCompare(r.x, x, 0.01)
            fuzzyCompare(r.w, natural[i] + share, 0.01)
            compare(r.y, data.h - 56 + 4)
            compare(r.h, 48)
            x += r.w + 4
        }
        fuzzyCompare(x - 4, data.w - 4, 0.01)
    }

    function test_window_settings() {
        const app = makeApp(480, 800)
        compare(app.title, "Vanter")
        compare(app.color, "#1a1a2e")
        compare(app.minimumHeight, 96)
        const bar = item(app, "topBar")
        verify(app.minimumWidth >= bar.minimumWidth)
        compare(app.minimumWidth, Math.max(bar.minimumWidth, item(app, "tabBar").minimumWidth))
    }

    function test_battery_data() {
        return [
            { tag: "initial", percent: 0, charging: false, text: "🔋 0%", color: "#e94560" },
            { tag: "19.6", percent: 19.6, charging: false, text: "🔋 20%", color: "#e94560" },
            { tag: "20.0", percent: 20.0, charging: false, text: "🔋 20%", color: "#e0e0f0" },
            { tag: "57.5 charging", percent: 57.5, charging: true, text: "⚡ 58%", color: "#e0e0f0" },
            { tag: "57.4", percent: 57.4, charging: false, text: "🔋 57%", color: "#e0e0f0" },
            { tag: "100", percent: 100, charging: false, text: "🔋 100%", color: "#e0e0f0" },
        ]
    }

    function test_battery(data) {
        const app = makeApp(480, 800)
        StatsStore.battery_percent = data.percent
        StatsStore.battery_charging = data.charging
        const battery = item(app, "batteryText")
        compare(battery.text, data.text)
        compare(battery.color, data.color)
    }

    function test_top_bar_texts() {
        const app = makeApp(480, 800)
        compare(item(app, "clockText").text, "--:--")
        StatsStore.clock = "09:05"
        compare(item(app, "clockText").text, "09:05")
        const status = item(app, "statusText")
        compare(status.text, "Steam Game Mode")
        compare(status.color, "#a0a0b8")
        compare(item(app, "clockText").color, "#e0e0f0")
    }

    function test_top_bar_layout() {
        const app = makeApp(480, 800)
        const clock = item(app, "clockText")
        const status = item(app, "statusText")
        const battery = item(app, "batteryText")
        // Wide enough: natural widths, clock at 16, battery ending at W - 16,
        // the status label with equal gaps on both sides.
        compare(clock.x, 16)
        compare(clock.width, Math.ceil(clock.implicitWidth))
        fuzzyCompare(battery.x + battery.width, 480 - 16, 0.01)
        compare(status.width, Math.ceil(status.implicitWidth))
        fuzzyCompare(status.x - (clock.x + clock.width),
                     battery.x - (status.x + status.width), 0.01)
        compare(status.truncated, false)
        // Too narrow: side by side from 16, only the status label gives up
        // width and elides.
        const bar = item(app, "topBar")
        bar.width = Qt.binding(() => bar.minimumWidth + 10)
        compare(clock.x, 16)
        compare(clock.width, Math.ceil(clock.implicitWidth))
        fuzzyCompare(status.x, 16 + clock.width, 0.01)
        fuzzyCompare(battery.x, status.x + status.width, 0.01)
        compare(battery.width, Math.ceil(battery.implicitWidth))
        verify(status.width < Math.ceil(status.implicitWidth))
        compare(status.truncated, true)
    }

    // Which pages show and which button is lit for each tab value.
    function checkTab(app, tab) {
        compare(app.active_tab, tab)
        const running = AppStore.running
        compare(item(app, "keyboardPage").visible, tab === 0)
        compare(item(app, "statsPage").visible, tab === 1)
        compare(item(app, "shuttlePage").visible, tab === 3)
        compare(item(app, "appsPage").visible, tab === 2)
        compare(item(app, "keyboardButton").active, tab === 0)
        compare(item(app, "statsButton").active, tab === 1)
        compare(item(app, "appsButton").active, tab === 2)
        compare(item(app, "windowsButton").active, tab === 3)
        compare(item(app, "appsButton").icon, running && tab === 2 ? "✕" : "🚀")
        compare(item(app, "windowsButton").icon, "🪟")
    }

    function test_tabs_data() {
        return [
            { tag: "0 -> keyboard", from: 0, running: false, button: "keyboardButton", to: 0, raised: 0 },
            { tag: "1 -> stats again", from: 1, running: false, button: "statsButton", to: 1, raised: 1 },
            { tag: "0 -> apps", from: 0, running: false, button: "appsButton", to: 2, raised: 2 },
            { tag: "2 idle -> apps again", from: 2, running: false, button: "appsButton", to: 2, raised: 2 },
            { tag: "0 running -> apps", from: 0, running: true, button: "appsButton", to: 2, raised: 2 },
            { tag: "2 running -> close", from: 2, running: true, button: "appsButton", to: 2, raised: -1 },
            { tag: "5 -> apps", from: 5, running: false, button: "appsButton", to: 2, raised: 2 },
            { tag: "5 -> keyboard", from: 5, running: true, button: "keyboardButton", to: 0, raised: 0 },
            { tag: "2 running -> stats", from: 2, running: true, button: "statsButton", to: 1, raised: 1 },
            { tag: "desktop 0 -> windows", desktop: true, from: 0, running: false, button: "windowsButton", to: 3, raised: 3 },
            { tag: "desktop 3 -> windows again", desktop: true, from: 3, running: false, button: "windowsButton", to: 3, raised: 3 },
            { tag: "desktop 3 running -> windows", desktop: true, from: 3, running: true, button: "windowsButton", to: 3, raised: 3 },
            { tag: "desktop 3 running -> apps", desktop: true, from: 3, running: true, button: "appsButton", to: 2, raised: 2 },
            { tag: "desktop 2 running -> close", desktop: true, from: 2, running: true, button: "appsButton", to: 2, raised: -1 },
            { tag: "desktop 2 idle -> apps again", desktop: true, from: 2, running: false, button: "appsButton", to: 2, raised: 2 },
            { tag: "desktop 3 -> keyboard", desktop: true, from: 3, running: false, button: "keyboardButton", to: 0, raised: 0 },
        ]
    }

    function test_tabs(data) {
        const app = makeApp(480, 800, data.desktop)
        AppStore.running = data.running
        app.active_tab = data.from
        tabSpy.clear()
        checkTab(app, data.from)
        // The tab is already written when the callback runs.
        let seen = -100
        const handler = tab => { seen = app.active_tab }
        app.active_tab_changed.connect(handler)
        tap(app, data.button)
        app.active_tab_changed.disconnect(handler)
        checkTab(app, data.to)
        if (data.raised < 0) {
            compare(tabSpy.count, 0)
            compare(closeSpy.count, 1)
        } else {
            compare(tabSpy.count, 1)
            compare(tabSpy.signalArguments[0][0], data.raised)
            compare(seen, data.raised)
            compare(closeSpy.count, 0)
        }
    }

    function test_program_writes_raise_nothing() {
        const app = makeApp(480, 800)
        // Tab 3 shows the window-shuttle page in either mode.
        for (const tab of [2, 1, 5, 3, 0]) {
            app.active_tab = tab
            checkTab(app, tab)
        }
        compare(tabSpy.count, 0)
        compare(closeSpy.count, 0)
        // 5 shows no page and lights no button; a tap selects again.
        app.active_tab = 5
        tap(app, "statsButton")
        checkTab(app, 1)
    }

    function test_close_icon_follows_running() {
        const app = makeApp(480, 800)
        AppStore.running = true
        app.active_tab = 0
        compare(item(app, "appsButton").icon, "🚀")
        tap(app, "appsButton")
        compare(item(app, "appsButton").icon, "✕")
        tap(app, "appsButton")
        compare(closeSpy.count, 1)
        compare(app.active_tab, 2)
        compare(item(app, "appsButton").icon, "✕")
        AppStore.running = false
        compare(item(app, "appsButton").icon, "🚀")
    }

    function test_forwarding() {
        const app = makeApp(480, 800)
        const keys = []
        const launches = []
        const shuttles = []
        let refreshes = 0
        app.key_pressed.connect(k => keys.push(k))
        app.launch_app.connect(i => launches.push(i))
        app.shuttle_window.connect((id, d) => shuttles.push([id, d]))
        app.refresh_windows.connect(() => refreshes++)
        item(app, "keyboardPage").key_tapped("a")
        item(app, "appsPage").launch_app(3)
        item(app, "shuttlePage").shuttle("42", "down")
        item(app, "shuttlePage").refresh()
        compare(keys, ["a"])
        compare(launches, [3])
        compare(shuttles, [["42", "down"]])
        compare(refreshes, 1)
    }
}
