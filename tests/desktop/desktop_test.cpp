// Desktop mode with the interface: the tick's writes into StatsStore, the
// window list, the running state, the choice of backends, and the whole
// start-up with --mock driven through the App's callbacks.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <regex>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app.hpp"
#include "awaitable.hpp"
#include "backend/mock/input.hpp"
#include "backend/mock/stats.hpp"
#include "backend/mock/window.hpp"
#include "backend/sysinfo_stats.hpp"
#include "backend_thread.hpp"
#include "capture.hpp"
#include "fake_kwin.hpp"
#include "fakes.hpp"
#include "process.hpp"
#include "qt_events.hpp"
#include "quick_items.hpp"
#include "stats_history.hpp"
#include "ui/store_feed.hpp"
#include "ui/stores.hpp"
#include "wait.hpp"

namespace vanter {
namespace {

using namespace std::chrono_literals;
using test::pump_until;
using types::StatsSnapshot;

ui::App make_app() {
    auto app = ui::App::create();
    if (!app) {
        throw std::runtime_error(app.error().message());
    }
    return std::move(*app);
}

std::vector<float> values_of(QAbstractItemModel* model) {
    std::vector<float> out;
    if (!model) {
        return out;
    }
    const int role = model->roleNames().key("value");
    for (int r = 0; r < model->rowCount(); ++r) {
        out.push_back(model->data(model->index(r, 0), role).toFloat());
    }
    return out;
}

void pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// ------------------------------------------------------------- tick writes

TEST(StatsTick, WritesEveryPropertyWithItsConversion) {
    ui::App app = make_app();
    ui::StatsStore& st = app.stats_store();
    asio::io_context ctx;
    auto record = std::make_shared<test::Record>();
    test::FakeStats stats(record);
    StatsHistory history;

    StatsSnapshot full;
    full.cpu_usage = 12.5f;
    full.cpu_temp = std::nanf("");
    full.gpu_usage = 33.0f;
    full.gpu_temp = 51.0f;
    full.mem_used = 1610612736;  // 1.5 GiB
    full.mem_total = 6442450944; // 6 GiB
    full.battery_percent = 19.5f;
    full.battery_charging = true;
    stats.next = [&] { return core::Result<StatsSnapshot>(full); };
    test::run_to_end(ctx, handle_stats_tick(stats, history, app.weak()));
    EXPECT_EQ(st.clock(), "--:--"); // posted, not yet run
    pump();
    EXPECT_EQ(st.cpu_usage(), 12.5f);
    EXPECT_TRUE(std::isnan(st.cpu_temp()));
    EXPECT_EQ(st.gpu_usage(), 33.0f);
    EXPECT_EQ(st.gpu_temp(), 51.0f);
    EXPECT_EQ(st.mem_used(), 1.5f);
    EXPECT_EQ(st.mem_total(), 6.0f);
    EXPECT_EQ(st.battery_percent(), 19.5f);
    EXPECT_TRUE(st.battery_charging());
    EXPECT_TRUE(std::regex_match(st.clock().toStdString(), std::regex("[0-2][0-9]:[0-5][0-9]")));
    EXPECT_EQ(values_of(st.cpu_history()), std::vector<float>{12.5f});
    EXPECT_EQ(values_of(st.gpu_history()), std::vector<float>{33.0f});
    EXPECT_EQ(values_of(st.mem_history()), std::vector<float>{25.0f});

    // Absent readings are 0, not the previous values; a zero total gives 0.
    StatsSnapshot bare;
    bare.cpu_usage = 7.0f;
    bare.mem_used = 123;
    stats.next = [&] { return core::Result<StatsSnapshot>(bare); };
    test::run_to_end(ctx, handle_stats_tick(stats, history, app.weak()));
    pump();
    EXPECT_EQ(st.cpu_temp(), 0.0f);
    EXPECT_EQ(st.gpu_usage(), 0.0f);
    EXPECT_EQ(st.gpu_temp(), 0.0f);
    EXPECT_EQ(st.battery_percent(), 0.0f);
    EXPECT_FALSE(st.battery_charging());
    EXPECT_EQ(st.mem_total(), 0.0f);
    EXPECT_EQ(values_of(st.gpu_history()), (std::vector<float>{33.0f, 0.0f}));
    EXPECT_EQ(values_of(st.mem_history()), (std::vector<float>{25.0f, 0.0f}));

    // A failed snapshot changes nothing, the history included.
    QAbstractItemModel* shown = st.cpu_history();
    stats.next = [] { return core::Result<StatsSnapshot>(core::fail("unreadable")); };
    test::Capture err(2);
    test::run_to_end(ctx, handle_stats_tick(stats, history, app.weak()));
    pump();
    EXPECT_EQ(err.text(), "[stats] error: unreadable\n");
    EXPECT_EQ(st.cpu_history(), shown);
    EXPECT_EQ(st.cpu_usage(), 7.0f);
    EXPECT_EQ(history.cpu_history(), (std::vector<float>{12.5f, 7.0f}));
}

// Behind the keyboard page the statistics change nothing visible: the
// window draws no frame for them. On the statistics page each tick draws.
TEST(StatsTick, DrawsNoFrameBehindAnotherPage) {
    ui::App app = make_app();
    QQuickWindow& window = app.window();
    int frames = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    window.show();
    ASSERT_TRUE(pump_until([&] { return frames > 0; }));
    // The pages hidden at start are built after the first frame, which may
    // draw: that is the start, not a tick.
    ASSERT_TRUE(pump_until([&] {
        return std::ranges::all_of(
            std::array{"statsPage", "shuttlePage", "appsPage"},
            [&](const char* page) { return test::find_item(window.contentItem(), page); });
    }));

    asio::io_context ctx;
    test::FakeStats stats(std::make_shared<test::Record>());
    StatsHistory history;
    float load = 10.0f;
    // One sample with new values everywhere but the battery (none), and
    // time for whatever it asked to be drawn.
    auto tick = [&] {
        StatsSnapshot s;
        s.cpu_usage = load;
        s.cpu_temp = 40.0f + load;
        s.gpu_usage = load / 2;
        s.gpu_temp = 30.0f + load;
        s.mem_total = 8ull << 30;
        s.mem_used = static_cast<std::uint64_t>(load) << 26;
        load += 7.0f;
        stats.next = [s] { return core::Result<StatsSnapshot>(s); };
        test::run_to_end(ctx, handle_stats_tick(stats, history, app.weak()));
        (void)pump_until([] { return false; }, 100ms);
    };
    tick(); // the clock shows the time from now on

    // A turn of the minute redraws the clock once: then the ticks go again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QString clock = app.stats_store().clock();
        frames = 0;
        for (int i = 0; i < 3; ++i) {
            tick();
        }
        if (app.stats_store().clock() == clock) {
            break;
        }
    }
    EXPECT_EQ(frames, 0);

    app.set_active_tab(1);
    ASSERT_TRUE(pump_until([&] { return frames > 0; }));
    frames = 0;
    tick();
    EXPECT_GT(frames, 0);
}

TEST(Posting, WindowListAndRunningStateReachTheStores) {
    ui::App app = make_app();
    asio::io_context ctx;
    test::FakeWindows windows(std::make_shared<test::Record>());
    windows.listed =
        std::vector<types::WindowInfo>{{"a1", "Editor", "DP-1"}, {"b2", "Mail", std::nullopt}};
    test::run_to_end(ctx, handle_refresh_windows(windows, app.weak()));
    pump();
    auto* model = app.shuttle_store().windows();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->rowCount(), 2);
    const auto roles = model->roleNames();
    auto cell = [&](int row, const char* role) {
        return model->data(model->index(row, 0), roles.key(role)).toString().toStdString();
    };
    EXPECT_EQ(cell(0, "caption"), "Editor");
    EXPECT_EQ(cell(0, "id"), "a1");
    EXPECT_EQ(cell(0, "output"), "DP-1");
    EXPECT_EQ(cell(1, "output"), "");

    windows.listed = std::vector<types::WindowInfo>{};
    test::run_to_end(ctx, handle_refresh_windows(windows, app.weak()));
    pump();
    EXPECT_EQ(app.shuttle_store().windows()->rowCount(), 0);

    ui::set_app_running(app.weak(), true, "Game");
    pump();
    EXPECT_TRUE(app.app_store().running());
    EXPECT_EQ(app.app_store().running_app_name(), "Game");
    ui::set_app_running(app.weak(), false, "");
    pump();
    EXPECT_FALSE(app.app_store().running());
    EXPECT_EQ(app.app_store().running_app_name(), "");
}

// ------------------------------------------------------- backend selection

TEST(CreateBackends, MockStartsSilentlyWithTheThreeMocks) {
    asio::io_context ctx;
    test::Capture out(1);
    test::Capture err(2);
    Config config;
    config.mock = true;
    Backends b = test::run_to_end(ctx, create_backends(config));
    out.restore();
    EXPECT_NE(dynamic_cast<backend::mock::MockInputInjector*>(b.input.get()), nullptr);
    EXPECT_NE(dynamic_cast<backend::mock::MockWindowManager*>(b.window.get()), nullptr);
    EXPECT_NE(dynamic_cast<backend::mock::MockStatsProvider*>(b.stats.get()), nullptr);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST(CreateBackends, WithoutMockUnavailableServicesFallBackAfterAWarning) {
    // No uinput device here, and no bus at this address.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vanter-test-bus", 1);
    asio::io_context ctx;
    test::Capture out(1);
    test::Capture err(2);
    Backends b = test::run_to_end(ctx, create_backends(Config{}));
    const bool pressed = test::run_to_end(ctx, b.input->press_key("a")).has_value();
    out.restore();
    auto warnings = err.lines_starting("[warn]");
    ASSERT_EQ(warnings.size(), 2u) << err.text();
    EXPECT_EQ(warnings[0].rfind("[warn] evdev init failed: ", 0), 0u);
    EXPECT_TRUE(warnings[0].ends_with(", falling back to mock input"));
    EXPECT_EQ(warnings[1].rfind("[warn] KWin D-Bus init failed: ", 0), 0u);
    EXPECT_TRUE(warnings[1].ends_with(
        ". Ensure the vanter KWin script is installed via kpackagetool6 and enabled in KWin. "
        "Falling back to mock windows."));
    EXPECT_NE(dynamic_cast<backend::SysinfoStatsProvider*>(b.stats.get()), nullptr);
    // Key presses and the window list are the mocks'.
    EXPECT_TRUE(pressed);
    EXPECT_EQ(out.text(), "[mock-input] press_key: \"a\"\n");
    // No window is made up: the list fails as the set-up did.
    auto windows = test::run_to_end(ctx, b.window->list_windows());
    ASSERT_FALSE(windows);
    EXPECT_NE(windows.error().message().find("Failed to open bus"), std::string::npos)
        << windows.error().message();
}

// --------------------------------------------------------------- end to end

// Desktop mode's start-up as the entry does it, on the offscreen platform.
class Desktop : public ::testing::Test {
protected:
    void start(std::vector<AppEntry> apps, bool mock = true) {
        app_.emplace(make_app());
        ui::populate_app_store(*app_, apps);
        auto [tx, rx] = make_command_queue();
        wire_callbacks(*app_, std::move(tx));
        Config config;
        config.mock = mock;
        auto started = start_backend_thread(
            BackendThreadArgs{config, std::move(apps), std::move(rx), app_->weak()});
        ASSERT_TRUE(started);
        stopped_ = *started;
    }

    // The window closes: the backend thread ends before the process does.
    void TearDown() override {
        app_.reset();
        if (stopped_) {
            EXPECT_TRUE(stopped_->wait_for(std::chrono::seconds(10)));
        }
    }

    // Raises one of the root component's callbacks, as the markup does.
    template <typename... Args> void raise(const char* callback, Args... args) {
        ASSERT_TRUE(QMetaObject::invokeMethod(&app_->window(), callback, args...)) << callback;
    }

    // Waits for a line in what was captured, pumping the interface meanwhile.
    bool saw_line(const std::string& line) {
        return pump_until([&] {
            auto lines = err_.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    test::Capture err_{2};
    std::optional<ui::App> app_;
    std::shared_ptr<BackendStopped> stopped_;
};

TEST_F(Desktop, MockStatisticsArriveAtOnce) {
    start({});
    ui::StatsStore& st = app_->stats_store();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return st.clock() != "--:--"; }));
    // The first tick is due at once; a generous bound for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    const StatsSnapshot first = backend::mock::MockStatsProvider::sample(1);
    EXPECT_EQ(st.cpu_usage(), first.cpu_usage);
    EXPECT_EQ(st.cpu_temp(), *first.cpu_temp);
    EXPECT_EQ(st.gpu_usage(), *first.gpu_usage);
    EXPECT_EQ(st.gpu_temp(), *first.gpu_temp);
    EXPECT_EQ(st.battery_percent(), *first.battery_percent);
    EXPECT_FALSE(st.battery_charging());
    EXPECT_EQ(st.mem_total(), 16.0f);
    EXPECT_NEAR(st.mem_used(), 6.2, 0.01);
    EXPECT_TRUE(std::regex_match(st.clock().toStdString(), std::regex("[0-2][0-9]:[0-5][0-9]")));
    ASSERT_FALSE(values_of(st.cpu_history()).empty());
    EXPECT_EQ(values_of(st.cpu_history()).front(), first.cpu_usage);
    EXPECT_EQ(values_of(st.gpu_history()).front(), *first.gpu_usage);
    EXPECT_NEAR(values_of(st.mem_history()).front(), 6.2 / 16 * 100, 0.1);

    // The top bar shows them.
    pump();
    QObject* clock = app_->window().findChild<QObject*>("clockText");
    QObject* battery = app_->window().findChild<QObject*>("batteryText");
    ASSERT_TRUE(clock && battery);
    EXPECT_EQ(clock->property("text").toString(), st.clock());
    EXPECT_EQ(battery->property("text").toString(), QString::fromUtf8("\U0001F50B 69%"));
}

TEST_F(Desktop, LaunchAppRunsTheAppAndItsExitTurnsTheStoreIdle) {
    start({{"Blink", "", "sleep 1", {}}});
    ui::AppStore& store = app_->app_store();
    raise("launch_app", Q_ARG(int, -1));
    EXPECT_TRUE(saw_line("[apps] invalid app index: -1"));
    raise("launch_app", Q_ARG(int, 1));
    EXPECT_TRUE(saw_line("[apps] invalid app index: 1"));

    raise("launch_app", Q_ARG(int, 0));
    ASSERT_TRUE(pump_until([&] { return store.running(); }));
    EXPECT_EQ(store.running_app_name(), "Blink");
    ASSERT_TRUE(pump_until([&] { return !store.running(); }));
    EXPECT_EQ(store.running_app_name(), "");
    EXPECT_TRUE(saw_line("[apps] app 'Blink' exited (code: Some(0))"));

    // Standard output carries the test's own report: restored before asserting.
    test::Capture out(1);
    raise("key_pressed", Q_ARG(QString, "x"));
    const bool pressed =
        pump_until([&] { return out.text() == "[mock-input] press_key: \"x\"\n"; });
    out.restore();
    EXPECT_TRUE(pressed) << out.text();
}

TEST_F(Desktop, ALateReportOfTheFirstAppLeavesTheSecondRunning) {
    start({{"First", "", "sleep 60", {}}, {"Second", "", "sleep 60", {}}});
    ui::AppStore& store = app_->app_store();
    raise("launch_app", Q_ARG(int, 0));
    ASSERT_TRUE(pump_until([&] { return store.running_app_name() == "First"; }));
    raise("launch_app", Q_ARG(int, 1));
    ASSERT_TRUE(saw_line("[apps] app 'First' exited (code: None)"));
    pump();
    EXPECT_TRUE(store.running());
    EXPECT_EQ(store.running_app_name(), "Second");

    // Second is still tracked, so it can be closed.
    raise("close_app");
    ASSERT_TRUE(saw_line("[apps] app 'Second' exited (code: None)"));
    ASSERT_TRUE(pump_until([&] { return !store.running(); }));
    EXPECT_EQ(err_.lines_starting("[launcher] closing 'Second'").size(), 1u);
}

TEST_F(Desktop, ClosingTheWindowStopsTheRunningAppWithinTheBound) {
    start({{"Long", "", "sleep 60", {}}});
    raise("launch_app", Q_ARG(int, 0));
    ASSERT_TRUE(pump_until([&] { return app_->app_store().running(); }));
    std::smatch m;
    std::string text = err_.text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(started 'Long' \(pid: (\d+)\))")));
    const pid_t pid = std::stoi(m[1]);

    // The entry releases the App after the window closed; its handlers hold
    // the command queue's sending ends.
    app_.reset();
    EXPECT_TRUE(stopped_->wait_for(2500ms));
    EXPECT_EQ(err_.lines_starting("[launcher] 'Long' exited after SIGTERM").size(), 1u)
        << err_.text();
    EXPECT_TRUE(test::wait_until([&] { return test::process_gone(pid); }));
}

// The real window manager, on a private bus whose KWin never answers
// "listWindows". There is no uinput here: keys reach the mock injector.
TEST_F(Desktop, AKWinThatNeverAnswersHoldsUpNeitherKeysNorTheAppsClose) {
    test::PrivateBus bus;
    test::FakeKWin kwin(bus.address());
    kwin.answer("listWindows", test::Answer::hang());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    start({{"Long", "", "sleep 60", {}}}, /*mock=*/false);
    ui::AppStore& store = app_->app_store();
    raise("launch_app", Q_ARG(int, 0));
    // The loop runs once the backends are built.
    ASSERT_TRUE(pump_until([&] { return store.running(); }));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    raise("refresh_windows");
    ASSERT_TRUE(pump_until([&] { return kwin.calls("listWindows") == 1; }));
    for (int i = 0; i < 3; ++i) {
        raise("refresh_windows");
    }
    test::Capture out(1);
    const auto tapped = std::chrono::steady_clock::now();
    for (const char* key : {"a", "b", "c"}) {
        raise("key_pressed", Q_ARG(QString, key));
    }
    raise("close_app");
    const bool closed = pump_until([&] { return !store.running(); });
    const auto took = std::chrono::steady_clock::now() - tapped;
    const auto keys = out.lines_starting("[mock-input]");
    out.restore();
    ASSERT_TRUE(closed);
    // Within the launcher's own bound, with room for a loaded machine; the
    // hung call alone lasts 5 s.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(keys, (std::vector<std::string>{"[mock-input] press_key: \"a\"",
                                              "[mock-input] press_key: \"b\"",
                                              "[mock-input] press_key: \"c\""}));
    // The call times out; the three taps behind it had merged into one
    // more call, which hangs as well.
    EXPECT_TRUE(
        pump_until([&] { return !err_.lines_starting("[shuttle] refresh error: ").empty(); }));
    EXPECT_TRUE(pump_until([&] { return kwin.calls("listWindows") == 2; }));
    EXPECT_TRUE(pump_until(
        [&] { return err_.lines_starting("[shuttle] refresh error: ").size() == 2; }, 20s));
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(kwin.calls("listWindows"), 2);
}

// Without --mock and with a KWin script's service that appears only 8 s after
// the start: no made-up windows meanwhile, and the service is found by the
// first Refresh after it appeared.
TEST_F(Desktop, AKWinServiceThatAppearsLateIsFoundByTheNextRefresh) {
    test::PrivateBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    start({}, /*mock=*/false);
    app_->set_active_tab(3);
    QQuickItem* hint = test::find_item(app_->window().contentItem(), "shuttleEmptyText");
    QQuickItem* list = test::find_item(app_->window().contentItem(), "windowList");
    ASSERT_TRUE(hint && list);
    ASSERT_TRUE(pump_until([&] { return !err_.lines_starting("[warn] KWin").empty(); }));

    raise("refresh_windows");
    ASSERT_TRUE(
        pump_until([&] { return !err_.lines_starting("[shuttle] refresh error: ").empty(); }));
    EXPECT_EQ(err_.lines_starting("[shuttle] refresh error: ")[0].rfind(
                  "[shuttle] refresh error: KWin D-Bus interface not reachable: ", 0),
              0u);
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(list->property("count").toInt(), 0);
    EXPECT_TRUE(hint->property("visible").toBool());

    std::this_thread::sleep_until(started + 8s);
    test::FakeKWin kwin(bus.address());
    kwin.answer("listWindows", test::Answer::reply(R"([["7","Editor","DP-1"]])"));
    raise("refresh_windows");
    ASSERT_TRUE(pump_until([&] { return list->property("count").toInt() == 1; })) << err_.text();
    EXPECT_FALSE(hint->property("visible").toBool());
    QAbstractItemModel* rows = app_->shuttle_store().windows();
    EXPECT_EQ(rows->data(rows->index(0, 0), rows->roleNames().key("caption")).toString(), "Editor");
    raise("shuttle_window", Q_ARG(QString, "7"), Q_ARG(QString, "down"));
    ASSERT_TRUE(pump_until([&] { return !kwin.moves().empty(); }));
    EXPECT_EQ(kwin.moves(), (std::vector<std::pair<std::string, std::string>>{{"7", "bottom"}}));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(err_.lines_starting("[shuttle] refresh error: ").size(), 1u) << err_.text();
    EXPECT_EQ(err_.lines_starting("[warn] KWin").size(), 1u);
}

// The real window manager, on a private bus whose KWin takes 2 s to list the
// windows. Refresh taps while a list is under way are neither lost nor
// served one by one: one more list follows, and it is the one shown.
TEST_F(Desktop, RefreshTapsDuringASlowListAreMergedIntoOneMore) {
    test::PrivateBus bus;
    test::FakeKWin kwin(bus.address());
    kwin.answer("listWindows", test::Answer::reply_after(2s, R"([["1","Before","DP-1"]])"));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    start({}, /*mock=*/false);
    ui::ShuttleStore& store = app_->shuttle_store();
    std::vector<std::vector<std::string>> shown;
    QObject::connect(&store, &ui::ShuttleStore::windows_changed, [&] {
        std::vector<std::string> captions;
        QAbstractItemModel* model = store.windows();
        const int role = model->roleNames().key("caption");
        for (int r = 0; r < model->rowCount(); ++r) {
            captions.push_back(model->data(model->index(r, 0), role).toString().toStdString());
        }
        shown.push_back(std::move(captions));
    });

    raise("refresh_windows");
    ASSERT_TRUE(pump_until([&] { return kwin.calls("listWindows") == 1; }));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The desktop changes while the first list is under way.
    kwin.answer("listWindows",
                test::Answer::reply_after(2s, R"([["2","After","DP-2"],["3","Also after",""]])"));
    for (int i = 0; i < 3; ++i) {
        raise("refresh_windows");
    }
    ASSERT_TRUE(pump_until([&] { return shown.size() == 2; }, 20s)) << err_.text();
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(kwin.calls("listWindows"), 2);
    EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{"Before"}, {"After", "Also after"}}));
    EXPECT_TRUE(err_.lines_starting("[shuttle]").empty()) << err_.text();
}

// The real window manager, on a private bus whose KWin answers with a
// window titled by 50 MB: the interface goes on serving taps while the reply
// travels and is read, and the row shows the title cut to 1024 characters.
TEST_F(Desktop, AFiftyMegabyteTitleFreezesNothingAndIsShownCut) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's realloc copies the whole block every time, and
    // sd-bus grows its read buffer to the message's size on every read of
    // the socket: a reply of 50 MB alone takes it seconds. The sanitizer
    // build sends 5 MB.
    const std::size_t title_bytes = std::size_t(5) << 20;
#else
    const std::size_t title_bytes = std::size_t(50) << 20;
#endif
    test::PrivateBus bus;
    test::FakeKWin kwin(bus.address());
    const std::string title(title_bytes, 'T');
    kwin.answer("listWindows", test::Answer::reply(R"([{"id":"w1","caption":")" + title +
                                                   R"(","output":"eDP-1"}])"));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    start({}, /*mock=*/false);
    app_->set_desktop_mode(true);
    QQuickWindow& window = app_->window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The loop runs once the backends are built: a first key tells.
    test::Capture out(1);
    QQuickItem* key = test::find_item(window.contentItem(), "key_q");
    ASSERT_NE(key, nullptr);
    const QPoint centre = key->mapToScene(QPointF(key->width() / 2, key->height() / 2)).toPoint();
    auto served = [&] { return out.lines_starting("[mock-input]").size(); };
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre);
    const bool loop_runs = pump_until([&] { return served() == 1; });
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // Refresh, then a tap every 100 ms until the rows have come: each tap
    // is served within a second.
    ui::ShuttleStore& store = app_->shuttle_store();
    auto rows = [&] { return store.windows() ? store.windows()->rowCount() : 0; };
    raise("refresh_windows");
    std::vector<double> waits;
    bool all_served = loop_runs;
    const auto begin = std::chrono::steady_clock::now();
    while (all_served && (rows() == 0 || waits.size() < 3) &&
           std::chrono::steady_clock::now() - begin < 30s) {
        const auto tapped = std::chrono::steady_clock::now();
        const std::size_t before = served();
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre);
        all_served = pump_until([&] { return served() > before; }, 1s);
        waits.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - tapped).count());
        pump_until([] { return false; }, 100ms);
    }
    const bool listed = pump_until([&] { return rows() == 1; });
    const auto log = err_.text();
    out.restore();
    ASSERT_TRUE(loop_runs) << log;
    EXPECT_TRUE(all_served) << "a tap waited more than a second";
    ASSERT_TRUE(listed) << log;
    std::printf("a %zu MB title: %zu taps while it came, the longest served in %.3f s\n",
                title_bytes >> 20, waits.size(), *std::max_element(waits.begin(), waits.end()));
    EXPECT_EQ(kwin.calls("listWindows"), 1);

    // The row, on the window-shuttle tab.
    app_->set_active_tab(3);
    pump();
    QQuickItem* caption = test::find_item(window.contentItem(), "captionText");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->property("text").toString(), QString(1024, 'T'));
}

TEST_F(Desktop, TappedKeysReachTheMockInjectorInTheOrderTapped) {
    start({});
    QQuickWindow& window = app_->window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Keys by the name they send; "shift" is the shift key.
    const std::vector<std::string> taps = {"q",     "shift",     "a",     "Tab",   "5",
                                           "shift", "BackSpace", "space", "Return"};
    test::Capture out(1);
    for (const std::string& name : taps) {
        // Searched through the visual tree: the keys come from repeaters.
        QQuickItem* key =
            test::find_item(window.contentItem(), QString::fromStdString("key_" + name));
        ASSERT_NE(key, nullptr) << name;
        const QPoint centre =
            key->mapToScene(QPointF(key->width() / 2, key->height() / 2)).toPoint();
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre);
    }
    const std::vector<std::string> expected = {
        "[mock-input] press_key: \"q\"",         "[mock-input] press_key: \"A\"",
        "[mock-input] press_key: \"Tab\"",       "[mock-input] press_key: \"5\"",
        "[mock-input] press_key: \"BackSpace\"", "[mock-input] press_key: \"space\"",
        "[mock-input] press_key: \"Return\"",
    };
    const bool all =
        pump_until([&] { return out.lines_starting("[mock-input]").size() >= expected.size(); });
    out.restore();
    EXPECT_TRUE(all) << out.text();
    EXPECT_EQ(out.lines_starting("[mock-input]"), expected);
}

} // namespace
} // namespace vanter
