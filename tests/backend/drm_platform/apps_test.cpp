// Game mode's launch and close handlers on a real App (offscreen), with a
// fake flatpak on PATH, real process groups, a real compositor command
// channel, and the per-pass hook called as the render loop calls it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "backend/drm_platform/apps.hpp"
#include "capture.hpp"
#include "core/event_loop_channel.hpp"
#include "descriptors.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"
#include "wait.hpp"

namespace vanter::backend::drm_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using compositor::CompositorCommand;
using Lines = std::vector<std::string>;

// The options a "flatpak run" launch is expected to gain right after "run", in this order. The
// tests compare whole argument lists and whole log lines, so moving an entry here fails them just
// as a missing one would.
const Lines kSandbox = {
    "--filesystem=xdg-run/orvel-wayland",
    "--env=WAYLAND_DISPLAY=orvel-wayland/wayland-0",
    "--nosocket=x11",
    "--nosocket=fallback-x11",
    "--env=GDK_BACKEND=wayland",
    "--env=MOZ_ENABLE_WAYLAND=1",
    "--env=GTK_CSD=0",
    "--unset-env=DISPLAY",
};

// Takes the first list by value, so the nested calls in the case tables can build on a temporary
// and leave kSandbox as it is.
Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file that does not exist gives an empty list, not an error, which lets callers poll with it
// for a file that a child process has yet to write.
Lines read_lines(const fs::path& p) {
    Lines out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The state letter and parent of /proc/<pid>/stat, when the process exists.
struct ProcStat {
    char state;
    pid_t ppid;
    // The process group. It is how a descendant is still counted to an app after the process that
    // started it has gone.
    pid_t pgrp;
};
// Gives nullopt once the pid has no entry in /proc, which means ended and reaped. A zombie still
// has its entry and comes back with state 'Z', so an empty result proves more than that the
// process stopped running.
std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // The second field is the command name in parentheses, and the name may itself hold spaces or
    // parentheses, so the reading starts after the last ')'. From "12 (a) b) S 1 12" what is left
    // is " S 1 12": state S, parent 1, group 12.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    ProcStat s{};
    rest >> s.state >> s.ppid >> s.pgrp;
    return s;
}

// This process's children that ended and were not reaped.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc that are not processes, such as "self" or "meminfo", have a character
        // other than a digit; std::stoi would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        // A process may end between the listing of /proc and this read. proc_stat then gives
        // nullopt and the entry is passed over.
        if (auto s = proc_stat(pid); s && s->ppid == ::getpid() && s->state == 'Z') {
            out.push_back(pid);
        }
    }
    return out;
}

// Whether a member of the group still runs. Zombies do not count, so a group whose leader has
// ended but is not yet reaped is already gone here, while kill(-pgid, 0) would still succeed for
// it.
bool group_alive(pid_t pgid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (auto s = proc_stat(std::stoi(name)); s && s->pgrp == pgid && s->state != 'Z') {
            return true;
        }
    }
    return false;
}

// Plays the surroundings of the handlers: it raises the window's callbacks, runs the per-pass hook
// in place of the render loop, and holds the compositor's end of the command channel. Results are
// read from four places: state_, the app store, the captured log, and the files the fake flatpak
// leaves under "calls". Pids come from the "spawned pid" log lines, so most helpers depend on that
// wording.
class GameApps : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::copy_file(VANTER_FAKE_FLATPAK, dir_ / "bin/flatpak");
        old_path_ = std::getenv("PATH");
        // The old PATH stays behind the fake's directory, because the tests also start sh, sleep,
        // setsid and true by their bare names.
        set_path((dir_ / "bin").string() + ":" + old_path_);
        ::unsetenv("WAYLAND_DISPLAY");

        auto app = ui::App::create();
        ASSERT_TRUE(app) << app.error().message();
        app_.emplace(std::move(*app));
        // The handlers send through the end stored in state_. The fixture keeps the receiving end,
        // and received() empties it.
        auto [tx, rx] = core::make_event_loop_channel<CompositorCommand>();
        state_->compositor_sender.emplace(std::move(tx));
        commands_.emplace(std::move(rx));
    }

    void TearDown() override {
        // Whatever a test left running goes, and is reaped.
        for (pid_t p : spawned()) {
            // The leader may have been reaped while others of its group run on, hence the second
            // condition. In either case the number is still in use as a pid or as a group id, so
            // it cannot have been given to an unrelated process.
            if (is_child(p) || group_alive(p)) {
                ::kill(-p, SIGKILL);
            }
        }
        // The "flatpak kill" processes print no "spawned pid" line, so they are found through the
        // fake's own records, for instance one that was told to hang.
        for (auto& [pid, args] : calls()) {
            kill_if_child(pid);
        }
        // Without WNOHANG this blocks until no child is left and waitpid fails. The kills above
        // must come first, or it would sit out a "sleep 60".
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        // The environment belongs to the whole test process, so a changed PATH would carry over
        // into the next test.
        set_path(old_path_);
    }

    // Signals only what is still this process's own child, so that no
    // reused pid is hit.
    static bool is_child(pid_t pid) {
        // A zombie child counts too: its pid stays taken until it is reaped, so a signal sent to
        // it can reach nobody else.
        auto s = proc_stat(pid);
        return s && s->ppid == ::getpid();
    }
    static void kill_if_child(pid_t pid) {
        if (is_child(pid)) {
            ::kill(pid, SIGKILL);
        }
    }

    void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

    // The position in this list is the index that launch() passes. Tests that loop over variants
    // install a new list for each round.
    void install(std::vector<AppEntry> apps) {
        install_app_handlers(*app_, state_, std::move(apps));
    }
    static AppEntry entry(std::string name, std::string exec) {
        return AppEntry{std::move(name), "🖥", std::move(exec), std::nullopt};
    }

    // Raises the root component's callbacks, as a tile and the tab button do.
    void launch(int index) {
        // The method is looked up by name and invokeMethod returns false when there is none, so a
        // renamed callback fails here. The call is made directly on this thread: the handler has
        // finished when launch() returns, and tests read its log lines and state at once, without
        // a pass.
        ASSERT_TRUE(QMetaObject::invokeMethod(&app_->window(), "launch_app", Q_ARG(int, index)));
    }
    void close() { ASSERT_TRUE(QMetaObject::invokeMethod(&app_->window(), "close_app")); }

    // Render-loop passes until ready() holds, at most `limit`.
    bool passes_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 8s) {
        // Each evaluation of the condition is one whole pass: Qt's events, then the hook, then the
        // question. The children that the handlers started are reaped in these passes, so a test
        // that waits with test::wait_until instead leaves them as zombies.
        return test::wait_until(
            [&] {
                QCoreApplication::processEvents();
                state_->per_pass();
                return ready();
            },
            limit);
    }
    // Passes for a while, so that what would happen has happened.
    void passes_for(std::chrono::milliseconds span) {
        // The condition is never true, so the passes run for the full span, and the false result
        // is of no interest.
        passes_until([] { return false; }, span);
    }

    // The commands the compositor received since the last call.
    std::vector<CompositorCommand> received() {
        std::vector<CompositorCommand> out;
        commands_->dispatch([&](CompositorCommand c) { out.push_back(c); }, [] {});
        return out;
    }

    ui::AppStore& app_store() { return app_->app_store(); }
    bool shown_running() { return app_store().running(); }
    std::string shown_name() { return app_store().running_app_name().toStdString(); }

    // The log lines after the first `before` ones.
    Lines lines_since(std::size_t before) const {
        // A mark of 5 in a log of 7 lines gives the last two. The clamp turns a mark beyond the
        // end into an empty list instead of an iterator past it.
        Lines all = err_.lines();
        return Lines(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }

    // The pids of "spawned pid N" lines so far.
    std::vector<pid_t> spawned() const {
        std::vector<pid_t> out;
        // In the order of the log, so the newest launch is last. Pids of processes that have ended
        // stay in the list, which is why callers check with proc_stat or group_alive before they
        // rely on one.
        for (const auto& l : err_.lines_starting("[game-mode] spawned pid ")) {
            out.push_back(std::stoi(l.substr(std::string("[game-mode] spawned pid ").size())));
        }
        return out;
    }
    pid_t last_spawned() const {
        auto all = spawned();
        // 0 stands for no launch so far.
        return all.empty() ? 0 : all.back();
    }

    // The fake's calls: pid to its arguments, once it has written them.
    std::map<pid_t, Lines> calls() const {
        std::map<pid_t, Lines> out;
        // Before the fake has run there may be no "calls" directory. With an error code passed in,
        // the iterator is then simply at its end, where the plain form would throw.
        for (const auto& f : fs::directory_iterator(dir_ / "calls", ignore_)) {
            if (f.path().extension() == ".args") {
                out[std::stoi(f.path().stem())] = read_lines(f.path());
            }
        }
        return out;
    }
    std::optional<Lines> args_of(pid_t pid) {
        // launch() returns before the new program has got far, so this waits up to 5 s for its
        // record. Tests also use it as a gate: once it returns, the fake is known to be running.
        // No passes are made meanwhile.
        if (!test::wait_until([&] { return calls().contains(pid); }, 5s)) {
            return std::nullopt;
        }
        return calls().at(pid);
    }
    // The value of a variable in the environment of the fake's call pid.
    std::optional<std::string> env_of(pid_t pid, const std::string& name) {
        for (const auto& line : read_lines(dir_ / "calls" / (std::to_string(pid) + ".env"))) {
            // The "=" is part of the prefix, so asking for "GTK" would not find "GTK_CSD=0". There
            // is no wait here; args_of for the same pid goes first.
            if (line.starts_with(name + "=")) {
                return line.substr(name.size() + 1);
            }
        }
        return std::nullopt;
    }
    // The "flatpak kill" calls.
    std::vector<Lines> kill_calls() const {
        std::vector<Lines> out;
        for (auto& [pid, args] : calls()) {
            if (!args.empty() && args[0] == "kill") {
                out.push_back(args);
            }
        }
        return out;
    }
    void control(const std::string& name, const std::string& text = "") const {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next line runs. With no text the file is still created, which is enough for
        // switches that count by their presence, such as "kill-hangs".
        std::ofstream(dir_ / name) << text;
    }

    // Passes until every process the handlers started has ended and been
    // reaped.
    void expect_all_reaped() {
        // The pids are collected once, before the passes begin. A fake that records itself later
        // is not in this list, but zombie_children() looks at all children and would still see it
        // unreaped.
        std::vector<pid_t> all = spawned();
        for (auto& [pid, args] : calls()) {
            all.push_back(pid);
        }
        EXPECT_TRUE(passes_until([&] {
            return zombie_children().empty() &&
                   std::all_of(all.begin(), all.end(), [](pid_t p) { return !proc_stat(p); });
        })) << "zombies: "
            << zombie_children().size();
    }

    test::TempDir dir_{"vanter-game-apps"};
    // Mutable because calls() is const and the directory iterator writes its error here.
    mutable std::error_code ignore_;
    std::string old_path_;
    // Captures standard error, where the handlers log. It is declared before app_ and state_ and
    // is therefore destroyed after them.
    test::Capture err_{2};
    std::optional<ui::App> app_;
    // Shared with the installed handlers, so a test can both prepare what they find, such as an
    // earlier id, and read what they leave.
    std::shared_ptr<GameState> state_ = std::make_shared<GameState>();
    std::optional<core::EventLoopReceiver<CompositorCommand>> commands_;
};

TEST_F(GameApps, CommandLinesEnvironmentsAndRecordedIds) {
    const std::string fake = (dir_ / "bin/flatpak").string();
    struct Case {
        std::string exec;
        Lines args;                    // what the fake receives
        std::optional<std::string> id; // the id line, when one is recorded
        bool display_in_env;           // WAYLAND_DISPLAY set for the process itself
    };
    const std::vector<Case> cases = {
        {"flatpak run --branch=stable org.example.App --fullscreen",
         concat(concat({"run"}, kSandbox), {"--branch=stable", "org.example.App", "--fullscreen"}),
         "org.example.App", false},
        // Any leading "-" marks an option, not only "--".
        {"flatpak run -v org.example.App",
         concat(concat({"run"}, kSandbox), {"-v", "org.example.App"}), "org.example.App", false},
        // Runs of Unicode white space separate words.
        {"\tflatpak \u3000run\u00a0 org.example.App\u2003",
         concat(concat({"run"}, kSandbox), {"org.example.App"}), "org.example.App", false},
        {"flatpak run --verbose --user", concat(concat({"run"}, kSandbox), {"--verbose", "--user"}),
         std::nullopt, false},
        // A path is not the bare word: a plain command.
        {fake + " run org.example.App", {"run", "org.example.App"}, std::nullopt, true},
        {"flatpak info org.example.App", {"info", "org.example.App"}, std::nullopt, true},
    };
    std::vector<AppEntry> apps;
    for (const auto& c : cases) {
        // The names are numbered "App 0", "App 1" and so on, so that a wrong index shows up in the
        // name on display and in the log.
        apps.push_back(entry("App " + std::to_string(apps.size()), c.exec));
    }
    install(apps);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.exec);
        // An earlier id is planted before each launch. A command that yields no id must leave it
        // alone, so the expected value further down is either the case's id or this one.
        set_app_flatpak_id(*state_, "org.earlier.App");
        const std::size_t before = err_.lines().size();
        launch(static_cast<int>(i));
        const pid_t pid = last_spawned();
        ASSERT_NE(pid, 0) << err_.text();
        // The app leads a group of its own. Closing signals the whole group, which must not
        // include the test process.
        EXPECT_EQ(::getpgid(pid), pid);
        EXPECT_EQ(state_->running_pid, static_cast<std::uint32_t>(pid));
        EXPECT_TRUE(shown_running());
        EXPECT_EQ(shown_name(), apps[i].name);
        EXPECT_EQ(state_->flatpak_id, c.id ? *c.id : "org.earlier.App");

        auto args = args_of(pid);
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, c.args);
        // A sandboxed app gets the display through its "--env" option and the flatpak process
        // itself must not have the variable. SetUp removed it from this environment, so an
        // inherited value cannot blur the result.
        EXPECT_EQ(env_of(pid, "WAYLAND_DISPLAY"),
                  c.display_in_env ? std::optional<std::string>("orvel-wayland/wayland-0")
                                   : std::nullopt);

        // The list is compared as a whole, so an additional line fails the case as much as a
        // missing or misplaced one.
        const Lines lines = lines_since(before);
        Lines want = {"[game-mode] on_launch_app called with index=" + std::to_string(i),
                      "[game-mode] launching app: " + apps[i].name + " (" + c.exec + ")"};
        if (c.id) {
            want.push_back("[game-mode] flatpak app id: " + *c.id);
        }
        // The flag also tells the two kinds of launch apart: the rewritten command is logged for
        // "flatpak run" commands, and those are the cases without the variable.
        if (!c.display_in_env) {
            std::string command = "\"flatpak\"";
            for (const auto& a : c.args) {
                command += " \"" + a + "\"";
            }
            want.push_back("[game-mode] flatpak command: " + command);
        }
        want.push_back("[game-mode] spawned pid " + std::to_string(pid));
        EXPECT_EQ(lines, want);

        // Stopped again through whichever id is recorded, or by SIGTERM.
        state_->flatpak_id.reset();
        // With the id cleared, closing has only the process group to go by, so the flatpak cases
        // are stopped by SIGTERM here as well.
        close();
        EXPECT_TRUE(passes_until([&] { return !group_alive(pid); }));
    }
    expect_all_reaped();
}

TEST_F(GameApps, ClosingAFlatpakAppRunsFlatpakKillAndSendsNoSignal) {
    install({entry("Example", "flatpak run org.example.App")});
    launch(0);
    const pid_t pid = last_spawned();
    // The fake must have recorded itself before the close, or its "kill" might find no instance to
    // stop.
    ASSERT_TRUE(args_of(pid));
    const std::size_t before = err_.lines().size();
    close();
    EXPECT_TRUE(state_->app_closing.load());
    EXPECT_FALSE(shown_running());
    EXPECT_EQ(shown_name(), "");
    EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});
    // Id and pid are dropped within the close itself, before the app has ended. Its later exit
    // therefore does not count as an app ending by itself.
    EXPECT_EQ(state_->flatpak_id, std::nullopt);
    EXPECT_EQ(state_->running_pid, std::nullopt);

    // The fake's kill stops the app; nothing else does.
    EXPECT_TRUE(passes_until([&] { return !group_alive(pid); }));
    // Time for a late second kill or a SIGTERM to show up in the log before it is compared.
    passes_for(300ms);
    EXPECT_EQ(kill_calls(), (std::vector<Lines>{{"kill", "org.example.App"}}));
    // That no signal is sent is proved by this exact list: a "sending SIGTERM" line would make it
    // longer.
    const Lines lines = lines_since(before);
    EXPECT_EQ(lines, (Lines{"[game-mode] on_close_app called",
                            "[game-mode] running: flatpak kill org.example.App",
                            "[game-mode] flatpak kill sent for org.example.App"}));

    // A second close has nothing to stop.
    close();
    passes_for(100ms);
    // The compositor is told again even though no app is running, but no further "flatpak kill" is
    // started.
    EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});
    EXPECT_EQ(err_.lines().back(), "[game-mode] on_close_app called");
    EXPECT_EQ(kill_calls().size(), 1u);
    expect_all_reaped();
}

TEST_F(GameApps, ALaunchThatStartsNothingRestoresTheIdleState) {
    struct Case {
        std::string exec;
        bool on_path; // the fake flatpak is on PATH
        Lines extra;  // lines after the launching line
    };
    // The wording of the log for ENOENT, which is error 2 on Linux.
    const std::string no_such = "No such file or directory (os error 2)";
    const std::vector<Case> cases = {
        {"   ", true, {}},
        {"\t\u2003 \u3000", true, {}},
        {(dir_ / "missing-program").string() + " --flag",
         true,
         {"[game-mode] failed to launch: " + no_such}},
        {"flatpak run org.example.App",
         false,
         {"[game-mode] flatpak app id: org.example.App",
          "[game-mode] flatpak command: \"flatpak\" \"run\" \"" +
              [] {
                  std::string s;
                  for (const auto& a : kSandbox) {
                      // Joins the options with the closing and opening quotes between them: "--a"
                      // and "--b" become --a" "--b. The outermost pair comes from the text before
                      // and after this lambda.
                      s += (s.empty() ? "" : "\" \"") + a;
                  }
                  return s;
              }() +
              "\" \"org.example.App\"",
          "[game-mode] failed to launch: " + no_such}},
    };
    std::vector<AppEntry> apps;
    for (const auto& c : cases) {
        apps.push_back(entry("Nothing " + std::to_string(apps.size()), c.exec));
    }
    install(apps);
    set_app_flatpak_id(*state_, "org.earlier.App");
    // Set to the opposite of what a successful launch leaves, so that a launch which changes it
    // and does not put it back is noticed.
    state_->app_closing = true;
    // Not even for a moment: the running state takes the keyboard's grab.
    int running_changes = 0;
    // A count is needed because the state read at the end would look right even if it had gone to
    // running and back.
    QObject::connect(&app_store(), &ui::AppStore::running_changed, [&] { ++running_changes; });

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].exec);
        // The "empty" directory is never created, so a search of PATH finds nothing there.
        set_path(cases[i].on_path ? (dir_ / "bin").string() : (dir_ / "empty").string());
        const std::size_t before = err_.lines().size();
        launch(static_cast<int>(i));
        const Lines lines = lines_since(before);
        EXPECT_EQ(lines, concat({"[game-mode] on_launch_app called with index=" + std::to_string(i),
                                 "[game-mode] launching app: " + apps[i].name + " (" +
                                     cases[i].exec + ")"},
                                cases[i].extra));
        EXPECT_FALSE(shown_running());
        EXPECT_EQ(shown_name(), "");
        EXPECT_EQ(state_->flatpak_id, "org.earlier.App");
        EXPECT_EQ(state_->running_pid, std::nullopt);
        EXPECT_TRUE(state_->app_closing.load());
    }
    EXPECT_TRUE(spawned().empty());
    // A failed start must not leave a half-made child behind either.
    EXPECT_TRUE(zombie_children().empty());
    EXPECT_EQ(running_changes, 0);
}

TEST_F(GameApps, AnIndexOutOfRangeOnlyPrintsItsLine) {
    install({entry("Only", "flatpak run org.example.App")});
    // The values just on each side of 0, the one valid index of a list with a single entry.
    for (int index : {-1, 1}) {
        const std::size_t before = err_.lines().size();
        launch(index);
        const Lines lines = lines_since(before);
        EXPECT_EQ(lines,
                  Lines{"[game-mode] on_launch_app called with index=" + std::to_string(index)});
    }
    EXPECT_FALSE(shown_running());
    EXPECT_EQ(state_->flatpak_id, std::nullopt);
    EXPECT_EQ(state_->running_pid, std::nullopt);
    EXPECT_TRUE(calls().empty());
}

TEST_F(GameApps, APlainAppIgnoringSigtermIsKilledTwoSecondsLater) {
    const fs::path child = dir_ / "child";
    // An ignored signal stays ignored in children and across exec, so both sleeps disregard
    // SIGTERM. The final exec keeps the shell's pid, which makes the second sleep the group's
    // leader, and the file names the other member.
    dir_.write("stubborn.sh",
               "trap '' TERM\nsleep 60 &\necho $! > " + child.string() + "\nexec sleep 60\n");
    install({entry("Stubborn", "sh " + (dir_ / "stubborn.sh").string())});
    launch(0);
    const pid_t pid = last_spawned();
    // The child's pid is in the file only after the script has set its trap, so the close below
    // cannot come too early.
    ASSERT_TRUE(passes_until([&] { return read_lines(child).size() == 1; }));
    const pid_t child_pid = std::stoi(read_lines(child).at(0));
    EXPECT_EQ(::getpgid(child_pid), pid);

    const auto start = Clock::now();
    close();
    EXPECT_LT(Clock::now() - start, 500ms); // the interface does not wait
    EXPECT_EQ(err_.lines().back(),
              "[game-mode] sending SIGTERM to process group " + std::to_string(pid));
    EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});
    // Short of the 2 s allowed after SIGTERM, so the group must still be there.
    passes_for(1500ms);
    EXPECT_TRUE(group_alive(pid));

    const std::string kill_line =
        "[game-mode] SIGTERM timeout, sending SIGKILL to " + std::to_string(pid);
    ASSERT_TRUE(passes_until([&] { return !err_.lines_starting(kill_line).empty(); }, 5s));
    const auto took = Clock::now() - start;
    // The start was taken before close(), so the 2 s are a firm lower bound. The upper one leaves
    // room for a slow machine.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(passes_until([&] { return !group_alive(pid); }));
    EXPECT_TRUE(test::process_gone(child_pid));
    // One line for the whole group, although two processes had to be killed.
    EXPECT_EQ(err_.lines_starting(kill_line).size(), 1u);
    expect_all_reaped();
}

TEST_F(GameApps, AnAppGoneAfterSigtermGetsNoSigkillThoughItsLeaderIsAZombie) {
    install({entry("Polite", "sleep 60")});
    launch(0);
    const pid_t pid = last_spawned();
    close();
    // No pass runs, so nobody reaps the leader.
    ASSERT_TRUE(test::wait_until([&] { return proc_stat(pid) && proc_stat(pid)->state == 'Z'; }));
    // Longer than the 2 s allowed after SIGTERM. A plain sleep is used because passes_for would
    // reap the leader and remove the very state under test.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(err_.lines_starting("[game-mode] SIGTERM timeout").empty()) << err_.text();
    // Confirms that the leader was a zombie during the whole wait, without which the missing log
    // line would prove little.
    EXPECT_EQ(proc_stat(pid)->state, 'Z');
    expect_all_reaped();
    // Reaped, and it ended while closed: nothing more is sent.
    EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});
    EXPECT_TRUE(err_.lines_starting("[game-mode] app ").empty());
}

TEST_F(GameApps, AFailedFlatpakKillFallsBackToSigterm) {
    struct Case {
        const char* name;
        // Run after the launch and before the close. "cannot start" takes the fake off PATH, which
        // would otherwise stop the launch itself.
        std::function<void()> arrange;
        std::string reason;
        // How long the fallback must hold off: a kill that hangs gets its full 2 s, the other
        // failures have no minimum.
        std::chrono::milliseconds at_least;
    };
    const std::vector<Case> cases = {
        {"non-zero exit", [&] { control("kill-status", "1"); }, "exited with status 1", 0ms},
        {"hangs", [&] { control("kill-hangs"); }, "did not end within 2 s", 2000ms},
        {"cannot start", [&] { set_path((dir_ / "empty").string()); },
         "No such file or directory (os error 2)", 0ms},
    };
    install({entry("Example", "flatpak run org.example.App")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case arranged. Removing a file that is not there is no error,
        // so the first round passes as well.
        set_path((dir_ / "bin").string() + ":" + old_path_);
        fs::remove(dir_ / "kill-status");
        fs::remove(dir_ / "kill-hangs");
        launch(0);
        const pid_t pid = last_spawned();
        ASSERT_TRUE(args_of(pid));
        c.arrange();

        const std::size_t before = err_.lines().size();
        const auto start = Clock::now();
        close();
        EXPECT_LT(Clock::now() - start, 500ms); // the interface does not wait
        EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});
        EXPECT_FALSE(shown_running());

        const std::string term_line =
            "[game-mode] sending SIGTERM to process group " + std::to_string(pid);
        ASSERT_TRUE(passes_until([&] { return !err_.lines_starting(term_line).empty(); }, 5s));
        EXPECT_GE(Clock::now() - start, c.at_least);
        EXPECT_TRUE(passes_until([&] { return !group_alive(pid); }));

        const Lines lines = lines_since(before);
        Lines want = {"[game-mode] on_close_app called",
                      "[game-mode] running: flatpak kill org.example.App"};
        // When no process could be started there is no "sent" line. The std::string makes this a
        // comparison of text; two char pointers would be compared by address.
        if (c.name != std::string("cannot start")) {
            want.push_back("[game-mode] flatpak kill sent for org.example.App");
        }
        want.push_back("[game-mode] flatpak kill failed: " + c.reason +
                       ", falling back to SIGTERM");
        want.push_back(term_line);
        EXPECT_EQ(lines, want);
    }
    // The hung "flatpak kill" is reaped once it ends.
    for (auto& [pid, args] : calls()) {
        // The hanging "flatpak kill" would otherwise keep expect_all_reaped waiting. Calls that
        // have already ended are no longer children and are skipped.
        kill_if_child(pid);
    }
    passes_for(2500ms); // no escalation line: every group ended on SIGTERM
    EXPECT_TRUE(err_.lines_starting("[game-mode] SIGTERM timeout").empty());
    expect_all_reaped();
}

TEST_F(GameApps, AnAppEndingByItselfClearsTheRunningStateOnce) {
    // Makes the fake's "run" end on its own instead of staying until it is killed.
    control("run-exits");
    install({entry("Brief", "flatpak run org.example.Brief"), entry("Short", "sleep 0.3"),
             entry("Long", "sleep 60")});

    launch(0);
    const pid_t brief = last_spawned();
    // Read before any pass has run, so the app's exit cannot have been noticed and the id must
    // still be there.
    EXPECT_EQ(state_->flatpak_id, "org.example.Brief");
    ASSERT_TRUE(passes_until([&] { return !shown_running(); }));
    EXPECT_EQ(shown_name(), "");
    EXPECT_EQ(state_->running_pid, std::nullopt);
    EXPECT_EQ(state_->flatpak_id, std::nullopt); // no "flatpak kill" for it later
    EXPECT_TRUE(state_->app_closing.load());
    EXPECT_EQ(err_.lines().back(), "[game-mode] app 'Brief' (pid " + std::to_string(brief) +
                                       ") ended by itself: exited with status 0");
    // More passes after the exit was handled: the compositor must have been told once, not on
    // every pass.
    passes_for(200ms);
    EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});

    // A stale exit leaves the newer app alone.
    launch(1);
    const pid_t short_lived = last_spawned();
    launch(2);
    const pid_t long_lived = last_spawned();
    // It was true after the first app's exit, so the new launches have cleared it.
    EXPECT_FALSE(state_->app_closing.load());
    // Waits for the pid to be gone altogether, not just ended: its reaping is the moment when the
    // exit could be taken for that of the current app.
    ASSERT_TRUE(passes_until([&] { return !proc_stat(short_lived); }));
    passes_for(100ms);
    EXPECT_TRUE(shown_running());
    EXPECT_EQ(shown_name(), "Long");
    EXPECT_EQ(state_->running_pid, static_cast<std::uint32_t>(long_lived));
    EXPECT_TRUE(received().empty());

    // Killed from outside: the current app ended by itself.
    ::kill(long_lived, SIGKILL);
    ASSERT_TRUE(passes_until([&] { return !shown_running(); }));
    EXPECT_EQ(err_.lines().back(), "[game-mode] app 'Long' (pid " + std::to_string(long_lived) +
                                       ") ended by itself: killed by signal 9");
    passes_for(100ms);
    EXPECT_EQ(received(), std::vector{CompositorCommand::CloseApp});
    // Closing now has nothing to stop.
    close();
    EXPECT_EQ(err_.lines().back(), "[game-mode] on_close_app called");
    // The id of the first app was dropped at its exit. Had it been kept, this close would have
    // started a "flatpak kill" for it.
    EXPECT_TRUE(kill_calls().empty());
    expect_all_reaped();
}

TEST_F(GameApps, LaunchesAndClosesLeaveNoZombie) {
    install({entry("Flatpak", "flatpak run org.example.App"), entry("Plain", "sleep 60"),
             entry("Quick", "true")});
    for (int round = 0; round < 3; ++round) {
        for (int index : {0, 1, 2}) {
            launch(index);
            const pid_t pid = last_spawned();
            if (index == 0) {
                ASSERT_TRUE(args_of(pid)); // its run.pid is written
            }
            // "true" is left to end by itself. The next round's launch may come before or after
            // its exit has been noticed, and neither order may leave a zombie.
            if (index != 2) {
                close();
            }
            if (index == 0) {
                // Stopped by its "flatpak kill", which would stop the next
                // instance of the same id too.
                ASSERT_TRUE(passes_until([&] { return !group_alive(pid); }));
            }
        }
        passes_for(50ms);
    }
    // Three rounds of three launches. Of these the flatpak entry is closed once per round, which
    // gives the three kill calls expected next.
    EXPECT_EQ(spawned().size(), 9u);
    EXPECT_TRUE(passes_until([&] { return kill_calls().size() == 3; })) << kill_calls().size();
    expect_all_reaped();
    EXPECT_TRUE(err_.lines_starting("[game-mode] SIGTERM timeout").empty());
}

// What the program holds is not the app's: it starts with descriptors 0 to
// 2 only, the descriptor limit the program started with (not the one the
// compositor raised), every signal at its default action and none blocked.
TEST_F(GameApps, AnAppStartsClean) {
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    rlimit raised = start;
    // A process may raise its soft limit up to the hard one without privileges.
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    const int stray = ::open("/dev/null", O_RDONLY); // not close-on-exec
    ASSERT_GE(stray, 3);
    // An ignored signal survives exec, unlike a handler, so it reaches the app unless the launch
    // resets it. The blocked mask set below is inherited in the same way.
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    install({entry("Plain", "sleep 60"), entry("Example", "flatpak run org.example.App")});
    launch(0);
    const pid_t plain = last_spawned();
    launch(1);
    const pid_t sandboxed = last_spawned();
    ASSERT_TRUE(args_of(sandboxed)); // the fake has started sleeping
    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old_pipe);
    ::setrlimit(RLIMIT_NOFILE, &start);

    for (const pid_t pid : {plain, sandboxed}) {
        SCOPED_TRACE(pid);
        const fs::path proc = "/proc/" + std::to_string(pid);
        // Until exec the child still looks like the program that started it, and the fake is a
        // program of its own before it becomes "sleep". Reading /proc earlier would describe one
        // of those stages.
        ASSERT_TRUE(test::wait_until([&] { return read_lines(proc / "comm") == Lines{"sleep"}; }));
        const std::vector<int> inherited{0, 1, 2};
        std::vector<int> fds;
        // The assignment inside the condition keeps the latest reading, so when the wait runs out
        // the check below prints the descriptors that were really open.
        test::wait_until([&] { return (fds = test::descriptors_of(pid)) == inherited; });
        EXPECT_EQ(fds, inherited);
        std::string soft;
        for (const auto& line : read_lines(proc / "limits")) {
            if (line.starts_with("Max open files")) {
                // The first column after the label is the soft limit: "Max open files  1024  4096
                // files" gives "1024".
                std::istringstream(line.substr(std::string("Max open files").size())) >> soft;
            }
        }
        EXPECT_EQ(soft, std::to_string(start.rlim_cur));
        for (const auto& line : read_lines(proc / "status")) {
            if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) {
                // Both labels are 7 characters long, so the search for the value starts just
                // behind the colon. Sixteen zeros are a mask with no signal in it.
                EXPECT_EQ(line.substr(line.find_first_not_of(" \t", 7)), "0000000000000000")
                    << line;
            }
        }
    }
    close();
    // Waits for both apps, including the one launched first, which was no longer the current app
    // when close() was called.
    expect_all_reaped();
}

// A script that puts a job into a session of its own, as `setsid cmd &`
// does, and then runs on: its pids in `pids`.
fs::path escaping_script(const test::TempDir& dir, bool job_ignores_term = false) {
    // The job starts inside the app's group and leaves it through setsid. With the trap set, the
    // app itself ignores SIGTERM too, since the setting passes to the job and through the exec
    // alike.
    const fs::path script = dir / "escaping.sh";
    // "$$" is the script's own pid, which the last exec keeps, and "$!" is the job's, so the file
    // reads "app job". The stream is a temporary and closes here; a script still open for writing
    // could not be executed.
    std::ofstream(script) << "#!/bin/sh\n"
                          << (job_ignores_term ? "trap '' TERM\n" : "") << "setsid sleep 60 &\n"
                          << "echo $$ $! > " << (dir / "pids").string() << "\n"
                          << "exec sleep 60\n";
    // The script is launched by its path, not through sh, so it must be executable.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<pid_t> wait_for_pids(const fs::path& file) {
    std::vector<pid_t> pids;
    test::wait_until([&] {
        // Each attempt starts from an empty list, or the numbers of a half-finished read would be
        // counted twice. On a timeout the result is shorter than two, which callers assert
        // against.
        pids.clear();
        std::ifstream in(file);
        for (pid_t p; in >> p;) {
            pids.push_back(p);
        }
        return pids.size() == 2;
    });
    return pids;
}

// A process the app put outside its group, in a session of its own, is
// re-parented to the program when its parent goes, and is ended with the
// app: SIGTERM, and SIGKILL 2 s later when that is ignored.
TEST_F(GameApps, ClosingEndsWhatTheAppLeftOutsideItsGroup) {
    for (const bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "the job ignores SIGTERM" : "the job ends at SIGTERM");
        install({entry("Escaping", escaping_script(dir_, ignores).string())});
        // The file of the previous round would satisfy wait_for_pids at once, with pids that no
        // longer exist.
        fs::remove(dir_ / "pids");
        launch(0);
        const auto pids = wait_for_pids(dir_ / "pids");
        ASSERT_EQ(pids.size(), 2u);
        const pid_t app = pids[0];
        const pid_t job = pids[1];
        ASSERT_EQ(app, last_spawned());
        ASSERT_TRUE(test::wait_until([&] {
            // The pid is written as soon as the job is forked, perhaps before setsid has run. A
            // close at that point would reach the job through the app's group and miss the case
            // under test.
            auto s = proc_stat(job);
            return s && s->pgrp == job; // its own session and group
        }));

        const std::size_t before = err_.lines().size();
        close();
        // The limit covers the 2 s allowed after SIGTERM, and both pids must be reaped, not merely
        // ended.
        EXPECT_TRUE(passes_until([&] { return !proc_stat(job) && !proc_stat(app); }, 6s));
        const Lines lines = lines_since(before);
        const std::string outside = "[game-mode] sending SIGTERM to pid " + std::to_string(job) +
                                    ", left outside the app's group";
        // Exactly one line: passes go on while the job is ending, and they must not send or log
        // the signal again.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), outside), 1)
            << testing::PrintToString(lines);
        const std::string killed =
            "[game-mode] SIGTERM timeout, sending SIGKILL to pid " + std::to_string(job);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), killed), ignores ? 1 : 0)
            << testing::PrintToString(lines);
    }
    expect_all_reaped();
}

// The end of the program: the app closed as "✕" closes it, what it left
// outside its group ended, and every child reaped, within the bound; a
// second signal on the way (`hurry`) kills what is left at once.
TEST_F(GameApps, TheEndStopsTheAppAndAllItLeftAndReapsThem) {
    struct Case {
        const char* what;
        // Empty stands for the escaping script, which is written anew for each case because it
        // depends on `ignores`.
        std::string exec;
        bool ignores;
        bool hurried;
    };
    const std::vector<Case> cases = {
        {"plain, ends at SIGTERM", "", false, false},
        {"plain, its job ignores SIGTERM", "", true, false},
        {"a second signal", "", true, true},
        {"flatpak", "flatpak run org.example.App", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string exec =
            c.exec.empty() ? escaping_script(dir_, c.ignores).string() : c.exec;
        install({entry("App", exec)});
        fs::remove(dir_ / "pids");
        launch(0);
        const pid_t app = last_spawned();
        std::vector<pid_t> all{app};
        // rfind from position 0 can match at the very start only, so this asks whether the command
        // begins with "flatpak". Other cases add the job as a second process to watch.
        if (c.exec.rfind("flatpak", 0) != 0) {
            const auto pids = wait_for_pids(dir_ / "pids");
            ASSERT_EQ(pids.size(), 2u);
            all.push_back(pids[1]);
        } else {
            ASSERT_TRUE(args_of(app));
        }
        int hurry_asked = 0;
        const auto start = Clock::now();
        // No passes run here, so stop_apps must do its own waiting and reaping. In the hurried
        // case the first two questions are answered no and the third yes, as if the signal came
        // midway; otherwise the counter is not touched and the answer stays no.
        const bool orderly = state_->stop_apps([&] { return c.hurried && ++hurry_asked > 2; });
        const auto took = Clock::now() - start;
        EXPECT_EQ(orderly, !c.hurried);
        // The hurried end must stay under the 2 s that a job ignoring SIGTERM would otherwise take
        // up.
        EXPECT_LT(took, c.hurried ? 1s : 3s);
        if (c.ignores && !c.hurried) {
            EXPECT_GE(took, 2s);
        }
        for (pid_t p : all) {
            // After a hurried end a killed process may need a moment to die and may remain as a
            // zombie, so both outcomes are accepted.
            EXPECT_TRUE(test::wait_until([&] {
                auto st = proc_stat(p);
                return !st || st->state == 'Z';
            })) << p;
        }
        if (!c.hurried) {
            EXPECT_TRUE(zombie_children().empty());
        }
        // Collects what a hurried end left behind, so the next case starts without zombies.
        // WNOHANG ends the loop at the first call that finds nothing to reap.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        EXPECT_EQ(state_->running_pid, std::nullopt);
    }
    // One call over the four cases: the script apps are stopped by signals alone.
    EXPECT_EQ(kill_calls(), std::vector<Lines>{(Lines{"kill", "org.example.App"})});
}

} // namespace
} // namespace vanter::backend::drm_platform
