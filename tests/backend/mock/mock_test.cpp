// The three mock backends: their lines on standard output and the synthetic
// statistics.

#include <cmath>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "awaitable.hpp"
#include "backend/mock/input.hpp"
#include "backend/mock/stats.hpp"
#include "backend/mock/window.hpp"
#include "capture.hpp"

namespace vanter::backend::mock {
namespace {

using types::StatsSnapshot;
using types::WindowInfo;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

TEST(MockInputInjector, WritesEachRequestQuotedOnStandardOutput) {
    asio::io_context ctx;
    MockInputInjector input;
    test::Capture out(1);
    test::Capture err(2);
    // `&&` keeps the requests in order and skips the rest after a failure.
    const bool ok = test::run_to_end(ctx, input.press_key("a")) &&
                    test::run_to_end(ctx, input.press_key("say \"hi\"")) &&
                    test::run_to_end(ctx, input.type_text("tab\there\n"));
    // Standard output is given back before the checks, so that their failure messages are not
    // captured.
    out.restore();
    EXPECT_TRUE(ok);
    // Quotes, tabs and line feeds come out as escapes, so each request takes exactly one line.
    EXPECT_EQ(out.text(), "[mock-input] press_key: \"a\"\n"
                          "[mock-input] press_key: \"say \\\"hi\\\"\"\n"
                          "[mock-input] type_text: \"tab\\there\\n\"\n");
    EXPECT_EQ(err.text(), "");
}

TEST(MockWindowManager, ListsThreeFixedWindowsThatNeverMove) {
    asio::io_context ctx;
    MockWindowManager wm;
    const std::vector<WindowInfo> expected{{"1", "Firefox", "MOCK-TOP"},
                                           {"2", "Terminal", "MOCK-TOP"},
                                           {"3", "File Manager", "MOCK-BOTTOM"}};
    EXPECT_EQ(*test::run_to_end(ctx, wm.list_windows()), expected);

    test::Capture out(1);
    // true means bottom and false means top. An unknown id still succeeds and is printed.
    const bool ok = test::run_to_end(ctx, wm.shuttle_window("2", true)) &&
                    test::run_to_end(ctx, wm.shuttle_window("99", false)); // not in the list
    out.restore();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.text(), "[mock-window] shuttle \"2\" \u2192 MOCK-BOTTOM\n"
                          "[mock-window] shuttle \"99\" \u2192 MOCK-TOP\n");
    // Window 2 is still listed on MOCK-TOP although it was just sent to the bottom.
    EXPECT_EQ(*test::run_to_end(ctx, wm.list_windows()), expected);
}

// The provider is new on each call, so the result depends on n alone. With n = 0 the snapshot
// stays default-constructed.
StatsSnapshot nth_snapshot(int n) {
    asio::io_context ctx;
    MockStatsProvider stats;
    StatsSnapshot last;
    for (int i = 0; i < n; ++i) {
        last = *test::run_to_end(ctx, stats.snapshot());
    }
    return last;
}

TEST(MockStatsProvider, FirstSnapshot) {
    test::Capture out(1);
    const StatsSnapshot s = nth_snapshot(1);
    out.restore();
    EXPECT_EQ(out.text(), "");
    // The expected values fit s = (1 + sin(0.1 * n)) / 2. For n = 1, s is about 0.54992, and 15 +
    // 50 * s gives 42.496.
    EXPECT_NEAR(s.cpu_usage, 42.496, 0.001);
    EXPECT_NEAR(*s.cpu_temp, 55.998, 0.001);
    EXPECT_NEAR(*s.gpu_usage, 31.997, 0.001);
    EXPECT_NEAR(*s.gpu_temp, 48.249, 0.001);
    EXPECT_NEAR(*s.battery_percent, 68.503, 0.001);
    EXPECT_EQ(s.mem_total, 17179869184u);
    // 4 + 4 * s GiB, with s near 0.55, is about 6.2.
    EXPECT_NEAR(s.mem_used / kGiB, 6.2, 0.01);
    EXPECT_FALSE(s.battery_charging);
}

TEST(MockStatsProvider, SixteenthIsNearTheTopAndFortySeventhNearTheBottom) {
    // The sine peaks at about 1.571 and is lowest at about 4.712, so steps 16 (1.6) and 47 (4.7)
    // come closest.
    const StatsSnapshot top = nth_snapshot(16);
    EXPECT_NEAR(top.cpu_usage, 64.989, 0.001);
    // The battery runs against the load: it is near its lowest, 55, when the CPU is near its
    // highest.
    EXPECT_NEAR(*top.battery_percent, 85.0 - 30.0 * 0.99979, 0.001);

    const StatsSnapshot bottom = nth_snapshot(47);
    EXPECT_NEAR(bottom.cpu_usage, 15.002, 0.001);
    EXPECT_NEAR(*bottom.gpu_usage, 10.0 + 40.0 * 0.0000384, 0.001);
    // Here s is about 0.00004, which puts memory roughly 0.16 MiB above 4 GiB, inside the 1 MiB
    // allowed.
    EXPECT_GT(bottom.mem_used, 4ull << 30);
    EXPECT_LT(bottom.mem_used, (4ull << 30) + (1ull << 20));
}

TEST(MockStatsProvider, TheCountWrapsToZero) {
    asio::io_context ctx;
    // This is the largest 32-bit unsigned value. The count goes up before it is used, so the first
    // snapshot is already at 0.
    MockStatsProvider stats(4294967295u);
    const StatsSnapshot s = *test::run_to_end(ctx, stats.snapshot());
    // tick 0: sin(0) = 0, s = 0.5 exactly.
    EXPECT_EQ(s.cpu_usage, 40.0f);
    // With s exactly 0.5, 85 - 30 * 0.5 is 70 without rounding, so plain equality works.
    EXPECT_EQ(*s.battery_percent, 70.0f);
    EXPECT_EQ(s.mem_used, 6ull << 30);
    // The next one is the first snapshot's value again.
    EXPECT_EQ(test::run_to_end(ctx, stats.snapshot())->cpu_usage, nth_snapshot(1).cpu_usage);
}

} // namespace
} // namespace vanter::backend::mock
