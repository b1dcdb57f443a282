// Clients that mean harm, run as a separate program against the compositor
// thread: each case must leave the compositor up, within bounds, and serving
// the well-behaved client that comes next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "compositor/orvel_compositor.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;
using ::testing::HasSubstr;

namespace {

// The CPU time of the compositor thread. Its stat file is opened at once:
// later, with the descriptors used up, nothing could be opened.
class CompositorCpu {
public:
    CompositorCpu() {
        const std::vector<pid_t> threads = compositor_threads();
        if (!threads.empty()) {
            const std::string stat = "/proc/self/task/" + std::to_string(threads.front()) + "/stat";
            fd_ = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ~CompositorCpu() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool found() const { return fd_ >= 0; }

    // User and system time so far, in seconds: the 14th and 15th fields.
    double seconds() const {
        char buffer[1024];
        ssize_t n = fd_ >= 0 ? ::pread(fd_, buffer, sizeof buffer - 1, 0) : -1;
        if (n <= 0) {
            return -1;
        }
        buffer[n] = '\0';
        // The fields after the name, which ends with the last ')'.
        const char* at = std::strrchr(buffer, ')');
        long long utime = 0, stime = 0;
        if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld",
                               &utime, &stime) != 2) {
            return -1;
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }

private:
    int fd_ = -1;
};

// The process's peak resident memory since the last reset, in bytes.
std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.started()) << harness.log(); }

    vanter::test::ProcessResult run(std::vector<std::string> args, double timeout = 60) {
        vanter::test::ProcessOptions options;
        options.args = {harness.socket_path};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.timeout_seconds = timeout;
        return vanter::test::run_process(VANTER_HOSTILE_CLIENT, options);
    }

    // A well-behaved client after the hostile one: its window is shown, its
    // picture delivered and its frame callbacks answered.
    void expect_served() {
        TestClient client(harness.socket_path);
        auto& w = client.create_window("next");
        harness.layers->take();
        client.frame(w.surface, "frame");
        wl_surface_attach(w.surface, client.create_buffer("N", 64, 48, {.pixel = 0xff123456}), 0,
                          0);
        wl_surface_commit(w.surface);
        client.roundtrip();
        auto layers = harness.wait_for_layers();
        ASSERT_EQ(layers.size(), 1u) << harness.log();
        auto& pixels = std::get<ShmPixels>(layers[0].buffer);
        EXPECT_EQ(pixels.width, 64);
        EXPECT_EQ(pixels.height, 48);
        EXPECT_TRUE(harness.active());
        harness.commands.send(CompositorCommand::FrameDone);
        EXPECT_TRUE(client.wait_for_event("wl_callback.done frame")) << harness.log();
        EXPECT_EQ(client.error(), 0);
    }

    CompositorHarness harness;
};

} // namespace

TEST_F(Hostile, DeepSubsurfaceTreesAreRefusedPastTheirBoundAndWalkedWithoutRecursion) {
    // At the bound the tree works: the leaf's buffer, 255 levels down, is drawn.
    auto at_bound = run({"deep-chain", "255"});
    EXPECT_EQ(at_bound.status, 0) << at_bound.err;
    EXPECT_EQ(at_bound.out, "connected\n") << at_bound.err;
    EXPECT_TRUE(harness.wait_for_log("commit produced 1 layers")) << harness.log();
    // Beyond it, the client is told so; with a window and without one.
    for (const char* which : {"deep-chain", "desync-chain"}) {
        auto deep = run({which, "100000"});
        EXPECT_EQ(deep.status, 0) << which << ": " << deep.err;
        EXPECT_EQ(deep.out, "protocol error: wl_subcompositor 0\n") << which;
    }
    EXPECT_EQ(harness.count_log("sub-surfaces would nest deeper than 256 levels"), 2);
    expect_served();
}

TEST_F(Hostile, HugeSparseBuffersCostOnlyWhatTheClientBandShows) {
    reset_peak_resident();
    std::size_t before = peak_resident_bytes();
    auto start = std::chrono::steady_clock::now();
    auto result = run({"huge-buffers", "2"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.out, "connected\n") << result.err;
    std::size_t grown = peak_resident_bytes() - before;
    std::printf("huge buffers: 2 x 16384 x 32767, 10 frames in %.2f s, peak memory +%.1f MiB\n",
                seconds, double(grown) / (1 << 20));
    // Two band-sized copies and the pages of the client's files they read.
    EXPECT_LT(grown, std::size_t(128) << 20);
    auto layers = harness.wait_for_layers();
    ASSERT_FALSE(layers.empty());
    auto& pixels = std::get<ShmPixels>(layers[0].buffer);
    EXPECT_EQ(pixels.width, client_area_width);
    EXPECT_EQ(pixels.height, client_area_height);
    expect_served();
}

TEST_F(Hostile, OutOfDescriptorsTheCompositorWaitsInsteadOfSpinning) {
    // At start the compositor took every descriptor the hard limit allows.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    CompositorCpu compositor_cpu;
    ASSERT_TRUE(compositor_cpu.found());
    // Now leave it a few dozen.
    rlimit lowered = limit;
    std::size_t open_now = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) {
            ++open_now;
        }
        ::closedir(dir);
    }
    lowered.rlim_cur = open_now + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // With the descriptors gone, nothing on this side may need one until the
    // limit is back. The sanitizers' first type check of an object opens a
    // pipe, and without one it takes the object for a bad one (std::future
    // does such checks, a failing or matching check too): so a plain thread
    // runs the flood, and every check comes after the limit is restored. The
    // flood holds its connections for 10 s, past the 3 s measured.
    vanter::test::ProcessResult result;
    std::jthread flood([&] { result = run({"flood", "200", "10"}); });
    const bool ran_out = harness.wait_for_log("Too many open files");
    std::size_t log_before = harness.log().size();
    double cpu_before = compositor_cpu.seconds();
    if (ran_out) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    double cpu = compositor_cpu.seconds() - cpu_before;
    std::size_t log_grown = harness.log().size() - log_before;
    const int episodes = harness.count_log("Too many open files");
    const int restored = ::setrlimit(RLIMIT_NOFILE, &limit);

    ASSERT_EQ(restored, 0);
    ASSERT_TRUE(ran_out) << harness.log();
    std::printf("out of descriptors for 3 s: compositor CPU %.2f s, log +%zu bytes\n", cpu,
                log_grown);
    EXPECT_GE(cpu_before, 0);
    EXPECT_LT(cpu, 0.3);
    EXPECT_LT(log_grown, std::size_t(4096)) << harness.log().substr(log_before, 4096);
    EXPECT_EQ(episodes, 1) << "one line for the episode";

    flood.join();
    EXPECT_THAT(result.out, HasSubstr("connections 200")) << result.err;
    expect_served();
}

TEST_F(Hostile, CoordinatesAtTheEndsOfTheRangeAreSaturatedNotOverflowed) {
    auto result = run({"overflow"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "connected\n") << result.err;
    // The popups' rectangles stop at the ends of the range.
    EXPECT_TRUE(harness.wait_for_log("popup configured")) << harness.log();
    expect_served();
}

TEST_F(Hostile, APipeIsNoDmabuf) {
    auto result = run({"pipe-dmabuf"});
    EXPECT_EQ(result.out, "protocol error: zwp_linux_buffer_params_v1 7\n") << result.err;
    EXPECT_THAT(harness.log(), HasSubstr("is not a dmabuf"));
    expect_served();
}
