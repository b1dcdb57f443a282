// Real Wayland clients against the compositor thread: wayland-info lists the
// globals; weston-simple-shm and weston-terminal are configured full screen
// and deliver layers, which are written to PNG and checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "background.hpp"
#include "harness.hpp"
#include "png_file.hpp"
#include "process.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;
using ::testing::HasSubstr;

// Runs installed Wayland programs as child processes and judges them by the layers they deliver,
// the compositor's log and, through WAYLAND_DEBUG, the protocol trace on their standard error. The
// tests play the renderer themselves: frames_until takes layer lists and answers with FrameDone,
// so a client that waits for frame callbacks goes on drawing only while it runs. The predicates
// passed to it inspect pixels, search logs or count lists, and the tests check the outcome again
// afterwards, since it returns on a time-out too.
extern char** environ;

namespace {

class RealClients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.started()) << harness.log();
        std::filesystem::create_directories(VANTER_TEST_OUTPUT_DIR);
    }

    // The display name holds a slash but is still relative, so libwayland appends it to
    // XDG_RUNTIME_DIR, which gives the harness's socket. WAYLAND_DEBUG makes libwayland write its
    // trace to standard error, which several tests search.
    std::map<std::string, std::string> client_env() const {
        return {{"WAYLAND_DISPLAY", "orvel-wayland/wayland-0"},
                {"XDG_RUNTIME_DIR", harness.runtime_dir},
                {"WAYLAND_DEBUG", "client"}};
    }

    // Plays the render loop: FrameDone about every 16 ms while a client is
    // active, until a delivered list satisfies `done` or the time is up.
    std::vector<SurfaceLayer>
    frames_until(const std::function<bool(const std::vector<SurfaceLayer>&)>& done,
                 double seconds = 30) {
        // Returned on a time-out as well, so callers must check the condition again; it is empty
        // only if no layers came at all.
        std::vector<SurfaceLayer> last;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            auto taken = harness.layers->take();
            // An empty result means nothing new. Skipping it keeps the last picture and lets done
            // read l[0] without a check.
            if (!taken.empty()) {
                last = std::move(taken);
                if (done(last)) {
                    break;
                }
            }
            if (harness.active()) {
                harness.commands.send(CompositorCommand::FrameDone);
            }
            harness.waker->wait_timeout();
        }
        return last;
    }

    static std::string picture(const std::string& name) {
        return std::string(VANTER_TEST_OUTPUT_DIR) + "/" + name + ".png";
    }

    // How many different pixel values a picture has (sampled on a grid).
    static std::size_t colours(const ShmPixels& p) {
        std::set<std::uint32_t> seen;
        for (int y = 0; y < p.height; y += 3) {
            for (int x = 0; x < p.width; x += 3) {
                // The top byte is padding or alpha, not colour, so it is masked off. With a step
                // of 3 each way, about one pixel in nine is looked at.
                seen.insert(pixel_at(p, x, y) & 0xffffff);
            }
        }
        return seen.size();
    }

    // Pixels brighter than the terminal's black background.
    static std::size_t lit_pixels(const ShmPixels& p) {
        std::size_t n = 0;
        for (int y = 0; y < p.height; ++y) {
            for (int x = 0; x < p.width; ++x) {
                std::uint32_t v = pixel_at(p, x, y);
                // Adds 1 when the three channels sum to more than 96: 0x202020 sums to exactly 96
                // and is not counted, 0x212121 gives 99 and is.
                n += ((v >> 16 & 0xff) + (v >> 8 & 0xff) + (v & 0xff)) > 0x60;
            }
        }
        return n;
    }

    CompositorHarness harness;
};

} // namespace

TEST_F(RealClients, WaylandInfoListsTheGlobals) {
    vanter::test::ProcessOptions options;
    for (auto& [k, v] : client_env()) {
        if (k != "WAYLAND_DEBUG") {
            options.env[k] = v;
        }
    }
    auto result = vanter::test::run_process("/usr/bin/wayland-info", options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, int> versions;
    // Takes name and version from a line such as interface: 'wl_shm', version: 2, and the loop
    // stores wl_shm as 2.
    std::regex line(R"(interface: '(\w+)',\s+version:\s+(\d+))");
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), line), end; it != end;
         ++it) {
        versions[(*it)[1]] = std::stoi((*it)[2]);
    }
    EXPECT_EQ(versions, (std::map<std::string, int>{{"wl_compositor", 5},
                                                    {"wl_subcompositor", 1},
                                                    {"xdg_wm_base", 6},
                                                    {"wl_shm", 2},
                                                    {"zwp_linux_dmabuf_v1", 3},
                                                    {"wl_data_device_manager", 3},
                                                    {"wp_viewporter", 1},
                                                    {"zxdg_decoration_manager_v1", 1},
                                                    {"wl_seat", 9},
                                                    {"wl_output", 4}}))
        << result.out;
    EXPECT_THAT(result.out, HasSubstr("orvel"));
    EXPECT_THAT(result.out, HasSubstr("Karvo"));
    EXPECT_THAT(result.out, HasSubstr("1620"));
}

TEST_F(RealClients, WestonSimpleShmIsConfiguredFullScreenAndDeliversItsPicture) {
    Background client("/usr/bin/weston-simple-shm", {}, client_env());
    auto layers = frames_until([](const std::vector<SurfaceLayer>& l) {
        auto* p = std::get_if<ShmPixels>(&l[0].buffer);
        return p && colours(*p) > 16;
    });
    ASSERT_FALSE(layers.empty()) << harness.log() << client.err();
    EXPECT_TRUE(client.running());
    // The trace prints an array's size in bytes, so array[8] is two 4-byte states.
    EXPECT_THAT(client.err(), HasSubstr(".configure(1620, 984, array[8])"));
    EXPECT_THAT(harness.log(), HasSubstr("[compositor] new xdg_toplevel created"));
    // Throws if the layer is not shm, as it may be after a time-out, and GoogleTest reports that
    // as a failure.
    auto& pixels = std::get<ShmPixels>(layers[0].buffer);
    ASSERT_TRUE(write_png(pixels, picture("weston-simple-shm")));
    EXPECT_EQ(pixels.fourcc, fourcc_xrgb8888);
    EXPECT_GT(colours(pixels), 16u) << "simple-shm paints a moving pattern";
}

TEST_F(RealClients, WestonTerminalFillsTheWindowAndTypesWhatTheKeyboardSends) {
    Background client("/usr/bin/weston-terminal", {"--shell=/bin/sh"}, client_env());
    // The first pictures show the cursor; then the shell's prompt follows.
    std::size_t cursor_only = 0;
    auto layers = frames_until([&](const std::vector<SurfaceLayer>& l) {
        auto* p = std::get_if<ShmPixels>(&l[0].buffer);
        // Pictures at another width are passed over, so the baseline is not taken from one drawn
        // before the full-screen configure.
        if (!p || p->width != 1620) {
            return false;
        }
        std::size_t lit = lit_pixels(*p);
        // Zero stands for not measured yet. Lit counts of 0, 180, 180 and 900 set the baseline to
        // 180 at the second picture and end the wait at the fourth.
        if (cursor_only == 0) {
            cursor_only = lit;
        }
        return lit > cursor_only;
    });
    ASSERT_FALSE(layers.empty()) << harness.log() << client.err();
    EXPECT_THAT(client.err(), HasSubstr(".configure(1620, 984, array[8])"));
    auto& prompt = std::get<ShmPixels>(layers[0].buffer);
    EXPECT_EQ(prompt.width, 1620);
    EXPECT_EQ(prompt.height, 984) << "the size it was configured at";
    std::size_t prompt_lit = lit_pixels(prompt);
    ASSERT_GT(prompt_lit, cursor_only) << "the prompt appears";

    // Typed through the seat's keyboard: "echo orvel" and Return.
    for (std::uint32_t key : {18, 46, 35, 24, 57, 24, 19, 47, 18, 38, 28}) {
        // The list holds evdev codes, and XKB keycodes are those plus 8, so e goes out as 18 + 8 =
        // 26. Each press is released before the next, so the repeated letters register as separate
        // strokes.
        harness.keys.send({key + 8, true});
        harness.keys.send({key + 8, false});
    }
    // prompt_lit still holds the count from before typing: with 300 lit pixels then, a picture
    // needs more than 900.
    layers = frames_until([&](const std::vector<SurfaceLayer>& l) {
        auto* p = std::get_if<ShmPixels>(&l[0].buffer);
        // The command line, its output and a new prompt.
        return p && p->width == 1620 && lit_pixels(*p) > 3 * prompt_lit;
    });
    ASSERT_FALSE(layers.empty());
    auto& typed = std::get<ShmPixels>(layers[0].buffer);
    ASSERT_TRUE(write_png(typed, picture("weston-terminal")));
    EXPECT_GT(lit_pixels(typed), 3 * prompt_lit) << client.err();
}

// weston-fullscreen toggles full screen on "f". Configured full screen from
// the start, it asks nothing on the first press and unset_fullscreen on the
// second, and then waits for the configure that the protocol promises.
TEST_F(RealClients, WestonFullscreenTogglingTwiceGetsTwoConfigures) {
    Background client("/usr/bin/weston-fullscreen", {}, client_env());
    // Counts matches in the whole trace since the client started, so a single toggle is judged by
    // comparing with an earlier count.
    auto count = [&](const std::string& pattern) {
        std::string err = client.err();
        std::regex re(pattern);
        return std::size_t(std::distance(std::sregex_iterator(err.begin(), err.end(), re),
                                         std::sregex_iterator()));
    };
    const std::string configure = R"(xdg_toplevel@\d+\.configure\()";
    const std::string unset = R"(xdg_toplevel@\d+\.unset_fullscreen\()";
    // Waits for a first picture, so that the window is up before keys are sent.
    ASSERT_FALSE(frames_until([](auto&) { return true; }).empty()) << harness.log() << client.err();
    for (std::size_t toggle = 1; toggle <= 2; ++toggle) {
        std::size_t before = count(configure);
        for (int press = 0; press < 2; ++press) {
            harness.keys.send({33 + 8, true}); // KEY_F
            harness.keys.send({33 + 8, false});
        }
        // done runs only when layers arrive, so this relies on the client drawing again after the
        // toggle. unset is counted over both rounds: 1 after the first, 2 after the second.
        frames_until([&](auto&) { return count(unset) == toggle && count(configure) > before; },
                     10);
        EXPECT_EQ(count(unset), toggle) << client.err();
        EXPECT_EQ(count(configure), before + 1) << "toggle " << toggle << "\n" << client.err();
    }
    EXPECT_TRUE(client.running());
}

// foot tells when its buffers come back late; with every shm buffer
// released once copied it has nothing to say.
TEST_F(RealClients, FootDrawsWithoutWaitingForItsBuffers) {
    auto env = client_env();
    // The trace would share standard error with foot's own warnings, which are searched below.
    env.erase("WAYLAND_DEBUG");
    env["HOME"] = harness.runtime_dir;
    env["XDG_CONFIG_HOME"] = harness.runtime_dir + "/config";
    // 300 lines about 5 ms apart give at least 1.5 s of redraws; the closing sleep keeps the
    // shell, and so foot, alive for the running() check.
    Background client("/usr/bin/foot",
                      {"--", "/bin/sh", "-c",
                       "i=0; while [ $i -lt 300 ]; do echo line $i; "
                       "i=$((i+1)); sleep 0.005; done; sleep 30"},
                      env);
    std::size_t frames = 0;
    frames_until([&](const std::vector<SurfaceLayer>&) { return ++frames >= 120; }, 30);
    EXPECT_GE(frames, 120u) << harness.log() << client.err();
    EXPECT_TRUE(client.running()) << client.err();
    EXPECT_THAT(client.err(), ::testing::Not(HasSubstr("not releasing buffers"))) << client.err();
}

// A Qt app's dialog becomes the window while it is open; when it closes,
// the app's main window is shown again and goes on drawing.
TEST_F(RealClients, AQtDialogThatClosesGivesTheWindowBackToTheMainWindow) {
    auto env = client_env();
    env["QT_QPA_PLATFORM"] = "wayland";
    Background client(VANTER_QT_DIALOG_CLIENT, {}, env);
    // Reads the centre pixel. Without shm pixels it gives 0, which matches neither window's
    // colour.
    auto colour_of = [](const std::vector<SurfaceLayer>& l) {
        auto* p = std::get_if<ShmPixels>(&l[0].buffer);
        return p && p->width > 0 ? pixel_at(*p, p->width / 2, p->height / 2) & 0xffffff : 0;
    };
    constexpr std::uint32_t main_colour = 0x204080, dialog_colour = 0xc03020;
    auto dialog = frames_until([&](auto& l) { return colour_of(l) == dialog_colour; }, 20);
    ASSERT_FALSE(dialog.empty()) << harness.log() << client.err();
    ASSERT_EQ(colour_of(dialog), dialog_colour) << client.err();

    const std::string promoted = "[compositor] toplevel surface died (window closed), showing the "
                                 "client's previous toplevel\n";
    auto back = frames_until(
        [&](auto& l) {
            // The colour alone would not prove a change back, since the main window showed it
            // before the dialog too; the log line ties it to the close.
            return harness.log().find(promoted) != std::string::npos && colour_of(l) == main_colour;
        },
        20);
    ASSERT_FALSE(back.empty()) << harness.log() << client.err();
    EXPECT_EQ(colour_of(back), main_colour);
    EXPECT_TRUE(harness.active());
    // It keeps drawing: its frame callbacks are answered.
    int produced = harness.count_log("commit produced");
    std::size_t frames = 0;
    // The client redraws every 100 ms, so five frames take about half a second of the 10 allowed.
    frames_until([&](auto& l) { return colour_of(l) == main_colour && ++frames >= 5; }, 10);
    EXPECT_GE(frames, 5u) << client.err();
    EXPECT_GE(harness.count_log("commit produced"), produced + 5);
    std::string err = client.err();
    std::regex enter(R"(wl_keyboard@\d+\.enter\()");
    EXPECT_GE(std::distance(std::sregex_iterator(err.begin(), err.end(), enter), {}), 3)
        << "focused: the main window, the dialog, the main window again";
    // The dialog's end must not count as the client's end; one connection carries both windows.
    EXPECT_EQ(harness.log().find("client disconnect"), std::string::npos);
    EXPECT_TRUE(client.running());
}
