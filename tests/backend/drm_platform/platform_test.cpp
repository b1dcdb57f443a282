// Game mode's Qt platform with the real interface and Qt Quick's software
// renderer: what lands in the persistent picture, what a change repaints,
// and the animation clock. ctest runs each case in a process of its own, so
// each one installs the platform afresh.
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QVariantAnimation>
#include <QtPlugin>

#include "backend/drm_platform/software_window.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"

Q_IMPORT_PLUGIN(VanterDrmIntegrationPlugin)

using namespace vanter;
using backend::PixelRect;
using backend::drm_platform::SoftwareWindow;

namespace {

constexpr std::uint32_t W = 1620;
constexpr std::uint32_t H = 1080;

struct Platform {
    std::shared_ptr<SoftwareWindow> window = std::make_shared<SoftwareWindow>(W, H);
    std::chrono::nanoseconds now{0};
    std::optional<ui::App> app;

    Platform() {
        auto installed = backend::drm_platform::install_qpa(window, [this] { return now; });
        EXPECT_TRUE(installed) << installed.error().message();
        auto created = ui::App::create();
        if (!created) {
            ADD_FAILURE() << created.error().message();
            std::abort();
        }
        app.emplace(std::move(*created));
        app->window().show();
    }

    // The toolkit's part of a render pass.
    void pass() {
        window->update_timers_and_animations();
        window->render();
    }

    std::uint32_t at(int x, int y) const { return window->image().pixel(x, y); }
};

QRect bounds(const std::vector<PixelRect>& rects) {
    QRect r;
    for (const PixelRect& p : rects) {
        r |= QRect(p.x, p.y, p.width, p.height);
    }
    return r;
}

} // namespace

TEST(Platform, TheWindowCoversTheScreenAndTheFirstRenderPaintsAllOfIt) {
    Platform p;
    p.pass();
    EXPECT_EQ(p.app->window().size(), QSize(W, H));
    EXPECT_EQ(bounds(p.window->take_dirty()), QRect(0, 0, W, H));
    // Top bar, page background below the keyboard, tab bar: opaque words.
    EXPECT_EQ(p.at(4, 4), 0xff16213eu);
    EXPECT_EQ(p.at(W - 4, H - 2), 0xff16213eu);
    EXPECT_EQ(p.at(2, 60), 0xff1a1a2eu);
}

TEST(Platform, AnIdlePassRepaintsNothing) {
    Platform p;
    p.pass();
    (void)p.window->take_dirty();
    const QImage before = p.window->image().copy();
    p.pass();
    p.pass();
    EXPECT_TRUE(p.window->take_dirty().empty());
    EXPECT_EQ(p.window->image(), before);
}

TEST(Platform, AClockChangeRepaintsOnlyItsRegionAndMatchesAFullRepaint) {
    Platform p;
    p.app->stats_store().set_clock(QStringLiteral("07:05"));
    p.pass();
    (void)p.window->take_dirty();
    const QImage before = p.window->image().copy();

    p.app->stats_store().set_clock(QStringLiteral("07:06"));
    p.pass();
    const std::vector<PixelRect> dirty = p.window->take_dirty();
    ASSERT_FALSE(dirty.empty());
    QRegion region;
    for (const PixelRect& r : dirty) {
        region += QRect(r.x, r.y, r.width, r.height);
    }
    // The clock sits at the left of the 40-pixel top bar.
    EXPECT_TRUE(QRect(0, 0, W / 4, 40).contains(region.boundingRect()))
        << "repainted " << region.boundingRect().x() << "," << region.boundingRect().y() << " "
        << region.boundingRect().width() << "x" << region.boundingRect().height();

    const QImage& after = p.window->image();
    int changed = 0;
    for (int y = 0; y < int(H); ++y) {
        for (int x = 0; x < int(W); ++x) {
            if (after.pixel(x, y) != before.pixel(x, y)) {
                ++changed;
                ASSERT_TRUE(region.contains(QPoint(x, y))) << "pixel " << x << "," << y;
            }
        }
    }
    EXPECT_GT(changed, 0) << "the new clock text was not drawn";

    // A fresh render of the whole scene gives the same picture.
    const QImage full = p.app->window().grabWindow().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(full.size(), after.size());
    EXPECT_EQ(full, after);
}

TEST(Platform, AnimationsRunOnThePlatformClockFromTheirStart) {
    Platform p;
    p.now = std::chrono::seconds(100);
    p.pass();
    QVariantAnimation animation;
    animation.setStartValue(0.0);
    animation.setEndValue(1000.0);
    animation.setDuration(1000);
    animation.start();
    p.pass();
    EXPECT_EQ(animation.currentTime(), 0);
    p.now += std::chrono::milliseconds(250);
    p.pass();
    EXPECT_EQ(animation.currentTime(), 250);
    p.now += std::chrono::milliseconds(1000);
    p.pass();
    EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
}

TEST(Platform, InstallingTwiceFails) {
    auto window = std::make_shared<SoftwareWindow>(W, H);
    auto clock = [] { return std::chrono::nanoseconds(0); };
    ASSERT_TRUE(backend::drm_platform::install_qpa(window, clock));
    EXPECT_FALSE(backend::drm_platform::install_qpa(window, clock));
}
