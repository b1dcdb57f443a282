#pragma once
// The lower screen's geometry, shared by the interface, game mode's touch
// routing and renderer, and the nested compositor: the panel's size, portrait
// as its mode is and landscape as the interface is laid out, the bars that
// frame the pages, and the client band between them where game mode shows an
// app's window and routes its touches.

#include <cstdint>

namespace vanter::types {

// A size in pixels.
struct PixelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    // The same size seen a quarter turn round: portrait to landscape and back.
    constexpr PixelSize turned() const { return {height, width}; }

    bool operator==(const PixelSize&) const = default;
};

// The panel is portrait; the interface sees it turned, in landscape.
inline constexpr PixelSize kScreenPortrait{1080, 1620};
inline constexpr PixelSize kScreenLandscape = kScreenPortrait.turned();

// The bars above and below the pages, in landscape pixels.
inline constexpr std::int32_t kTopBarHeight = 40;
inline constexpr std::int32_t kTabBarHeight = 56;

// Landscape rows top to end - 1.
struct RowBand {
    std::int32_t top = 0;
    std::int32_t end = 0;

    constexpr std::int32_t height() const { return end - top; }
    constexpr bool contains(float y) const { return y >= float(top) && y < float(end); }
};

// The client band: the rows between the top bar and the tab bar of the
// landscape screen (rows 40 to 1023, 984 high).
inline constexpr RowBand kClientBand{kTopBarHeight, kScreenLandscape.height - kTabBarHeight};

} // namespace vanter::types
