// The abort guard in real processes: a helper program that links the guard
// as vanter does, with real threads, signals, dlopen, LD_PRELOAD and execve.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

using vanter::test::ProcessOptions;
using vanter::test::ProcessResult;
using vanter::test::run_process;
using vanter::test::TempDir;

namespace {

using Lines = std::vector<std::string>;

const std::string activation_line =
    "[abort-guard] abort() symbol interposition active (re-exec recovery)";
const std::string interception_line = "[abort-guard] abort() intercepted on mesa worker thread, "
                                      "sending SIGUSR1 to render thread";
const std::string fallback_line =
    "[abort-guard] fallback: real abort not resolved, raising SIGABRT";
const std::string jump_line = "[abort-guard] SIGUSR1 during a frame: re-exec recovery";
const std::string restart_line =
    "[abort-guard] re-execing process after GPU reset (waiting 2s for GPU to settle)...";

ProcessResult run_helper(Lines args, std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    return run_process(VANTER_GUARD_HELPER, options);
}

// The lines of text that open with one of the prefixes, in order, each
// without the prefix when strip is set.
Lines tagged(const std::string& text, const Lines& prefixes, bool strip = false) {
    Lines out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        for (const auto& p : prefixes) {
            if (line.starts_with(p)) {
                out.push_back(strip ? line.substr(p.size()) : line);
                break;
            }
        }
        start = end + 1;
    }
    return out;
}

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The clock readings the helper prints ("[helper] t_abort=..." and
// "gen2-start ..."), in nanoseconds.
std::vector<std::int64_t> readings(const std::string& text, const std::string& prefix) {
    std::vector<std::int64_t> out;
    for (const auto& value : tagged(text, {prefix}, true)) {
        out.push_back(std::stoll(value));
    }
    return out;
}

// Whether SIGUSR1 is among the blocked signals of a SigBlk mask.
bool blocks_sigusr1(const std::string& mask) {
    return (std::stoull(mask, nullptr, 16) >> (SIGUSR1 - 1)) & 1;
}

// The checks shared by every scenario that ends in a re-execution: the first
// run's report of itself (arguments, environment and blocked signals at
// install) is the re-executed run's.
void expect_reexecuted_unchanged(const ProcessResult& r, const Lines& args) {
    const Lines first = tagged(r.out, {"gen1 "}, true);
    const Lines second = tagged(r.out, {"gen2 "}, true);
    ASSERT_FALSE(second.empty()) << r.out << r.err;
    EXPECT_EQ(second, first);
    Lines expected_args{VANTER_GUARD_HELPER};
    expected_args.insert(expected_args.end(), args.begin(), args.end());
    EXPECT_EQ(tagged(r.out, {"gen2 arg "}, true), expected_args);
    EXPECT_TRUE(contains(second, "env VANTER_HELPER_EMPTY=")) << r.out;
    // What the first run set after install does not reach the new program.
    EXPECT_EQ(r.out.find("VANTER_HELPER_LATE"), std::string::npos) << r.out;
    const Lines masks = tagged(r.out, {"gen2 sigblk "}, true);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_FALSE(blocks_sigusr1(masks[0])) << masks[0];
}

} // namespace

TEST(AbortGuard, BeforeInstallAbortIsTheCLibrarys) {
    // Ignoring and blocking SIGABRT does not save the process from the C
    // library's abort; libstdc++'s terminate reaches abort too.
    for (const std::string variant : {"plain", "sigabrt-ignored", "terminate"}) {
        SCOPED_TRACE(variant);
        auto r = run_helper({"before-install", variant});
        EXPECT_EQ(r.status, -SIGABRT) << r.err;
        EXPECT_EQ(r.err.find("[abort-guard]"), std::string::npos) << r.err;
    }
}

TEST(AbortGuard, OnTheRenderThreadAbortIsNotIntercepted) {
    auto r = run_helper({"render-thread"});
    EXPECT_EQ(r.status, -SIGABRT) << r.err;
    EXPECT_EQ(tagged(r.err, {"[abort-guard]"}), Lines{activation_line}) << r.err;
}

TEST(AbortGuard, WithoutTheRealAbortTheFallbackRaisesSigabrt) {
    for (const std::string variant : {"plain", "sigabrt-ignored"}) {
        SCOPED_TRACE(variant);
        auto r = run_helper({"unresolved", variant});
        EXPECT_EQ(r.status, -SIGABRT) << r.err;
        EXPECT_EQ(tagged(r.err, {"[abort-guard]"}), (Lines{activation_line, fallback_line}))
            << r.err;
    }
}

TEST(AbortGuard, AThreadOfADlopenedLibraryIsParkedAndTheRenderThreadSeesTheFlag) {
    auto r = run_helper({"dlopen", VANTER_ABORT_THREAD_LIBRARY});
    EXPECT_EQ(r.status, 0) << r.err;
    // Outside a frame the handler returns without a line of its own.
    EXPECT_EQ(tagged(r.err, {"[abort-guard]"}), (Lines{activation_line, interception_line}))
        << r.err;
    const Lines helper = tagged(r.err, {"[helper]", "[abort-thread]"});
    EXPECT_EQ(helper, (Lines{"[helper] render thread saw the interception",
                             "[helper] aborting thread parked"}))
        << r.err;
}

TEST(AbortGuard, AnAbortAroundAHungFrameEndsInTheFramesLinesAndAReexecution) {
    // "during": two driver threads abort while the frame waits for ever;
    // "before": the abort lands after the loop's check, before the frame is
    // armed, so the frame must not start.
    for (const std::string when : {"during", "before"}) {
        SCOPED_TRACE(when);
        TempDir dir("vanter-guard");
        const Lines args{"frame", when, dir.root().string(), "--lease-socket", "", "", "two words"};
        auto r = run_helper(args, {{"VANTER_HELPER_EMPTY", ""}});
        EXPECT_EQ(r.status, 0) << r.err;

        Lines lines = tagged(r.err, {"[abort-guard]", "[render]"});
        const auto interceptions = std::count(lines.begin(), lines.end(), interception_line);
        EXPECT_EQ(interceptions, when == "during" ? 2 : 1) << r.err;
        // A second driver thread's line may fall anywhere before the restart.
        auto first = std::find(lines.begin(), lines.end(), interception_line);
        if (first != lines.end()) {
            lines.erase(std::remove(first + 1, lines.end(), interception_line), lines.end());
        }
        EXPECT_EQ(lines, (Lines{activation_line, interception_line, jump_line,
                                "[render] render_frame error (4): GBM: GPU reset (signal recovery)",
                                "[render] GPU reset detected during render_frame, re-execing...",
                                restart_line, activation_line}))
            << r.err;
        expect_reexecuted_unchanged(r, args);

        // The new program starts after the whole 2 s pause (the upper bound
        // is loose, for a loaded machine).
        const auto aborted = readings(r.err, "[helper] t_abort=");
        const auto started = readings(r.out, "gen2-start ");
        ASSERT_FALSE(aborted.empty());
        ASSERT_EQ(started.size(), 1u);
        const auto waited = started[0] - *std::min_element(aborted.begin(), aborted.end());
        EXPECT_GE(waited, 2'000'000'000);
        EXPECT_LT(waited, 7'000'000'000);
    }
}

TEST(AbortGuard, APreloadedLibrarysAbortOutsideAFrameReexecutesAtTheLoopsNextCheck) {
    TempDir dir("vanter-guard");
    const std::string trigger = dir.path("abort-now");
    const Lines args{"loop", dir.root().string(), trigger, ""};
    auto r = run_helper(args, {{"LD_PRELOAD", VANTER_ABORT_TRIGGER_LIBRARY},
                               {"VANTER_TEST_ABORT_TRIGGER", trigger},
                               {"VANTER_HELPER_EMPTY", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tagged(r.err, {"[abort-guard]", "[render]"}),
              (Lines{activation_line, interception_line,
                     "[render] GPU reset detected via abort() interposition", restart_line,
                     activation_line}))
        << r.err;
    // The re-executed program keeps the library but is not aborted again.
    EXPECT_EQ(tagged(r.err, {"[abort-trigger] calling abort()"}).size(), 1u) << r.err;
    expect_reexecuted_unchanged(r, args);
    // The app of the old program does not live on untracked.
    EXPECT_EQ(tagged(r.out, {"app-ended "}, true), Lines{"signal 15"}) << r.out;
}
