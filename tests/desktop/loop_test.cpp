// The backend loop: fairness between its three sources, the tick grid, the
// command queue under a busy loop, and the handlers' lines.

#include <atomic>
#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app.hpp"
#include "awaitable.hpp"
#include "backend/sysinfo_stats.hpp"
#include "capture.hpp"
#include "fakes.hpp"

namespace vanter {
namespace {

using namespace std::chrono_literals;
using backend::AppExited;
using core::SendStatus;

// Runs backend_loop on recording fakes and compares what it served, and in what order, with
// hand-computed results. A test fills the command queue, gives up the sending end so that the loop
// can end, and reads the shared Record afterwards, because the loop takes ownership of the fakes.
// Where commands must arrive while the loop is held up, the loop runs on a second thread and a
// Waker keeps one handler waiting until the test opens it. With a ManualClock, time moves only by
// advance() or by the loop's own wait for a deadline, so tick times are exact.
struct Served {
    int ticks = 0;
    int reports = 0;
    int commands = 0;
    bool operator==(const Served&) const = default;
};

// Every source stays ready throughout: the tick is always due (each
// snapshot moves the clock a period on), 2700 reports wait, and 900
// commands end the run once they are used up.
Served serve_with_all_ready(std::uint64_t seed) {
    asio::io_context ctx;
    asio::thread_pool workers(1);
    auto clock = std::make_shared<test::ManualClock>();
    test::Fakes f;
    f.stats->next = [&] {
        clock->advance(1000ms);
        return core::Result<types::StatsSnapshot>(types::StatsSnapshot{});
    };
    // The capacity exceeds the 900 commands sent below, so the unchecked try_send calls cannot
    // meet a full queue.
    auto [tx, rx] = core::make_queue<UICommand>(1000);
    for (int i = 0; i < 900; ++i) {
        tx.try_send({UICommand::PressKey{"k"}});
    }
    // Giving up the sender before the run does not lose the queued commands: the receiver reports
    // Closed only after it has handed out what is left, and that ends the loop.
    tx.release();
    // About 900 reports are expected to be served before the commands run out. Queueing three
    // times as many keeps this source ready to the end.
    auto reports = core::make_queue<AppExited>(3000);
    for (int i = 0; i < 2700; ++i) {
        reports.first.try_send(AppExited{"r", 0, 999});
    }
    // Reports leave no trace in the Record. They are counted by the lines the loop writes to
    // descriptor 2, so the capture has to start before the run.
    test::Capture err(2);
    test::run_to_end(ctx, backend_loop(std::move(f.backends), {}, std::move(rx), {},
                                       LoopEnvironment{workers.get_executor(), clock, seed,
                                                       std::move(reports)}));
    // The fakes went to the loop with f.backends, but f holds its own share of the Record, which
    // is therefore still readable here.
    return Served{
        f.record->snapshots,
        static_cast<int>(err.lines_starting("[apps] app 'r' exited (code: Some(0))").size()),
        static_cast<int>(f.record->keys.size())};
}

TEST(BackendLoop, EachReadySourceComesFirstAboutAThirdOfTheTime) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        const Served s = serve_with_all_ready(seed);
        // Exact, unlike the other two counts, because the run ends only when the command queue is
        // drained.
        EXPECT_EQ(s.commands, 900);
        // Expected 900 each; the spread is about 40.
        EXPECT_NEAR(s.ticks, 900, 150) << "seed " << seed;
        // The tolerance accepts 750 to 1050, more than three times the spread, so a fair choice
        // passes while a source that is served first or last fails.
        EXPECT_NEAR(s.reports, 900, 150) << "seed " << seed;
    }
    // The seed alone decides the order.
    EXPECT_EQ(serve_with_all_ready(7), serve_with_all_ready(7));
    // Both runs serve 900 commands, so the difference has to show in the number of ticks or
    // reports.
    EXPECT_NE(serve_with_all_ready(7), serve_with_all_ready(8));
}

// Ticks are due at 0, 1, 2 and so on. The first one moves the clock to 3.5, so those of 1, 2 and 3
// are overdue and run at once, all seeing 3.5. The next comes at 4 and not at 4.5, because
// deadlines are counted from the grid and not from the last tick served.
TEST(BackendLoop, MissedTicksComeInABurstAndTheGridStays) {
    asio::io_context ctx;
    asio::thread_pool workers(1);
    auto clock = std::make_shared<test::ManualClock>();
    auto [tx, rx] = make_command_queue();
    test::Fakes f;
    std::vector<double> at;
    f.stats->next = [&] {
        // Noted before the clock is advanced, so the first entry is 0 and not 3.5.
        at.push_back(clock->seconds());
        if (at.size() == 1) {
            clock->advance(3500ms); // held up just after the first tick
        }
        if (at.size() == 7) {
            // The seventh snapshot, at 6, closes the queue from inside the loop, which then ends
            // without sleeping towards 7.
            tx.release();
        }
        return core::Result<types::StatsSnapshot>(types::StatsSnapshot{});
    };
    test::run_to_end(ctx, backend_loop(std::move(f.backends), {}, std::move(rx), {},
                                       LoopEnvironment{workers.get_executor(), clock, 1}));
    // These times are exact in binary, so the doubles can be compared for equality.
    EXPECT_EQ(at, (std::vector<double>{0, 3.5, 3.5, 3.5, 4, 5, 6}));
    EXPECT_EQ(clock->sleeps, 3); // only before the ticks at 4, 5 and 6
}

// The handler of "slow" blocks the loop until the gate opens. By then "slow" has left the queue,
// so the full capacity of 100 is free for what the test sends meanwhile.
TEST(BackendLoop, ABusyLoopKeepsOneHundredCommandsInOrderAndLosesTheNext) {
    asio::io_context ctx;
    asio::thread_pool workers(1);
    auto [tx, rx] = make_command_queue();
    test::Fakes f;
    auto gate = std::make_shared<core::Waker>();
    std::promise<void> busy;
    f.input->on_press = [&](const std::string& key) -> asio::awaitable<void> {
        if (key == "slow") {
            // Tells the test thread that "slow" was taken off the queue. Sending earlier could
            // find it still there, and then the hundredth command would not fit.
            busy.set_value();
            co_await gate->wait();
        }
    };
    ASSERT_EQ(tx.try_send({UICommand::PressKey{"slow"}}), SendStatus::Sent);
    std::thread loop([&] {
        test::run_to_end(ctx, backend_loop(std::move(f.backends), {}, std::move(rx), {},
                                           LoopEnvironment{workers.get_executor()}));
    });
    // The time limit turns a loop that never reaches the handler into a failure instead of an
    // endless wait.
    ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);
    std::vector<std::string> expected{"slow"};
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(tx.try_send({UICommand::PressKey{std::to_string(i)}}), SendStatus::Sent);
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(tx.try_send({UICommand::PressKey{"101st"}}), SendStatus::Full);
    // It does not matter whether the handler has already reached its wait, since a Waker keeps a
    // notification that comes first.
    gate->notify();
    tx.release();
    // The loop thread writes the Record, so it must be joined before the keys are read.
    loop.join();
    EXPECT_EQ(f.record->keys, expected);
}

// The first window call hangs while key presses go on being served. The window commands sent
// meanwhile have to wait for it, and keep their order among themselves.
TEST(BackendLoop, AHungWindowManagerCallHoldsUpNothingElse) {
    asio::io_context ctx;
    asio::thread_pool workers(1);
    auto [tx, rx] = make_command_queue();
    test::Fakes f;
    auto gate = std::make_shared<core::Waker>();
    std::promise<void> hung, pressed;
    bool first = true;
    f.window->on_call = [&]() -> asio::awaitable<void> {
        // True for the first call only. Later calls pass straight through, and the promise is set
        // just once, as a second set_value would throw.
        if (std::exchange(first, false)) {
            hung.set_value();
            co_await gate->wait();
        }
    };
    f.input->on_press = [&](const std::string& key) -> asio::awaitable<void> {
        // "b" is the last key sent, so seeing it means that "a" was served too.
        if (key == "b") {
            pressed.set_value();
        }
        co_return;
    };
    std::thread loop([&] {
        test::run_to_end(ctx, backend_loop(std::move(f.backends), {}, std::move(rx), {},
                                           LoopEnvironment{workers.get_executor()}));
    });
    tx.try_send({UICommand::RefreshWindows{}});
    // The commands below must find the first list call under way, or the Refreshes would have
    // nothing to wait behind and would not merge.
    ASSERT_EQ(hung.get_future().wait_for(10s), std::future_status::ready);
    // The Refreshes sent while one is under way merge into one more, which
    // comes after whatever was sent before the last of them: here after the
    // move of 7, and before the move of 8 sent after it.
    for (UICommand c :
         {UICommand{UICommand::RefreshWindows{}}, UICommand{UICommand::ShuttleWindow{"7", "down"}},
          UICommand{UICommand::RefreshWindows{}}, UICommand{UICommand::RefreshWindows{}},
          UICommand{UICommand::ShuttleWindow{"8", "up"}}, UICommand{UICommand::PressKey{"a"}},
          UICommand{UICommand::PressKey{"b"}}}) {
        tx.try_send(std::move(c));
    }
    // The keys are served while the first call still hangs.
    EXPECT_EQ(pressed.get_future().wait_for(10s), std::future_status::ready);
    gate->notify();
    tx.release();
    loop.join();
    EXPECT_EQ(f.record->keys, (std::vector<std::string>{"a", "b"}));
    // The first "list" is the call that hung. The three later Refreshes leave a single "list"
    // between the two moves.
    EXPECT_EQ(f.record->window_calls,
              (std::vector<std::string>{"list", "move 7", "list", "move 8"}));
}

// Keeps every processor busy while it exists.
class BusyProcessors {
public:
    BusyProcessors() {
        // hardware_concurrency() may return 0 when the number is unknown, and one thread is
        // started even then.
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                while (!stop_) {
                }
            });
        }
    }
    ~BusyProcessors() {
        // Must come before the joins, since the threads spin until they see it.
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }

private:
    // Atomic because the spinning threads read it while the destructor writes it.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The first snapshot really sleeps and also moves the manual clock to 3.5, so the ticks of 1, 2
// and 3 follow with almost no real time between them. A load worked out over so short an interval
// could come out as 0, and the test demands a positive value from each of the three.
TEST(BackendLoop, TicksThatCatchUpAfterAStallKeepTheLoadMeasured) {
    asio::io_context ctx;
    asio::thread_pool workers(1);
    auto clock = std::make_shared<test::ManualClock>();
    auto [tx, rx] = make_command_queue();
    // The real provider, on this machine's procfs, with every processor
    // busy: a stall of the loop is a real wait here.
    class Recorded final : public platform::StatsProvider {
    public:
        asio::awaitable<core::Result<types::StatsSnapshot>> snapshot() override {
            auto s = co_await real.snapshot();
            usage->push_back(s->cpu_usage);
            if (usage->size() == 1) {
                // Real time has to pass here, because the processor counters do not follow the
                // manual clock.
                std::this_thread::sleep_for(1200ms);
                clock->advance(3500ms);
            }
            // The fifth snapshot is the tick at 4, the first one after the burst.
            if (usage->size() == 5) {
                tx->release();
            }
            co_return s;
        }
        backend::SysinfoStatsProvider real;
        // Outlives the provider, which the loop releases as it ends.
        std::shared_ptr<std::vector<float>> usage = std::make_shared<std::vector<float>>();
        std::shared_ptr<test::ManualClock> clock;
        // Borrowed from the test, whose sender outlives the run. Snapshot uses it to end the loop
        // from within.
        CommandSender* tx = nullptr;
    };
    auto stats = std::make_unique<Recorded>();
    stats->clock = clock;
    stats->tx = &tx;
    // Taken before the provider is moved away, so the readings can still be reached after the loop
    // has released it.
    const auto usage = stats->usage;
    test::Fakes f;
    // This destroys the fake provider, so f.stats no longer points to a live object.
    f.backends.stats = std::move(stats);
    BusyProcessors busy;
    test::run_to_end(ctx, backend_loop(std::move(f.backends), {}, std::move(rx), {},
                                       LoopEnvironment{workers.get_executor(), clock, 1}));
    ASSERT_EQ(usage->size(), 5u);
    // The ticks at 3.5 s come back to back, microseconds apart.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_GT(usage->at(i), 0.0f) << "tick " << i;
    }
}

// Every fake returns an error, and bad commands are mixed with well-formed ones. A failure costs
// one line and the loop goes on to the next command.
TEST(BackendLoop, HandlersReportTheirFailuresAndRejectBadInput) {
    asio::io_context ctx;
    asio::thread_pool workers(1);
    auto [tx, rx] = make_command_queue();
    test::Fakes f;
    f.input->result = core::fail("no device");
    f.window->moved = core::fail("bus gone");
    f.window->listed = core::fail("no reply");
    f.stats->next = [] { return core::Result<types::StatsSnapshot>(core::fail("sensor gone")); };
    const std::vector<UICommand> commands{
        {UICommand::PressKey{"a\"b"}},
        {UICommand::ShuttleWindow{"7", "Up"}},
        {UICommand::ShuttleWindow{"7", "up "}},
        {UICommand::ShuttleWindow{"7", "down"}},
        {UICommand::ShuttleWindow{"8", "up"}},
        {UICommand::RefreshWindows{}},
        {UICommand::LaunchApp{-1}},
        {UICommand::LaunchApp{2}},
        {UICommand::CloseApp{}},
    };
    for (const UICommand& c : commands) {
        tx.try_send(c);
    }
    tx.release();
    // Two entries make 0 and 1 the valid indexes, so -1 and 2 are the nearest values outside the
    // range.
    const std::vector<AppEntry> apps{{"One", "", "true", {}}, {"Two", "", "true", {}}};
    test::Capture err(2);
    test::run_to_end(ctx, backend_loop(std::move(f.backends), apps, std::move(rx), {},
                                       LoopEnvironment{workers.get_executor(),
                                                       std::make_shared<test::ManualClock>(), 5}));
    // Window-manager commands are served apart from the others, each kind
    // in the order sent.
    std::vector<std::string> lines;
    for (auto& l : err.lines()) {
        // rfind with position 0 tests for a prefix. Tick and window lines are set aside because
        // their place among the other lines is not fixed.
        if (l.rfind("[stats]", 0) != 0 && l.rfind("[shuttle]", 0) != 0) {
            lines.push_back(l);
        }
    }
    // The key is printed quoted, with its inner quote escaped. CloseApp adds no line when no app
    // is running.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[input] error pressing key \"a\\\"b\": no device",
                         "[apps] invalid app index: -1",
                         "[apps] invalid app index: 2",
                     }));
    // Directions are matched exactly, so a capital letter or a trailing space is refused. The two
    // "bus gone" lines come from the valid moves of 7 and 8.
    EXPECT_EQ(err.lines_starting("[shuttle]"), (std::vector<std::string>{
                                                   "[shuttle] unknown direction: \"Up\"",
                                                   "[shuttle] unknown direction: \"up \"",
                                                   "[shuttle] error: bus gone",
                                                   "[shuttle] error: bus gone",
                                                   "[shuttle] refresh error: no reply",
                                               }));
    // The one tick that fell due (the clock did not move) failed.
    EXPECT_EQ(err.lines_starting("[stats]"),
              (std::vector<std::string>{"[stats] error: sensor gone"}));
    // Only valid directions reach the window manager: "down" arrives as true and "up" as false.
    EXPECT_EQ(f.record->moves,
              (std::vector<std::pair<std::string, bool>>{{"7", true}, {"8", false}}));
}

} // namespace
} // namespace vanter
