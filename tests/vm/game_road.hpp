#pragma once
// What the end-to-end tests of game mode share: the real program on the
// leased lower screen with a uinput touch panel made before it starts, the
// places of the interface's controls (computed from the layout of ui/*.qml
// on the 1620x1080 landscape interface), and waits on what the host sees of
// the screen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display.hpp"
#include "guest.hpp"
#include "process.hpp"
#include "touch.hpp"

namespace vanter::vm {

using namespace std::chrono_literals;

inline constexpr const char* kRoadSocket = "/tmp/gamescope-lease.sock";
inline constexpr const char* kRoadRuntimeDir = "/tmp/vm-game-road-runtime";
// The apps list of the road: the logging client first.
inline constexpr const char* kRoadApps = "/etc/vm/road-apps.toml";
inline constexpr const char* kPs2Keyboard = "AT Translated Set 2 keyboard";
inline constexpr const char* kUiKeyboard = "vanter-kb";

// The interface's colours that the tests look for.
inline constexpr std::uint32_t kBarColour = 0x16213e;    // top bar, tab bar, key caps
inline constexpr std::uint32_t kPageColour = 0x1a1a2e;   // page backgrounds
inline constexpr std::uint32_t kActiveColour = 0x0f3460; // selected tab, app tiles

struct Spot {
    double x;
    double y;
    // The pixel under it.
    constexpr Point pixel() const { return {static_cast<int>(x), static_cast<int>(y)}; }
};

// The tab bar: three buttons sharing 1620 px after 4 px paddings and
// spacings, 48 px high from row 1028.
inline constexpr double kTabY = 1052;
inline constexpr double kTabWidth = (1620.0 - 16) / 3;
constexpr Spot tab_centre(int tab) {
    return {4 + tab * (kTabWidth + 4) + kTabWidth / 2, kTabY};
}
// A point of the button that its glyph leaves bare: the button's colour.
constexpr Point tab_corner(int tab) {
    return {static_cast<int>(4 + tab * (kTabWidth + 4) + 20), 1040};
}

// The keyboard page: five rows of 189.6 px from page row 6, 6 px apart;
// "q" opens the second row and shift the fourth, both wider than 150 px.
inline constexpr Spot kKeyQ{70, 40 + 6 + 1 * 195.6 + 94.8};
// The row's keys are about 157 px wide, 4 px apart: "e" is the third.
inline constexpr Spot kKeyE{6 + 2 * 161.2 + 78, kKeyQ.y};
inline constexpr Spot kKeyShift{70, 40 + 6 + 3 * 195.6 + 94.8};

// The apps page: 12 px padding, the title (26 px high), 10 px, then the
// tiles, 80 px each.
constexpr Spot tile_centre(int index) {
    return {800, 40.0 + 12 + 26 + 10 + index * 80 + 40};
}

// The game-mode program with everything it is driven through.
struct GameModeRun {
    std::unique_ptr<GuestProcess> server;
    std::unique_ptr<TouchPanel> panel;
    std::unique_ptr<GuestProcess> vanter;

    GuestProcess& program() { return *vanter; }
    // A tap as a finger makes it: a press, 80 ms, a release in a later
    // report.
    core::Result<> tap(Spot at);
};

// Makes the panel, starts the lease server and the program with the apps
// list, and returns once the program has entered its render loop and the
// lower screen shows the keyboard page.
core::Result<std::unique_ptr<GameModeRun>> start_game_mode(const std::string& apps_config);

// Opens the apps tab and taps the first tile: the line at which the program
// took the keyboard's grab for the app it then shows.
core::Result<OutputLine> show_first_app(GameModeRun& run);

// Whether process pid is gone (reaped) within the time.
bool process_gone(pid_t pid, std::chrono::seconds within);

// Polls the interface pixels until they are `expected` (or `done` holds
// for them); the last ones seen when that did not happen within the time.
core::Result<std::vector<std::uint32_t>> wait_for_pixels(const std::vector<Point>& points,
                                                         const std::vector<std::uint32_t>& expected,
                                                         std::chrono::seconds within);
core::Result<std::vector<std::uint32_t>>
wait_for_pixels(const std::vector<Point>& points,
                const std::function<bool(const std::vector<std::uint32_t>&)>& done,
                std::chrono::seconds within);

// The lines of the logging client among `process`'s lines from index
// `from` on that begin with kClientTag + what, without the tag.
std::vector<std::string> client_lines(const GuestProcess& process, std::size_t from,
                                      std::string_view what);

// The position of a "wl_pointer.enter main X Y" or "wl_pointer.motion X Y"
// line of the client.
struct PointerAt {
    double x;
    double y;
};
std::optional<PointerAt> pointer_position(std::string_view client_line);

// "16213e 0f3460 …", for messages.
std::string colours_text(const std::vector<std::uint32_t>& colours);

} // namespace vanter::vm
