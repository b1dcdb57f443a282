// The command line as the user meets it: the built program's output and
// exit status.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/unique_fd.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

using vanter::test::ProcessOptions;
using vanter::test::run_process;

namespace {

// Sets only the arguments. Tests that need another time limit or environment fill in
// ProcessOptions themselves.
vanter::test::ProcessResult run_vanter(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    return run_process(VANTER_BINARY, o);
}

} // namespace

TEST(CommandLine, VersionPrintsNameAndVersion) {
    for (const char* flag : {"--version", "-V"}) {
        auto r = run_vanter({flag});
        EXPECT_EQ(r.status, 0);
        // The whole output is compared, so a new version number has to be entered here too.
        EXPECT_EQ(r.out, "vanter 0.1.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, HelpListsTheOptionsInOrder) {
    auto r = run_vanter({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: vanter [OPTIONS]\n"), std::string::npos) << r.out;
    const char* rows[] = {
        "      --mock                         Run with mock backends (no Wayland, D-Bus, or "
        "hardware required)\n",
        "      --output <OUTPUT>              Override the bottom-screen output name (e.g. "
        "\"eDP-2\"). If not set, auto-detection is used\n",
        "      --lease-socket <LEASE_SOCKET>  Path to Gamescope's DRM lease socket (enables Game "
        "Mode). Connects and receives a DRM lease fd via SCM_RIGHTS. Default: "
        "/tmp/gamescope-lease.sock\n",
        "      --apps-config <APPS_CONFIG>    Path to apps.toml configuration file. Default: "
        "apps.toml in the working directory, then $XDG_CONFIG_HOME/vanter/apps.toml "
        "(~/.config/vanter/apps.toml)\n",
        "  -h, --help                         Print help\n",
        "  -V, --version                      Print version\n",
    };
    // Each search starts just after the beginning of the previous hit, so a row that is present
    // but out of order counts as missing.
    std::size_t at = 0;
    for (const char* row : rows) {
        auto found = r.out.find(row, at);
        // This has to stop the test: npos + 1 wraps to 0, and the next search would start again
        // from the top.
        ASSERT_NE(found, std::string::npos) << row << "\n---\n" << r.out;
        at = found + 1;
    }
    // The about line comes first, then the usage line.
    EXPECT_LT(r.out.find('\n'), r.out.find("Usage:"));
    EXPECT_EQ(run_vanter({"-h"}).out, r.out);
}

TEST(CommandLine, ErrorsEndWithStatus2AndAHint) {
    // A word that starts with a dash is not taken as an option's value, so "--output --mock" lacks
    // one. "--mock=" does carry a value, an empty one, and is refused like "yes". Repeats are
    // caught across the two ways of writing an option. Invalid UTF-8 is reported without echoing
    // the argument.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"-m"}, "error: unexpected argument '-m' found"},
        {{"extra"}, "error: unexpected argument 'extra' found"},
        {{"--mock", "extra"}, "error: unexpected argument 'extra' found"},
        {{"--output"}, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
        {{"--lease-socket"},
         "error: a value is required for '--lease-socket <LEASE_SOCKET>' but none was supplied"},
        {{"--apps-config"},
         "error: a value is required for '--apps-config <APPS_CONFIG>' but none was supplied"},
        {{"--output", "--mock"},
         "error: a value is required for '--output <OUTPUT>' but none was supplied"},
        {{"--mock=yes"}, "error: unexpected value 'yes' for '--mock' found; no more were expected"},
        {{"--mock="}, "error: unexpected value '' for '--mock' found; no more were expected"},
        {{"--mock", "--mock"}, "error: the argument '--mock' cannot be used multiple times"},
        {{"--output=a", "--output", "b"},
         "error: the argument '--output <OUTPUT>' cannot be used multiple times"},
        {{"--output", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"--\xfe"}, "error: invalid UTF-8 was detected in one or more arguments"},
    };
    for (const auto& c : cases) {
        auto r = run_vanter(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        // The full text is compared, so each error shares the same usage line and hint, and
        // nothing else may reach standard error.
        EXPECT_EQ(r.err, c.message + "\n\nUsage: vanter [OPTIONS]\n\nFor more information, try "
                                     "'--help'.\n");
    }
}

TEST(CommandLine, LeaseSocketSelectsGameMode) {
    // Without a lease server game mode ends at once, whatever the other
    // options say; an empty value means the default socket.
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    // The directory does not exist either, so connecting fails at once with ENOENT, the error 2 in
    // the expected message.
    const std::string missing = "/tmp/vanter-no-such-dir/x.sock";
    // The middle row needs a machine on which nothing exists at the default socket path. The last
    // row shows that --mock does not keep game mode from starting.
    for (const Case& c : std::vector<Case>{{{"--lease-socket=" + missing}, missing},
                                           {{"--lease-socket="}, "/tmp/gamescope-lease.sock"},
                                           {{"--mock", "--lease-socket", missing}, missing}}) {
        auto r = run_vanter(c.args);
        // Status 1 is a failure at run time, as opposed to 2 for a bad command line.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "[game-mode] connecting to '" + c.path +
                             "'...\n[game-mode] failed to receive lease fd: connect to '" + c.path +
                             "': No such file or directory (os error 2)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, ALeaseServerThatNeverAnswersEndsGameModeAfterThirtySeconds) {
    // It accepts the connection and holds it without a word, until vanter
    // lets go.
    vanter::test::TempDir dir("vanter-lease");
    const std::string path = dir.path("silent.sock");
    vanter::core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed above and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening has to begin before the program starts, or its connection would be refused at once
    // instead of going unanswered.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::thread server([&] {
        vanter::core::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char byte;
        // The read blocks while the peer is silent and returns 0 once the peer closes its end,
        // which ends the thread.
        while (client && ::read(client.get(), &byte, 1) > 0) {
        }
    });

    ProcessOptions o;
    o.args = {"--lease-socket", path};
    // Well above the 30 seconds under test, so that it is the program's own limit that ends it.
    o.timeout_seconds = 120;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(VANTER_BINARY, o);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The server thread finishes only after the program's end of the connection is closed, so
    // joining comes after the process has ended.
    server.join();
    std::printf("a silent lease server: vanter ended after %.1f s\n", took);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[game-mode] connecting to '" + path +
                         "'...\n[game-mode] failed to receive lease fd: no lease within 30 s\n");
    // It must not give up early; the upper bound leaves room for a slow machine.
    EXPECT_GE(took, 30.0);
    EXPECT_LT(took, 60.0);
}

TEST(CommandLine, NoDisplayAtAllIsAFatalErrorOfTheMainThread) {
    ProcessOptions o;
    // Mock backends replace the hardware, but the interface still needs a display to open.
    o.args = {"--mock"};
    o.env = {{"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"QT_QPA_PLATFORM", std::nullopt},
             {"XDG_SESSION_TYPE", std::nullopt}};
    auto r = run_process(VANTER_BINARY, o);
    // 101 sets this apart from the 1 of a failed game mode and the 2 of a bad command line.
    EXPECT_EQ(r.status, 101);
    std::size_t panics = 0;
    // Stepping one past each hit keeps the search from finding the same one again.
    for (std::size_t at = 0; (at = r.err.find("[PANIC] ", at)) != std::string::npos; ++at) {
        ++panics;
    }
    // One failure must be reported once, with no second panic following from it.
    EXPECT_EQ(panics, 1u) << r.err;
    EXPECT_NE(r.err.find("[PANIC] thread 'main' at "), std::string::npos) << r.err;
    // Nothing was read before the interface existed.
    EXPECT_EQ(r.err.find("[config]"), std::string::npos) << r.err;
}
