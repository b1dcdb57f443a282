/*
 * Brings the real program up against a lease server and a created touch panel, drives it by taps,
 * and judges it by the lower screen's pixels and its own output lines. start_game_mode comes
 * first: it fills the GameModeRun that show_first_app then taps and listens to. The pixel waits
 * return their last reading even when time runs out, so a caller that needs a match has to compare
 * it itself.
 */
#include "game_road.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "logging_client.hpp"

namespace vanter::vm {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

core::Result<> GameModeRun::tap(Spot at) {
    return panel->tap(at.x, at.y, 80ms);
}

core::Result<std::unique_ptr<GameModeRun>> start_game_mode(const std::string& apps_config) {
    auto run = std::make_unique<GameModeRun>();
    // The program looks for its panel once, at start.
    auto panel = TouchPanel::create();
    if (!panel) {
        return std::unexpected(panel.error());
    }
    // Each part moves into run once it exists, so an early return further down releases everything
    // made so far.
    run->panel = std::move(*panel);
    // Started before the program, which is given the same socket path and connects to it during
    // its start-up.
    auto server = start_lease_server(kRoadSocket);
    if (!server) {
        return std::unexpected(server.error());
    }
    run->server = std::move(*server);
    ::mkdir(kRoadRuntimeDir, 0700);
    auto vanter = spawn_vanter({"--lease-socket", kRoadSocket, "--apps-config", apps_config},
                               {{"XDG_RUNTIME_DIR", kRoadRuntimeDir},
                                {"TZ", "UTC"},
                                {"VANTER_DEBUG_TOUCH", std::nullopt}});
    if (!vanter) {
        return std::unexpected(vanter.error());
    }
    run->vanter = std::move(*vanter);
    GuestProcess& program = *run->vanter;

    // Naming the devnode proves that the program opened the panel made here, not another touch
    // device.
    const std::string found =
        fmt::format("[touch] found Goodix at \"{}\": {}", run->panel->devnode(), TouchPanel::kName);
    // Each line has its own 180 s, so the three together may take up to nine minutes.
    for (const std::string& line :
         {found, std::string("[touch] reading events (panel range: 0..1080 x 0..1620)"),
          std::string("[drm-platform] entering render loop")}) {
        if (auto seen = program.wait_for_line(line, 180s); !seen) {
            return std::unexpected(seen.error());
        }
    }
    // The keyboard page, its tab selected: the first frames take a while
    // under emulation.
    const std::vector<Point> probes = {{4, 4},        {2, 60},       {80, 120},
                                       tab_corner(0), tab_corner(1), tab_corner(2)};
    // In the order of the probes: bar, page, key cap, then tabs 0 to 2, whose corners fall at x =
    // 24, 562 and 1101. Only tab 0 has the active colour.
    const std::vector<std::uint32_t> keyboard_page = {kBarColour,    kPageColour, kBarColour,
                                                      kActiveColour, kBarColour,  kBarColour};
    auto seen = wait_for_pixels(probes, keyboard_page, 120s);
    if (!seen) {
        return std::unexpected(seen.error());
    }
    // A timeout arrives here as an ordinary reading, not as an error; this comparison turns it
    // into a failure.
    if (*seen != keyboard_page) {
        return core::fail("the lower screen does not show the keyboard page: {} where {} was "
                          "expected\n{}",
                          colours_text(*seen), colours_text(keyboard_page), program.transcript());
    }
    return run;
}

core::Result<OutputLine> show_first_app(GameModeRun& run) {
    if (auto tapped = run.tap(tab_centre(2)); !tapped) {
        return std::unexpected(tapped.error());
    }
    // The first tile's centre is (800, 128), from 40 + 12 + 26 + 10 + 40.
    auto apps = wait_for_pixels({tile_centre(0).pixel()}, {kActiveColour}, 30s);
    if (!apps) {
        return std::unexpected(apps.error());
    }
    // Counted before the tap, so that an earlier grab line cannot match and a quick new one is not
    // missed.
    const std::size_t launching = run.program().lines().size();
    if (auto tapped = run.tap(tile_centre(0)); !tapped) {
        return std::unexpected(tapped.error());
    }
    return run.program().wait_for_line("[keyboard] EVIOCGRAB acquired", 60s, launching);
}

bool process_gone(pid_t pid, std::chrono::seconds within) {
    const auto end = Clock::now() + within;
    // A process that has ended but is not yet reaped keeps its /proc entry and still counts as
    // present.
    while (::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

core::Result<std::vector<std::uint32_t>> wait_for_pixels(const std::vector<Point>& points,
                                                         const std::vector<std::uint32_t>& expected,
                                                         std::chrono::seconds within) {
    return wait_for_pixels(
        points, [&](const std::vector<std::uint32_t>& seen) { return seen == expected; }, within);
}

core::Result<std::vector<std::uint32_t>>
wait_for_pixels(const std::vector<Point>& points,
                const std::function<bool(const std::vector<std::uint32_t>&)>& done,
                std::chrono::seconds within) {
    const auto end = Clock::now() + within;
    auto seen = interface_pixels(points);
    // A failed read ends the wait at once. The pixels are tested before the time, so even a zero
    // limit gets one full check; the reading after the last sleep may come past the deadline.
    while (seen && !done(*seen) && Clock::now() < end) {
        std::this_thread::sleep_for(500ms);
        seen = interface_pixels(points);
    }
    return seen;
}

std::vector<std::string> client_lines(const GuestProcess& process, std::size_t from,
                                      std::string_view what) {
    const std::string prefix = std::string(kClientTag) + std::string(what);
    const std::vector<std::string> all = process.lines();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].starts_with(prefix)) {
            // Only the tag is cut off: `what` stays, and pointer_position needs it at the start of
            // the line.
            out.push_back(all[i].substr(std::string_view(kClientTag).size()));
        }
    }
    return out;
}

std::optional<PointerAt> pointer_position(std::string_view client_line) {
    const std::string line(client_line);
    PointerAt at{};
    // Both numbers must convert: "wl_pointer.motion 12.5 40" fails the first format at "enter",
    // then gives {12.5, 40} by the second.
    if (std::sscanf(line.c_str(), "wl_pointer.enter main %lf %lf", &at.x, &at.y) == 2 ||
        std::sscanf(line.c_str(), "wl_pointer.motion %lf %lf", &at.x, &at.y) == 2) {
        return at;
    }
    return std::nullopt;
}

std::string colours_text(const std::vector<std::uint32_t>& colours) {
    std::string text;
    for (std::uint32_t c : colours) {
        // Padded to six digits, so 0x0f3460 keeps its leading zero.
        text += fmt::format("{}{:06x}", text.empty() ? "" : " ", c);
    }
    return text;
}

} // namespace vanter::vm
