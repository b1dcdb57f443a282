// Desktop mode as a user starts it, next to a one-window Qt Quick program
// measured the same way in the same run:
//
// - first frame: from just before the process is spawned until its window's
//   top bar, page area and bottom bar show their colours on the screen, found
//   by reading those pixels from the X server in a loop;
// - resident memory 3 s after the start (VmRSS);
// - frames drawn while idle: X damage reports on the program's window,
//   counted as one frame per burst, over a span with no input, and the
//   processor time the program took meanwhile.
//
// Everything runs on a private Xvfb and a private session bus (one without
// activatable services, so nothing starts behind the programs' backs). Each
// program is started once to warm the caches, then the runs go in an order in
// which each program follows each other one equally often.
//
//   desktop_start_bench [--runs N] [--idle-seconds S] [--vanter PATH]
//                       [--also LABEL=PATH]...
//
// --vanter measures another build of the program in place of this one;
// --also measures one more build beside it, in the same rounds and order, so
// that two builds meet the same drift: its first frame and its ratio to the
// software one window come with the figures, outside the goals. The
// figures end with the goals, each figure next to its own, and whether each
// is met; the exit status is 3 when one is missed. The first frame's goal is
// relative, since these machines drift by a fifth between runs: the one
// window on vanter's own renderer, software, measured in the same rounds, is
// its reference.
//
// vanter's idle span runs it with its real statistics: the mock statistics'
// battery charge moves every few seconds, and the top bar rightly shows
// that. On a machine without a battery the keyboard page then shows nothing
// that changes but the clock's minute. vanter --mock is counted too, to show
// that the counter sees the frames such a change draws.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "desktop_start_bench: {}\n", message);
    std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// How long after a minute turns vanter's clock may show it, with room.
constexpr std::time_t kClockLagSeconds = 2;

// ------------------------------------------------------------ processes

struct Spawned {
    pid_t pid = -1;
    Clock::time_point started;
};

// The environment of this process with `set` applied: entries with an empty
// value are removed.
std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!set.contains(name)) {
            out.push_back(entry);
        }
    }
    for (const auto& [name, value] : set) {
        if (!value.empty()) {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

// Starts argv in dir with its output in the given files. `pass_fd`, when
// given, becomes descriptor 3 of the child.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const fs::path& dir, const fs::path& out, const fs::path& err,
              std::optional<int> pass_fd = std::nullopt) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (pass_fd) {
        posix_spawn_file_actions_adddup2(&actions, *pass_fd, 3);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    Spawned s;
    s.started = Clock::now();
    const int rc = posix_spawnp(&s.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        die(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    }
    return s;
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (exited(pid)) {
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    return line;
}

std::string file_tail(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Resident memory in bytes, from /proc/<pid>/status.
std::optional<double> resident_bytes(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) * 1024.0;
        }
    }
    return std::nullopt;
}

// Processor time of all the process's threads so far, in milliseconds.
std::optional<double> cpu_ms(pid_t pid) {
    std::error_code ec;
    double ns = 0;
    bool any = false;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) {
            ns += on_cpu;
            any = true;
        }
    }
    return any ? std::optional(ns / 1e6) : std::nullopt;
}

// User and system time of the process, in clock ticks.
std::optional<long> cpu_ticks(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// ------------------------------------------------------------ X server

struct Probe {
    int x, y;
    std::uint32_t rgb;
};

// Where the window shows: the top bar, the page area, the bottom bar. Both
// programs draw these colours at these points of their 480x800 window, which
// lies at the screen's origin (there is no window manager).
const std::vector<Probe> kShown{{2, 2, 0x16213e}, {3, 400, 0x1a1a2e}, {2, 797, 0x16213e}};

class XServer {
public:
    explicit XServer(const fs::path& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            die("pipe failed");
        }
        server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "800x900x24", "-nolisten",
                         "tcp", "-noreset"},
                        environment({}), dir, dir / "xvfb.log", dir / "xvfb.log", fds[1]);
        ::close(fds[1]);
        const std::string number = read_line(fds[0]);
        ::close(fds[0]);
        if (number.empty()) {
            die("Xvfb did not start: " + file_tail(dir / "xvfb.log"));
        }
        display_ = ":" + number;
        conn_ = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) {
            die("cannot connect to " + display_);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        auto* version = xcb_damage_query_version_reply(
            conn_,
            xcb_damage_query_version(conn_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
            nullptr);
        if (!version) {
            die("the X server has no DAMAGE extension");
        }
        std::free(version);
        damage_event_ =
            xcb_get_extension_data(conn_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    }

    ~XServer() {
        xcb_disconnect(conn_);
        stop(server_.pid);
    }

    const std::string& display() const { return display_; }

    // The pixel at each probe, as 0xRRGGBB, read in one round trip.
    std::vector<std::uint32_t> pixels(const std::vector<Probe>& probes) {
        std::vector<xcb_get_image_cookie_t> cookies;
        for (const Probe& p : probes) {
            cookies.push_back(xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                            std::int16_t(p.x), std::int16_t(p.y), 1, 1, ~0u));
        }
        std::vector<std::uint32_t> out;
        for (auto cookie : cookies) {
            xcb_get_image_reply_t* reply = xcb_get_image_reply(conn_, cookie, nullptr);
            std::uint32_t v = 0;
            if (reply && xcb_get_image_data_length(reply) >= 4) {
                std::memcpy(&v, xcb_get_image_data(reply), 4);
            }
            std::free(reply);
            out.push_back(v & 0xffffff);
        }
        return out;
    }

    bool shows(const std::vector<Probe>& probes) {
        const auto got = pixels(probes);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (got[i] != probes[i].rgb) {
                return false;
            }
        }
        return true;
    }

    bool bare() {
        for (std::uint32_t v : pixels(kShown)) {
            if (v != 0) {
                return false;
            }
        }
        return true;
    }

    // Frames drawn on the screen for `span`: damage bursts, each a run of
    // reports no more than 8 ms apart.
    int count_frames(std::chrono::milliseconds span) {
        const xcb_damage_damage_t damage = xcb_generate_id(conn_);
        xcb_damage_create(conn_, damage, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // A new damage object reports the whole window once: repair that,
        // and drop what arrived up to a round trip later.
        xcb_damage_subtract(conn_, damage, XCB_NONE, XCB_NONE);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            std::free(event);
        }
        const auto end = Clock::now() + span;
        std::optional<Clock::time_point> last;
        int frames = 0;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
                if ((event->response_type & 0x7f) == damage_event_) {
                    const auto now = Clock::now();
                    if (!last || now - *last > 8ms) {
                        ++frames;
                    }
                    last = now;
                    xcb_damage_subtract(conn_, damage, XCB_NONE, XCB_NONE);
                    xcb_flush(conn_);
                }
                std::free(event);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms) {
                break;
            }
            pollfd pfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&pfd, 1, int(left.count()));
        }
        xcb_damage_destroy(conn_, damage);
        xcb_flush(conn_);
        return frames;
    }

private:
    Spawned server_;
    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint8_t damage_event_ = 0;
};

class SessionBus {
public:
    explicit SessionBus(const fs::path& dir) {
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                              << "</listen><policy context=\"default\"><allow "
                                 "send_destination=\"*\" eavesdrop=\"true\"/><allow "
                                 "eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            die("pipe failed");
        }
        daemon_ = spawn(
            {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
            environment({}), dir, dir / "bus.log", dir / "bus.log", fds[1]);
        ::close(fds[1]);
        address_ = read_line(fds[0]);
        ::close(fds[0]);
        if (address_.empty()) {
            die("dbus-daemon did not start: " + file_tail(dir / "bus.log"));
        }
    }
    ~SessionBus() { stop(daemon_.pid); }

    const std::string& address() const { return address_; }

private:
    Spawned daemon_;
    std::string address_;
};

// ------------------------------------------------------------ subjects

struct Subject {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::vector<double> first_frame_ms;
    std::vector<double> first_frame_cpu_ms;
    std::vector<double> resident;
};

struct Bench {
    fs::path dir;
    XServer& x;
    std::map<std::string, std::string> base_env;

    Spawned start(const Subject& s, const std::string& log) {
        auto set = base_env;
        for (const auto& [k, v] : s.env) {
            set[k] = v;
        }
        return spawn(s.argv, environment(set), dir, dir / (log + ".out"), dir / (log + ".err"));
    }

    void fail(const Subject& s, const std::string& log, const std::string& what) {
        die(fmt::format("{}: {}\n{}", s.name, what, file_tail(dir / (log + ".err"))));
    }

    struct FirstFrame {
        double ms;
        double cpu_ms;
    };

    // The first frame's time after the start and the processor time spent
    // until then, or a failure.
    FirstFrame wait_first_frame(const Subject& s, const Spawned& p, const std::string& log) {
        for (;;) {
            if (x.shows(kShown)) {
                const double ms = ms_between(p.started, Clock::now());
                return {ms, cpu_ms(p.pid).value_or(0)};
            }
            if (exited(p.pid)) {
                fail(s, log, "ended before its window showed");
            }
            if (Clock::now() - p.started > 20s) {
                stop(p.pid);
                fail(s, log, "no window within 20 s");
            }
            std::this_thread::sleep_for(500us);
        }
    }

    void end(const Subject& s, const Spawned& p, const std::string& log) {
        stop(p.pid);
        const auto deadline = Clock::now() + 5s;
        while (!x.bare()) {
            if (Clock::now() > deadline) {
                fail(s, log, "its window stayed on the screen after it ended");
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    // One start: first frame, then resident memory at 3 s.
    void run(Subject& s, const std::string& log, bool record) {
        Spawned p = start(s, log);
        const FirstFrame first = wait_first_frame(s, p, log);
        std::this_thread::sleep_until(p.started + 3s);
        const auto rss = resident_bytes(p.pid);
        if (!rss) {
            fail(s, log, "ended before 3 s");
        }
        end(s, p, log);
        if (record) {
            s.first_frame_ms.push_back(first.ms);
            s.first_frame_cpu_ms.push_back(first.cpu_ms);
            s.resident.push_back(*rss);
        }
    }

    struct Idle {
        int frames;
        int minute_changes;
        double cpu_percent;
    };

    // Frames and processor time from 3 s after the start over `span`.
    Idle idle(const Subject& s, const std::string& log, std::chrono::seconds span) {
        Spawned p = start(s, log);
        wait_first_frame(s, p, log);
        std::this_thread::sleep_until(p.started + 3s);
        const auto ticks_before = cpu_ticks(p.pid);
        // vanter's clock shows a new minute at its next statistics tick, up
        // to a second after the minute turned: a minute that turned just
        // before the span can still draw inside it.
        const std::time_t minute_before = (std::time(nullptr) - kClockLagSeconds) / 60;
        Idle out{};
        out.frames = x.count_frames(span);
        const std::time_t minute_after = std::time(nullptr) / 60;
        const auto ticks_after = cpu_ticks(p.pid);
        if (!ticks_before || !ticks_after || exited(p.pid)) {
            fail(s, log, "ended during the idle span");
        }
        end(s, p, log);
        out.minute_changes = int(minute_after - minute_before);
        out.cpu_percent = double(*ticks_after - *ticks_before) / double(::sysconf(_SC_CLK_TCK)) /
                          double(span.count()) * 100.0;
        return out;
    }
};

// The goals, for vanter --mock: the median first frame at most this long and
// at most this many times the software one window's, measured side by side;
// resident memory at 3 s.
constexpr double kFirstFrameLimitMs = 150.0;
constexpr double kFirstFrameRatioLimit = 1.15;
constexpr double kResidentLimitBytes = 60e6;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A cyclic order of the programs 0 .. n-1 in which each one comes right
// after each other one exactly once: n - 1 starts of each, n (n - 1) in all
// (a circuit through every edge of the complete directed graph). The program
// that ran just before can matter: on these virtual machines a page of
// memory that the process touches first costs about 10 us, and what a large
// program just gave back may come cheaper. Plain round-robin started each
// program always after the same one, the software one window always after
// the OpenGL one (124 MB); in this order none has a fixed predecessor.
std::vector<std::size_t> balanced_order(std::size_t n) {
    if (n < 2) {
        return std::vector<std::size_t>(n, 0);
    }
    std::vector<std::vector<std::size_t>> unused(n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = n; b-- > 0;) {
            if (b != a) {
                unused[a].push_back(b);
            }
        }
    }
    std::vector<std::size_t> path{0};
    std::vector<std::size_t> circuit;
    while (!path.empty()) {
        const std::size_t at = path.back();
        if (unused[at].empty()) {
            circuit.push_back(at);
            path.pop_back();
        } else {
            path.push_back(unused[at].back());
            unused[at].pop_back();
        }
    }
    // The circuit ends where it began: the order repeats from its start.
    circuit.pop_back();
    std::reverse(circuit.begin(), circuit.end());
    return circuit;
}

bool has_battery() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/power_supply", ec)) {
        std::ifstream type(entry.path() / "type");
        std::string t;
        if (type >> t && t == "Battery") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Twelve: on the virtual machines this runs on, one whole run of the
    // benchmark can find every program a fifth slower than the run before,
    // and medians of five moved by more than the goals' margins. The runs
    // come in whole turns of the balanced order, three of each program per
    // turn: a count between turns is rounded up.
    int runs = 12;
    int idle_seconds = 30;
    std::string vanter = VANTER_BINARY;
    std::vector<std::pair<std::string, std::string>> also;
    auto usage = [&] {
        fmt::print(stderr,
                   "usage: {} [--runs N] [--idle-seconds S] [--vanter PATH] "
                   "[--also LABEL=PATH]...\n",
                   argv[0]);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--idle-seconds" && i + 1 < argc) {
            idle_seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--vanter" && i + 1 < argc) {
            vanter = fs::absolute(argv[++i]).string();
        } else if (arg == "--also" && i + 1 < argc) {
            const std::string build = argv[++i];
            const std::size_t eq = build.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == build.size()) {
                return usage();
            }
            also.emplace_back(build.substr(0, eq), fs::absolute(build.substr(eq + 1)).string());
        } else {
            return usage();
        }
    }

    char pattern[] = "/tmp/desktop-start-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        die("cannot make a scratch directory");
    }
    const fs::path dir = pattern;
    int status = 0;
    {
        XServer x(dir);
        SessionBus bus(dir);
        // The figures are those of the programs' defaults: a renderer chosen
        // in this shell does not count. No apps.toml is found.
        Bench bench{dir,
                    x,
                    {{"DISPLAY", x.display()},
                     {"QT_QPA_PLATFORM", "xcb"},
                     {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                     {"XDG_CONFIG_HOME", dir.string()},
                     {"WAYLAND_DISPLAY", ""},
                     {"QT_QUICK_BACKEND", ""},
                     {"QSG_RHI_BACKEND", ""}}};

        std::vector<Subject> subjects{
            {"vanter --mock", {vanter, "--mock"}, {}},
            {"vanter --mock, QSG_RHI_BACKEND=opengl",
             {vanter, "--mock"},
             {{"QSG_RHI_BACKEND", "opengl"}}},
            {"one window, Qt's default (OpenGL)", {ONE_WINDOW_BINARY}, {}},
            {"one window, QT_QUICK_BACKEND=software",
             {ONE_WINDOW_BINARY},
             {{"QT_QUICK_BACKEND", "software"}}},
        };
        // After the four whose places the figures below rely on.
        const std::size_t first_also = subjects.size();
        for (const auto& [label, path] : also) {
            subjects.push_back({label + " --mock", {path, "--mock"}, {}});
        }

        const std::vector<std::size_t> order = balanced_order(subjects.size());
        // The order's last program warms up last: the first run follows it,
        // as every later turn's first run does.
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            if (i != order.back()) {
                bench.run(subjects[i], fmt::format("warm-{}", i), false);
            }
        }
        bench.run(subjects[order.back()], fmt::format("warm-{}", order.back()), false);
        const std::size_t per_turn = order.size() / subjects.size();
        const std::size_t turns = (std::size_t(runs) + per_turn - 1) / per_turn;
        for (std::size_t t = 0; t < turns; ++t) {
            for (std::size_t k = 0; k < order.size(); ++k) {
                const std::size_t i = order[k];
                bench.run(subjects[i], fmt::format("run-{}-{}", t * order.size() + k, i), true);
            }
        }

        fmt::print("{} runs each after one warm-up, each program after each other one "
                   "equally often; MB = 10^6 bytes\n\n",
                   turns * per_turn);
        fmt::print("{:<42} {:>20} {:>14} {:>14}\n", "", "first frame, ms", "cpu until then",
                   "resident, MB");
        fmt::print("{:<42} {:>20} {:>14} {:>14}\n", "program", "median (min-max)", "median, ms",
                   "median at 3 s");
        for (const Subject& s : subjects) {
            const auto [lo, hi] =
                std::minmax_element(s.first_frame_ms.begin(), s.first_frame_ms.end());
            fmt::print("{:<42} {:>6.0f} ({:>5.0f}-{:>5.0f}) {:>14.0f} {:>14.1f}\n", s.name,
                       median(s.first_frame_ms), *lo, *hi, median(s.first_frame_cpu_ms),
                       median(s.resident) / 1e6);
        }

        const auto span = std::chrono::seconds(idle_seconds);
        Subject real{"vanter (real statistics)", {vanter}, {}};
        Subject mock = subjects[0];
        Subject one = subjects[2];
        fmt::print("\nidle on the keyboard page, no input, {} s from 3 s after the start\n",
                   idle_seconds);
        fmt::print("{:<42} {:>8} {:>16} {:>10}\n", "program", "frames", "minute changes", "cpu, %");
        const Bench::Idle real_idle = bench.idle(real, "idle-real", span);
        for (auto [s, figures] :
             {std::pair{&real, real_idle}, std::pair{&mock, bench.idle(mock, "idle-mock", span)},
              std::pair{&one, bench.idle(one, "idle-one", span)}}) {
            fmt::print("{:<42} {:>8} {:>16} {:>10.2f}\n", s->name, figures.frames,
                       figures.minute_changes, figures.cpu_percent);
        }
        if (has_battery()) {
            fmt::print("note: this machine has a battery; its changing charge is drawn\n");
        }

        // The reference draws with the renderer vanter uses by default.
        const double ours = median(subjects[0].first_frame_ms);
        const double reference = median(subjects[3].first_frame_ms);
        const double ratio = ours / reference;
        const double rss = median(subjects[0].resident);
        const bool start_ok = ours <= kFirstFrameLimitMs && ratio <= kFirstFrameRatioLimit;
        const bool memory_ok = rss <= kResidentLimitBytes;
        const bool idle_ok = real_idle.frames <= real_idle.minute_changes;
        fmt::print("\ngoals for vanter --mock:\n");
        fmt::print("  first frame {:.0f} ms, {:.2f} x the software one window's {:.0f} ms: at most "
                   "{:.0f} ms and at most {:.2f} x: {}\n",
                   ours, ratio, reference, kFirstFrameLimitMs, kFirstFrameRatioLimit,
                   start_ok ? "met" : "missed");
        fmt::print("  resident memory {:.1f} MB: at most {:.0f} MB: {}\n", rss / 1e6,
                   kResidentLimitBytes / 1e6, memory_ok ? "met" : "missed");
        fmt::print("  idle frames {}: none beyond the clock's {} minute changes: {}\n",
                   real_idle.frames, real_idle.minute_changes, idle_ok ? "met" : "missed");
        for (std::size_t i = first_also; i < subjects.size(); ++i) {
            const double theirs = median(subjects[i].first_frame_ms);
            fmt::print("  measured beside it, {}: first frame {:.0f} ms, {:.2f} x the software "
                       "one window's (no goal)\n",
                       subjects[i].name, theirs, theirs / reference);
        }
        status = start_ok && memory_ok && idle_ok ? 0 : 3;
    }
    fs::remove_all(dir);
    return status;
}
