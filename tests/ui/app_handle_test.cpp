// The root component as the program uses it, on Qt's offscreen platform.
// ctest runs every case in a process of its own, so each case decides
// whether an application object exists.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QFont>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "make_app.hpp"
#include "quick_items.hpp"
#include "ui/app_handle.hpp"
#include "ui/store_feed.hpp"
#include "ui/stores.hpp"
#include "ui/text_widths.hpp"

using namespace vanter;
using test::make_app;
using ui::App;

namespace {

// Runs the event loop for one turn: what was posted before this call runs,
// then the loop ends.
void spin() {
    // The exit is asked for from inside the loop, since an exit called before exec() would have no
    // effect.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

} // namespace

// The handle here was never tied to an App. The flag shows that the function was not run on the
// spot either, which a failed result alone would not tell.
TEST(App, PostingWithoutAnEventLoopFailsAndDropsTheFunction) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    ui::WeakApp weak;
    bool ran = false;
    auto posted = weak.post([&](App&) { ran = true; });
    EXPECT_FALSE(posted);
    EXPECT_FALSE(ran);
}

// The list models and histories start as null, not as empty models, and the window starts hidden.
// A changed default in a store has to be changed here too.
TEST(App, StartsWithTheStoresInitialValues) {
    App app = make_app();
    EXPECT_EQ(app.active_tab(), 0);
    EXPECT_FALSE(app.window().isVisible());
    EXPECT_EQ(app.app_store().apps(), nullptr);
    EXPECT_FALSE(app.app_store().running());
    EXPECT_EQ(app.app_store().running_app_name(), "");
    EXPECT_EQ(app.shuttle_store().windows(), nullptr);
    const ui::StatsStore& s = app.stats_store();
    EXPECT_EQ(s.clock(), "--:--");
    EXPECT_EQ(s.mem_total(), 16.0f);
    EXPECT_EQ(s.mem_used(), 0.0f);
    EXPECT_EQ(s.battery_percent(), 0.0f);
    EXPECT_FALSE(s.battery_charging());
    EXPECT_EQ(s.cpu_usage(), 0.0f);
    EXPECT_EQ(s.cpu_temp(), 0.0f);
    EXPECT_EQ(s.gpu_usage(), 0.0f);
    EXPECT_EQ(s.gpu_temp(), 0.0f);
    EXPECT_EQ(s.cpu_history(), nullptr);
    EXPECT_EQ(s.gpu_history(), nullptr);
    EXPECT_EQ(s.mem_history(), nullptr);
    EXPECT_EQ(app.window().title(), "Vanter");
}

// The handler is for changes that come from the interface. If the program's own write reached it
// as well, a handler that sets the tab in turn would be called for its own work.
TEST(App, ActiveTabWrittenByTheProgramRaisesNothing) {
    App app = make_app();
    int raised = 0;
    app.on_active_tab_changed([&](int) { ++raised; });
    app.set_active_tab(2);
    EXPECT_EQ(app.active_tab(), 2);
    EXPECT_EQ(raised, 0);
}

TEST(App, ASecondHandlerReplacesTheFirst) {
    App app = make_app();
    std::vector<std::string> calls;
    app.on_launch_app([&](int i) { calls.push_back("first " + std::to_string(i)); });
    app.on_launch_app([&](int i) { calls.push_back("second " + std::to_string(i)); });
    // The callback is invoked on the window by name, the way the markup would raise it. Had
    // handlers been added up instead of replaced, the list would also hold "first 3".
    QMetaObject::invokeMethod(&app.window(), "launch_app", Q_ARG(int, 3));
    EXPECT_EQ(calls, std::vector<std::string>{"second 3"});
    // A callback without a handler does nothing.
    QMetaObject::invokeMethod(&app.window(), "ui_focus_changed", Q_ARG(bool, true));
}

TEST(App, CallbacksReachTheirHandlersWithTheirArguments) {
    App app = make_app();
    std::vector<std::string> calls;
    app.on_key_pressed([&](const std::string& k) { calls.push_back("key " + k); });
    app.on_shuttle_window(
        [&](const std::string& id, const std::string& d) { calls.push_back(id + " " + d); });
    app.on_refresh_windows([&] { calls.push_back("refresh"); });
    app.on_close_app([&] { calls.push_back("close"); });
    QQuickWindow* w = &app.window();
    // The letter is outside ASCII on purpose: it arrives as a UTF-16 QString and must reach the
    // handler as the UTF-8 bytes that the narrow literal below holds.
    QMetaObject::invokeMethod(w, "key_pressed", Q_ARG(QString, QStringLiteral("é")));
    QMetaObject::invokeMethod(w, "shuttle_window", Q_ARG(QString, QStringLiteral("7")),
                              Q_ARG(QString, QStringLiteral("Up")));
    QMetaObject::invokeMethod(w, "refresh_windows");
    QMetaObject::invokeMethod(w, "close_app");
    EXPECT_EQ(calls, (std::vector<std::string>{"key é", "7 Up", "refresh", "close"}));
}

TEST(App, PopulateFillsOneRowPerEntryInOrder) {
    App app = make_app();
    // The second entry has no address and the last has an empty one; both become an empty string
    // in the row. The first two are otherwise equal and must still give two rows, so nothing is
    // merged.
    ui::populate_app_store(
        app,
        {{"A", "a", "run a", "http://x"}, {"A", "a", "run a", std::nullopt}, {"", "", "", ""}});
    auto rows = app.app_store().app_rows();
    ASSERT_EQ(rows.size(), 3u);
    // The row's fields stand in another order than the entry's: "run a" is third in the entry and
    // first in the row, and "A" goes the other way.
    EXPECT_EQ(rows[0], (ui::AppEntryData{"run a", "a", "A", "http://x"}));
    EXPECT_EQ(rows[1], (ui::AppEntryData{"run a", "a", "A", ""}));
    EXPECT_EQ(rows[2], (ui::AppEntryData{"", "", "", ""}));
    EXPECT_EQ(app.app_store().apps()->rowCount(), 3);
    // Filling with nothing leaves a model of zero rows, which differs from the null a store has
    // before its first filling.
    ui::populate_app_store(app, {});
    EXPECT_NE(app.app_store().apps(), nullptr);
    EXPECT_EQ(app.app_store().apps()->rowCount(), 0);
}

// A write of what a store already holds announces nothing, so nothing that
// shows it is drawn again. Floats compare bitwise: NaN over NaN is no
// change, -0 over 0 is one.
TEST(Stores, AnnounceOnlyRealChanges) {
    App app = make_app();
    ui::StatsStore& st = app.stats_store();
    int announced = 0;
    using S = ui::StatsStore;
    // All the signals feed one counter, so the numbers below are running totals, and a signal
    // raised for the wrong property spoils them as well.
    for (auto signal :
         {&S::battery_charging_changed, &S::battery_percent_changed, &S::clock_changed,
          &S::cpu_history_changed, &S::cpu_temp_changed, &S::cpu_usage_changed,
          &S::gpu_history_changed, &S::gpu_temp_changed, &S::gpu_usage_changed,
          &S::mem_history_changed, &S::mem_total_changed, &S::mem_used_changed}) {
        QObject::connect(&st, signal, [&] { ++announced; });
    }
    // Each value is written back as it was read, so any count above zero means a setter announces
    // without comparing.
    st.set_battery_charging(st.battery_charging());
    st.set_battery_percent(st.battery_percent());
    st.set_clock(st.clock());
    st.set_cpu_temp(st.cpu_temp());
    st.set_cpu_usage(st.cpu_usage());
    st.set_gpu_temp(st.gpu_temp());
    st.set_gpu_usage(st.gpu_usage());
    st.set_mem_total(st.mem_total());
    st.set_mem_used(st.mem_used());
    EXPECT_EQ(announced, 0);
    // The first NaN replaces 0 and counts, the second has the same bits and does not, and -0 over
    // 0 differs in its sign bit and counts: two in all. A plain == would get both the repeated NaN
    // and the -0 wrong.
    st.set_cpu_temp(std::nanf(""));
    st.set_cpu_temp(std::nanf(""));
    st.set_gpu_temp(-0.0f);
    EXPECT_EQ(announced, 2);

    const float nan = std::nanf("");
    // The three histories were null, so each gets its first model and announces it, even the empty
    // one: 2 + 3 = 5.
    st.set_histories({1, nan}, {3}, {});
    EXPECT_EQ(announced, 5);
    QAbstractItemModel* cpu = st.cpu_history();
    QAbstractItemModel* mem = st.mem_history();
    // Equal contents keep the model objects too, so views bound to them need not rebuild. The NaN
    // inside shows that the elements are compared bitwise as well.
    st.set_histories({1, nan}, {3}, {});
    EXPECT_EQ(announced, 5);
    EXPECT_EQ(st.cpu_history(), cpu);
    // Only the second list differs, so just the GPU history is announced, giving 6, and the other
    // two keep their models.
    st.set_histories({1, nan}, {3, 4}, {});
    EXPECT_EQ(announced, 6);
    EXPECT_EQ(st.cpu_history(), cpu);
    EXPECT_EQ(st.mem_history(), mem);

    ui::ShuttleStore& shuttle = app.shuttle_store();
    QObject::connect(&shuttle, &ui::ShuttleStore::windows_changed, [&] { ++announced; });
    // The first rows make the count 7, the equal ones leave it there, and the changed screen name
    // makes it 8. A change brings a new model object, not an edit of the old one.
    shuttle.set_window_rows({{"Editor", "a1", "DP-1"}});
    QAbstractItemModel* windows = shuttle.windows();
    shuttle.set_window_rows({{"Editor", "a1", "DP-1"}});
    EXPECT_EQ(shuttle.windows(), windows);
    shuttle.set_window_rows({{"Editor", "a1", "DP-2"}});
    EXPECT_NE(shuttle.windows(), windows);
    EXPECT_EQ(announced, 8);
}

// The markup's singletons are the App's own stores, so what the program
// writes there is what the interface shows.
TEST(App, TheMarkupReadsTheAppsStores) {
    App app = make_app();
    QQmlEngine& engine = app.engine();
    // Asks the engine for the singleton that the markup would see under this name; comparing
    // addresses then rules out a second instance with equal values.
    auto instance = [&](const char* name) {
        return engine.singletonInstance<QObject*>(qmlTypeId("Vanter", 1, 0, name));
    };
    EXPECT_EQ(instance("AppStore"), &app.app_store());
    EXPECT_EQ(instance("ShuttleStore"), &app.shuttle_store());
    EXPECT_EQ(instance("StatsStore"), &app.stats_store());
    EXPECT_EQ(instance("StylePalette"), &app.palette());

    ui::populate_app_store(
        app, {{"A", "a", "run a", {}}, {"B", "b", "run b", {}}, {"C", "c", "run c", {}}});
    QQuickItem* root = app.window().contentItem();
    app.set_active_tab(2); // the apps page is built when it is first shown
    QQuickItem* list = test::find_item(root, "appList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 3);
    // The text for an empty list must be absent from the tree, not merely hidden, since find_item
    // does not look at visibility.
    EXPECT_EQ(test::find_item(root, "emptyText"), nullptr);
    QQuickItem* apps_button = test::find_item(root, "appsButton");
    ASSERT_NE(apps_button, nullptr);
    // The button found before is kept and asked again after each change, so its icon has to follow
    // the store through a binding, without the item being rebuilt.
    app.app_store().set_running(true);
    app.app_store().set_running_app_name("B");
    EXPECT_EQ(apps_button->property("icon").toString(), "✕");
    QQuickItem* banner_text = test::find_item(root, "bannerText");
    ASSERT_NE(banner_text, nullptr);
    EXPECT_EQ(banner_text->property("text").toString(), "Running: B");
    app.app_store().set_running(false);
    EXPECT_EQ(apps_button->property("icon").toString(), "🚀");
    app.stats_store().set_clock("12:34");
    QQuickItem* clock = test::find_item(root, "clockText");
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->property("text").toString(), "12:34");
}

// The fonts set up ahead of the markup are exactly those of the texts that
// the first frame shows: the keyboard page and the bars. The pages hidden
// at start are built after that frame, with fonts of their own.
TEST(App, TheFontsSetUpAheadAreThoseOfTheFirstFrame) {
    App app = make_app();
    auto fonts_in = [](QQuickItem* root) {
        std::set<std::pair<int, bool>> used;
        auto collect = [&](auto&& self, QQuickItem* item) -> void {
            // Text items are recognised by their class name, so no private Qt header is needed,
            // and types derived from QQuickText count too.
            if (item->inherits("QQuickText")) {
                const QFont font = item->property("font").value<QFont>();
                // A font is reduced to its pixel size and whether it is at least bold. The set
                // merges repeats, so ten texts in one font count once, as in the set it is
                // compared with.
                used.insert({font.pixelSize(), font.weight() >= QFont::Bold});
            }
            // The lambda is handed to itself as an argument because it cannot name itself to
            // recurse.
            for (QQuickItem* child : item->childItems()) {
                self(self, child);
            }
        };
        collect(collect, root);
        return used;
    };
    std::set<std::pair<int, bool>> ahead;
    for (const ui::InterfaceFont& f : ui::interface_fonts()) {
        ahead.insert({f.pixel_size, f.bold});
    }
    QQuickItem* root = app.window().contentItem();
    // Were this page already built, its fonts would be collected too and the comparison would no
    // longer be about the first frame.
    ASSERT_EQ(test::find_item(root, "statsPage"), nullptr);
    EXPECT_EQ(fonts_in(root), ahead);

    // The statistics values were among the fonts once set up ahead; they
    // come with their page now.
    app.set_active_tab(1);
    ASSERT_NE(test::find_item(root, "statsPage"), nullptr);
    EXPECT_TRUE(fonts_in(root).contains({48, true}));
    EXPECT_FALSE(ahead.contains({48, true}));
}

TEST(App, WeakHandlesUpgradeOnlyOnTheInterfaceThreadWhileTheAppLives) {
    std::optional<App> app = make_app();
    ui::WeakApp weak = app->weak();
    EXPECT_TRUE(weak.upgrade());
    // Starts as true, so the false below can only come from the other thread's attempt. The join
    // comes before the check and before the App goes.
    std::atomic<bool> upgraded_elsewhere{true};
    std::thread([&] { upgraded_elsewhere = weak.upgrade().has_value(); }).join();
    EXPECT_FALSE(upgraded_elsewhere);
    app.reset();
    EXPECT_FALSE(weak.upgrade());
}

TEST(App, PostedFunctionsRunOnTheInterfaceThreadAndAreSkippedOnceTheAppIsGone) {
    std::optional<App> app = make_app();
    ui::WeakApp weak = app->weak();
    // Needs no lock although another thread posts: the functions run in spin(), on this thread,
    // after the poster has been joined.
    std::vector<int> ran;
    std::thread poster([&] {
        ASSERT_TRUE(weak.post([&](App& a) {
            ran.push_back(1);
            a.app_store().set_running(true);
        }));
    });
    poster.join();
    spin();
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_TRUE(app->app_store().running());

    // Posting succeeds because the App still lives at that moment. It goes before the loop turns,
    // so the queued function has to notice that when its turn comes and leave the list at its
    // single 1.
    ASSERT_TRUE(weak.post([&](App&) { ran.push_back(2); }));
    app.reset();
    spin();
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(App, CreatingOnAnotherThreadThanThePlatformsFails) {
    // Made first, so that the platform belongs to this thread before the other one tries.
    App app = make_app();
    std::optional<std::string> error;
    std::thread([&] {
        auto other = App::create();
        if (!other) {
            error = other.error().message();
        }
    }).join();
    // Stays empty when the creation succeeds, so this also catches an App made on the wrong
    // thread.
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "the interface platform already runs on another thread");
}
