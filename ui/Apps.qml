import QtQuick
import Vanter

// The apps page: the title, the empty-state text and the app list while no
// app runs, the running banner alone while one does. Each child exists only
// while its condition holds, so the list comes back scrolled to the top after
// an app ends. Its opaque background covers the window-shuttle page that lies
// below it in the same rectangle.
Rectangle {
    id: page

    signal launch_app(int index)

    color: Theme.background

    // The running state as the page last showed it: followed only while the
    // page is shown, so an app that ends behind another page does not redraw
    // the window; shown again, the page takes the store's state at once.
    property bool running: false
    property string runningName: ""
    Binding on running {
        when: page.visible
        value: AppStore.running
        restoreMode: Binding.RestoreNone
    }
    Binding on runningName {
        when: page.visible
        value: AppStore.running_app_name
        restoreMode: Binding.RestoreNone
    }
    // Rows of AppStore.apps; an absent model has none.
    property int rowCount: 0
    function countRows() {
        rowCount = AppStore.apps ? AppStore.apps.rowCount() : 0
    }
    Component.onCompleted: countRows()
    Connections {
        target: AppStore
        function onApps_changed() { page.countRows() }
    }
    Connections {
        target: AppStore.apps
        ignoreUnknownSignals: true
        function onRowsInserted() { page.countRows() }
        function onRowsRemoved() { page.countRows() }
        function onModelReset() { page.countRows() }
    }

    // The children that exist, in page order, and their cells in the page's
    // vertical layout: padding 12, spacing 10, stretch alignment.
    readonly property var present: [banner, title, emptyState, appList].filter(c => c.active)
    readonly property var rows: BoxLayout.solve(height, 12, 12, 10, BoxLayout.Stretch,
                                                present.map(c => c.cell))
    // While a condition flips, `present` can be ahead of `rows` for a moment.
    function place(child) {
        const i = present.indexOf(child)
        return rows[i] ?? { pos: 0, size: 0 }
    }

    component Child: Loader {
        id: child
        // Size information: heights in the page's layout, the width across.
        property var cell: ({})
        property real minimumWidth: 0
        readonly property var across: BoxLayout.cross(page.width, 12, 12, { min: minimumWidth })
        readonly property var along: page.place(child)
        x: across.pos
        width: across.size
        y: along.pos
        height: along.size
    }

    Child {
        id: banner
        active: page.running
        cell: ({ min: 56, pref: 56, max: 56 })
        minimumWidth: item ? item.minimumWidth : 0
        sourceComponent: RunningBanner { name: page.runningName }
    }
    Child {
        id: title
        active: !page.running
        readonly property real textHeight: item ? Math.ceil(item.implicitHeight) : 0
        cell: ({ min: textHeight, pref: textHeight, max: textHeight })
        minimumWidth: item ? Math.ceil(item.implicitWidth) : 0
        sourceComponent: Text {
            objectName: "pageTitle"
            text: "Apps"
            color: Theme.text
            font.pixelSize: 22
        }
    }
    Child {
        id: emptyState
        // The row count first: the running state matters only without rows.
        active: page.rowCount === 0 && !page.running
        readonly property real textHeight: item ? Math.ceil(item.implicitHeight) : 0
        cell: ({ min: textHeight, pref: textHeight, max: textHeight })
        minimumWidth: item ? Math.ceil(item.implicitWidth) : 0
        sourceComponent: Text {
            objectName: "emptyText"
            text: "No apps configured.\nEdit apps.toml to add apps."
            color: Theme.faintText
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
        }
    }
    Child {
        id: appList
        active: !page.running
        cell: ({ min: 50, pref: 0, stretch: 1 })
        minimumWidth: 50
        sourceComponent: StandardListView {
            objectName: "appList"
            model: AppStore.apps
            delegate: AppTile {
                width: ListView.view.width
                onTapped: index => page.launch_app(index)
            }
        }
    }
}
