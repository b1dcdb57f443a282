#include "backend/drm_platform/apps.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <thread>
#include <utility>

#include <QString>

#include "backend/abort_guard.hpp"
#include "backend/process_group.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"

namespace vanter::backend::drm_platform {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTermGrace = 2s;        // SIGTERM, then SIGKILL
constexpr auto kFlatpakKillLimit = 2s; // how long "flatpak kill" may take
constexpr auto kEndAfterKill = 500ms;  // the end's wait after its SIGKILL
constexpr auto kEndPoll = 20ms;

// Right after "run": what points a sandboxed app at the nested compositor and
// away from X11. (No WAYLAND_DEBUG: it would trace every key the app gets
// onto the standard error that the program's log collects.)
constexpr std::array<const char*, 8> kSandboxArgs = {
    "--filesystem=xdg-run/orvel-wayland",
    "--env=WAYLAND_DISPLAY=orvel-wayland/wayland-0",
    "--nosocket=x11",
    "--nosocket=fallback-x11",
    "--env=GDK_BACKEND=wayland",
    "--env=MOZ_ENABLE_WAYLAND=1",
    "--env=GTK_CSD=0",
    "--unset-env=DISPLAY",
};

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The words of a command: runs of white space separate them; nothing is
// quoted or escaped.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    while (!text.empty()) {
        const auto cp = core::decode_utf8(text);
        const std::size_t length = cp ? cp->length : 1;
        if (cp && is_white_space(cp->value)) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string command_line_text(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += core::quoted(a);
    }
    return out;
}

std::string exit_text(const ExitStatus& status) {
    if (status.code) {
        return fmt::format("exited with status {}", *status.code);
    }
    if (status.signal) {
        return fmt::format("killed by signal {}", *status.signal);
    }
    return "ended with an unknown status";
}

// The interface's view of the running app: written only on the thread that
// installed the handlers, and only while the App exists.
class RunningView {
public:
    explicit RunningView(const ui::App& app)
        : app_(app.weak())
        , main_thread_(std::this_thread::get_id()) {}

    void show(bool running, const std::string& name) const {
        if (std::this_thread::get_id() != main_thread_) {
            return;
        }
        if (auto app = app_.upgrade()) {
            app->app_store().set_running(running);
            app->app_store().set_running_app_name(QString::fromStdString(name));
        }
    }

private:
    ui::WeakApp app_;
    std::thread::id main_thread_;
};

// After 2 s, SIGKILL to group p (0: none) if a process of it still lives,
// and to each of the other processes still alive. The thread shares nothing
// but the group's number and the processes it holds.
void spawn_escalation(pid_t p, std::vector<HeldProcess> others = {}) {
    auto held = std::make_shared<std::vector<HeldProcess>>(std::move(others));
    auto started = core::spawn_thread(std::nullopt, [p, held] {
        std::this_thread::sleep_for(kTermGrace);
        if (p > 0 && group_has_live_member(p)) {
            core::log("[game-mode] SIGTERM timeout, sending SIGKILL to {}", p);
            ::kill(-p, SIGKILL);
        }
        for (const HeldProcess& other : *held) {
            if (other.alive()) {
                core::log("[game-mode] SIGTERM timeout, sending SIGKILL to pid {}", other.pid());
                other.signal(SIGKILL);
            }
        }
    });
    if (!started) {
        core::panic("failed to spawn thread");
    }
}

// The processes below this one that an app left outside its group (a child
// that made a session of its own): not in group `p` (signalled as a whole),
// not a "flatpak kill" nor below one. With the program a child subreaper,
// they are all here, whoever their parent was.
std::vector<pid_t> left_outside(const AppProcesses& processes, pid_t p) {
    std::vector<pid_t> kills;
    for (const AppProcesses::Child& c : processes.children) {
        if (!c.is_app) {
            kills.push_back(c.pid);
        }
    }
    std::vector<pid_t> out;
    for (const ProcessEntry& e : descendants_of(::getpid())) {
        // Parents come first: a kill's descendants follow it into the list.
        if (std::find(kills.begin(), kills.end(), e.pid) != kills.end() ||
            std::find(kills.begin(), kills.end(), e.ppid) != kills.end()) {
            kills.push_back(e.pid);
            continue;
        }
        if (!e.zombie && e.pgrp != p) {
            out.push_back(e.pid);
        }
    }
    return out;
}

// SIGTERM to what the app left outside group p, and SIGKILL 2 s later to
// what of it is still there; with the group escalated the same way when
// `escalate_group` says so.
void end_left_outside(const AppProcesses& processes, pid_t p, bool escalate_group = true) {
    std::vector<HeldProcess> held;
    for (pid_t pid : left_outside(processes, p)) {
        if (auto h = HeldProcess::hold(pid)) {
            core::log("[game-mode] sending SIGTERM to pid {}, left outside the app's group", pid);
            h->signal(SIGTERM);
            held.push_back(std::move(*h));
        }
    }
    const pid_t group = escalate_group ? p : 0;
    if (group > 0 || !held.empty()) {
        spawn_escalation(group, std::move(held));
    }
}

bool is_unreaped_app(const AppProcesses& processes, pid_t pid) {
    return std::any_of(
        processes.children.begin(), processes.children.end(),
        [pid](const AppProcesses::Child& c) { return c.is_app && c.pid == pid && !c.reaped; });
}

// SIGTERM to group p and to what the app left outside it, and the
// escalation after it. Once its leader has been reaped the number may belong
// to someone else, unless the group lives on.
void terminate_group(const AppProcesses& processes, pid_t p) {
    const bool group = is_unreaped_app(processes, p) || group_has_live_member(p);
    if (group) {
        core::log("[game-mode] sending SIGTERM to process group {}", p);
        ::kill(-p, SIGTERM);
    }
    end_left_outside(processes, group ? p : 0);
}

void launch(GameState& state, AppProcesses& processes, const RunningView& view,
            const std::vector<AppEntry>& apps, int index) {
    core::log("[game-mode] on_launch_app called with index={}", index);
    if (index < 0 || static_cast<std::size_t>(index) >= apps.size()) {
        return;
    }
    const AppEntry& entry = apps[static_cast<std::size_t>(index)];
    core::log("[game-mode] launching app: {} ({})", entry.name, entry.exec);

    // A launch that starts nothing leaves things as they were before it:
    // the running state (and with it the keyboard's grab) and the Flatpak
    // id change only once the app has started.
    std::vector<std::string> words = split_words(entry.exec);
    if (words.empty()) {
        return;
    }

    std::vector<std::string> argv;
    std::optional<std::string> flatpak_id;
    SpawnOptions options{.new_group = true};
    if (words[0] == "flatpak" && words.size() > 1 && words[1] == "run") {
        argv = {"flatpak", "run"};
        const auto rest = std::vector<std::string>(words.begin() + 2, words.end());
        const auto id = std::find_if(rest.begin(), rest.end(),
                                     [](const std::string& w) { return !w.starts_with('-'); });
        if (id != rest.end()) {
            core::log("[game-mode] flatpak app id: {}", *id);
            flatpak_id = *id;
        }
        argv.insert(argv.end(), kSandboxArgs.begin(), kSandboxArgs.end());
        argv.insert(argv.end(), rest.begin(), rest.end());
        core::log("[game-mode] flatpak command: {}", command_line_text(argv));
    } else {
        argv = std::move(words);
        options.env.emplace_back("WAYLAND_DISPLAY", kAppWaylandDisplay);
    }

    const auto pid = spawn_process(argv, options);
    if (!pid) {
        core::log("[game-mode] failed to launch: {}", pid.error().message());
        return;
    }
    core::log("[game-mode] spawned pid {}", *pid);
    if (flatpak_id) {
        set_app_flatpak_id(state, std::move(flatpak_id));
    }
    view.show(true, entry.name);
    state.app_closing.store(false, std::memory_order_release);
    state.running_pid = static_cast<std::uint32_t>(*pid);
    abort_guard::set_app_group(static_cast<std::uint32_t>(*pid));
    processes.children.push_back({*pid, entry.name, true});
}

void close(GameState& state, AppProcesses& processes, const RunningView& view) {
    core::log("[game-mode] on_close_app called");
    state.app_closing.store(true, std::memory_order_release);
    kill_app(state, processes);
    send_compositor_command(state, compositor::CompositorCommand::CloseApp);
    view.show(false, "");
}

// A "flatpak kill" that failed leaves its app to SIGTERM.
void fall_back(const AppProcesses& processes, const AppProcesses::PendingKill& kill,
               const std::string& why) {
    core::log("[game-mode] flatpak kill failed: {}, falling back to SIGTERM", why);
    if (kill.group) {
        terminate_group(processes, static_cast<pid_t>(*kill.group));
    } else {
        end_left_outside(processes, 0);
    }
}

void check_processes(GameState& state, AppProcesses& processes, const RunningView& view) {
    // Collected first: settling a kill looks at the children that are left.
    // Every child is reaped here, what an app left behind included: as a
    // child subreaper, the program inherits it.
    std::vector<std::pair<AppProcesses::Child, ExitStatus>> ended;
    while (auto reaped = reap_any_child()) {
        const auto& [pid, status] = *reaped;
        const auto child =
            std::find_if(processes.children.begin(), processes.children.end(),
                         [pid](const AppProcesses::Child& c) { return c.pid == pid && !c.reaped; });
        if (child == processes.children.end()) {
            continue;
        }
        if (child->is_app) {
            // The app lives as long as its group: a shell that started a
            // job in the background and exited leaves it running.
            child->reaped = true;
            child->status = status;
            continue;
        }
        ended.emplace_back(*child, status);
        processes.children.erase(child);
    }
    std::erase_if(processes.children, [&](AppProcesses::Child& child) {
        if (!child.is_app || !child.reaped) {
            return false;
        }
        if (::kill(-child.pid, 0) == 0 || errno == EPERM) {
            if (!child.lingering) {
                child.lingering = true;
                core::log("[game-mode] app '{}' (pid {}): its first process ended, its process "
                          "group lives on",
                          child.app_name, child.pid);
            }
            return false;
        }
        ended.emplace_back(child, child.status);
        return true;
    });

    for (const auto& [child, status] : ended) {
        if (!child.is_app) {
            const auto kill = std::find_if(
                processes.pending_kills.begin(), processes.pending_kills.end(),
                [&](const AppProcesses::PendingKill& k) { return k.kill_pid == child.pid; });
            if (kill == processes.pending_kills.end()) {
                continue; // it ran out of time earlier
            }
            const AppProcesses::PendingKill settled = *kill;
            processes.pending_kills.erase(kill);
            if (status.code != 0) {
                fall_back(processes, settled, exit_text(status));
            } else {
                // Flatpak stopped the sandbox; what the app left outside it
                // is the program's to end.
                end_left_outside(processes, settled.group ? pid_t(*settled.group) : 0, false);
            }
            continue;
        }
        // Only the launch still current changes what is shown: an app that
        // was closed, or replaced by a newer launch, is only reaped.
        if (state.running_pid != static_cast<std::uint32_t>(child.pid)) {
            continue;
        }
        core::log("[game-mode] app '{}' (pid {}) ended by itself: {}", child.app_name, child.pid,
                  exit_text(status));
        state.running_pid.reset();
        abort_guard::set_app_group(0);
        set_app_flatpak_id(state, std::nullopt);
        state.app_closing.store(true, std::memory_order_release);
        send_compositor_command(state, compositor::CompositorCommand::CloseApp);
        view.show(false, "");
    }

    const auto now = Clock::now();
    std::vector<AppProcesses::PendingKill> late;
    std::erase_if(processes.pending_kills, [&](const AppProcesses::PendingKill& k) {
        if (now < k.deadline) {
            return false;
        }
        late.push_back(k);
        return true;
    });
    for (const auto& k : late) {
        // The hung "flatpak kill" stays among the children and is reaped
        // whenever it ends.
        fall_back(processes, k, fmt::format("did not end within {} s", kFlatpakKillLimit.count()));
    }
}

// Every process below this one that is alive. (A zombie is its parent's to
// reap, or comes here once its parent is gone.)
std::vector<pid_t> live_descendants() {
    std::vector<pid_t> out;
    for (const ProcessEntry& e : descendants_of(::getpid())) {
        if (!e.zombie) {
            out.push_back(e.pid);
        }
    }
    return out;
}

// Whether something below this one is alive or waits to be reaped here.
bool any_descendant_left() {
    const pid_t self = ::getpid();
    const auto all = descendants_of(self);
    return std::any_of(all.begin(), all.end(),
                       [self](const ProcessEntry& e) { return !e.zombie || e.ppid == self; });
}

void signal_all(pid_t group, int sig) {
    if (group > 0) {
        ::kill(-group, sig);
    }
    for (pid_t pid : live_descendants()) {
        ::kill(pid, sig);
    }
}

// The end of the program: the running app stopped as the close handler
// stops it ("flatpak kill", or SIGTERM), SIGTERM to everything else that
// apps left behind, SIGKILL 2 s after the start to what is still there, and
// every child reaped; at most 2.5 s in all.
bool stop_everything(GameState& state, AppProcesses& processes,
                     const std::function<bool()>& hurry) {
    abort_guard::set_app_group(0);
    const auto start = Clock::now();
    const pid_t group = pid_t(std::exchange(state.running_pid, std::nullopt).value_or(0));
    std::optional<pid_t> kill_pid;
    if (auto id = std::exchange(state.flatpak_id, std::nullopt)) {
        core::log("[game-mode] running: flatpak kill {}", *id);
        if (auto pid = spawn_process({"flatpak", "kill", *id})) {
            core::log("[game-mode] flatpak kill sent for {}", *id);
            kill_pid = *pid;
        } else {
            core::log("[game-mode] flatpak kill failed: {}, falling back to SIGTERM",
                      pid.error().message());
        }
    }
    auto terminate = [&] {
        if (group > 0) {
            core::log("[game-mode] sending SIGTERM to process group {}", group);
        }
        signal_all(group, SIGTERM);
    };
    if (!kill_pid) {
        terminate();
    }
    // Reaps what has ended; true once nothing is left.
    auto all_gone = [&] {
        while (auto reaped = reap_any_child()) {
            if (kill_pid && reaped->first == *kill_pid) {
                if (reaped->second.code != 0) {
                    core::log("[game-mode] flatpak kill failed: {}, falling back to SIGTERM",
                              exit_text(reaped->second));
                }
                kill_pid.reset();
                terminate(); // what flatpak left, or all of it when it failed
            }
        }
        return !any_descendant_left();
    };
    processes.children.clear();
    processes.pending_kills.clear();
    while (!all_gone()) {
        if (hurry()) {
            signal_all(group, SIGKILL);
            return false;
        }
        if (Clock::now() - start >= kTermGrace) {
            core::log("[game-mode] SIGTERM timeout, sending SIGKILL to what the apps left");
            signal_all(group, SIGKILL);
            const auto killed = Clock::now();
            while (!all_gone() && Clock::now() - killed < kEndAfterKill && !hurry()) {
                std::this_thread::sleep_for(kEndPoll);
            }
            break;
        }
        std::this_thread::sleep_for(kEndPoll);
    }
    return !hurry();
}

} // namespace

void set_app_flatpak_id(GameState& state, std::optional<std::string> id) {
    state.flatpak_id = std::move(id);
}

void send_compositor_command(const GameState& state, compositor::CompositorCommand command) {
    if (state.compositor_sender) {
        (void)state.compositor_sender->send(command);
    }
}

void kill_app(GameState& state, AppProcesses& processes) {
    // Stopped from here on: a restart has no app left to end.
    abort_guard::set_app_group(0);
    if (auto id = std::exchange(state.flatpak_id, std::nullopt)) {
        core::log("[game-mode] running: flatpak kill {}", *id);
        const auto pid = spawn_process({"flatpak", "kill", *id});
        if (pid) {
            core::log("[game-mode] flatpak kill sent for {}", *id);
            processes.children.push_back({*pid, {}, false});
            // The group is signalled only if "flatpak kill" fails.
            processes.pending_kills.push_back({*pid, std::exchange(state.running_pid, std::nullopt),
                                               Clock::now() + kFlatpakKillLimit});
            return;
        }
        core::log("[game-mode] flatpak kill failed: {}, falling back to SIGTERM",
                  pid.error().message());
    }
    if (auto p = std::exchange(state.running_pid, std::nullopt)) {
        terminate_group(processes, static_cast<pid_t>(*p));
    }
}

void install_app_handlers(ui::App& app, std::shared_ptr<GameState> state,
                          std::vector<AppEntry> apps) {
    // The lower screen shows one app at a time, and what an app starts is
    // its own: a process that leaves the app's group (a session of its
    // own) is re-parented here instead of to init, so that closing the app
    // and the end of the program can end it too.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
        core::log("[game-mode] warning: cannot become a child subreaper: {}",
                  core::os_error_text(errno));
    }
    auto processes = std::make_shared<AppProcesses>();
    const RunningView view(app);
    app.on_launch_app([state, processes, view, apps = std::move(apps)](int index) {
        launch(*state, *processes, view, apps, index);
    });
    app.on_close_app([state, processes, view] { close(*state, *processes, view); });
    state->per_pass = [state = std::weak_ptr<GameState>(state), processes, view] {
        if (auto s = state.lock()) {
            check_processes(*s, *processes, view);
        }
    };
    state->stop_apps = [state = std::weak_ptr<GameState>(state),
                        processes](const std::function<bool()>& hurry) {
        auto s = state.lock();
        return !s || stop_everything(*s, *processes, hurry);
    };
}

} // namespace vanter::backend::drm_platform
