// Game mode's tab, key and focus handlers on the real root component, and
// its statistics: the task that fills the one-sample slot and the callback
// that writes StatsStore. Qt's offscreen platform serves here: nothing is
// drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <QQuickWindow>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "game_mode.hpp"
#include "make_app.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"
#include "wait.hpp"

using namespace vanter;
using backend::drm_platform::GameState;
using backend::drm_platform::StatsSlot;
using compositor::GrabCommand;
using test::make_app;

namespace {

// Drives the game mode handlers through the real window and looks at what comes out: grab
// commands, key names, the shared tab number and the statistics in the store. Handlers push into
// unbounded channels, and draining one takes what is queued without waiting, so a test sees just
// what happened since it last looked. The statistics are tested in two halves, first the callback
// that writes a snapshot to the store, then the task that puts samples in the slot.
template <typename T> std::vector<T> drain(core::UnboundedReceiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_receive()) {
        out.push_back(std::move(*v));
    }
    return out;
}

struct GameHandlers {
    ui::App app = make_app();
    std::shared_ptr<GameState> state = std::make_shared<GameState>();
    std::optional<core::UnboundedReceiver<std::string>> keys;
    std::optional<core::UnboundedReceiver<GrabCommand>> grabs;

    // The receiving ends stay here and the sending ends move into the handlers, so a test reads
    // whatever the handlers send.
    GameHandlers() {
        auto [key_tx, key_rx] = core::make_unbounded_channel<std::string>();
        auto [grab_tx, grab_rx] = core::make_unbounded_channel<GrabCommand>();
        keys.emplace(std::move(key_rx));
        grabs.emplace(std::move(grab_rx));
        game_mode::install_handlers(app, state, std::move(key_tx), std::move(grab_tx));
    }

    // A tap on a tab button, as the tab bar raises it.
    void tap_tab(int tab) {
        // Calls the window's method by name, so the tap takes the route of a user's tap and not
        // that of set_active_tab().
        QMetaObject::invokeMethod(&app.window(), "selectTab", Q_ARG(QVariant, tab));
    }
};

} // namespace

TEST(GameHandlers, TheKeyboardIsGrabbedExactlyWhileARunningAppIsShown) {
    GameHandlers h;
    using enum GrabCommand;
    // Reported once at installation: no app is shown, the keyboard is free.
    EXPECT_EQ(drain(*h.grabs), std::vector{Ungrab});

    // The steps build on each other in one app, and expected holds only the commands caused by
    // that step. An empty list means that the step must not send a repeated command either.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<GrabCommand> expected;
    };
    const Step steps[] = {
        {"an app starts on the keyboard tab", [&] { h.app.app_store().set_running(true); }, {}},
        {"the apps tab shows it", [&] { h.tap_tab(2); }, {Grab}},
        {"the statistics tab hides it", [&] { h.tap_tab(1); }, {Ungrab}},
        {"back to the app", [&] { h.tap_tab(2); }, {Grab}},
        {"the app is closed", [&] { h.app.app_store().set_running(false); }, {Ungrab}},
        {"the apps tab without an app", [&] { h.tap_tab(0), h.tap_tab(2); }, {}},
    };
    for (const Step& s : steps) {
        s.act();
        // Draining also empties the channel, so the next step starts from nothing.
        EXPECT_EQ(drain(*h.grabs), s.expected) << s.what;
    }
}

TEST(GameHandlers, TabTapsReachTheSharedStateAndProgramWritesDoNot) {
    GameHandlers h;
    EXPECT_EQ(h.state->current_tab, 0);
    h.tap_tab(2);
    EXPECT_EQ(h.state->current_tab, 2);
    // Changes the tab from the program side. The shared state follows taps only and keeps the 2
    // from before.
    h.app.set_active_tab(1);
    EXPECT_EQ(h.state->current_tab, 2);
}

TEST(GameHandlers, KeyNamesAreQueuedInOrder) {
    GameHandlers h;
    const std::vector<std::string> names = {"a",         "B",   "3",    "space", "Return",
                                            "BackSpace", "Tab", "Ctrl", "Alt",   "z"};
    for (const std::string& n : names) {
        // Raises key_pressed on the window by name, with the key's name as its argument.
        QMetaObject::invokeMethod(&h.app.window(), "key_pressed",
                                  Q_ARG(QString, QString::fromStdString(n)));
    }
    EXPECT_EQ(drain(*h.keys), names);
}

TEST(GameStatistics, TheCallbackWritesTheClockHistoriesAndValues) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ui::App app = make_app();
    // 1970-01-02 07:05:59 UTC
    const std::time_t at = 86400 + 7 * 3600 + 5 * 60 + 59;
    // The time source is passed in, so the clock text can be checked against a fixed moment.
    auto callback = game_mode::make_statistics_callback(app.weak(), [&] { return at; });

    types::StatsSnapshot full{.cpu_usage = 12.5f,
                              .cpu_temp = 48.0f,
                              .gpu_usage = 30.0f,
                              .gpu_temp = 51.0f,
                              .mem_used = 3ull << 30,
                              .mem_total = 12ull << 30,
                              .battery_percent = 77.0f,
                              .battery_charging = true};
    callback(full);
    const ui::StatsStore& st = app.stats_store();
    // The seconds are cut off and not rounded: 07:05:59 shows as 07:05.
    EXPECT_EQ(st.clock(), "07:05");
    EXPECT_EQ(st.cpu_usage(), 12.5f);
    EXPECT_EQ(st.gpu_usage(), 30.0f);
    // Bytes are divided by 2^30, so 3 << 30 becomes 3.0.
    EXPECT_EQ(st.mem_used(), 3.0f);
    EXPECT_EQ(st.mem_total(), 12.0f);
    EXPECT_EQ(st.battery_percent(), 77.0f);
    EXPECT_TRUE(st.battery_charging());

    // No GPU reading and no memory total: zeros in the store and the rings.
    types::StatsSnapshot bare{.cpu_usage = 5.0f, .mem_used = 100, .mem_total = 0};
    callback(bare);
    auto values = [](QAbstractItemModel* m) {
        std::vector<float> out;
        for (int r = 0; r < m->rowCount(); ++r) {
            // Values are looked up by role name, the way a QML delegate finds them.
            out.push_back(m->data(m->index(r, 0), m->roleNames().key("value")).toFloat());
        }
        return out;
    };
    EXPECT_EQ(values(st.cpu_history()), (std::vector<float>{12.5f, 5.0f}));
    EXPECT_EQ(values(st.gpu_history()), (std::vector<float>{30.0f, 0.0f}));
    // The memory history holds percentages: 3 of 12 gives 25. A total of 0 gives 0 instead of a
    // division by zero.
    EXPECT_EQ(values(st.mem_history()), (std::vector<float>{25.0f, 0.0f}));
    EXPECT_EQ(st.gpu_usage(), 0.0f);
    EXPECT_EQ(st.mem_total(), 0.0f);
    EXPECT_EQ(st.battery_percent(), 0.0f);

    // Called on another thread, it writes nothing.
    std::thread([&] { callback(full); }).join();
    // Still the two samples from before, so the call on the other thread added none.
    EXPECT_EQ(values(st.cpu_history()).size(), 2u);
}

namespace {

// Numbers its samples: the n-th one has cpu_usage n.
class CountingProvider final : public platform::StatsProvider {
public:
    // The counter belongs to the test and must outlive the provider. It is atomic because the task
    // counts on one thread while the test reads on another.
    explicit CountingProvider(std::atomic<int>& count)
        : count_(count) {}
    asio::awaitable<core::Result<types::StatsSnapshot>> snapshot() override {
        // The increment comes first, so the first sample carries 1 and the newest one equals the
        // counter.
        co_return types::StatsSnapshot{.cpu_usage = float(++count_)};
    }

private:
    std::atomic<int>& count_;
};

} // namespace

TEST(GameStatistics, TheSlotHoldsOnlyTheNewestSampleAfterAStall) {
    auto slot = std::make_shared<StatsSlot>();
    std::atomic<int> count{0};
    asio::io_context ctx;
    asio::co_spawn(ctx, game_mode::statistics_task(slot, std::make_unique<CountingProvider>(count)),
                   asio::detached);
    std::thread runner([&] { ctx.run(); });

    // The first sample comes at once.
    ASSERT_TRUE(test::wait_until([&] { return count >= 1; }, std::chrono::milliseconds(500)));
    // A consumer that looks again only after three seconds finds the newest
    // sample alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    // Taking a sample also empties the slot, which is why a second take finds nothing.
    auto taken = slot->take();
    ASSERT_TRUE(taken);
    // With a first sample at once and one a second after that, 3.3 seconds bring those at 0, 1, 2
    // and 3.
    EXPECT_GE(count.load(), 4);
    EXPECT_EQ(taken->cpu_usage, float(count.load()));
    EXPECT_FALSE(slot->take());

    // Makes run() return even if the task still has a wait pending. The join then has to come
    // before the context and the counter are destroyed.
    ctx.stop();
    runner.join();
}
