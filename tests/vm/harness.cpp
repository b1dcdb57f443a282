// The guest-side helpers that the game-mode tests stand on: a watched child
// process, the uinput touch panel read back through evdev with the program's
// own mapping to interface coordinates, and where the lower screen shows an
// interface pixel.
#include <linux/input.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "display.hpp"
#include "guest.hpp"
#include "process.hpp"
#include "touch.hpp"

namespace vanter::vm {
namespace {

// Interface (0, 0) is the panel's bottom-left pixel, (W - 1, 0) its top-left.
static_assert(interface_to_lower({0, 0}).x == 0 && interface_to_lower({0, 0}).y == 1619);
static_assert(interface_to_lower({1619, 0}).x == 0 && interface_to_lower({1619, 0}).y == 0);
// Interface y runs along the panel's x, so the last interface row is the panel's right edge, and
// (0, 1079) is its bottom-right pixel.
static_assert(interface_to_lower({0, 1079}).x == 1079 && interface_to_lower({0, 1079}).y == 1619);

// Replaces any argv in options and keeps the rest. A failed spawn is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value; callers must check for null.
std::unique_ptr<GuestProcess> spawn_shell(const std::string& script, SpawnOptions options = {}) {
    options.argv = {"sh", "-c", script};
    auto p = GuestProcess::spawn(std::move(options));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
}

// A killed process can stay in /proc as a zombie until its new parent reaps it, so that counts as
// gone.
bool gone_or_zombie(pid_t pid) {
    std::string stat;
    FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (!f) {
        return true;
    }
    char buffer[512] = {};
    stat.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f));
    std::fclose(f);
    // The state letter follows the command name, as in "57 (sleep) Z 1". The name may itself hold
    // a parenthesis, so the last one is taken, and the letter is two places after it.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(GuestProcess, LinesInOrderFromAGivenIndex) {
    // The final sleep keeps the pipe open and the child alive for the running() check at the end.
    auto p = spawn_shell("echo one; echo two >&2; echo one again; sleep 300");
    ASSERT_TRUE(p);
    auto first = p->wait_for_line("one", 10s);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->index, 0u);
    auto next = p->wait_for_line("one", 10s, first->index + 1);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->index, 2u);
    EXPECT_EQ(next->text, "one again");
    // Starts again from index 0, so lines that earlier waits passed over can still be found.
    auto matched = p->wait_for_match(std::regex("^t.o$"), 1s);
    ASSERT_TRUE(matched) << matched.error().message();
    EXPECT_EQ(matched->index, 1u) << "standard error shares the pipe";
    EXPECT_TRUE(p->running());
}

TEST(GuestProcess, MissingLineFailsWithEverythingTheChildWrote) {
    auto waiting = spawn_shell("echo started; sleep 300");
    ASSERT_TRUE(waiting);
    auto started = std::chrono::steady_clock::now();
    auto missing = waiting->wait_for_line("never", 300ms);
    ASSERT_FALSE(missing);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_NE(missing.error().message().find("within 300 ms"), std::string::npos)
        << missing.error().message();
    // The transcript puts each line after a newline and two spaces, which tells the child's output
    // from the rest of the message.
    EXPECT_NE(missing.error().message().find("\n  started"), std::string::npos)
        << missing.error().message();

    // A child that ends does not leave the wait to its time-out.
    auto ended = spawn_shell("echo bye; exit 3");
    ASSERT_TRUE(ended);
    started = std::chrono::steady_clock::now();
    // The end of the pipe must end this wait; the 30 s bound below lies well under the 60 s
    // timeout, so a slow guest does not blur the two.
    auto after_exit = ended->wait_for_line("never", 60s);
    ASSERT_FALSE(after_exit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The failed wait may have reaped the child already; the status is kept, so wait_exit still
    // returns 3.
    auto status = ended->wait_exit(10s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 3);
}

TEST(GuestProcess, EnvironmentAndNoConsoleInput) {
    ::setenv("VM_HARNESS_UNSET", "inherited", 1);
    // ${VM_HARNESS_UNSET-none} gives "none" only for an unset variable, not an empty one, so this
    // proves the removal. read returns 1 because /dev/null is at end of file at once.
    auto p = spawn_shell(R"(echo "set=$VM_HARNESS_SET unset=${VM_HARNESS_UNSET-none}"
                            read line; echo "read status $?")",
                         {.env = {{"VM_HARNESS_SET", "yes"}, {"VM_HARNESS_UNSET", std::nullopt}}});
    ASSERT_TRUE(p);
    auto status = p->wait_exit(10s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(p->lines(), (std::vector<std::string>{"set=yes unset=none", "read status 1"}));
}

TEST(GuestProcess, EndingKillsTheWholeGroup) {
    // $! is the pid of the background sleep, a grandchild of the test; wait keeps the shell alive
    // beside it.
    auto p = spawn_shell("sleep 300 & echo $!; wait");
    ASSERT_TRUE(p);
    auto line = p->wait_for_match(std::regex("^[0-9]+$"), 10s);
    ASSERT_TRUE(line) << line.error().message();
    const pid_t grandchild = std::stoi(line->text);
    EXPECT_FALSE(gone_or_zombie(grandchild));
    p.reset();
    // The destructor reaps only the shell; the killed grandchild may take a moment to go, so it
    // gets up to 100 * 20 ms = 2 s.
    for (int i = 0; i < 100 && !gone_or_zombie(grandchild); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone_or_zombie(grandchild));
}

TEST(WallClock, SetClockIsWhatProcessesSee) {
    // 2030-06-01 12:34:56 UTC
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1906547696));
    ASSERT_TRUE(set_wall_clock(when));
    auto date = spawn_shell("date -u '+%Y-%m-%d %H:%M:%S'");
    ASSERT_TRUE(date);
    ASSERT_TRUE(date->wait_exit(10s));
    ASSERT_EQ(date->lines().size(), 1u) << date->transcript();
    // The clock runs on while date starts, so the prefix accepts times up to 12:39:59, about five
    // minutes after the set time.
    EXPECT_TRUE(date->lines()[0].starts_with("2030-06-01 12:3")) << date->lines()[0];
}

// The panel's state after its next report, as a reader that keeps the axes'
// last values sees it.
struct Report {
    // x and y are raw panel values, not interface coordinates; touching is the last BTN_TOUCH
    // value, 1 or 0.
    int x;
    int y;
    int touching;
};

core::Result<Report> next_report(EvdevDevice& panel, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    libevdev* dev = panel.dev.get();
    for (;;) {
        input_event ev;
        int rc = libevdev_next_event(dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS && ev.type == EV_SYN && ev.code == SYN_REPORT) {
            // The kernel drops absolute axis events whose value has not changed, so a report may
            // lack ABS_X or ABS_Y. libevdev remembers the last values as the loop reads events, so
            // the state is complete here.
            return Report{libevdev_get_event_value(dev, EV_ABS, ABS_X),
                          libevdev_get_event_value(dev, EV_ABS, ABS_Y),
                          libevdev_get_event_value(dev, EV_KEY, BTN_TOUCH)};
        }
        // The queue is empty for now. The deadline is checked only here, so a report already
        // queued is returned even when time is up.
        if (rc == -EAGAIN) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return core::fail("no report from the panel");
            }
            std::this_thread::sleep_for(5ms);
        } else if (rc < 0) {
            return core::fail("reading the panel: {}", core::os_error_text(-rc));
        }
    }
}

TEST(TouchPanel, InterfacePointsComeBackThroughThePanelMapping) {
    auto panel = TouchPanel::create();
    ASSERT_TRUE(panel) << panel.error().message();
    auto reader = open_evdev_named(TouchPanel::kName, 5s);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->path, (*panel)->devnode());
    libevdev* dev = reader->dev.get();
    EXPECT_TRUE(libevdev_has_property(dev, INPUT_PROP_DIRECT));
    EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, BTN_TOUCH));
    // The mapping divides by 1080 and 1620, so it holds only if the device reports these maxima
    // and starts at 0.
    for (auto [axis, maximum] : {std::pair{ABS_X, kPanelX}, {ABS_Y, kPanelY}}) {
        const input_absinfo* info = libevdev_get_abs_info(dev, axis);
        ASSERT_NE(info, nullptr) << "axis " << axis;
        EXPECT_EQ(info->minimum, 0) << "axis " << axis;
        EXPECT_EQ(info->maximum, maximum) << "axis " << axis;
    }
    // Empties the queue so that the first report read below belongs to the first press.
    drain(*reader);

    // The program's mapping: x = (1 - raw y / 1620) * 1620, y = raw x / 1080 * 1080.
    const Point points[] = {{0, 0}, {1619, 1079}, {1420, 100}, {810, 540}, {5, 1075}};
    for (const Point p : points) {
        SCOPED_TRACE(fmt::format("interface ({}, {})", p.x, p.y));
        ASSERT_TRUE((*panel)->press(p.x, p.y));
        auto down = next_report(*reader, 5s);
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_EQ(down->touching, 1);
        // The inverse is written out with its own numbers instead of calling the code under test.
        // Raw values are whole numbers, so rounding can shift a point by up to half a unit.
        EXPECT_NEAR((1.0 - down->y / 1620.0) * 1620.0, p.x, 0.5);
        EXPECT_NEAR(down->x / 1080.0 * 1080.0, p.y, 0.5);

        // Near the left edge the move goes right: from x = 0, a step of -3 would be clamped to the
        // same raw y of 1620, and with nothing changed no report would come.
        const int dx = p.x > 10 ? -3 : 3;
        ASSERT_TRUE((*panel)->move(p.x + dx, p.y));
        auto moved = next_report(*reader, 5s);
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(moved->touching, 1);
        EXPECT_EQ(moved->x, down->x);
        // Raw y falls as interface x grows: from x = 1420 to 1417, raw y goes from 200 to 203.
        EXPECT_EQ(moved->y, down->y - dx) << "a move along the interface's x is one along raw y";

        ASSERT_TRUE((*panel)->release());
        auto up = next_report(*reader, 5s);
        ASSERT_TRUE(up) << up.error().message();
        EXPECT_EQ(up->touching, 0);
    }
    // On the panel's own ranges, raw (100, 200) is interface (1420, 100).
    EXPECT_EQ(interface_to_panel(1420, 100).x, 100);
    EXPECT_EQ(interface_to_panel(1420, 100).y, 200);
}

} // namespace
} // namespace vanter::vm
