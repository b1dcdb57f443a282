// Real apps in game mode, on the real program and the real kernel: a
// terminal filled past its last row shows its prompt on the lower screen,
// and a Mesa EGL client opens the render node that the compositor's
// linux-dmabuf feedback names.
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game_road.hpp"

namespace vanter::vm {
namespace {

// The tests launch by position: tile 0 must be the terminal and tile 1 the traced EGL client, so
// the order of the apps in this file matters.
constexpr const char* kClientApps = "/etc/vm/client-apps.toml";

// What the traced client opened under /dev/dri, with the result of each.
std::vector<std::string> dri_opens(const std::string& trace) {
    // A trace that can't be opened gives an empty list, not an error; the test then fails where it
    // looks for the node.
    std::vector<std::string> out;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find("/dev/dri/") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Each test starts its own run of the program with the apps page already shown, launches one tile
// and closes it again with close_app().
class GameClients : public testing::Test {
protected:
    void SetUp() override {
        auto started = start_game_mode(kClientApps);
        ASSERT_TRUE(started) << started.error().message();
        run_ = std::move(*started);
        ASSERT_TRUE(run_->tap(tab_centre(2)));
        // Both the lit tab and the first tile must be on screen before a test goes on, so that the
        // tap in launch() lands on a tile and not on the page before it.
        auto page = wait_for_pixels({tab_corner(2), tile_centre(0).pixel()},
                                    {kActiveColour, kActiveColour}, 30s);
        ASSERT_TRUE(page) << page.error().message();
    }

    GuestProcess& vanter() { return run_->program(); }

    // Returns the pid, or 0 on failure. It uses EXPECT because gtest's ASSERT macros can't be used
    // in a function that returns a value, so callers must check for 0.
    pid_t launch(int tile) {
        // Counted before the tap, so a line printed earlier can't match and one printed at once
        // isn't missed.
        const std::size_t from = vanter().lines().size();
        EXPECT_TRUE(run_->tap(tile_centre(tile)));
        auto spawned =
            vanter().wait_for_match(std::regex(R"(^\[game-mode\] spawned pid [0-9]+$)"), 30s, from);
        EXPECT_TRUE(spawned) << spawned.error().message();
        return spawned ? std::stoi(spawned->text.substr(spawned->text.rfind(' ') + 1)) : 0;
    }

    // The same tab button that opens the apps page closes the app while it is shown, so call this
    // only with an app on screen. The lit first tile then proves that the page is back.
    void close_app() {
        const std::size_t from = vanter().lines().size();
        ASSERT_TRUE(run_->tap(tab_centre(2)));
        auto closed = vanter().wait_for_line("[game-mode] on_close_app called", 30s, from);
        ASSERT_TRUE(closed) << closed.error().message();
        auto page = wait_for_pixels({tile_centre(0).pixel()}, {kActiveColour}, 60s);
        ASSERT_TRUE(page) << page.error().message();
    }

    void TearDown() override {
        // gtest runs TearDown even when SetUp failed, and then there may be no run to look at.
        if (!run_) {
            return;
        }
        EXPECT_TRUE(vanter().running()) << vanter().transcript();
        for (const std::string& line : vanter().lines()) {
            EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
        }
    }

    std::unique_ptr<GameModeRun> run_;
};

TEST_F(GameClients, ATerminalFilledPastTheScreenShowsItsPromptAboveTheTabBar) {
    ASSERT_NE(launch(0), 0);
    // The prompt block: bright cells along a row near the band's bottom,
    // over the left half of the window (under 500 points: the host's answer
    // has room for 585).
    std::vector<Point> points;
    const int rows_from = 880;
    const int row_step = 6;
    for (int y = rows_from; y < 1024; y += row_step) {
        for (int x = 20; x < 760; x += 40) {
            points.push_back({x, y});
        }
    }
    // The count of x values in the loop above, rounded up: 779 / 40 = 19, for x = 20 to 740. With
    // 24 rows (880 to 1018) that makes 456 points. Change it together with the loop, since the
    // predicate cuts the flat list into rows by it.
    const std::size_t per_row = (760 - 20 + 39) / 40;
    int block_row = -1;
    auto seen = wait_for_pixels(
        points,
        [&](const std::vector<std::uint32_t>& pixels) {
            for (std::size_t r = 0; r * per_row < pixels.size(); ++r) {
                std::size_t bright = 0;
                for (std::size_t i = r * per_row; i < (r + 1) * per_row; ++i) {
                    const std::uint32_t p = pixels[i];
                    // Adds 1 when red, green and blue sum to more than 512 of 765: the comparison
                    // is made before the +=.
                    bright += (p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff) > 0x200;
                }
                // Two of the 19 points may be dark, so 17 bright ones make a prompt row.
                if (bright >= per_row - 2) {
                    block_row = rows_from + int(r) * row_step;
                    return true;
                }
            }
            return false;
        },
        180s);
    // Saved before the result is checked, so that a failure has a picture to point to.
    auto shot = save_screen(Screen::Lower, "game-clients-terminal-prompt");
    ASSERT_TRUE(shot) << shot.error().message();
    ASSERT_TRUE(seen) << seen.error().message() << "; see " << *shot << "\n"
                      << vanter().transcript();
    ASSERT_GE(block_row, rows_from) << "no prompt in the band; see " << *shot << "\n"
                                    << vanter().transcript();
    std::printf("the terminal's prompt is on interface row %d (the band ends at 1023)\n",
                block_row);
    ASSERT_NO_FATAL_FAILURE(close_app());
}

TEST_F(GameClients, AMesaEglClientOpensTheRenderNodeTheFeedbackNames) {
    auto named = vanter().wait_for_match(
        std::regex(R"(^\[drm-platform\] clients render on (/dev/dri/renderD[0-9]+)$)"), 10s);
    ASSERT_TRUE(named) << named.error().message() << "\n" << vanter().transcript();
    // The node's path is what follows the last space.
    const std::string node = named->text.substr(named->text.rfind(' ') + 1);
    const std::size_t from = vanter().lines().size();
    ASSERT_NE(launch(1), 0);
    // It draws (its frames reach the screen: the band leaves the apps page),
    // then its trace tells what it opened.
    auto drawn = wait_for_pixels(
        {{800, 40 + 6}, {1400, 900}},
        [](const std::vector<std::uint32_t>& p) { return p[0] != kPageColour; }, 120s);
    auto shot = save_screen(Screen::Lower, "game-clients-egl");
    ASSERT_TRUE(shot) << shot.error().message();
    // Leaves the client time to get its opens into the trace after its first frames.
    std::this_thread::sleep_for(2s);
    const auto opens = dri_opens("/tmp/egl-client.trace");
    std::string mesa;
    const auto lines = vanter().lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        // These lines are only printed, to help explain a failure; nothing is asserted on them.
        if (lines[i].find("libEGL") != std::string::npos ||
            lines[i].find("MESA") != std::string::npos) {
            mesa += lines[i] + "\n";
        }
    }
    std::printf("weston-simple-egl opened:\n%s\nMesa said:\n%s",
                fmt::format("{}", fmt::join(opens, "\n")).c_str(), mesa.c_str());
    EXPECT_TRUE(drawn) << drawn.error().message() << "; see " << *shot;
    // The quotes make the whole path match, so renderD12 isn't found in renderD128, and a result
    // of -1 is an open that failed. One successful open is enough.
    const bool opened = std::any_of(opens.begin(), opens.end(), [&](const std::string& l) {
        return l.find("\"" + node + "\"") != std::string::npos &&
               l.find("= -1") == std::string::npos;
    });
    EXPECT_TRUE(opened) << "it did not open " << node << "\n" << vanter().transcript();
    ASSERT_NO_FATAL_FAILURE(close_app());
}

} // namespace
} // namespace vanter::vm
