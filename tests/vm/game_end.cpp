// The end of game mode as a session manager ends it, on the real program
// and the real kernel: SIGTERM while an app runs that left a process outside
// its group. The program ends with status 0 within 5 s, and takes with it
// the app and its escaped job, the keyboard's grab (another reader gets the
// PS/2 keys again), its uinput keyboard and the compositor's socket and lock
// file. The app itself started clean: descriptors 0 to 2 only, the
// descriptor limit the program started with, no signal ignored or blocked.
#include <linux/input.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "game_road.hpp"

namespace vanter::vm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEndApps = "/etc/vm/end-apps.toml";
constexpr const char* kPidsFile = "/tmp/vm-escaping-app.pids";

std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Whether an input device of this name exists.
bool input_device_named(std::string_view name) {
    for (const std::string& line : file_lines("/proc/bus/input/devices")) {
        if (line == fmt::format("N: Name=\"{}\"", name)) {
            return true;
        }
    }
    return false;
}

TEST(GameEnd, SigtermWhileAnAppRunsEndsEverythingWithStatusZero) {
    fs::remove(kPidsFile);
    auto started = start_game_mode(kEndApps);
    ASSERT_TRUE(started) << started.error().message();
    GameModeRun& run = **started;
    GuestProcess& vanter = run.program();
    auto other = open_evdev_named(kPs2Keyboard, 10s);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(input_device_named("vanter-kb"));

    // The app, shown on the apps tab: the keyboard is grabbed.
    auto grabbed = show_first_app(run);
    ASSERT_TRUE(grabbed) << grabbed.error().message();
    pid_t app = 0;
    pid_t job = 0;
    for (int i = 0; i < 100 && !(std::ifstream(kPidsFile) >> app >> job); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(app, 0);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(vanter.wait_for_line(fmt::format("[game-mode] spawned pid {}", app), 10s));
    // $! is known before the job's setsid(2) has run.
    for (int i = 0; i < 100 && ::getsid(job) != job; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(::getsid(job), job) << "the job did not leave the app's session";
    drain(*other);
    ASSERT_TRUE(send_keys("a"));
    auto leaked = read_key_events(*other, 1, 2s);
    EXPECT_FALSE(leaked) << "another reader saw " << describe(*leaked);

    // What the app started with, once its script has become `sleep`.
    const fs::path proc = fmt::format("/proc/{}", app);
    for (int i = 0; i < 100 && file_lines(proc / "comm") != std::vector<std::string>{"sleep"};
         ++i) {
        std::this_thread::sleep_for(100ms);
    }
    const std::vector<int> inherited{0, 1, 2};
    std::vector<int> fds = test::descriptors_of(app);
    for (int i = 0; i < 100 && fds != inherited; ++i) {
        std::this_thread::sleep_for(100ms);
        fds = test::descriptors_of(app);
    }
    EXPECT_EQ(fds, inherited);
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0); // what vanter started with too
    for (const std::string& line : file_lines(proc / "limits")) {
        if (line.starts_with("Max open files")) {
            std::string soft;
            std::istringstream(line.substr(14)) >> soft;
            EXPECT_EQ(soft, std::to_string(own.rlim_cur)) << line;
        }
    }
    for (const std::string& line : file_lines(proc / "status")) {
        if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) {
            EXPECT_TRUE(line.ends_with("0000000000000000")) << line;
        }
    }

    const std::size_t ending = vanter.lines().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(vanter.pid(), SIGTERM), 0);
    auto status = vanter.wait_exit(10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << vanter.transcript();
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(vanter.wait_for_line("[game-mode] SIGTERM received, ending", 0s, ending));
    EXPECT_TRUE(vanter.wait_for_line("[game-mode] ended", 0s, ending));

    EXPECT_TRUE(process_gone(app, 2s)) << "the app " << app << " is still there";
    EXPECT_TRUE(process_gone(job, 2s)) << "the app's escaped job " << job << " is still there";
    drain(*other);
    ASSERT_TRUE(send_keys("b"));
    auto seen = read_key_events(*other, 2, 20s);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen, (std::vector<KeyEvent>{{KEY_B, 1, {}}, {KEY_B, 0, {}}})) << describe(*seen);
    const fs::path socket = fs::path(kRoadRuntimeDir) / "orvel-wayland/wayland-0";
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(socket.string() + ".lock"));
    EXPECT_FALSE(input_device_named("vanter-kb"));
    for (const std::string& line : vanter.lines()) {
        EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
    }
}

} // namespace
} // namespace vanter::vm
