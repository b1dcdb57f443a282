// Clients that mean harm, run as a separate program against the compositor
// thread: each case must leave the compositor up, within bounds, and serving
// the well-behaved client that comes next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "compositor/orvel_compositor.hpp"
#include "compositor/server/object.hpp"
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

// A memory figure of this process's status file ("VmHWM", "VmRSS"), in
// bytes.
std::size_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// The peak resident memory since the last reset, and the resident memory now.
std::size_t peak_resident_bytes() {
    return status_bytes("VmHWM");
}
std::size_t resident_bytes() {
    return status_bytes("VmRSS");
}

void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(std::size_t bytes) {
    return double(bytes) / (1 << 20);
}

// AddressSanitizer keeps freed memory back for a while, so resident memory
// says nothing about what was freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool freed_memory_returns = false;
#else
constexpr bool freed_memory_returns = true;
#endif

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
        auto deep = run({which, "4000"});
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

TEST_F(Hostile, ASeatStormLeavesNothingBehindOnceItsClientsAreGone) {
    using server::ObjectListBase;
    // A small storm first: what the first clients set up for good (the
    // allocator's arenas, the library's buffers) is then in the baseline.
    auto warm = run({"seat-storm", "20", "1000"});
    ASSERT_EQ(warm.out, "connections 20\n") << warm.err;
    ASSERT_TRUE(harness.wait_for_log_count("client disconnected", 20)) << harness.log();
    // Past the compositor's next return of freed memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::size_t records_before = ObjectListBase::records();
    const std::size_t before = resident_bytes();

    // 1000 connections that each bind wl_seat 1000 times, all held at once.
    std::atomic<bool> done{false};
    vanter::test::ProcessResult storm;
    std::jthread client([&] {
        storm = run({"seat-storm", "1000", "1000"}, 300);
        done = true;
    });
    std::size_t peak_records = 0;
    std::size_t peak = 0;
    while (!done) {
        peak_records = std::max(peak_records, ObjectListBase::records());
        peak = std::max(peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client.join();
    ASSERT_EQ(storm.out, "connections 1000\n") << storm.err;
    ASSERT_TRUE(harness.wait_for_log_count("client disconnected", 1020, 60)) << harness.log();
    // The compositor gives the freed memory back within a second or so.
    const std::size_t bound = before + (std::size_t(2) << 20);
    std::size_t after = resident_bytes();
    for (int i = 0; i < 500 && after >= bound; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = resident_bytes();
    }
    std::printf("seat storm: 1000 connections x 1000 wl_seat binds: resident %.1f MiB before, "
                "%.1f MiB at the peak, %.1f MiB after; records %zu before, %zu at the peak, %zu "
                "after\n",
                mib(before), mib(peak), mib(after), records_before, peak_records,
                ObjectListBase::records());

    // Every binding was recorded while its client was there, and nothing of
    // it is left.
    EXPECT_GE(peak_records, records_before + 1000 * 1000);
    EXPECT_EQ(ObjectListBase::records(), records_before);
    if (freed_memory_returns) {
        EXPECT_LT(after, bound);
    }
    expect_served();
}

TEST_F(Hostile, AClientPastTenThousandObjectsIsDisconnectedWhileOthersAreServed) {
    // Another app's window, shown while the flood goes on.
    TestClient other(harness.socket_path);
    auto& w = other.create_window("other");
    other.show(w.surface, other.create_buffer("O", 32, 32));

    std::atomic<bool> done{false};
    vanter::test::ProcessResult flood;
    std::jthread client([&] {
        flood = run({"surfaces", std::to_string(server::max_client_objects)});
        done = true;
    });
    int round_trips = 0;
    while (!done) {
        ASSERT_TRUE(other.roundtrip());
        ++round_trips;
    }
    client.join();
    EXPECT_EQ(flood.status, 0) << flood.err;
    EXPECT_EQ(flood.out, "held 10000\nprotocol error: wl_display 2\n") << flood.err;
    EXPECT_GT(round_trips, 0);
    // One line names the client.
    int pid = 0;
    EXPECT_EQ(std::sscanf(flood.err.c_str(), "pid %d", &pid), 1) << flood.err;
    EXPECT_EQ(harness.count_log("went past 10000 objects"), 1) << harness.log();
    EXPECT_EQ(harness.count_log("[compositor] client pid " + std::to_string(pid) +
                                " went past 10000 objects"),
              1)
        << harness.log();
    EXPECT_TRUE(harness.wait_for_log("no memory")) << harness.log();

    // The other client is served as before: its frames are answered.
    other.frame(w.surface, "frame");
    wl_surface_commit(w.surface);
    other.roundtrip();
    harness.commands.send(CompositorCommand::FrameDone);
    EXPECT_TRUE(other.wait_for_event("wl_callback.done frame")) << harness.log();
    EXPECT_EQ(other.error(), 0);
}
