import QtQuick
import Vanter

// A window holding one apps page, for the page's tests. `rows(n)` and
// `setApps(list)` fill AppStore with a model of their own.
Window {
    id: window

    property alias page: page
    // The app list while it exists.
    readonly property Item list: find("appList")

    width: 480
    height: 704
    visible: true

    Apps {
        id: page
        anchors.fill: parent
    }

    Component {
        id: modelComponent
        ListModel {}
    }

    // The item of the page's visual tree with this object name, or null:
    // an element that its condition removed has left the tree at once, even
    // before it is deleted.
    function find(name, item) {
        const from = item ?? page
        for (let i = 0; i < from.children.length; ++i) {
            const c = from.children[i]
            if (c.objectName === name)
                return c
            const found = find(name, c)
            if (found)
                return found
        }
        return null
    }

    // Sets AppStore.apps to a model of these rows ({icon, name}, or a string
    // for the name alone).
    function setApps(list) {
        const model = modelComponent.createObject(window)
        for (const r of list) {
            const row = typeof r === "string" ? { name: r } : r
            model.append({ exec: row.exec ?? "true", icon: row.icon ?? "🖥", name: row.name ?? "",
                           url: row.url ?? "" })
        }
        AppStore.apps = model
        return model
    }

    function rows(n) {
        const list = []
        for (let i = 0; i < n; ++i)
            list.push("App " + i)
        return setApps(list)
    }
}
