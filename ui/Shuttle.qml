import QtQuick

// The window-shuttle page.
Item {
    id: page
    signal refresh()
    signal shuttle(string id, string direction)
}
