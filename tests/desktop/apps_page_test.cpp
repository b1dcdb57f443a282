// The apps page end to end in desktop mode with the mocks, on the offscreen
// platform: taps on the page's own tiles and on the apps tab button travel
// through the command queue to the backend loop and the launcher, and the
// running state they post comes back to the page.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "app.hpp"
#include "backend_thread.hpp"
#include "capture.hpp"
#include "qt_events.hpp"
#include "quick_items.hpp"
#include "temp_dir.hpp"
#include "ui/store_feed.hpp"
#include "ui/stores.hpp"

namespace vanter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pump_until;

// The tile of this row in the app list, while it exists.
QQuickItem* tile_of(QQuickItem* list, int row) {
    auto* content = list ? list->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!content) {
        return nullptr;
    }
    for (QQuickItem* child : content->childItems()) {
        if (child->property("minimumWidth").isValid() && child->property("index").toInt() == row) {
            return child;
        }
    }
    return nullptr;
}

// A press and a release at the item's centre, through the window.
void tap(QQuickWindow& window, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppsPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Each entry leaves a mark with the pid of its shell; the second one
        // then stays until it is stopped.
        std::ofstream toml(dir_ / "apps.toml");
        for (const char* name : {"first", "second", "third"}) {
            const std::string mark = (dir_ / (std::string(name) + ".mark")).string();
            toml << "[[app]]\nname = \"" << name << " app\"\nicon = \"🖥\"\nexec = \"echo $$ > '"
                 << mark << "'" << (std::string(name) == "second" ? "; exec sleep 60" : "")
                 << "\"\n\n";
        }
    }

    void TearDown() override {
        app_.reset();
        if (stopped_) {
            EXPECT_TRUE(stopped_->wait_for(2500ms));
        }
    }

    // Desktop mode's start-up as the entry does it.
    void start() {
        Config config;
        config.mock = true;
        config.apps_config = (dir_ / "apps.toml").string();
        auto created = ui::App::create();
        ASSERT_TRUE(created) << created.error().message();
        app_.emplace(std::move(*created));
        std::vector<AppEntry> apps = load_apps(config);
        ASSERT_EQ(apps.size(), 3u);
        ui::populate_app_store(*app_, apps);
        auto [tx, rx] = make_command_queue();
        wire_callbacks(*app_, std::move(tx));
        auto started = start_backend_thread(
            BackendThreadArgs{config, std::move(apps), std::move(rx), app_->weak()});
        ASSERT_TRUE(started);
        stopped_ = *started;
        app_->window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app_->window()));
    }

    QQuickItem* item(const char* name) {
        return test::find_item(app_->window().contentItem(), QString::fromUtf8(name));
    }

    test::Capture err_{2};
    test::TempDir dir_{"vanter-apps-page"};
    std::optional<ui::App> app_;
    std::shared_ptr<BackendStopped> stopped_;
};

TEST_F(AppsPage, ATapOnTheSecondTileRunsItAndTheCloseButtonEndsIt) {
    start();
    QQuickWindow& window = app_->window();
    ui::AppStore& store = app_->app_store();

    tap(window, item("appsButton"));
    ASSERT_EQ(app_->active_tab(), 2);
    QQuickItem* list = item("appList");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(pump_until([&] { return tile_of(list, 2) != nullptr; }));
    tap(window, tile_of(list, 1));

    ASSERT_TRUE(pump_until([&] { return store.running(); }));
    EXPECT_EQ(store.running_app_name(), "second app");
    ASSERT_TRUE(pump_until([&] { return fs::exists(dir_ / "second.mark"); }));
    ASSERT_TRUE(pump_until([&] { return read_file(dir_ / "second.mark").ends_with("\n"); }));
    const pid_t pid = std::stoi(read_file(dir_ / "second.mark"));
    EXPECT_FALSE(fs::exists(dir_ / "first.mark"));
    EXPECT_FALSE(fs::exists(dir_ / "third.mark"));

    // The banner alone, and the apps button offers to close.
    QQuickItem* banner = item("bannerText");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->property("text").toString(), "Running: second app");
    EXPECT_EQ(item("appList"), nullptr);
    EXPECT_EQ(item("pageTitle"), nullptr);
    EXPECT_EQ(item("appsButton")->property("icon").toString(), "✕");
    EXPECT_EQ(::kill(pid, 0), 0);

    // "✕" stops the app; its exit report brings the list back.
    tap(window, item("appsButton"));
    ASSERT_TRUE(pump_until([&] { return !store.running(); }));
    EXPECT_EQ(store.running_app_name(), "");
    EXPECT_EQ(app_->active_tab(), 2);
    QQuickItem* again = item("appList");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->property("count").toInt(), 3);
    EXPECT_EQ(again->property("contentY").toDouble(), 0.0);
    EXPECT_EQ(item("runningBanner"), nullptr);
    EXPECT_EQ(item("appsButton")->property("icon").toString(), "🚀");
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(err_.lines_starting("[launcher] started 'second app'").size(), 1u) << err_.text();
    EXPECT_EQ(err_.lines_starting("[apps] app 'second app' exited").size(), 1u) << err_.text();
}

} // namespace
} // namespace vanter
