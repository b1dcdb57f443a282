// The app launcher with real `sh` processes: process groups, exit reports,
// SIGTERM and the SIGKILL that follows, and the url as one argument.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "awaitable.hpp"
#include "backend/app_launcher.hpp"
#include "capture.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace vanter::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::process_gone;

// getpgid gives -1 once the pid is gone, so the tests ask only while a `sleep` or `wait` still
// keeps the process alive.
pid_t group_of(pid_t pid) {
    return ::getpgid(pid);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads whitespace-separated numbers until one fails to parse. A file the shell has not created
// yet gives an empty vector, which lets wait_for_pids poll from before the first write.
std::vector<pid_t> read_pids(const fs::path& p) {
    std::vector<pid_t> pids;
    std::ifstream in(p);
    for (pid_t pid; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// Each test gets a fresh launcher whose coroutines are run to their end on ctx_, while the
// launcher itself works on the two threads of workers_. Reports of ended apps arrive separately
// through reports_, so a test can look at the launcher's state before and after it takes a report.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        auto [l, r] = AppLauncher::create(workers_.get_executor());
        launcher_ = std::move(l);
        reports_.emplace(std::move(r));
    }
    void TearDown() override {
        // Dropping the launcher only sends SIGTERM to an app still tracked. The SIGKILL after it
        // ends recorded children that ignore SIGTERM, or that a failed assertion left behind.
        launcher_.reset();
        for (pid_t p : strays_) {
            ::kill(p, SIGKILL);
        }
    }

    // The coroutine has finished when this returns, so the tests may ask for the pid on the very
    // next line.
    void launch(const std::string& name, const std::string& exec,
                std::optional<std::string> url = std::nullopt) {
        test::run_to_end(ctx_, launcher_->launch(name, exec, std::move(url)));
    }
    void close() { test::run_to_end(ctx_, launcher_->close()); }

    // The next report, waiting up to 10 s for it.
    std::optional<AppExited> next_report() {
        // Receiving takes the report off the queue, so the predicate has to store it here. After a
        // timeout the result is nullopt and the caller's ASSERT_TRUE stops the test.
        std::optional<AppExited> got;
        test::wait_until([&] {
            if (auto r = reports_->try_receive()) {
                got = std::move(*r);
            }
            return got.has_value();
        });
        return got;
    }

    // Waits until the file holds n pids.
    std::vector<pid_t> wait_for_pids(const fs::path& p, std::size_t n) {
        // A timeout is not reported here: the shorter list is returned, and `.at(0)` in a caller
        // then throws and fails the test. Whatever was read is still added to strays_ for
        // TearDown.
        test::wait_until([&] { return read_pids(p).size() >= n; });
        auto pids = read_pids(p);
        strays_.insert(strays_.end(), pids.begin(), pids.end());
        return pids;
    }

    test::TempDir dir_{"vanter-launcher"};
    asio::io_context ctx_;
    asio::thread_pool workers_{2};
    // Declared after workers_, so it is destroyed before the pool whose executor it was given.
    std::unique_ptr<AppLauncher> launcher_;
    std::optional<ReportReceiver> reports_;
    std::vector<pid_t> strays_;
};

TEST_F(Launcher, StartsInANewGroupAndReportsTheExitStatus) {
    // The capture starts before the launch because the app inherits standard error. The descriptor
    // check below compares the app's target with this process's own current one.
    test::Capture err(2);
    const fs::path out = dir_ / "out";
    // Standard input and output are the null device.
    launch("Quick", "read line; echo \"[$line]\" > " + out.string() + "; sleep 1; exit 3");
    // The script's `sleep 1` keeps the process alive long enough for its /proc entries and group
    // to be read.
    ASSERT_TRUE(launcher_->is_running());
    const pid_t pid = *launcher_->pid();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fds + "0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fds + "1"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fds + "2"), fs::read_symlink("/proc/self/fd/2"));
    // A group id equal to the pid means the app leads its own group, so a signal to that group
    // reaches its children but not the test process.
    EXPECT_EQ(group_of(pid), pid);

    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->name, "Quick");
    EXPECT_EQ(report->code, 3);
    EXPECT_TRUE(launcher_->concerns_tracked(*report));
    // The launcher keeps the app until the loop says it is gone.
    EXPECT_TRUE(launcher_->is_running());
    // Receiving the report changes nothing in the launcher. This call is what makes it forget the
    // app.
    launcher_->mark_exited();
    EXPECT_FALSE(launcher_->is_running());

    EXPECT_EQ(read_file(out), "[]\n"); // nothing to read on standard input
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 3u) << err.text();
    // rfind with position 0 can only match at the start, so this is a prefix test that leaves out
    // the rest of the long command.
    EXPECT_EQ(lines[0].rfind("[launcher] spawning: read line;", 0), 0u);
    EXPECT_EQ(lines[1], "[launcher] started 'Quick' (pid: " + std::to_string(pid) + ")");
    EXPECT_EQ(lines[2], "[launcher] 'Quick' exited (code: Some(3))");
}

TEST_F(Launcher, ChildInTheGroupIsSignalledWithTheApp) {
    const fs::path pids = dir_ / "pids";
    // A shell without job control leaves background jobs in its own group, so the `sleep` shares
    // the leader's group. `wait` keeps the shell alive until the signal comes.
    launch("Polite", "sleep 60 & echo $! > " + pids.string() + "; wait");
    const pid_t leader = *launcher_->pid();
    const pid_t child = wait_for_pids(pids, 1).at(0);
    EXPECT_EQ(group_of(leader), leader);
    EXPECT_EQ(group_of(child), leader);

    // Started after the launch, so the first captured line is the one close writes.
    test::Capture err(2);
    const auto start = Clock::now();
    close();
    // The limit lies below the 2 s that close waits before SIGKILL, so passing it shows that close
    // returned because the app ended and not because the wait ran out.
    EXPECT_LT(Clock::now() - start, 1900ms);
    EXPECT_FALSE(launcher_->is_running());
    // Its report is already queued when close returns.
    auto report = reports_->try_receive();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, "Polite");
    EXPECT_EQ(report->code, std::nullopt); // ended by a signal
    EXPECT_TRUE(test::wait_until([&] { return process_gone(child); }));
    auto lines = err.lines();
    ASSERT_GE(lines.size(), 2u) << err.text();
    EXPECT_EQ(lines.front(),
              "[launcher] closing 'Polite' (pid: " + std::to_string(leader) + ")...");
    EXPECT_EQ(lines.back(), "[launcher] 'Polite' exited after SIGTERM");
}

TEST_F(Launcher, AnAppIgnoringSigtermGetsSigkillOnItsWholeGroup) {
    const fs::path pids = dir_ / "pids";
    // Ignored signals stay ignored in the children.
    launch("Stubborn", "trap '' TERM; sleep 60 & echo $! >> " + pids.string() +
                           "; sleep 60 & echo $! >> " + pids.string() + "; wait");
    const pid_t leader = *launcher_->pid();
    // The trap is set before the first `echo`, so once both pids are in the file SIGTERM is
    // already ignored. Closing sooner could end the shell before its trap took effect.
    const auto children = wait_for_pids(pids, 2);

    test::Capture err(2);
    const auto start = Clock::now();
    close();
    const auto took = Clock::now() - start;
    // At least the full 2 s must pass before SIGKILL. The upper limit is loose, to leave room for
    // a slow machine.
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 6000ms);
    for (pid_t c : children) {
        EXPECT_TRUE(test::wait_until([&] { return process_gone(c); })) << c;
    }
    EXPECT_TRUE(test::wait_until([&] { return process_gone(leader); }));
    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->name, "Stubborn");
    EXPECT_EQ(report->code, std::nullopt);
    // The prefix leaves out the "closing 'Stubborn'" line, since there the name does not follow
    // the tag directly. The first match is therefore the SIGKILL message.
    auto lines = err.lines_starting("[launcher] 'Stubborn'");
    ASSERT_FALSE(lines.empty()) << err.text();
    EXPECT_EQ(lines.front(), "[launcher] 'Stubborn' did not exit after SIGTERM, sending SIGKILL");
}

TEST_F(Launcher, CloseWithNothingTrackedDoesNothing) {
    {
        // The inner scope ends this capture before the launch below writes its own lines. Two idle
        // states are covered: nothing ever launched, and an app already marked as exited.
        test::Capture err(2);
        close();
        EXPECT_EQ(err.text(), "");
    }
    launch("Done", "exit 0");
    ASSERT_TRUE(next_report());
    launcher_->mark_exited();
    {
        test::Capture err(2);
        close();
        EXPECT_EQ(err.text(), "");
    }
    // The app's one report was taken above, so an empty queue shows that close did not add a
    // second.
    EXPECT_EQ(reports_->try_receive().error(), core::ReceiveStatus::Empty);
}

// An app whose first process exits at once, leaving a job of its group
// running, is still running: it is tracked, and closed, until the group is
// empty.
TEST_F(Launcher, AnAppLivesAsLongAsItsProcessGroup) {
    const fs::path pids = dir_ / "pids";
    test::Capture err(2);
    launch("Parent", "sleep 600 & echo $! > " + pids.string() + "; exit 0");
    const pid_t leader = *launcher_->pid();
    const pid_t child = wait_for_pids(pids, 1).at(0);
    EXPECT_EQ(group_of(child), leader);
    // The leader is gone, but its group id stays valid while the `sleep` is a member, so the group
    // can still be signalled.
    ASSERT_TRUE(test::wait_until([&] { return process_gone(leader); }));
    EXPECT_TRUE(test::wait_until([&] {
        return !err.lines_starting("[launcher] 'Parent' (pid: " + std::to_string(leader) +
                                   "): its first process exited")
                    .empty();
    })) << err.text();
    // No report while its group lives.
    std::this_thread::sleep_for(600ms);
    // Empty means that no report has come although the first process ended more than half a second
    // ago.
    EXPECT_EQ(reports_->try_receive().error(), core::ReceiveStatus::Empty);
    EXPECT_TRUE(launcher_->is_running());

    close();
    EXPECT_TRUE(test::wait_until([&] { return process_gone(child); }));
    auto report = reports_->try_receive(); // queued by the time close returns
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, "Parent");
    // The `sleep` was ended by SIGTERM, yet the code is the 0 from the shell's `exit 0`, kept from
    // when the first process ended.
    EXPECT_EQ(report->code, 0); // the first process's status
    EXPECT_EQ(err.lines_starting("[launcher] 'Parent' exited after SIGTERM").size(), 1u)
        << err.text();

    // One that ends by itself, the last of its group after its first: its
    // report comes then, and only then.
    launch("Later", "sleep 1 & exit 7");
    // The shell exits with 7 at once and the `sleep` holds the group for about a second more. The
    // report waits for the `sleep` but carries the shell's 7.
    auto later = next_report();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->name, "Later");
    EXPECT_EQ(later->code, 7);
}

TEST_F(Launcher, TheUrlIsTheAppsLastArgumentUnchanged) {
    // A script that writes each of its arguments on a line of its own.
    const fs::path script = dir_ / "args.sh";
    const fs::path out = dir_ / "args";
    {
        std::ofstream s(script);
        s << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out.string() << "\n";
    }
    const std::string pwned = (dir_ / "pwned").string();
    // Each url would leave a trace if a shell read it: `&` and `;` would split the command, the
    // substitutions would create the pwned file, and the quotes, `$HOME` and `*` would come out
    // changed.
    const std::vector<std::string> urls{
        "https://example.org/a?b=1&c=2", "x; touch " + pwned,          "$(touch " + pwned + ")",
        "`touch " + pwned + "`",         "it's \"quoted\" \\ $HOME *",
    };
    for (const std::string& url : urls) {
        // Without this, the output of the previous round could be read in place of this one's.
        fs::remove(out);
        test::Capture err(2);
        launch("Args", "sh " + script.string() + " first", url);
        // The report comes after the script has ended, so the output file is complete when it is
        // read.
        ASSERT_TRUE(next_report());
        launcher_->mark_exited();
        EXPECT_EQ(read_file(out), "first\n" + url + "\n") << url;
        EXPECT_EQ(err.lines().at(0),
                  "[launcher] spawning: sh " + script.string() + " first " + url);
    }
    EXPECT_FALSE(fs::exists(pwned));

    // A present but empty url runs exec alone.
    fs::remove(out);
    // An empty string is not the same as nullopt here. Passed on as an argument it would add a
    // blank line, giving "only\n\n" instead of "only\n".
    launch("Args", "sh " + script.string() + " only", std::string());
    ASSERT_TRUE(next_report());
    EXPECT_EQ(read_file(out), "only\n");
}

TEST_F(Launcher, LaunchingAgainClosesTheRunningAppFirst) {
    launch("A", "sleep 60");
    const pid_t a = *launcher_->pid();
    test::Capture err(2);
    launch("B", "sleep 60");
    const pid_t b = *launcher_->pid();
    EXPECT_NE(a, b);
    EXPECT_TRUE(test::wait_until([&] { return process_gone(a); }));
    EXPECT_FALSE(process_gone(b));
    EXPECT_EQ(err.lines().at(0), "[launcher] closing 'A' (pid: " + std::to_string(a) + ")...");

    // A's report comes after B started and must not be taken for B's.
    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->name, "A");
    // The report is about A while B is tracked. A caller that marked the app as exited on any
    // report would lose B, which is still running.
    EXPECT_FALSE(launcher_->concerns_tracked(*report));
    EXPECT_TRUE(launcher_->is_running());
    close();
    report = next_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->name, "B");
    EXPECT_TRUE(test::wait_until([&] { return process_gone(b); }));
}

TEST_F(Launcher, AFailedStartIsReportedWithoutACode) {
    const char* path = std::getenv("PATH");
    // With PATH pointing to a directory that does not exist, the program to start cannot be found.
    // The old value is put back right after the launch, before any check.
    const std::string saved = path ? path : "";
    ::setenv("PATH", (dir_ / "nowhere").c_str(), 1);
    test::Capture err(2);
    launch("Ghost", "true");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(launcher_->is_running());
    auto report = reports_->try_receive(); // queued at once
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, "Ghost");
    EXPECT_EQ(report->code, std::nullopt);
    // A report of a failed start counts as concerning the launcher even though nothing is running.
    EXPECT_TRUE(launcher_->concerns_tracked(*report));
    auto lines = err.lines();
    // One line for the attempt and one for the failure, with no "started" line between them.
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_EQ(lines[1],
              "[launcher] failed to spawn 'Ghost': No such file or directory (os error 2)");
}

TEST_F(Launcher, GoingAwaySendsSigtermToTheGroup) {
    launch("Left", "sleep 60");
    const pid_t pid = *launcher_->pid();
    test::Capture err(2);
    launcher_.reset();
    // Comparing the whole text shows that dropping writes this one line and no "closing" message.
    // It does not wait for the app either, so the end is polled for below.
    EXPECT_EQ(err.text(), "[launcher] drop: sending SIGTERM to pid " + std::to_string(pid) + "\n");
    EXPECT_TRUE(test::wait_until([&] { return process_gone(pid); }));
}

// The stop holds for the rest of the process, so it runs in a process of
// its own.
TEST_F(Launcher, StopStartedAppsEndsTheGroupWithoutTheLauncherAndStartsNoMore) {
    // This style runs the test binary anew for the child instead of continuing from a bare fork,
    // which matters because the fixture's worker threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path pids = dir_ / "pids";
    // The exit code joins three checks: the stop took under 2 s with its 300 ms grace, leader and
    // child are both gone, and 'Late' did not start. _Exit ends the child without destructors, so
    // the launcher's own SIGTERM plays no part.
    EXPECT_EXIT(
        {
            launch("Stubborn", "trap '' TERM; sleep 60 & echo $! >> " + pids.string() + "; wait");
            const pid_t leader = *launcher_->pid();
            const auto children = wait_for_pids(pids, 1);
            // From another thread, as an exit handler or the entry would.
            const auto start = Clock::now();
            std::thread([] { stop_started_apps(300ms); }).join();
            const bool bounded = Clock::now() - start < 2s;
            const bool gone = test::wait_until(
                [&] { return process_gone(leader) && process_gone(children.at(0)); });
            launch("Late", "true");
            std::_Exit(bounded && gone && !launcher_->is_running() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        // `.` matches line feeds too here.
        "closing 'Stubborn'.*'Stubborn' did not exit after SIGTERM, sending SIGKILL.*"
        "failed to spawn 'Late': the program is ending");
}

} // namespace
} // namespace vanter::backend
