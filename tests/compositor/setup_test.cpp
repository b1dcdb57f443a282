// Set-up of the compositor thread: the socket, its lock file and the fatal
// paths that end only the thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "test_client.hpp"

using namespace vanter::compositor::test;

// Starts the compositor thread in temporary runtime directories and checks what set-up leaves on
// disk, in the log and in its channels. When set-up fails, started() is false and the log holds
// the reason, while the process and any other compositor in it go on. The remaining tests go
// through conditions that must not stop it: a socket file left behind and signals during its wait.
TEST(CompositorSetup, ListensOnTheNamedSocketWithItsLockFile) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    EXPECT_NE(harness.log().find("[compositor] listening on \"orvel-wayland/wayland-0\"\n"),
              std::string::npos)
        << harness.log();
    struct stat st;
    ASSERT_EQ(::stat(harness.socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::stat((harness.socket_path + ".lock").c_str(), &st), 0);
    // Keeps the permission bits outside read and write for owner and group: 0640 gives 0 and
    // passes, 0644 leaves 04 and fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);
    TestClient client(harness.socket_path, false);
    EXPECT_TRUE(client.roundtrip());
    EXPECT_TRUE(harness.wait_for_log("[compositor] new client connected"));
}

TEST(CompositorSetup, WithoutXdgRuntimeDirTheThreadEndsBeforeAnySocket) {
    TempDir dir;
    CompositorHarness harness({.runtime_dir = dir.root().string(), .unset_runtime_dir = true});
    EXPECT_FALSE(harness.started());
    std::string log = harness.log();
    // The text stops before the line number, so edits to that source file do not break the match.
    EXPECT_NE(log.find("[PANIC] thread 'compositor' at src/compositor/wayland_thread.cpp:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": XDG_RUNTIME_DIR not set: "), std::string::npos) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.root().string() + "/orvel-wayland"));
    // The receiving ends went with the thread: sends fail from now on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread may still be winding down when started() returns false, so early sends can
    // succeed. The loop polls until one fails, for at most 10 s, and the check on touch then
    // covers a second channel.
    while (harness.commands.send(vanter::compositor::CompositorCommand::FrameDone) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(harness.touch.send({1, 2, vanter::compositor::TouchPhase::Down}));
    EXPECT_FALSE(harness.active());
}

TEST(CompositorSetup, ASecondInstanceFindsTheLockHeldAndEndsAlone) {
    CompositorHarness first;
    ASSERT_TRUE(first.started()) << first.log();
    // Shares the first one's directory, so both want the same lock file.
    CompositorHarness second({.runtime_dir = first.runtime_dir});
    EXPECT_FALSE(second.started());
    EXPECT_NE(second.log().find(": failed to bind orvel-wayland/wayland-0 socket: "),
              std::string::npos)
        << second.log();
    // The first compositor still serves its socket.
    TestClient client(first.socket_path);
    EXPECT_TRUE(client.roundtrip());
    EXPECT_FALSE(client.globals().empty());
}

TEST(CompositorSetup, AStaleSocketFileIsReplacedInAnExistingDirectory) {
    TempDir dir;
    std::string socket_dir = dir.root().string() + "/orvel-wayland";
    ASSERT_EQ(::mkdir(socket_dir.c_str(), 0700), 0);
    // What a crashed run leaves: a socket file nobody listens on, no lock.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = socket_dir + "/wayland-0";
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the file and closing the descriptor does not remove it; a new bind to that path
    // fails until the file is unlinked.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    CompositorHarness harness({.runtime_dir = dir.root().string()});
    ASSERT_TRUE(harness.started()) << harness.log();
    TestClient client(harness.socket_path);
    EXPECT_TRUE(client.roundtrip());
    EXPECT_EQ(client.globals().size(), 10u);
}

TEST(CompositorSetup, SignalsThatInterruptTheWaitAreNoError) {
    CompositorHarness harness;
    ASSERT_TRUE(harness.started()) << harness.log();
    // A handled signal ends the thread's wait with EINTR, as a child's end
    // or the abort guard's signal does in game mode.
    struct sigaction action = {};
    // SIGUSR2 would end the process by default, and an ignored signal would not interrupt the
    // wait, so an empty handler is needed.
    action.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, nullptr), 0);
    const std::vector<pid_t> compositors = compositor_threads();
    ASSERT_FALSE(compositors.empty());
    for (int i = 0; i < 20; ++i) {
        for (pid_t tid : compositors) {
            ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
        }
        // Signals of one kind that are still pending merge into one; the pause gives the thread
        // time to return to its wait, so that the next round can interrupt it again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    TestClient client(harness.socket_path);
    EXPECT_TRUE(client.roundtrip());
    EXPECT_EQ(harness.log().find("event loop error"), std::string::npos) << harness.log();
}
