// Shared-memory clients in game mode, against weston.
//
// Ours: the program's game-mode platform as start-up assembles it
// (create_platform: the real compositor thread on its socket, a real
// GpuRenderer on Mesa's surfaceless EGL over the recording DRM device), the
// real interface on the apps tab, and the real render loop, pass after pass
// on this thread, as run_event_loop runs it. Each client draws 1620x984
// frames (the client band) at its own pace, paced by its frame callbacks,
// for 10 s:
//   full         damage_client full: all of every frame changes
//   small        damage_client small: a 16x16 square changes
//   simple_damage  weston-simple-damage: a ball moves
//
// Peers: the same client for the same time against `weston
// --backend=headless-backend.so` with its pixman renderer (the CPU floor)
// and with its GL renderer on the same llvmpipe (the like-for-like peer),
// desktop shell, 1620x1080 output, repainting at 60 Hz. Two rounds, the
// three in turn, because the machine's load changes while this runs; a
// memcpy of one frame from cold memory is measured around them.
//
// Figures, per client:
//   delivered  ours: a render pass that took a new frame of the client from
//              the compositor into the textures on screen and presented
//              it (apps tab, mode set done, no render error). weston: the
//              client's frame callbacks answered, from its WAYLAND_DEBUG
//              trace; weston answers a surface's callbacks after the
//              repaint that composited its commit, and the client commits
//              one frame per answered callback, so each answer is one
//              client frame that reached weston's output.
//   CPU        the whole process, every thread (ended ones included): its
//              process CPU clock (clock_getcpuclockid), for ours this
//              process (render loop, compositor thread, llvmpipe's threads,
//              Qt's), for weston its server process (its helper clients,
//              which idle, are not counted). Ours and weston GL's also
//              outside llvmpipe's threads: what a GPU would not take off
//              the CPU.
//   floor      beside the goals, measured in the same run: what llvmpipe
//              itself costs the thread that hands it one small frame (a
//              16x16 clear and the wait for its fence, 60 times a second,
//              on a context of its own), which the render loop pays for
//              every frame it presents.
// And the goals, checked in the same run: for the small client, ours
// outside llvmpipe at most weston pixman's whole process, and our whole
// process below weston GL's; for the full client, ours outside llvmpipe at
// most 1.5 x one cold memcpy of the frame.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <QQuickWindow>
#include <QtPlugin>

#include "backend/drm_platform/platform.hpp"
#include "backend/drm_platform/render_loop.hpp"
#include "backend/gpu_renderer/gles.hpp"
#include "background.hpp"
#include "capture.hpp"
#include "compositor/wayland_thread.hpp"
#include "fake_display.hpp"
#include "temp_dir.hpp"
#include "types/screen.hpp"
#include "ui/app_handle.hpp"

Q_IMPORT_PLUGIN(VanterDrmIntegrationPlugin)

namespace {

using namespace vanter;
using namespace vanter::backend::drm_platform;
using compositor::test::Background;
using Clock = std::chrono::steady_clock;

constexpr auto run_time = std::chrono::seconds(10);
constexpr auto give_up_after = std::chrono::seconds(30);

struct ClientKind {
    const char* name;
    const char* program;
    std::vector<std::string> args;
};
const ClientKind clients[] = {
    {"full", VANTER_DAMAGE_CLIENT, {"full"}},
    {"small", VANTER_DAMAGE_CLIENT, {"small"}},
    {"simple_damage", "/usr/bin/weston-simple-damage", {"--width=1620", "--height=984"}},
};

// One frame's bytes copied from memory the caches do not hold (24 frames in
// turn); the median of a few hundred copies, in milliseconds.
double cold_memcpy_ms() {
    constexpr std::size_t bytes = std::size_t(1620) * 984 * 4, frames = 24;
    std::vector<std::vector<std::uint8_t>> from(frames, std::vector<std::uint8_t>(bytes, 0x5a));
    std::vector<std::vector<std::uint8_t>> to(frames, std::vector<std::uint8_t>(bytes, 0));
    std::vector<double> ms;
    for (std::size_t i = 0; i < 10 * frames; ++i) {
        const auto start = Clock::now();
        std::memcpy(to[i % frames].data(), from[i % frames].data(), bytes);
        benchmark::DoNotOptimize(to[i % frames].data());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The least one small frame costs the thread that hands it to llvmpipe: a
// 16x16 clear into a framebuffer of the screen's size and the wait for its
// fence, once every 16.7 ms, on a context of its own on a thread of its own
// (the program's renderer idles meanwhile). Whatever a compositor does
// itself comes on top. That thread's CPU per frame, in milliseconds, its
// sleep between frames included; nothing when no context can be made.
std::optional<double> llvmpipe_frame_floor_ms() {
    std::optional<double> ms;
    std::thread([&ms] {
        auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        auto create_sync =
            reinterpret_cast<PFNEGLCREATESYNCKHRPROC>(eglGetProcAddress("eglCreateSyncKHR"));
        auto client_wait = reinterpret_cast<PFNEGLCLIENTWAITSYNCKHRPROC>(
            eglGetProcAddress("eglClientWaitSyncKHR"));
        auto destroy_sync =
            reinterpret_cast<PFNEGLDESTROYSYNCKHRPROC>(eglGetProcAddress("eglDestroySyncKHR"));
        if (!get_display || !create_sync || !client_wait || !destroy_sync) {
            return;
        }
        // The renderer's own display: initialised again, never terminated.
        EGLDisplay display =
            get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) ||
            !eglBindAPI(EGL_OPENGL_ES_API)) {
            return;
        }
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context =
            eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context == EGL_NO_CONTEXT) {
            return;
        }
        if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            GLuint texture = 0, framebuffer = 0;
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, types::kScreenPortrait.width,
                         types::kScreenPortrait.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            glGenFramebuffers(1, &framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            glFinish();
            glEnable(GL_SCISSOR_TEST);
            constexpr int warm_up = 10, frames = 120;
            auto tick = Clock::now();
            double start = 0;
            bool waited = true;
            for (int i = 0; i < warm_up + frames && waited; ++i) {
                if (i == warm_up) {
                    start = thread_cpu_ms();
                }
                glScissor(i * 7 % 1000, i * 3 % 1500, 16, 16);
                glClearColor(float(i & 1), 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                EGLSyncKHR sync = create_sync(display, EGL_SYNC_FENCE_KHR, nullptr);
                waited = sync != EGL_NO_SYNC_KHR &&
                         client_wait(display, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR,
                                     EGL_FOREVER_KHR) == EGL_CONDITION_SATISFIED_KHR;
                if (sync != EGL_NO_SYNC_KHR) {
                    destroy_sync(display, sync);
                }
                tick += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(tick);
            }
            if (waited) {
                ms = (thread_cpu_ms() - start) / frames;
            }
            glDeleteFramebuffers(1, &framebuffer);
            glDeleteTextures(1, &texture);
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(display, context);
        eglReleaseThread();
    }).join();
    return ms;
}

// CPU time of a whole process (0: this one), all its threads, in seconds.
double process_cpu_seconds(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) {
        return 0;
    }
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A process's CPU time by thread, in seconds, from each task's schedstat:
// the main thread (ours: the render loop), the compositor thread, llvmpipe's
// threads (the GPU's work, done by the CPU here) and the rest. Threads that
// ended are not counted.
struct ThreadShares {
    double render_loop = 0;
    double compositor = 0;
    double llvmpipe = 0;
    double other = 0;

    static ThreadShares now(pid_t pid = ::getpid()) {
        ThreadShares shares;
        const std::string self = std::to_string(pid);
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + self + "/task", ec)) {
            std::string comm;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            double ns = 0;
            std::ifstream(task.path() / "schedstat") >> ns;
            const double s = ns / 1e9;
            if (task.path().filename() == self) {
                shares.render_loop += s;
            } else if (comm == "compositor") {
                shares.compositor += s;
            } else if (comm.starts_with("llvmpipe")) {
                shares.llvmpipe += s;
            } else {
                shares.other += s;
            }
        }
        return shares;
    }
    ThreadShares operator-(const ThreadShares& o) const {
        return {render_loop - o.render_loop, compositor - o.compositor, llvmpipe - o.llvmpipe,
                other - o.other};
    }
    ThreadShares& operator+=(const ThreadShares& o) {
        render_loop += o.render_loop;
        compositor += o.compositor;
        llvmpipe += o.llvmpipe;
        other += o.other;
        return *this;
    }
};

std::size_t matches(const std::string& text, const std::regex& pattern) {
    return std::size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

// What the client's trace shows of its frames.
struct ClientFrames {
    std::size_t commits = 0;
    std::size_t answered = 0; // frame callbacks done

    static ClientFrames of(const Background& client) {
        static const std::regex commit(R"(-> wl_surface@\d+\.commit\(\))");
        static const std::regex done(R"(\] wl_callback@\d+\.done\()");
        const std::string trace = client.err();
        return {matches(trace, commit), matches(trace, done)};
    }
    ClientFrames operator-(const ClientFrames& o) const {
        return {commits - o.commits, answered - o.answered};
    }
};

struct Run {
    double cpu_seconds = 0;
    double seconds = 0;
    std::size_t delivered = 0;
    ClientFrames client;
    ThreadShares threads;

    Run& operator+=(const Run& o) {
        cpu_seconds += o.cpu_seconds;
        seconds += o.seconds;
        delivered += o.delivered;
        client.commits += o.client.commits;
        client.answered += o.client.answered;
        threads += o.threads;
        return *this;
    }
    double per_second() const { return seconds > 0 ? double(delivered) / seconds : 0; }
    double cpu_ms_per_frame() const {
        return delivered ? cpu_seconds * 1e3 / double(delivered) : 0;
    }
    // What a GPU would not take off the CPU.
    double outside_llvmpipe_ms_per_frame() const {
        return delivered ? (cpu_seconds - threads.llvmpipe) * 1e3 / double(delivered) : 0;
    }
};

struct RestartAsked : std::runtime_error {
    RestartAsked()
        : std::runtime_error("the render loop asked to re-execute the program") {}
};

// Game mode as start-up builds it, on the recording display; built once
// (the toolkit's platform is installed for the whole process).
struct Program {
    test::TempDir runtime{"vanter-bench-runtime"};
    test::TempDir input{"vanter-bench-input"};
    test::FakeDisplay display;
    std::shared_ptr<GameState> state = std::make_shared<GameState>();
    std::shared_ptr<DrmPlatform> platform;
    std::optional<ui::App> app;
    std::optional<RenderLoop> loop;

    Program() {
        ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
        auto made = create_platform(test::FakeDisplay::lease(), state,
                                    {.make_renderer = display.factory(),
                                     .retry_delay = std::chrono::milliseconds(0),
                                     .input_dir = input.root().string()});
        if (!made) {
            throw std::runtime_error(made.error().message());
        }
        platform = std::move(*made);
        // No uinput, evdev or abort guard here; the renderer is rebuilt on
        // the recording display.
        LoopHooks hooks;
        hooks.make_renderer = display.factory();
        hooks.self_restart = [] { throw RestartAsked(); };
        platform->hooks = std::move(hooks);
        if (auto installed = install_platform(platform); !installed) {
            throw std::runtime_error(installed.error().message());
        }
        auto created = ui::App::create();
        if (!created) {
            throw std::runtime_error(created.error().message());
        }
        app.emplace(std::move(*created));
        app->window().show();
        // The apps tab, as its handler records it: client layers are drawn.
        app->set_active_tab(2);
        state->current_tab = 2;
        loop.emplace(*platform);
        loop->start();
    }

    bool listening() const {
        return std::filesystem::exists(runtime / compositor::wayland_thread::socket_name);
    }

    // One pass; whether it delivered a new client frame to the screen.
    bool pass() {
        auto frame_of = [&] {
            const auto& textures = loop->layer_textures();
            return textures.empty() || !textures.front().texture
                       ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                       : std::pair{textures.front().texture->id(),
                                   textures.front().texture->generation()};
        };
        const auto before = frame_of();
        const int mode_sets = display.drm().calls(test::DrmCall::SetCrtc);
        loop->pass();
        // A new texture, or new texels in the one on screen.
        const auto after = frame_of();
        return after.first != 0 && after != before && loop->error_count() == 0 &&
               display.drm().calls(test::DrmCall::SetCrtc) > mode_sets;
    }
};

Program& program() {
    static Program p;
    return p;
}

Run against_program(const ClientKind& kind) {
    Program& p = program();
    const Clock::time_point give_up = Clock::now() + give_up_after;
    while (!p.listening() && Clock::now() < give_up) {
        p.pass();
    }
    std::optional<Background> client;
    client.emplace(kind.program, kind.args,
                   std::map<std::string, std::string>{
                       {"WAYLAND_DISPLAY", compositor::wayland_thread::socket_name},
                       {"XDG_RUNTIME_DIR", p.runtime.root().string()},
                       {"WAYLAND_DEBUG", "client"}});
    // From the first delivered frame on.
    while (!p.pass() && Clock::now() < give_up) {
    }
    const ClientFrames client_before = ClientFrames::of(*client);
    const double cpu_before = process_cpu_seconds(0);
    const ThreadShares threads_before = ThreadShares::now();
    const Clock::time_point start = Clock::now();
    Run run;
    while (Clock::now() - start < run_time) {
        run.delivered += p.pass();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_seconds = process_cpu_seconds(0) - cpu_before;
    run.threads = ThreadShares::now() - threads_before;
    run.client = ClientFrames::of(*client) - client_before;
    // The client goes; the loop sees the window go before the next round.
    client.reset();
    const Clock::time_point closed_by = Clock::now() + give_up_after;
    while (p.platform->client_active->load() && Clock::now() < closed_by) {
        p.pass();
    }
    p.pass();
    return run;
}

Run against_weston(const ClientKind& kind, bool gl) {
    test::TempDir dir{"vanter-bench-weston"};
    std::filesystem::permissions(dir.root(), std::filesystem::perms::owner_all);
    const std::string runtime = dir.root().string();
    Background weston("/usr/bin/weston",
                      {"--backend=headless-backend.so", gl ? "--use-gl" : "--use-pixman",
                       "--width=1620", "--height=1080", "--socket=bench-0", "--idle-time=0",
                       "--no-config"},
                      {{"XDG_RUNTIME_DIR", runtime}});
    const Clock::time_point give_up = Clock::now() + give_up_after;
    while (!std::filesystem::exists(dir / "bench-0") && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Its shell's helper clients start after the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Background client(kind.program, kind.args,
                      {{"WAYLAND_DISPLAY", "bench-0"},
                       {"XDG_RUNTIME_DIR", runtime},
                       {"WAYLAND_DEBUG", "client"}});
    while (ClientFrames::of(client).answered == 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const ClientFrames client_before = ClientFrames::of(client);
    const double cpu_before = process_cpu_seconds(weston.pid());
    const ThreadShares threads_before = ThreadShares::now(weston.pid());
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(run_time);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_seconds = process_cpu_seconds(weston.pid()) - cpu_before;
    run.threads = ThreadShares::now(weston.pid()) - threads_before;
    run.client = ClientFrames::of(client) - client_before;
    run.delivered = run.client.answered;
    return run;
}

void BM_ShmClientsInGameMode(benchmark::State& state) {
    for (auto _ : state) {
        struct Figures {
            Run ours, pixman, gl;
        };
        std::map<std::string, Figures> figures;
        double memcpy_ms = 0;
        int copies = 0;
        double floor_ms = 0;
        int floors = 0;
        {
            // The program's lines go where a log would.
            test::Capture log(2);
            try {
                for (int round = 0; round < 2; ++round) {
                    for (const ClientKind& kind : clients) {
                        Figures& f = figures[kind.name];
                        memcpy_ms += cold_memcpy_ms();
                        ++copies;
                        if (auto floor = llvmpipe_frame_floor_ms()) {
                            floor_ms += *floor;
                            ++floors;
                        }
                        f.ours += against_program(kind);
                        f.pixman += against_weston(kind, false);
                        f.gl += against_weston(kind, true);
                    }
                }
            } catch (const std::exception& e) {
                log.restore();
                state.SkipWithError(e.what());
                return;
            }
        }
        memcpy_ms /= copies;
        state.counters["memcpy_cold_ms"] = memcpy_ms;
        std::printf("one 1620x984 frame copied from cold memory: %.3f ms\n", memcpy_ms);
        if (floors == 0) {
            state.SkipWithError("no context of llvmpipe's own could be made for its floor");
            return;
        }
        floor_ms /= floors;
        state.counters["llvmpipe_floor_ms"] = floor_ms;
        std::printf("llvmpipe's floor: a 16x16 frame costs the thread that hands it over "
                    "%.3f ms\n",
                    floor_ms);
        for (const ClientKind& kind : clients) {
            const Figures& f = figures[kind.name];
            if (f.ours.delivered == 0 || f.pixman.delivered == 0 || f.gl.delivered == 0) {
                state.SkipWithError(
                    ("a run of " + std::string(kind.name) + " delivered no frame").c_str());
                return;
            }
            const auto per_frame = [&](double seconds) {
                return seconds * 1e3 / double(f.ours.delivered);
            };
            const double outside = f.ours.outside_llvmpipe_ms_per_frame();
            const double gl_outside = f.gl.outside_llvmpipe_ms_per_frame();
            const std::string n = kind.name;
            state.counters[n + "_ours_fps"] = f.ours.per_second();
            state.counters[n + "_ours_cpu_ms"] = f.ours.cpu_ms_per_frame();
            state.counters[n + "_ours_outside_llvmpipe_ms"] = outside;
            state.counters[n + "_pixman_cpu_ms"] = f.pixman.cpu_ms_per_frame();
            state.counters[n + "_gl_cpu_ms"] = f.gl.cpu_ms_per_frame();
            state.counters[n + "_gl_outside_llvmpipe_ms"] = gl_outside;
            std::printf(
                "%s, twice %lld s each, CPU per delivered frame:\n"
                "  game mode: %.1f frames/s, %.2f ms whole process, %.2f ms outside llvmpipe "
                "(render loop %.2f, compositor %.2f, llvmpipe %.2f, other threads %.2f; %zu "
                "delivered of %zu commits)\n"
                "  weston pixman: %.1f frames/s, %.2f ms; weston GL (llvmpipe): %.1f frames/s, "
                "%.2f ms, %.2f ms outside llvmpipe\n",
                kind.name, static_cast<long long>(run_time.count()), f.ours.per_second(),
                f.ours.cpu_ms_per_frame(), outside, per_frame(f.ours.threads.render_loop),
                per_frame(f.ours.threads.compositor), per_frame(f.ours.threads.llvmpipe),
                per_frame(f.ours.threads.other), f.ours.delivered, f.ours.client.commits,
                f.pixman.per_second(), f.pixman.cpu_ms_per_frame(), f.gl.per_second(),
                f.gl.cpu_ms_per_frame(), gl_outside);
            if (n == "small") {
                std::printf("  goal: outside llvmpipe %.2f ms <= weston pixman %.2f ms: %s; "
                            "whole %.2f ms < weston GL %.2f ms: %s\n",
                            outside, f.pixman.cpu_ms_per_frame(),
                            outside <= f.pixman.cpu_ms_per_frame() ? "met" : "NOT met",
                            f.ours.cpu_ms_per_frame(), f.gl.cpu_ms_per_frame(),
                            f.ours.cpu_ms_per_frame() < f.gl.cpu_ms_per_frame() ? "met"
                                                                                : "NOT met");
                std::printf("  beside it: llvmpipe's floor %.2f ms of it; weston GL outside "
                            "llvmpipe %.2f ms\n",
                            floor_ms, gl_outside);
            } else if (n == "full") {
                std::printf("  goal: outside llvmpipe %.2f ms <= 1.5 x cold memcpy %.2f ms: %s\n",
                            outside, 1.5 * memcpy_ms,
                            outside <= 1.5 * memcpy_ms ? "met" : "NOT met");
                std::printf("  beside it: llvmpipe's floor %.2f ms plus two cold copies of the "
                            "frame (the owned copy and the upload) %.2f ms; weston GL outside "
                            "llvmpipe %.2f ms\n",
                            floor_ms, 2 * memcpy_ms, gl_outside);
            }
        }
    }
}
BENCHMARK(BM_ShmClientsInGameMode)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
