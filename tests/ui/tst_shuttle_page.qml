import QtQuick
import QtTest
import Vanter

// The window-shuttle page: header, hint, the list of ShuttleStore's windows,
// and the page inside the shell's fourth tab.
Item {
    id: stage
    width: 480
    height: 704

    TestCase {
        id: tc
        name: "ShuttlePage"
        when: windowShown

        Component {
            id: pageComponent
            Shuttle {}
        }
        Component {
            id: modelComponent
            ListModel {}
        }
        Component {
            id: appComponent
            App { visible: true }
        }

        SignalSpy { id: refreshSpy; signalName: "refresh" }
        SignalSpy { id: shuttleSpy; signalName: "shuttle" }

        function init() {
            ShuttleStore.windows = null
            AppStore.running = false
        }

        // Stores a new model with rows [caption, id, output].
        function setWindows(rows) {
            const model = createTemporaryObject(modelComponent, tc)
            for (const [caption, id, output] of rows)
                model.append({ caption: caption, id: id, output: output })
            ShuttleStore.windows = model
            return model
        }

        function makePage(w, h) {
            const page = createTemporaryObject(pageComponent, stage,
                                               { width: w || stage.width, height: h || stage.height })
            verify(page)
            refreshSpy.target = page
            refreshSpy.clear()
            shuttleSpy.target = page
            shuttleSpy.clear()
            return page
        }

        function child(parentItem, name) {
            const found = findChild(parentItem, name)
            verify(found, name)
            return found
        }

        function rows(list) {
            const made = []
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (row)
                    made.push(row)
            }
            return made
        }

        function test_empty_page() {
            const page = makePage()
            compare(page.color, "#1a1a2e")
            const title = child(page, "shuttleTitle")
            compare(title.text, "Window Shuttle")
            compare(title.color, "#e0e0f0")
            compare(title.font.pixelSize, 22)
            compare(title.verticalAlignment, Text.AlignVCenter)
            const hint = child(page, "shuttleEmptyText")
            verify(hint.visible)
            compare(hint.text, "No windows. Tap Refresh.")
            compare(hint.color, "#808098")
            compare(hint.font.pixelSize, 14)
            compare(hint.horizontalAlignment, Text.AlignHCenter)
            compare([hint.x, hint.y, hint.width], [12, 12 + 48 + 10, 480 - 24])
            compare(hint.height, Math.ceil(hint.implicitHeight))
            // The list lies below the hint and takes the rest of the height.
            const list = child(page, "windowList")
            compare(list.count, 0)
            compare([list.x, list.width], [12, 480 - 24])
            compare(list.y, 12 + 48 + 10 + hint.height + 10)
            compare(list.height, 704 - 24 - 48 - 10 - (hint.height + 10))
        }

        function test_header_geometry_data() {
            return [{ tag: "480", w: 480 }, { tag: "1620", w: 1620 }]
        }

        function test_header_geometry(data) {
            const page = makePage(data.w, 984)
            const c = data.w - 24
            const header = child(page, "shuttleHeader")
            compare([header.x, header.y, header.width, header.height], [12, 12, c, 48])
            const title = child(page, "shuttleTitle")
            compare([title.x, title.y, title.width, title.height], [0, 0, c - 104, 48])
            const refresh = child(page, "refreshButton")
            compare([refresh.x, refresh.y, refresh.width, refresh.height], [c - 96, 0, 96, 48])
            compare(refresh.radius, 8)
            compare(refresh.color, "#0f3460")
            const label = child(page, "refreshLabel")
            compare(label.text, "Refresh")
            compare(label.color, "#e0e0f0")
            compare(label.font.pixelSize, 16)
            compare(label.width, Math.ceil(label.implicitWidth))
            compare(label.height, Math.ceil(label.implicitHeight))
            fuzzyCompare(label.x, (96 - label.width) / 2, 0.001)
            fuzzyCompare(label.y, (48 - label.height) / 2, 0.001)
        }

        function test_narrow_page_keeps_the_whole_title() {
            const page = makePage(150, 400)
            const title = child(page, "shuttleTitle")
            compare(title.width, Math.ceil(title.implicitWidth))
            compare(title.truncated, false)
        }

        function test_rows_replace_the_hint() {
            const page = makePage()
            const hint = child(page, "shuttleEmptyText")
            const list = child(page, "windowList")
            const hintHeight = hint.height
            setWindows([["Editor", "1", "DP-1"], ["Term", "2", ""], ["Files", "3", "eDP-1"]])
            compare(list.count, 3)
            compare(hint.visible, false)
            // The list moves up by the hint's height plus 10.
            compare(list.y, 12 + 48 + 10)
            compare(list.height, 704 - 24 - 48 - 10)
            // Rows that fit need no scroll bar, and none has been built.
            wait(0)
            compare(list.verticalBar, null)
            const made = rows(list)
            compare(made.length, 3)
            for (let i = 0; i < 3; ++i) {
                compare([made[i].x, made[i].y, made[i].width, made[i].height],
                        [0, 64 * i, 480 - 24, 64])
            }
            compare([made[0].caption, made[0].window_id, made[0].output], ["Editor", "1", "DP-1"])
            compare(child(made[1], "screenText").text, "unknown")
            // A new reply replaces every row; an empty one brings the hint back.
            setWindows([["Mail", "9", "HDMI-A-1"]])
            compare(list.count, 1)
            compare(rows(list)[0].caption, "Mail")
            setWindows([])
            compare(list.count, 0)
            verify(hint.visible)
            compare(list.y, 12 + 48 + 10 + hintHeight + 10)
            ShuttleStore.windows = null
            verify(hint.visible)
        }

        function test_row_count_change_is_followed() {
            const page = makePage()
            const model = setWindows([["a", "1", ""]])
            const hint = child(page, "shuttleEmptyText")
            compare(hint.visible, false)
            // The view reports a changed count when it next lays out.
            model.remove(0)
            tryCompare(hint, "visible", true)
            model.append({ caption: "b", id: "2", output: "" })
            tryCompare(hint, "visible", false)
        }

        function test_refresh_button() {
            const page = makePage()
            const refresh = child(page, "refreshButton")
            mouseClick(refresh)
            compare(refreshSpy.count, 1)
            // Pressed colour while held; released outside raises nothing.
            mousePress(refresh, 48, 24)
            compare(refresh.color, "#1a5276")
            mouseMove(refresh, 48, 200)
            mouseRelease(refresh, 48, 200)
            compare(refresh.color, "#0f3460")
            compare(refreshSpy.count, 1)
            compare(shuttleSpy.count, 0)
        }

        function test_row_buttons_forward_shuttle() {
            const page = makePage()
            setWindows([["a", "w1", "o"], ["b", "w2", "o"], ["c", "w3", "o"]])
            const list = child(page, "windowList")
            const third = rows(list)[2]
            mouseClick(child(third, "downButton"))
            mouseClick(child(rows(list)[0], "upButton"))
            compare(shuttleSpy.count, 2)
            compare(Array.from(shuttleSpy.signalArguments[0]), ["w3", "down"])
            compare(Array.from(shuttleSpy.signalArguments[1]), ["w1", "up"])
            compare(list.count, 3)
            compare(refreshSpy.count, 0)
            // After the model is replaced, the same row index sends the new id.
            setWindows([["x", "n1", "o"], ["y", "n2", "o"], ["z", "n3", "o"]])
            mouseClick(child(rows(list)[2], "downButton"))
            compare(Array.from(shuttleSpy.signalArguments[2]), ["n3", "down"])
        }

        function test_long_list_is_virtual_and_scrolls() {
            const page = makePage()
            const many = []
            for (let i = 0; i < 60; ++i)
                many.push(["window " + i, "id" + i, "DP-1"])
            setWindows(many)
            const list = child(page, "windowList")
            compare(list.count, 60)
            compare(list.interactive, false)
            const shown = rows(list)
            verify(shown.length < 60, "rows exist only for the ones in view: " + shown.length)
            verify(!list.itemAtIndex(59))
            // The vertical bar of the standard list view shows while the
            // rows do not fit: 14 wide at the right edge, over the rows.
            tryVerify(() => list.verticalBar !== null)
            const bar = list.verticalBar
            verify(bar.visible)
            compare([bar.x, bar.width, bar.height], [list.width - 14, 14, list.height])
            verify(bar.contentItem.opacity > 0)
            // The wheel scrolls to the end, where the last row appears with
            // its bindings.
            for (let i = 0; i < 80 && !list.atYEnd; ++i)
                mouseWheel(list, list.width / 2, list.height / 2, 0, -120)
            verify(list.atYEnd)
            const last = list.itemAtIndex(59)
            verify(last)
            compare(list.itemAtIndex(0), null)
            compare([last.caption, last.window_id], ["window 59", "id59"])
            mouseClick(child(last, "upButton"))
            compare(Array.from(shuttleSpy.signalArguments[0]), ["id59", "up"])
        }

        function test_page_in_the_fourth_tab() {
            const app = createTemporaryObject(appComponent, tc,
                                              { width: 480, height: 800, desktop_mode: true })
            verify(app)
            // Built after the first frame, and hidden until its tab is chosen.
            tryVerify(() => findChild(app.contentItem, "shuttlePage") !== null, 5000)
            const page = child(app.contentItem, "shuttlePage")
            verify(!page.visible)
            mouseClick(child(app.contentItem, "windowsButton"))
            compare(app.active_tab, 3)
            verify(page.visible)
            let refreshes = 0
            const moves = []
            app.refresh_windows.connect(() => refreshes++)
            app.shuttle_window.connect((id, d) => moves.push([id, d]))
            mouseClick(child(page, "refreshButton"))
            compare(refreshes, 1)
            setWindows([["Editor", "2", "DP-1"]])
            const list = child(page, "windowList")
            mouseClick(child(rows(list)[0], "downButton"))
            compare(moves, [["2", "down"]])
            // The apps page no longer covers it: the list is what shows.
            mouseClick(child(app.contentItem, "appsButton"))
            verify(!page.visible)
        }
    }
}
