pragma Singleton
import QtQuick
import Vanter

// The interface's colour scheme, each colour named for its role, and the
// sizes of the bars above and below the pages.
QtObject {
    // The window and the pages.
    readonly property color background: "#1a1a2e"
    // What lies on the background: the bars, cards, list rows and keys.
    readonly property color surface: "#16213e"
    // A key's edge.
    readonly property color keyBorder: "#2a2a4a"
    // Buttons and tiles, the chosen tab and a key held down.
    readonly property color button: "#0f3460"
    // A button or tile held down.
    readonly property color buttonPressed: "#1a5276"
    // Titles, names, values and labels on buttons and keys.
    readonly property color text: "#e0e0f0"
    // What names a value rather than being one: card titles, the status
    // line, the icons of the tabs not chosen.
    readonly property color secondaryText: "#a0a0b8"
    // Hints: an empty list's text, a window's screen.
    readonly property color faintText: "#808098"
    // The chosen tab's icon and a low battery.
    readonly property color accent: "#e94560"
    // A statistic card's stripe until it is given one.
    readonly property color statusGood: "#2ecc71"
    // The banner of the running app and its text.
    readonly property color runningBackground: "#1a3a1a"
    readonly property color runningText: "#90ee90"

    // The top bar across the top of the window, and the tab bar across its
    // bottom with the room around and between its buttons; the pages get
    // the height between the two. In game mode that height is the client
    // band, so the sizes come from where the touch routing and the renderer
    // take the band.
    readonly property int topBarHeight: ClientBand.topBarHeight
    readonly property int tabBarHeight: ClientBand.tabBarHeight
    readonly property int tabBarPadding: 4
}
