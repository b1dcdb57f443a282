import QtQuick
import QtTest
import Vanter

// The apps page: which children exist in each state, where the page's
// layout puts them, and the running banner.
TestCase {
    id: tc
    name: "AppsPage"
    when: windowShown

    Component {
        id: windowComponent
        AppsWindow {}
    }

    function init() {
        AppStore.apps = null
        AppStore.running = false
        AppStore.running_app_name = ""
    }

    function makeWindow() {
        const w = createTemporaryObject(windowComponent, tc)
        verify(w)
        waitForRendering(w.contentItem)
        return w
    }

    function child(w, name) {
        return w.find(name)
    }

    function rectOf(w, it) {
        const p = it.mapToItem(w.page, 0, 0)
        return { x: p.x, y: p.y, w: it.width, h: it.height }
    }

    function test_states_data() {
        return [
            { tag: "idle, no model", rows: -1, running: false },
            { tag: "idle, no rows", rows: 0, running: false },
            { tag: "idle, rows", rows: 3, running: false },
            { tag: "running, rows", rows: 3, running: true },
            { tag: "running, no rows", rows: 0, running: true },
        ]
    }

    // Children stack from y 12 with gaps of 10, each 12 from the sides; the
    // list takes what the texts leave, down to 12 above the bottom.
    function test_states(data) {
        const w = makeWindow()
        if (data.rows >= 0)
            w.rows(data.rows)
        AppStore.running = data.running
        AppStore.running_app_name = data.running ? "Terminal" : ""
        const W = w.width
        const H = w.height
        const banner = child(w, "runningBanner")
        const title = child(w, "pageTitle")
        const empty = child(w, "emptyText")
        const list = child(w, "appList")
        if (data.running) {
            verify(banner)
            compare(rectOf(w, banner), { x: 12, y: 12, w: W - 24, h: 56 })
            compare(banner.color, "#1a3a1a")
            compare(banner.radius, 8)
            compare(title, null)
            compare(empty, null)
            compare(list, null)
            return
        }
        compare(banner, null)
        verify(title)
        verify(list)
        compare(title.text, "Apps")
        compare(title.color, "#e0e0f0")
        compare(title.font.pixelSize, 22)
        const titleHeight = Math.ceil(title.implicitHeight)
        compare(rectOf(w, title), { x: 12, y: 12, w: W - 24, h: titleHeight })
        let listTop = 12 + titleHeight + 10
        if (data.rows <= 0) {
            verify(empty)
            compare(empty.text, "No apps configured.\nEdit apps.toml to add apps.")
            compare(empty.color, "#808098")
            compare(empty.font.pixelSize, 14)
            compare(empty.horizontalAlignment, Text.AlignHCenter)
            const emptyHeight = Math.ceil(empty.implicitHeight)
            compare(rectOf(w, empty), { x: 12, y: listTop, w: W - 24, h: emptyHeight })
            listTop += emptyHeight + 10
        } else {
            compare(empty, null)
        }
        compare(rectOf(w, list), { x: 12, y: listTop, w: W - 24, h: H - 12 - listTop })
        list.forceLayout()
        compare(list.count, Math.max(0, data.rows))
    }

    // The conditions follow the store: rows arriving in the model end the
    // empty state, and the running state swaps the banner for the rest.
    function test_transitions() {
        const w = makeWindow()
        verify(child(w, "emptyText"))
        const model = w.setApps([])
        verify(child(w, "emptyText"))
        model.append({ exec: "true", icon: "🖥", name: "Late", url: "" })
        compare(child(w, "emptyText"), null)
        AppStore.running = true
        verify(child(w, "runningBanner"))
        compare(child(w, "appList"), null)
        model.clear()
        compare(child(w, "emptyText"), null)
        AppStore.running = false
        verify(child(w, "emptyText"))
        compare(child(w, "runningBanner"), null)
    }

    // Behind another page an app's start and end change nothing of the page;
    // shown again, it shows the store's state at once.
    function test_hidden_page_follows_the_store_once_shown() {
        const w = makeWindow()
        w.rows(3)
        const list = w.list
        w.page.visible = false
        AppStore.running = true
        AppStore.running_app_name = "Terminal"
        compare(w.list, list)
        compare(child(w, "runningBanner"), null)
        w.page.visible = true
        compare(w.list, null)
        compare(child(w, "bannerText").text, "Running: Terminal")
        w.page.visible = false
        AppStore.running = false
        AppStore.running_app_name = ""
        compare(child(w, "bannerText").text, "Running: Terminal")
        w.page.visible = true
        compare(child(w, "runningBanner"), null)
        verify(w.list)
    }

    // Leaving the list scrolled, running an app and ending it brings a new
    // list back at its top.
    function test_list_returns_at_top() {
        const w = makeWindow()
        w.rows(40)
        const list = w.list
        list.contentY = 1000
        compare(list.contentY, 1000)
        AppStore.running = true
        AppStore.running_app_name = "Terminal"
        compare(w.list, null)
        AppStore.running = false
        AppStore.running_app_name = ""
        verify(w.list)
        verify(w.list !== list)
        compare(w.list.contentY, 0)
        w.list.forceLayout()
        compare(w.list.count, 40)
    }

    function test_banner_data() {
        return [
            { tag: "name", name: "Terminal" },
            { tag: "empty name", name: "" },
            { tag: "long name", name: "A rather long application name that cannot fit the banner at all" },
        ]
    }

    // The text starts 16 from the bar's left; a name that does not fit is
    // cut with "…" so that the text ends 16 before the bar's right.
    function test_banner(data) {
        const w = makeWindow()
        AppStore.running = true
        AppStore.running_app_name = data.name
        const banner = child(w, "runningBanner")
        const text = child(w, "bannerText")
        compare(text.text, "Running: " + data.name)
        compare(text.color, "#90ee90")
        compare(text.font.pixelSize, 16)
        compare(text.verticalAlignment, Text.AlignVCenter)
        compare(text.elide, Text.ElideRight)
        compare(text.x, 16)
        compare(text.y, 0)
        compare(text.height, 56)
        const natural = Math.ceil(text.implicitWidth)
        const inner = banner.width - 32
        if (natural <= inner) {
            compare(text.width, natural)
            compare(text.truncated, false)
        } else {
            compare(text.width, inner)
            compare(text.truncated, true)
        }
        compare(text.truncated, data.tag === "long name")
        // The name changes while the banner stays.
        AppStore.running_app_name = "Other"
        compare(child(w, "runningBanner"), banner)
        compare(text.text, "Running: Other")
    }

    // The children follow the page's width.
    function test_width_follows_page() {
        const w = makeWindow()
        w.rows(2)
        w.width = 700
        tryCompare(w.page, "width", 700)
        compare(w.list.width, 700 - 24)
        compare(child(w, "pageTitle").width, 700 - 24)
        AppStore.running = true
        compare(child(w, "runningBanner").width, 700 - 24)
    }
}
