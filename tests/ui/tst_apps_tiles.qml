import QtQuick
import QtTest
import Vanter

// The app tiles: their layout of icon and name, the pressed colour, and the
// taps that reach the page's launch_app.
TestCase {
    id: tc
    name: "AppTiles"
    when: windowShown

    Component {
        id: windowComponent
        AppsWindow {}
    }
    Component {
        id: tileWindowComponent
        Window {
            property alias holder: holder
            width: 480
            height: 200
            visible: true
            Item { id: holder; anchors.fill: parent }
        }
    }
    Component {
        id: tileComponent
        AppTile {}
    }

    SignalSpy { id: launchSpy; signalName: "launch_app" }
    SignalSpy { id: tapSpy; signalName: "tapped" }

    function init() {
        AppStore.apps = null
        AppStore.running = false
        AppStore.running_app_name = ""
        StylePalette.dark = false
    }

    function makeTile(width, icon, name) {
        const w = createTemporaryObject(tileWindowComponent, tc)
        const tile = tileComponent.createObject(w.holder, { width: width, index: 7, icon: icon, name: name })
        verify(tile)
        tapSpy.target = tile
        tapSpy.clear()
        return tile
    }

    function makePage(apps) {
        const w = createTemporaryObject(windowComponent, tc)
        verify(w)
        waitForRendering(w.contentItem)
        w.setApps(apps)
        w.list.forceLayout()
        launchSpy.target = w.page
        launchSpy.clear()
        return w
    }

    function tileOf(list, row) {
        const items = list.contentItem.children
        for (let i = 0; i < items.length; ++i)
            if (items[i].index === row && items[i].minimumWidth !== undefined)
                return items[i]
        return null
    }

    function test_layout_data() {
        const longName = "An application name far too long to be shown whole on one tile of the list"
        return [
            { tag: "short name", width: 456, icon: "🖥", name: "Terminal", truncated: false },
            { tag: "empty icon", width: 456, icon: "", name: "Terminal", truncated: false },
            { tag: "long name", width: 456, icon: "🎮🎮", name: longName, truncated: true },
            { tag: "narrower than the minimums", width: 60, icon: "🎮🎮", name: longName, truncated: true },
        ]
    }

    // The icon keeps its full width at x 16; the name follows 12 later and
    // alone gives up width, eliding, down to the width of "…".
    function test_layout(data) {
        const tile = makeTile(data.width, data.icon, data.name)
        const icon = findChild(tile, "iconText")
        const name = findChild(tile, "nameText")
        const iconWidth = Math.ceil(icon.implicitWidth)
        const nameWidth = Math.ceil(name.implicitWidth)
        const ellipsisWidth = Math.ceil(ellipsisMetrics.advanceWidth)
        compare(tile.height, 80)
        compare(tile.radius, 12)
        compare(tile.color, "#0f3460")
        compare(icon.x, 16)
        compare(icon.width, iconWidth)
        compare(icon.font.pixelSize, 28)
        compare(name.x, 16 + iconWidth + 12)
        compare(name.font.pixelSize, 18)
        compare(name.color, "#e0e0f0")
        for (const t of [icon, name]) {
            compare(t.y, 0)
            compare(t.height, 80)
            compare(t.verticalAlignment, Text.AlignVCenter)
        }
        if (data.icon === "")
            compare(name.x, 28)
        const room = data.width - 44 - iconWidth
        const expected = Math.max(Math.min(nameWidth, room), Math.min(nameWidth, ellipsisWidth))
        fuzzyCompare(name.width, expected, 0.01)
        compare(name.truncated, data.truncated)
        compare(tile.minimumWidth, 44 + iconWidth + Math.min(nameWidth, ellipsisWidth))
        // The layout follows the texts.
        tile.icon = ""
        compare(name.x, 28)
    }
    TextMetrics {
        id: ellipsisMetrics
        font.pixelSize: 18
        text: "…"
    }

    // An eliding text gives up width down to the width of "…" in its own
    // font, whichever font that is and whenever it changes.
    Component {
        id: elidingComponent
        Item {
            property alias label: label
            property alias metrics: metrics
            ElidingText { id: label; text: "Wide enough to cut" }
            TextMetrics { id: metrics; font: label.font; text: "…" }
        }
    }
    function test_ellipsis_follows_the_font() {
        const holder = createTemporaryObject(elidingComponent, tc)
        const label = holder.label
        let seen = []
        for (const f of [{ px: 12, bold: false }, { px: 40, bold: false }, { px: 40, bold: true },
                         { px: 12, bold: false }]) {
            label.font.pixelSize = f.px
            label.font.bold = f.bold
            compare(label.minimumWidth, Math.ceil(holder.metrics.advanceWidth), JSON.stringify(f))
            seen.push(label.minimumWidth)
        }
        verify(seen[1] > seen[0])
        compare(seen[3], seen[0])
        label.text = ""
        compare(label.minimumWidth, 0)
    }

    // The icon text takes the style palette's foreground: white under a dark
    // scheme, black with alpha 230 otherwise.
    function test_icon_colour() {
        const tile = makeTile(456, "A", "Name")
        const icon = findChild(tile, "iconText")
        verify(Qt.colorEqual(icon.color, Qt.rgba(0, 0, 0, 230 / 255)), String(icon.color))
        StylePalette.dark = true
        verify(Qt.colorEqual(icon.color, "#ffffff"), String(icon.color))
        compare(tile.color, "#0f3460")
        compare(findChild(tile, "nameText").color, "#e0e0f0")
    }

    // Pressed, the tile turns #1a5276; released outside, it raises nothing
    // and turns back. Released inside, anywhere on the tile, it raises its
    // row index.
    function test_press_and_release() {
        const tile = makeTile(456, "🖥", "Terminal")
        mousePress(tile, 200, 40)
        compare(tile.color, "#1a5276")
        mouseMove(tile, 200, 150)
        compare(tile.color, "#1a5276")
        mouseRelease(tile, 200, 150)
        compare(tile.color, "#0f3460")
        compare(tapSpy.count, 0)
        // The far right of a short name's tile is still the tile.
        mouseClick(tile, 440, 70)
        compare(tapSpy.count, 1)
        compare(tapSpy.signalArguments[0][0], 7)
        compare(tile.color, "#0f3460")
        // Only the primary button clicks.
        mouseClick(tile, 200, 40, Qt.RightButton)
        compare(tapSpy.count, 1)
        // A touch taps as the mouse does, and pressed shows the same colour.
        const touch = touchEvent(tile)
        touch.press(0, tile, 100, 40).commit()
        compare(tile.color, "#1a5276")
        touch.release(0, tile, 100, 40).commit()
        compare(tapSpy.count, 2)
        compare(tile.color, "#0f3460")
        touch.press(0, tile, 100, 40).commit()
        touch.move(0, tile, 100, 140).commit()
        touch.release(0, tile, 100, 140).commit()
        compare(tapSpy.count, 2)
        compare(tile.color, "#0f3460")
    }

    // Two quick taps raise launch_app twice, and rows with identical records
    // are told apart by their index.
    function test_quick_taps() {
        const w = makePage(["Same", "Same", "Other"])
        const second = tileOf(w.list, 1)
        verify(second)
        mouseClick(second)
        mouseClick(second)
        compare(launchSpy.count, 2)
        compare(launchSpy.signalArguments[0][0], 1)
        compare(launchSpy.signalArguments[1][0], 1)
        // A press-release-press-release sequence with the double click in it.
        mouseDoubleClickSequence(second)
        compare(launchSpy.count, 4)
        compare(launchSpy.signalArguments[3][0], 1)
        mouseClick(tileOf(w.list, 0))
        compare(launchSpy.signalArguments[4][0], 0)
    }

    // The tile of row 3 raises 3, also when it was made anew after the list
    // scrolled it away and back.
    function test_row_after_scrolling() {
        const w = makePage([])
        w.rows(200)
        const list = w.list
        list.forceLayout()
        const first = tileOf(list, 3)
        verify(first)
        mouseClick(first)
        compare(launchSpy.signalArguments[0][0], 3)
        list.contentY = 80 * 100
        list.forceLayout()
        compare(tileOf(list, 3), null)
        list.contentY = 0
        list.forceLayout()
        const again = tileOf(list, 3)
        verify(again)
        compare(again.y, 240)
        compare(findChild(again, "nameText").text, "App 3")
        mouseClick(again)
        compare(launchSpy.count, 2)
        compare(launchSpy.signalArguments[1][0], 3)
    }

    // A tap forwarded by the root reaches App's launch_app unchanged.
    Component {
        id: appComponent
        App { visible: true; active_tab: 2 }
    }
    function test_root_forwards_tile_tap() {
        const app = createTemporaryObject(appComponent, tc, { width: 480, height: 800 })
        const model = windowComponentModel.createObject(tc)
        for (let i = 0; i < 5; ++i)
            model.append({ exec: "true", icon: "🖥", name: "App " + i, url: "" })
        AppStore.apps = model
        const spy = createTemporaryObject(spyComponent, tc, { target: app })
        const list = findChild(app.contentItem, "appList")
        verify(list)
        list.forceLayout()
        mouseClick(tileOf(list, 4))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 4)
        model.destroy()
    }
    Component { id: windowComponentModel; ListModel {} }
    Component { id: spyComponent; SignalSpy { signalName: "launch_app" } }
}
