import QtQuick
import Vanter

// The statistics page: three rows of two cells, five cards and a placeholder
// for a frames-per-second card.
Rectangle {
    id: page

    color: Theme.background

    // A hidden page reads nothing of the store, so the statistics tick does
    // not redraw the window behind another page; shown again, it reads the
    // store's current values at once.
    readonly property QtObject stats: visible ? StatsStore : hiddenStats
    QtObject {
        id: hiddenStats
        readonly property real cpu_usage: 0
        readonly property real cpu_temp: 0
        readonly property real gpu_usage: 0
        readonly property real gpu_temp: 0
        readonly property real mem_used: 0
        readonly property real mem_total: 16
        readonly property var cpu_history: null
        readonly property var gpu_history: null
        readonly property var mem_history: null
    }

    readonly property var grid: [[cpuCard, gpuCard], [cpuTempCard, gpuTempCard],
                                 [memCard, placeholder]]

    // Cells of a row, and rows of the page, share the room equally unless a
    // minimum demands more: each starts from the largest minimum among its
    // neighbours and all have stretch 1.
    function equalCells(mins) {
        const start = Math.max(...mins)
        return mins.map(m => ({ min: m, pref: start, stretch: 1 }))
    }

    readonly property var rowHeights: grid.map(row => BoxLayout.extentCross(
                                                   0, 0, row.map(c => ({ min: c.minimumHeight }))).min)
    readonly property var rowWidths: grid.map(row => BoxLayout.extent(
                                                  0, 0, 10, row.map(c => ({ min: c.minimumWidth }))).min)
    readonly property var rows: BoxLayout.solve(height, 12, 12, 10, BoxLayout.Stretch,
                                                equalCells(rowHeights))
    readonly property var columns: grid.map(row => BoxLayout.solve(
                                                width - 24, 0, 0, 10, BoxLayout.Stretch,
                                                equalCells(row.map(c => c.minimumWidth))))

    readonly property real minimumWidth: Math.max(...rowWidths) + 24
    readonly property real minimumHeight: BoxLayout.extent(
                                              12, 12, 10, rowHeights.map(h => ({ min: h }))).min

    StatCard {
        id: cpuCard
        objectName: "cpuCard"
        x: 12 + page.columns[0][0].pos
        width: page.columns[0][0].size
        y: page.rows[0].pos
        height: page.rows[0].size
        title: "🖥  CPU"
        value: Num.r(page.stats.cpu_usage) + "%"
        accent: Num.usageAccent(page.stats.cpu_usage)
        show_graph: true
        history: page.stats.cpu_history
    }
    StatCard {
        id: gpuCard
        objectName: "gpuCard"
        x: 12 + page.columns[0][1].pos
        width: page.columns[0][1].size
        y: page.rows[0].pos
        height: page.rows[0].size
        title: "🎮  GPU"
        value: Num.r(page.stats.gpu_usage) + "%"
        accent: Num.usageAccent(page.stats.gpu_usage)
        show_graph: true
        history: page.stats.gpu_history
    }
    StatCard {
        id: cpuTempCard
        objectName: "cpuTempCard"
        x: 12 + page.columns[1][0].pos
        width: page.columns[1][0].size
        y: page.rows[1].pos
        height: page.rows[1].size
        title: "🌡  CPU Temp"
        value: Num.r(page.stats.cpu_temp) + "°C"
        accent: Num.tempAccent(page.stats.cpu_temp)
    }
    StatCard {
        id: gpuTempCard
        objectName: "gpuTempCard"
        x: 12 + page.columns[1][1].pos
        width: page.columns[1][1].size
        y: page.rows[1].pos
        height: page.rows[1].size
        title: "🌡  GPU Temp"
        value: Num.r(page.stats.gpu_temp) + "°C"
        accent: Num.tempAccent(page.stats.gpu_temp)
    }
    StatCard {
        id: memCard
        objectName: "memCard"
        x: 12 + page.columns[2][0].pos
        width: page.columns[2][0].size
        y: page.rows[2].pos
        height: page.rows[2].size
        title: "💾  RAM"
        value: Num.r1(page.stats.mem_used) + " / " + Num.r1(page.stats.mem_total) + " GB"
        accent: Num.memoryAccent(page.stats.mem_used, page.stats.mem_total)
        show_graph: true
        history: page.stats.mem_history
    }

    // Drawn as one group at 0.3, so the text does not show the card through.
    Item {
        id: placeholder
        objectName: "fpsPlaceholder"
        x: 12 + page.columns[2][1].pos
        width: page.columns[2][1].size
        y: page.rows[2].pos
        height: page.rows[2].size
        opacity: 0.3
        layer.enabled: true

        readonly property real minimumWidth: placeholderText.naturalWidth
        readonly property real minimumHeight: placeholderText.naturalHeight

        Rectangle {
            anchors.fill: parent
            color: Theme.surface
            radius: 10
        }
        // Each line centred.
        CentredText {
            id: placeholderText
            objectName: "placeholderText"
            text: "FPS\n(coming soon)"
            font.pixelSize: 14
            color: Theme.secondaryText
        }
    }
}
