import QtQuick

// The on-screen keyboard page.
Item {
    id: page
    signal key_tapped(string key)
}
