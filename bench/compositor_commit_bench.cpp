// One commit of a 1620x1080 shared-memory buffer, from the client's commit to
// the layer list stored for the render loop, through the real compositor
// thread; next to a plain memcpy of the same bytes from cold memory, the
// copy a full-damage commit cannot avoid. Each reports the median and the 99th percentile of its
// iterations.
//
// And a real client, weston-simple-egl full screen on llvmpipe (which draws
// into wl_shm), for 10 s against the compositor thread with a render side
// that takes the layers and acknowledges a frame at 60 Hz, then for 10 s
// against weston's headless back-end with pixman, twice in turn: the CPU
// time per commit of each whole process (ours also outside llvmpipe's
// threads, and the compositor thread alone), next to a memcpy of one frame
// from cold memory measured around the runs.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "background.hpp"
#include "harness.hpp"
#include "temp_dir.hpp"
#include "test_client.hpp"

using namespace vanter::compositor;
using namespace vanter::compositor::test;

namespace {

constexpr int width = 1620;
constexpr int height = 1080;
constexpr std::size_t bytes = std::size_t(width) * height * 4;

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) {
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ShmCommitToStoredLayers(benchmark::State& state) {
    CompositorHarness harness;
    if (!harness.started()) {
        state.SkipWithError("the compositor did not start");
        return;
    }
    TestClient client(harness.socket_path);
    auto& window = client.create_window("main");
    wl_buffer* buffer = client.create_buffer("frame", width, height);
    client.roundtrip();
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        wl_surface_attach(window.surface, buffer, 0, 0);
        wl_surface_damage_buffer(window.surface, 0, 0, width, height);
        wl_surface_commit(window.surface);
        wl_display_flush(client.display());
        std::vector<SurfaceLayer> layers;
        // Spin rather than wait on the waker: a wake that comes before the
        // wait would cost a whole 16 ms time-out.
        while ((layers = harness.layers->take()).empty()) {
            std::this_thread::yield();
        }
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(layers.data());
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    report(state, std::move(ms));
}
BENCHMARK(BM_ShmCommitToStoredLayers)->Iterations(300)->Unit(benchmark::kMillisecond);

// From cold memory, as a client's frame comes: 24 frames (168 MB) in turn,
// more than the caches hold.
void BM_MemcpyOfTheSameBytes(benchmark::State& state) {
    constexpr std::size_t frames = 24;
    std::vector<std::vector<std::uint8_t>> from(frames, std::vector<std::uint8_t>(bytes, 0x5a));
    std::vector<std::vector<std::uint8_t>> to(frames, std::vector<std::uint8_t>(bytes));
    std::vector<double> ms;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % frames;
        auto start = std::chrono::steady_clock::now();
        std::memcpy(to[k].data(), from[k].data(), bytes);
        benchmark::DoNotOptimize(to[k].data());
        auto end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    report(state, std::move(ms));
}
BENCHMARK(BM_MemcpyOfTheSameBytes)->Iterations(1000)->Unit(benchmark::kMillisecond);

// CPU time of the tasks under /proc/<pid>/task whose name is `name` (all
// of them when empty), in seconds: the first field of each schedstat.
double cpu_seconds(const std::string& pid, const std::string& name = "") {
    double total = 0;
    std::string dir_path = "/proc/" + pid + "/task";
    DIR* dir = ::opendir(dir_path.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string task = dir_path + "/" + entry->d_name;
        std::ifstream comm_file(task + "/comm");
        std::string comm;
        std::getline(comm_file, comm);
        if (!name.empty() && comm != name) {
            continue;
        }
        double ns = 0;
        std::ifstream(task + "/schedstat") >> ns;
        total += ns / 1e9;
    }
    if (dir) {
        ::closedir(dir);
    }
    return total;
}

// CPU time of llvmpipe's threads (the GPU's work on this machine).
double llvmpipe_seconds(const std::string& pid) {
    double total = 0;
    for (int i = 0; i < 64; ++i) {
        total += cpu_seconds(pid, "llvmpipe-" + std::to_string(i));
    }
    return total;
}

// The commits the client made, from its WAYLAND_DEBUG trace.
std::size_t commits_in(const std::string& trace) {
    std::regex commit(R"(-> wl_surface@\d+\.commit\(\))");
    return std::size_t(std::distance(std::sregex_iterator(trace.begin(), trace.end(), commit), {}));
}

// The median memcpy of one frame. Hot: the same bytes again and again, all
// in the caches. Cold: from frames that the caches cannot hold together, as
// a client's frame comes to the compositor, written by another core.
double memcpy_of_one_frame_ms(bool cold) {
    std::size_t frames = cold ? 24 : 1; // 24 frames: 168 MB
    std::vector<std::vector<std::uint8_t>> from(frames, std::vector<std::uint8_t>(bytes, 0x5a));
    std::vector<std::vector<std::uint8_t>> to(frames, std::vector<std::uint8_t>(bytes, 0));
    std::vector<double> ms;
    for (std::size_t i = 0; i < 10 * frames + 100; ++i) {
        auto& src = from[i % frames];
        auto& dst = to[i % frames];
        auto start = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

constexpr const char* real_client = "/usr/bin/weston-simple-egl";
constexpr double run_seconds = 10;

struct Run {
    double cpu_seconds = 0; // the whole process
    std::size_t commits = 0;
    double compositor_seconds = 0; // ours: the compositor thread alone
    double llvmpipe_seconds = 0;   // ours: llvmpipe's threads
    double ms_per_commit(double seconds) const {
        return commits ? seconds * 1e3 / double(commits) : 0;
    }
    double per_commit_ms() const { return ms_per_commit(cpu_seconds); }
    Run& operator+=(const Run& other) {
        cpu_seconds += other.cpu_seconds;
        commits += other.commits;
        compositor_seconds += other.compositor_seconds;
        llvmpipe_seconds += other.llvmpipe_seconds;
        return *this;
    }
};

// The client against the compositor thread; this thread plays the render
// loop at 60 Hz.
Run against_compositor_thread() {
    CompositorHarness harness;
    if (!harness.started()) {
        return {};
    }
    Background client(real_client, {"-f"},
                      {{"WAYLAND_DISPLAY", "orvel-wayland/wayland-0"},
                       {"XDG_RUNTIME_DIR", harness.runtime_dir},
                       {"WAYLAND_DEBUG", "client"}});
    // From the first picture on.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (harness.layers->take().empty() && std::chrono::steady_clock::now() < give_up) {
        if (harness.active()) {
            harness.commands.send(CompositorCommand::FrameDone);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    std::size_t commits_before = commits_in(client.err());
    // The whole process, as weston's is counted: the compositor thread, the
    // stand-in render side, and llvmpipe's threads, reported apart.
    double cpu_before = cpu_seconds("self");
    double compositor_before = cpu_seconds("self", "compositor");
    double llvmpipe_before = llvmpipe_seconds("self");
    auto start = std::chrono::steady_clock::now();
    auto tick = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(run_seconds)) {
        tick += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(tick);
        auto frame = harness.layers->take(); // imported, then dropped
        benchmark::DoNotOptimize(frame.data());
        if (harness.active()) {
            harness.commands.send(CompositorCommand::FrameDone);
        }
    }
    Run run{cpu_seconds("self") - cpu_before, 0};
    run.compositor_seconds = cpu_seconds("self", "compositor") - compositor_before;
    run.llvmpipe_seconds = llvmpipe_seconds("self") - llvmpipe_before;
    run.commits = commits_in(client.err()) - commits_before;
    return run;
}

// The same client against weston's headless back-end with pixman.
Run against_weston() {
    ::vanter::test::TempDir dir;
    std::filesystem::permissions(dir.root(), std::filesystem::perms::owner_all);
    std::string runtime = dir.root().string();
    Background weston("/usr/bin/weston",
                      {"--backend=headless-backend.so", "--use-pixman", "--width=1620",
                       "--height=1080", "--socket=bench-0", "--idle-time=0"},
                      {{"XDG_RUNTIME_DIR", runtime}});
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(runtime + "/bench-0") &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Background client(real_client, {"-f"},
                      {{"WAYLAND_DISPLAY", "bench-0"},
                       {"XDG_RUNTIME_DIR", runtime},
                       {"WAYLAND_DEBUG", "client"}});
    while (commits_in(client.err()) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    std::string pid = std::to_string(weston.pid());
    std::size_t commits_before = commits_in(client.err());
    double cpu_before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
    Run run{cpu_seconds(pid) - cpu_before, 0};
    run.commits = commits_in(client.err()) - commits_before;
    return run;
}

void BM_FullScreenRealClientCpuPerCommit(benchmark::State& state) {
    for (auto _ : state) {
        // Two rounds, the two compositors in turn, and the memcpy measured
        // before each run: the machine's load changes while this runs.
        double hot_ms = memcpy_of_one_frame_ms(false);
        double cold_ms = 0;
        Run ours, weston;
        for (int round = 0; round < 2; ++round) {
            cold_ms += memcpy_of_one_frame_ms(true) / 4;
            ours += against_compositor_thread();
            cold_ms += memcpy_of_one_frame_ms(true) / 4;
            weston += against_weston();
        }
        if (ours.commits == 0 || weston.commits == 0) {
            state.SkipWithError("a run made no commits");
            return;
        }
        state.counters["memcpy_hot_ms"] = hot_ms;
        state.counters["memcpy_cold_ms"] = cold_ms;
        state.counters["ours_ms_per_commit"] = ours.per_commit_ms();
        state.counters["weston_ms_per_commit"] = weston.per_commit_ms();
        state.counters["ours_commits"] = double(ours.commits);
        state.counters["weston_commits"] = double(weston.commits);
        const double outside = ours.ms_per_commit(ours.cpu_seconds - ours.llvmpipe_seconds);
        state.counters["ours_outside_llvmpipe_ms_per_commit"] = outside;
        state.counters["ours_compositor_thread_ms_per_commit"] =
            ours.ms_per_commit(ours.compositor_seconds);
        state.counters["ours_vs_cold_memcpy"] = ours.per_commit_ms() / cold_ms;
        std::printf("weston-simple-egl -f, twice %.0f s: whole process %.3f ms per commit (%zu "
                    "commits; outside llvmpipe %.3f ms, the compositor thread %.3f ms), weston "
                    "headless pixman's whole process %.3f ms per commit (%zu commits); memcpy "
                    "of one frame %.3f ms cold, %.3f ms hot\n",
                    run_seconds, ours.per_commit_ms(), ours.commits, outside,
                    ours.ms_per_commit(ours.compositor_seconds), weston.per_commit_ms(),
                    weston.commits, cold_ms, hot_ms);
    }
}
BENCHMARK(BM_FullScreenRealClientCpuPerCommit)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
