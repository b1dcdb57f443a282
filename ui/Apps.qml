import QtQuick

// The apps page. Its opaque background covers the window-shuttle page that
// lies below it in the same rectangle.
Rectangle {
    id: page
    color: "#1a1a2e"
    signal launch_app(int index)
}
