import QtQuick
import Vanter

// The root component: the window with its top bar, page area and tab bar.
Window {
    id: root

    property int active_tab: 0
    // Desktop mode adds the window-shuttle tab (3) to the tab bar; game mode,
    // where nothing serves that page, keeps the three tabs.
    property bool desktop_mode: false

    signal active_tab_changed(int tab)
    signal close_app()
    signal key_pressed(string key)
    signal launch_app(int index)
    signal refresh_windows()
    signal shuttle_window(string id, string direction)
    signal ui_focus_changed(bool focused)

    // The apps button closes the running app instead of selecting its tab
    // while that tab is already shown.
    readonly property bool closeOffered: AppStore.running && active_tab === 2
    // The interface wants the physical keyboard exactly while no app is shown
    // on the lower screen; each change is reported through ui_focus_changed,
    // so the keyboard is grabbed for the app only while it is in view.
    readonly property bool uiFocused: !closeOffered
    onUiFocusedChanged: ui_focus_changed(uiFocused)

    // Reports the current value once (game-mode start-up calls it).
    function reportUiFocus() {
        ui_focus_changed(uiFocused)
    }

    title: "Vanter"
    color: Theme.background
    width: 480
    height: 800
    minimumWidth: Math.max(topBar.minimumWidth, tabBar.minimumWidth)
    minimumHeight: Theme.topBarHeight + Theme.tabBarHeight

    // The pages hidden at start are built once the first frame is on the
    // screen, so that frame waits only for what it shows: even their markup
    // is read only then. A page shown before that is built at once; a built
    // page is kept for good.
    FirstFrame {
        id: firstFrame
        window: root
    }
    component LaterPage: Loader {
        property bool shown: false
        // The first frame is on the screen.
        property bool ready: false
        // The page's name, under which the tests and the program look for it.
        property string pageName

        width: parent.width
        height: parent.height
        visible: shown
        active: shown || ready
        // Built once, kept: the binding goes with the first load.
        onLoaded: {
            item.objectName = pageName
            active = true
        }
    }

    function selectTab(index) {
        active_tab = index
        active_tab_changed(index)
    }

    TopBar {
        id: topBar
        objectName: "topBar"
        x: 0
        y: 0
        width: root.width
        height: Theme.topBarHeight
    }

    Item {
        id: pageArea
        objectName: "pageArea"
        x: 0
        y: Theme.topBarHeight
        width: root.width
        height: Math.max(0, root.height - Theme.topBarHeight - Theme.tabBarHeight)

        Keyboard {
            objectName: "keyboardPage"
            width: pageArea.width
            height: pageArea.height
            visible: root.active_tab === 0
            onKey_tapped: key => root.key_pressed(key)
        }
        LaterPage {
            pageName: "statsPage"
            source: "Stats.qml"
            shown: root.active_tab === 1
            ready: firstFrame.presented
        }
        LaterPage {
            pageName: "shuttlePage"
            source: "Shuttle.qml"
            shown: root.active_tab === 3
            ready: firstFrame.presented
            onLoaded: {
                item.refresh.connect(root.refresh_windows)
                item.shuttle.connect(root.shuttle_window)
            }
        }
        LaterPage {
            pageName: "appsPage"
            source: "Apps.qml"
            shown: root.active_tab === 2
            ready: firstFrame.presented
            onLoaded: item.launch_app.connect(root.launch_app)
        }
    }

    Rectangle {
        id: tabBar
        objectName: "tabBar"
        x: 0
        y: root.height - Theme.tabBarHeight
        width: root.width
        height: Theme.tabBarHeight
        color: Theme.surface

        readonly property var buttons: root.desktop_mode
                                       ? [keyboardButton, statsButton, appsButton, windowsButton]
                                       : [keyboardButton, statsButton, appsButton]
        readonly property real minimumWidth: Theme.tabBarPadding * (buttons.length + 1)
                                             + buttons.reduce((sum, b) => sum + b.naturalWidth, 0)
        readonly property var cells: BoxLayout.solve(width, Theme.tabBarPadding, Theme.tabBarPadding,
                                                     Theme.tabBarPadding, BoxLayout.Stretch,
                                                     buttons.map(b => ({ min: b.naturalWidth,
                                                                         pref: b.naturalWidth,
                                                                         stretch: 1 })))

        TabButton {
            id: keyboardButton
            objectName: "keyboardButton"
            x: tabBar.cells[0].pos
            width: tabBar.cells[0].size
            y: Theme.tabBarPadding
            height: Theme.tabBarHeight - 2 * Theme.tabBarPadding
            icon: "⌨️"
            active: root.active_tab === 0
            onClicked: root.selectTab(0)
        }
        TabButton {
            id: statsButton
            objectName: "statsButton"
            x: tabBar.cells[1].pos
            width: tabBar.cells[1].size
            y: Theme.tabBarPadding
            height: Theme.tabBarHeight - 2 * Theme.tabBarPadding
            icon: "📊"
            active: root.active_tab === 1
            onClicked: root.selectTab(1)
        }
        TabButton {
            id: appsButton
            objectName: "appsButton"
            x: tabBar.cells[2].pos
            width: tabBar.cells[2].size
            y: Theme.tabBarPadding
            height: Theme.tabBarHeight - 2 * Theme.tabBarPadding
            icon: root.closeOffered ? "✕" : "🚀"
            active: root.active_tab === 2
            onClicked: {
                if (root.closeOffered)
                    root.close_app()
                else
                    root.selectTab(2)
            }
        }
        TabButton {
            id: windowsButton
            objectName: "windowsButton"
            visible: root.desktop_mode
            x: root.desktop_mode ? tabBar.cells[3].pos : 0
            width: root.desktop_mode ? tabBar.cells[3].size : 0
            y: Theme.tabBarPadding
            height: Theme.tabBarHeight - 2 * Theme.tabBarPadding
            icon: "🪟"
            active: root.active_tab === 3
            onClicked: root.selectTab(3)
        }
    }
}
