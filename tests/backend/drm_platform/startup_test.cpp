// Game mode's start-up: the real program against a test lease server that
// hands over a descriptor that is no DRM device, and the platform's assembly
// in process on the recording display, with the real compositor thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "backend/drm_platform/platform.hpp"
#include "capture.hpp"
#include "fake_display.hpp"
#include "fd_passing.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

using namespace vanter;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts one connection and sends it one byte with a memfd as SCM_RIGHTS.
class MemfdLeaseServer {
public:
    // The socket is bound and listening before the constructor returns, so a program started
    // afterwards can connect at once, even if the thread has not reached accept yet.
    explicit MemfdLeaseServer(std::string path)
        : path_(std::move(path))
        , listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short, so the path always ends in a
        // null byte; a path that does not fit is cut off.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that is still waiting when no client ever came. Without it the
    // join would block for good.
    ~MemfdLeaseServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

private:
    void serve() {
        core::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Accept also fails when the destructor shuts the listener down, and then there is nobody
        // to send to.
        if (!conn) {
            return;
        }
        core::UniqueFd lease(::memfd_create("not-a-drm-device", MFD_CLOEXEC));
        // The receiver gets its own duplicate of the descriptor, so this one can close when the
        // function ends.
        const int fd = lease.get();
        EXPECT_EQ(test::send_fds(conn.get(), {&fd, 1}), 1);
    }

    std::string path_;
    core::UniqueFd listener_;
    std::thread thread_;
};

struct TimedLine {
    std::string text;
    Clock::time_point at;
};

// Runs the program, stamping each line of its standard error as it comes.
struct TimedRun {
    // The exit code, or the negated signal number if a signal ended the program.
    int status = -1;
    std::vector<TimedLine> lines;
};
TimedRun run_timed(std::vector<std::string> args) {
    int err[2];
    // Both ends close on exec, which leaves the program just the copy on descriptor 2. With the
    // parent's write end closed after the fork, the read loop sees end of file once the program's
    // standard error is gone.
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    args.insert(args.begin(), VANTER_BINARY);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    TimedRun run;
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd p{err[0], POLLIN, 0};
        // The 30 seconds limit each silence, not the whole run, as every read starts them anew.
        // The kill ensures that the wait for the child below returns.
        if (::poll(&p, 1, 30000) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        pending.append(buf, std::size_t(n));
        // One read may bring several lines or part of one. Complete lines are stamped here and the
        // rest waits in pending; a last line without a newline is not recorded.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            run.lines.push_back({pending.substr(0, nl), Clock::now()});
            pending.erase(0, nl + 1);
        }
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 1 gives 1, a kill by SIGKILL gives -9, and a failed exec shows up as 127.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

} // namespace

TEST(GameStartup, ALeaseThatIsNoDrmDeviceFailsAfterFiveAttemptsASecondApart) {
    test::TempDir dir;
    const std::string path = dir.path("lease.sock");
    MemfdLeaseServer server(path);
    TimedRun run = run_timed({"--lease-socket", path});
    EXPECT_EQ(run.status, 1);

    // A memfd does not know the DRM ioctls, so they fail with ENOTTY, which is 25 on Linux.
    const std::string enotty = "Inappropriate ioctl for device (os error 25)";
    std::vector<std::string> expected = {
        "[game-mode] connecting to '" + path + "'...",
        "", // the received descriptor's number
        "[abort-guard] abort() symbol interposition active (re-exec recovery)",
        "[game-mode] warning: could not verify DRM fd: DRM_IOCTL_VERSION (probe): " + enotty,
    };
    for (int i = 1; i <= 5; ++i) {
        expected.push_back("[drm-platform] GpuRenderer init attempt " + std::to_string(i) +
                           "/5 failed: IO: " + enotty);
    }
    expected.push_back("[game-mode] failed to create DRM platform: GpuRenderer: failed after 5 "
                       "attempts");
    // Fatal on a mismatch, because the loops below index run.lines by the expected positions.
    ASSERT_EQ(run.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i == 1) {
            EXPECT_EQ(run.lines[i].text.rfind("[game-mode] received DRM lease fd ", 0), 0u)
                << run.lines[i].text;
        } else {
            EXPECT_EQ(run.lines[i].text, expected[i]) << "line " << i;
        }
    }
    for (std::size_t i = 5; i < 9; ++i) {
        const auto gap = run.lines[i].at - run.lines[i - 1].at;
        EXPECT_GE(gap, std::chrono::milliseconds(900)) << "before attempt " << i - 3;
        EXPECT_LE(gap, std::chrono::milliseconds(2500)) << "before attempt " << i - 3;
    }
}

namespace {

// Each test gets fresh runtime and input directories, so no socket is left over from another test
// and no touch device is found.
class Assembly : public ::testing::Test {
protected:
    test::TempDir runtime{"vanter-runtime"};
    test::TempDir input{"vanter-input"};
    test::FakeDisplay display;
    std::shared_ptr<backend::drm_platform::GameState> state =
        std::make_shared<backend::drm_platform::GameState>();

    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1); }

    backend::drm_platform::PlatformDevices devices(std::chrono::milliseconds delay) {
        return {.make_renderer = display.factory(),
                .retry_delay = delay,
                .input_dir = input.root().string()};
    }
};

} // namespace

TEST_F(Assembly, ARendererThatFailsTwiceIsBuiltOnTheThirdAttempt) {
    // Two failures use up attempts 1 and 2, and the third gets through.
    display.drm().fail_next(test::DrmCall::Resources, EIO, 2);
    test::Capture err(2);
    const auto start = Clock::now();
    auto platform = backend::drm_platform::create_platform(
        test::FakeDisplay::lease(), state, devices(std::chrono::milliseconds(1000)));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(platform) << platform.error().message();
    // Two failures mean two waits of 1000 ms; the bound leaves 100 ms of slack.
    EXPECT_GE(took, std::chrono::milliseconds(1900));

    const std::string eio = "Input/output error (os error 5)";
    EXPECT_EQ(err.lines_starting("[drm-platform] "),
              (std::vector<std::string>{
                  "[drm-platform] GpuRenderer init attempt 1/5 failed: IO: " + eio,
                  "[drm-platform] GpuRenderer init attempt 2/5 failed: IO: " + eio,
                  "[drm-platform] GPU advertises " +
                      std::to_string((*platform)->gpu->dmabuf_formats()->size()) +
                      " dmabuf format+modifier pairs",
                  "[drm-platform] clients render on /dev/dri/renderD128",
                  "[drm-platform] physical: 1080x1620, logical (landscape): 1620x1080",
                  "[drm-platform] warning: no touch input device found",
              }));
    const auto& p = **platform;
    // The panel is 1080x1620 upright, so the landscape size swaps width and height.
    EXPECT_EQ(p.logical_width, 1620u);
    EXPECT_EQ(p.logical_height, 1080u);
    EXPECT_EQ(p.window->width(), 1620u);
    EXPECT_EQ(p.window->height(), 1080u);
    EXPECT_TRUE(p.spare_lease_fd);
    // A missing touch device gives a warning and an empty member, but does not fail the start-up.
    EXPECT_FALSE(p.touch_input);
    EXPECT_TRUE(state->compositor_sender);
    // The compositor thread listens on its socket.
    EXPECT_TRUE(test::wait_until(
        [&] { return std::filesystem::exists(runtime / "orvel-wayland/wayland-0"); }));
}

TEST_F(Assembly, FiveFailuresCloseEverythingAndCreateNothing) {
    display.drm().fail_next(test::DrmCall::Resources, EIO, 5);
    // Listing the directory opens a descriptor of its own, which is in both counts and so cancels
    // out.
    auto count_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    test::Capture err(2);
    // The capture and the lease are opened before the first count, so the lease is the one
    // descriptor that should be missing from the second.
    core::UniqueFd lease = test::FakeDisplay::lease();
    const auto before = count_fds();
    auto platform = backend::drm_platform::create_platform(std::move(lease), state,
                                                           devices(std::chrono::milliseconds(1)));
    ASSERT_FALSE(platform);
    EXPECT_EQ(platform.error().message(), "GpuRenderer: failed after 5 attempts");
    EXPECT_EQ(err.lines_starting("[drm-platform] GpuRenderer init attempt ").size(), 5u);
    // The lease is closed, and so is every duplicate of it.
    EXPECT_EQ(count_fds(), before - 1);
    // No sender and no socket directory: the compositor was not started for a platform without a
    // renderer.
    EXPECT_FALSE(state->compositor_sender);
    EXPECT_FALSE(std::filesystem::exists(runtime / "orvel-wayland"));
}
