// A program that links the abort guard the way vanter does and is told by
// its arguments what to do:
//
//   before-install plain|sigabrt-ignored|terminate
//   render-thread                 abort() on the render thread after install
//   unresolved plain|sigabrt-ignored
//                                 the same, with the C library's abort unknown
//   dlopen <library>              a thread of a dlopen'ed library aborts
//   frame during|before <dir> ... an abort while a frame is blocked (as on a
//                                 hung GPU), or just before it is armed
//   loop <dir> <trigger> ...      a render loop without frames, with an app
//                                 running in a group of its own; a preloaded
//                                 library aborts once <trigger> appears
//
// frame and loop are re-executed by the guard: the first run creates
// <dir>/generation, the re-executed one finds it, installs the guard as the
// program's start-up would, prints what it was started with and ends.
// Each run prints its arguments, environment and blocked signals as lines
// "gen1 ..." or "gen2 ..." on standard output; the re-executed loop also
// prints how its predecessor's app ended ("app-ended ...").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/abort_guard.hpp"

extern char** environ;

namespace guard = vanter::backend::abort_guard;

namespace {

void say(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)!::write(2, line.data(), line.size());
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Backslashes and line feeds escaped, so that every entry is one line.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string blocked_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "?";
}

void dump(std::string_view generation, int argc, char** argv) {
    std::string out;
    for (int i = 0; i < argc; ++i) {
        out += std::string(generation) + " arg " + escaped(argv[i]) + "\n";
    }
    for (char** e = environ; *e != nullptr; ++e) {
        out += std::string(generation) + " env " + escaped(*e) + "\n";
    }
    out += std::string(generation) + " sigblk " + blocked_signals() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void ignore_and_block_sigabrt() {
    std::signal(SIGABRT, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void prepare(std::string_view variant) {
    if (variant == "sigabrt-ignored") {
        ignore_and_block_sigabrt();
    }
}

// A frame that never finishes: it waits, holding a lock, on a condition that
// never comes, as a render thread does on a GPU that reset.
[[noreturn]] void hang_in_frame(std::atomic<bool>& armed) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    armed = true;
    never.wait(lock, [] { return false; });
    std::abort(); // unreachable: the wait has no end
}

[[noreturn]] void abort_now() {
    say("[helper] t_abort=" + std::to_string(monotonic_ns()));
    std::abort();
}

// The render thread's view: the flag, within 10 s.
bool wait_for_interception() {
    for (int i = 0; i < 10'000 && !guard::intercepted(); ++i) {
        sleep_ms(1);
    }
    return guard::intercepted();
}

// First or re-executed run of a scenario that ends in self_restart.
bool is_reexecuted(const std::string& dir) {
    const std::string marker = dir + "/generation";
    if (::access(marker.c_str(), F_OK) == 0) {
        return true;
    }
    std::ofstream(marker) << "1\n";
    return false;
}

// The app the first run started is still this process's child.
void report_app_end(const std::string& dir) {
    std::ifstream file(dir + "/app.pid");
    pid_t app = 0;
    if (!(file >> app)) {
        return;
    }
    int status = 0;
    if (::waitpid(app, &status, 0) != app) {
        std::printf("app-ended unknown\n");
    } else if (WIFSIGNALED(status)) {
        std::printf("app-ended signal %d\n", WTERMSIG(status));
    } else {
        std::printf("app-ended status %d\n", WEXITSTATUS(status));
    }
}

[[noreturn]] void second_generation(int argc, char** argv, const std::string& dir) {
    guard::install(argc, argv);
    dump("gen2", argc, argv);
    report_app_end(dir);
    std::printf("gen2-start %lld\n", static_cast<long long>(monotonic_ns()));
    std::fflush(stdout);
    std::_Exit(0);
}

void start_first_generation(int argc, char** argv) {
    guard::install(argc, argv);
    dump("gen1", argc, argv);
    // Set after install: the new program must not see it.
    ::setenv("VANTER_HELPER_LATE", "1", 1);
}

int frame(std::string_view when) {
    static std::atomic<bool> armed{false};
    if (when == "during") {
        // Two driver threads abort at once, while the frame waits.
        for (int i = 0; i < 2; ++i) {
            std::thread([] {
                while (!armed) {
                    sleep_ms(1);
                }
                sleep_ms(50);
                abort_now();
            }).detach();
        }
        guard::arm_frame(3);
        hang_in_frame(armed);
    }
    // The interception lands between the loop's check and the frame.
    std::thread(abort_now).detach();
    if (!wait_for_interception()) {
        say("[helper] no interception seen");
        return 3;
    }
    guard::arm_frame(3);
    hang_in_frame(armed);
}

// An app as game mode starts one: the leader of a group of its own, which
// the guard is told about.
void start_app(const std::string& dir) {
    const pid_t app = ::fork();
    if (app == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    ::setpgid(app, app);
    std::ofstream(dir + "/app.pid") << app << "\n";
    guard::set_app_group(static_cast<std::uint32_t>(app));
}

int loop(const std::string& dir, const std::string& trigger) {
    start_app(dir);
    std::ofstream(trigger) << "now\n"; // what the harness does after the first frames
    for (int pass = 0; pass < 6000; ++pass) {
        if (guard::intercepted()) {
            say("[render] GPU reset detected via abort() interposition");
            guard::self_restart();
        }
        sleep_ms(5);
    }
    say("[helper] the preloaded library never aborted");
    return 3;
}

int dlopen_abort(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW);
    if (handle == nullptr) {
        say(std::string("[helper] dlopen: ") + ::dlerror());
        return 2;
    }
    auto start = reinterpret_cast<void (*)()>(::dlsym(handle, "vanter_test_abort_on_thread"));
    auto thread_id = reinterpret_cast<pid_t (*)()>(::dlsym(handle, "vanter_test_abort_thread_id"));
    if (start == nullptr || thread_id == nullptr) {
        say("[helper] the library lacks its functions");
        return 2;
    }
    start();
    if (!wait_for_interception()) {
        say("[helper] no interception seen");
        return 3;
    }
    say("[helper] render thread saw the interception");
    sleep_ms(100);
    // Parked: the thread still exists and sleeps, and abort never returned.
    std::ifstream stat("/proc/self/task/" + std::to_string(thread_id()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
        say("[helper] aborting thread parked");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string_view scenario = argv[1];
    const std::string_view arg = argc > 2 ? argv[2] : "";
    if (scenario == "before-install") {
        prepare(arg);
        if (arg == "terminate") {
            throw std::runtime_error("uncaught");
        }
        std::abort();
    }
    if (scenario == "render-thread" || scenario == "unresolved") {
        guard::install(argc, argv);
        if (scenario == "unresolved") {
            guard::detail::forget_real_abort();
            prepare(arg);
        }
        std::abort();
    }
    if (scenario == "dlopen" && argc > 2) {
        guard::install(argc, argv);
        std::_Exit(dlopen_abort(argv[2]));
    }
    if ((scenario == "frame" && argc > 3) || (scenario == "loop" && argc > 3)) {
        const std::string dir = scenario == "frame" ? argv[3] : argv[2];
        if (is_reexecuted(dir)) {
            second_generation(argc, argv, dir);
        }
        start_first_generation(argc, argv);
        std::_Exit(scenario == "frame" ? frame(arg) : loop(dir, argv[3]));
    }
    return 2;
}
