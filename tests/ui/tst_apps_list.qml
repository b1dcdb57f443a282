import QtQuick
import QtTest
import Vanter

// The app list: virtualised rows of 80, no drag panning, wheel and scroll
// bar scrolling held inside the content, the 14 px bars over the tiles, and
// content wider than the list when a tile's minimum demands it.
TestCase {
    id: tc
    name: "AppList"
    when: windowShown

    Component {
        id: windowComponent
        AppsWindow {}
    }

    SignalSpy { id: launchSpy; signalName: "launch_app" }

    function init() {
        AppStore.apps = null
        AppStore.running = false
        AppStore.running_app_name = ""
        StylePalette.dark = false
    }

    // A page whose list holds n rows, laid out.
    function makeList(n) {
        const w = createTemporaryObject(windowComponent, tc)
        verify(w)
        waitForRendering(w.contentItem)
        w.rows(n)
        w.list.forceLayout()
        // The list looks at its scroll bars' need once the layout settles.
        wait(0)
        launchSpy.target = w.page
        launchSpy.clear()
        return w.list
    }

    function tiles(list) {
        const out = []
        const items = list.contentItem.children
        for (let i = 0; i < items.length; ++i)
            if (items[i].minimumWidth !== undefined)
                out.push(items[i])
        return out.sort((a, b) => a.index - b.index)
    }

    function maxY(list) {
        return Math.max(0, list.contentHeight - list.height)
    }

    // A scroll bar shows when it exists and is visible: the list makes its
    // bars only once the content first fails to fit.
    function shows(bar) {
        return bar !== null && bar.visible
    }

    function scrollTo(list, y) {
        list.contentY = y
        list.forceLayout()
    }

    // Tiles exist for exactly the rows that intersect the view, each at
    // y = 80 x row and as wide as the list.
    function test_virtualised_data() {
        return [
            { tag: "top", at: 0 },
            { tag: "inside a row", at: 1234 },
            { tag: "on a row boundary", at: 8000 },
            { tag: "bottom", at: -1 },
        ]
    }
    function test_virtualised(data) {
        const list = makeList(200)
        compare(list.contentHeight, 80 * 200)
        const y = data.at < 0 ? maxY(list) : data.at
        scrollTo(list, y)
        compare(list.contentY, y)
        const first = Math.floor(y / 80)
        const last = Math.min(199, Math.ceil((y + list.height) / 80) - 1)
        const shown = tiles(list)
        compare(shown.map(t => t.index), Array.from({ length: last - first + 1 }, (_, i) => first + i))
        for (const t of shown) {
            compare(t.y, 80 * t.index)
            compare(t.x, 0)
            compare(t.width, list.width)
            compare(findChild(t, "nameText").text, "App " + t.index)
        }
    }

    // Pressing on a tile and moving does not scroll the list; released off
    // the tile, nothing is raised.
    function test_press_and_move() {
        const list = makeList(50)
        scrollTo(list, 400)
        const tile = tiles(list)[2]
        mousePress(tile, 100, 40)
        for (let dy = -20; dy >= -300; dy -= 20)
            mouseMove(tile, 100, 40 + dy)
        mouseRelease(tile, 100, -260)
        compare(list.contentY, 400)
        compare(launchSpy.count, 0)
        // Downwards too, released on the same tile: a tap, no scroll.
        mousePress(tile, 100, 10)
        mouseMove(tile, 120, 40)
        mouseMove(tile, 140, 70)
        mouseRelease(tile, 140, 70)
        compare(list.contentY, 400)
        compare(launchSpy.count, 1)
        compare(launchSpy.signalArguments[0][0], tile.index)
    }

    // The wheel scrolls, over the tiles and over the bar, and stops at the
    // ends; so do the bar's arrows.
    function test_wheel_and_arrows() {
        const list = makeList(30)
        const bar = list.verticalBar
        mouseWheel(list, 100, 100, 0, -120)
        verify(list.contentY > 0)
        const oneNotch = list.contentY
        mouseWheel(bar, 7, 100, 0, -120)
        fuzzyCompare(list.contentY, 2 * oneNotch, 0.001)
        mouseWheel(list, 100, 100, 0, 240)
        compare(list.contentY, 0)
        for (let i = 0; i < 60; ++i)
            mouseWheel(list, 100, 100, 0, -120)
        compare(list.contentY, maxY(list))
        mouseWheel(bar, 7, 100, 0, -120)
        compare(list.contentY, maxY(list))
        const forward = findChild(bar, "forwardArrow")
        const back = findChild(bar, "backArrow")
        mouseClick(forward)
        fuzzyCompare(list.contentY, maxY(list), 0.001)
        const atEnd = list.contentY
        mouseClick(back)
        verify(list.contentY < atEnd)
        mouseClick(forward)
        fuzzyCompare(list.contentY, atEnd, 0.001)
        scrollTo(list, 0)
        mouseClick(back)
        compare(list.contentY, 0)
        mouseWheel(list, 100, 100, 0, 120)
        compare(list.contentY, 0)
        mouseClick(forward)
        verify(list.contentY > 0)
        compare(launchSpy.count, 0)
    }

    // Dragging the thumb runs through the whole range and no further.
    function test_thumb_drag() {
        const list = makeList(30)
        const bar = list.verticalBar
        const thumb = bar.contentItem
        mousePress(thumb, 7, 5)
        mouseMove(bar, 7, bar.height / 2)
        verify(list.contentY > 0)
        mouseMove(bar, 7, bar.height + 200)
        mouseRelease(bar, 7, bar.height + 200)
        fuzzyCompare(list.contentY, maxY(list), 0.001)
        mousePress(bar.contentItem, 7, 5)
        mouseMove(bar, 7, -300)
        mouseRelease(bar, 7, -300)
        fuzzyCompare(list.contentY, 0, 0.001)
        compare(launchSpy.count, 0)
    }

    // A press on the track brings the thumb's centre under the finger, and
    // the thumb then follows it.
    function test_track_press() {
        const list = makeList(30)
        const bar = list.verticalBar
        const thumb = bar.contentItem
        const at = bar.height * 3 / 4
        mousePress(bar, 7, at)
        verify(bar.pressed)
        fuzzyCompare(thumb.y + thumb.height / 2, at, 0.5)
        verify(list.contentY > 0)
        mouseMove(bar, 7, at - 40)
        fuzzyCompare(thumb.y + thumb.height / 2, at - 40, 0.5)
        mouseRelease(bar, 7, at - 40)
        verify(!bar.pressed)
        compare(launchSpy.count, 0)
    }

    // The vertical bar shows only while the rows do not fit: 14 wide at the
    // list's right edge, over the tiles, which keep the full width.
    function test_vertical_bar_data() {
        return [
            { tag: "no rows", rows: 0, shown: false },
            { tag: "rows that fit", rows: 3, shown: false },
            { tag: "rows that do not fit", rows: 30, shown: true },
        ]
    }
    function test_vertical_bar(data) {
        const list = makeList(data.rows)
        const bar = list.verticalBar
        compare(shows(bar), data.shown)
        compare(shows(list.horizontalBar), false)
        compare(list.contentWidth, list.width)
        if (data.rows === 0)
            compare(tiles(list).length, 0)
        if (!data.shown) {
            // Rows that have always fitted have built no bar.
            compare(bar, null)
            return
        }
        compare(bar.width, 14)
        compare(bar.x, list.width - 14)
        compare(bar.y, 0)
        compare(bar.height, list.height)
        // Drawn after the content, at the same z.
        compare(bar.z, list.contentItem.z)
        const children = Array.from(list.children)
        verify(children.indexOf(bar) > children.indexOf(list.contentItem))
        for (const t of tiles(list))
            compare(t.width, list.width)
    }

    // Rows that grow past the list bring the bar, built then; rows that fit
    // again hide it, and it is kept for the next time.
    function test_bar_follows_rows_after_start() {
        const w = createTemporaryObject(windowComponent, tc)
        waitForRendering(w.contentItem)
        w.rows(3)
        const list = w.list
        list.forceLayout()
        wait(0)
        compare(list.verticalBar, null)
        w.rows(30)
        list.forceLayout()
        tryVerify(() => list.verticalBar !== null)
        const bar = list.verticalBar
        compare(bar.visible, true)
        compare([bar.x, bar.width, bar.height], [list.width - 14, 14, list.height])
        mouseClick(findChild(bar, "forwardArrow"))
        verify(list.contentY > 0)
        w.rows(3)
        list.forceLayout()
        wait(0)
        compare(list.verticalBar, bar)
        compare(bar.visible, false)
        compare(list.contentY, 0)
    }

    // A hidden page's list builds no bar, whatever its rows; shown, it
    // builds the one its rows need.
    function test_hidden_list_builds_no_bar() {
        const w = createTemporaryObject(windowComponent, tc)
        waitForRendering(w.contentItem)
        w.page.visible = false
        w.rows(30)
        const list = w.list
        list.forceLayout()
        wait(0)
        compare(list.verticalBar, null)
        w.page.visible = true
        tryVerify(() => list.verticalBar !== null)
        compare(list.verticalBar.visible, true)
        compare(list.horizontalBar, null)
    }

    // The bar's colours are the style palette's and follow its scheme.
    function test_bar_colours() {
        const list = makeList(30)
        const bar = list.verticalBar
        const track = bar.background
        const thumb = bar.contentItem
        const light = [String(track.color), String(thumb.color)]
        compare(track.color, StylePalette.scroll_track)
        compare(thumb.color, StylePalette.scroll_thumb)
        StylePalette.dark = true
        compare(track.color, StylePalette.scroll_track)
        compare(thumb.color, StylePalette.scroll_thumb)
        verify(String(track.color) !== light[0])
        verify(String(thumb.color) !== light[1])
        mousePress(thumb, 7, 5)
        compare(thumb.color, StylePalette.scroll_thumb_pressed)
        mouseRelease(thumb, 7, 5)
    }

    // A tile whose icon leaves no room widens the content (not the tiles)
    // and brings the horizontal bar; when that tile is scrolled out of view
    // the content narrows again.
    function test_wide_content() {
        const w = createTemporaryObject(windowComponent, tc)
        waitForRendering(w.contentItem)
        const wide = "🎮".repeat(20)
        const rows = [{ icon: wide, name: "Wide" }]
        for (let i = 1; i < 40; ++i)
            rows.push("App " + i)
        w.setApps(rows)
        const list = w.list
        list.forceLayout()
        tryVerify(() => list.verticalBar !== null && list.horizontalBar !== null)
        const tile = tiles(list)[0]
        compare(tile.index, 0)
        verify(tile.minimumWidth > list.width)
        compare(list.contentWidth, tile.minimumWidth)
        compare(tile.width, list.width)
        const bar = list.horizontalBar
        compare(bar.visible, true)
        compare(bar.height, 14)
        compare(bar.y, list.height - 14)
        // Both bars show: each one's track and arrows stop short of the
        // corner where they meet.
        const vertical = list.verticalBar
        compare(vertical.visible, true)
        for (const b of [bar, vertical]) {
            const end = b.vertical ? b.height : b.width
            const arrow = findChild(b, "forwardArrow")
            compare(b.vertical ? arrow.y + arrow.height : arrow.x + arrow.width, end - 14)
            compare(b.vertical ? b.background.height : b.background.width, end - 14)
        }
        // The bar scrolls the content sideways, within its width.
        for (let i = 0; i < 100; ++i)
            mouseClick(findChild(bar, "forwardArrow"))
        fuzzyCompare(list.contentX, list.contentWidth - list.width, 0.001)
        scrollTo(list, 80 * 20)
        compare(list.contentWidth, list.width)
        compare(bar.visible, false)
        const arrow = findChild(vertical, "forwardArrow")
        compare(arrow.y + arrow.height, vertical.height)
    }
}
