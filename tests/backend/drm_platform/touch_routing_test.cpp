// The render loop's touch routing, into a real Qt Quick window on Qt's
// offscreen platform through the Qt pointer sink, and into the compositor's
// touch channel. A recorder beside the sink shows exactly which pointer
// events the window was handed.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/drm_platform/qt_pointer_sink.hpp"
#include "backend/drm_platform/touch.hpp"
#include "capture.hpp"
#include "qt_events.hpp"

namespace vanter::backend::drm_platform {
namespace {

using compositor::TouchPhase;
using Kind = TouchEvent::Kind;

// The interface as far as these tests need it: the top bar, a card that
// can be dragged, a tap target in the band, and the tab bar.
constexpr const char* kWindow = R"(
import QtQuick
Window {
    width: 1620; height: 1080; visible: true
    property int topClicks: 0
    property bool topPressed: topArea.pressed
    property int taps: 0
    property int tabClicks: 0
    property real cardX: card.x
    property real cardY: card.y
    MouseArea {
        id: topArea
        x: 0; y: 0; width: 1620; height: 40
        onClicked: topClicks++
    }
    Rectangle {
        id: card
        x: 100; y: 100; width: 200; height: 200
        MouseArea { anchors.fill: parent; drag.target: card }
    }
    Rectangle {
        x: 800; y: 500; width: 100; height: 100
        TapHandler { onTapped: taps++ }
    }
    MouseArea {
        x: 0; y: 1024; width: 1620; height: 56
        onClicked: tabClicks++
    }
}
)";

struct Pointer {
    enum What { Press, Move, Release } what;
    float x, y;
    bool operator==(const Pointer&) const = default;
};
void PrintTo(const Pointer& p, std::ostream* os) {
    *os << (p.what == Pointer::Press  ? "press"
            : p.what == Pointer::Move ? "move"
                                      : "release")
        << "(" << p.x << "," << p.y << ")";
}

// Records each pointer event, then hands it to the window.
class Tee final : public PointerSink {
public:
    explicit Tee(PointerSink& next)
        : next_(next) {}
    void press(float x, float y) override {
        seen.push_back({Pointer::Press, x, y});
        next_.press(x, y);
    }
    void move(float x, float y) override {
        seen.push_back({Pointer::Move, x, y});
        next_.move(x, y);
    }
    void release(float x, float y) override {
        seen.push_back({Pointer::Release, x, y});
        next_.release(x, y);
    }
    std::vector<Pointer> seen;

private:
    PointerSink& next_;
};

struct ClientTouch {
    double x, y;
    TouchPhase phase;
    bool operator==(const ClientTouch&) const = default;
};
void PrintTo(const ClientTouch& t, std::ostream* os) {
    *os << int(t.phase) << "(" << t.x << "," << t.y << ")";
}

class TouchRouting : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "touch_routing_test";
        static char* argv[] = {name, nullptr};
        app = new QGuiApplication(argc, argv);
    }
    // Before the program's own statics go, which Qt's clean-up still uses.
    static void TearDownTestSuite() { delete app; }
    static inline QGuiApplication* app = nullptr;

    void SetUp() override {
        ::unsetenv("VANTER_DEBUG_TOUCH");
        QQmlComponent component(&engine);
        component.setData(kWindow, QUrl());
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        ASSERT_TRUE(window) << component.errorString().toStdString();
        ASSERT_TRUE(test::pump_until([&] { return window->isExposed(); }));
        sink = std::make_unique<QtPointerSink>(window.get());
        tee = std::make_unique<Tee>(*sink);
        auto [tx, rx] = core::make_event_loop_channel<compositor::TouchEvent>();
        client = std::move(rx);
        router = std::make_unique<TouchRouter>(*tee, std::move(tx));
    }

    int property(const char* name) const { return window->property(name).toInt(); }

    void route(Kind kind, float x, float y, bool client_seen = true, int tab = 2) {
        router->route({kind, x, y}, client_seen, tab);
    }
    void tap(float x, float y, bool client_seen = true, int tab = 2) {
        route(Kind::Down, x, y, client_seen, tab);
        route(Kind::Up, 0, 0, client_seen, tab);
    }

    std::vector<ClientTouch> client_touches() {
        std::vector<ClientTouch> got;
        client.dispatch(
            [&](compositor::TouchEvent t) {
                got.push_back({t.x, t.y, t.phase});
            },
            [] {});
        return got;
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QtPointerSink> sink;
    std::unique_ptr<Tee> tee;
    core::EventLoopReceiver<compositor::TouchEvent> client;
    std::unique_ptr<TouchRouter> router;
};

// A tap's handlers have run when the release returns: no event loop turn.
TEST_F(TouchRouting, ATapIsHandledBeforeRouteReturns) {
    tap(850, 550, false, 0);
    EXPECT_EQ(property("taps"), 1);
    tap(850, 1050, false, 0);
    EXPECT_EQ(property("tabClicks"), 1);
    EXPECT_EQ(tee->seen, (std::vector<Pointer>{{Pointer::Press, 850, 550},
                                               {Pointer::Release, 850, 550},
                                               {Pointer::Press, 850, 1050},
                                               {Pointer::Release, 850, 1050}}));
}

TEST_F(TouchRouting, ADragMovesTheCardAsOnADesktop) {
    route(Kind::Down, 150, 150, false, 0);
    for (int step = 1; step <= 10; ++step) {
        route(Kind::Motion, 150 + 20 * step, 150 + 10 * step, false, 0);
    }
    route(Kind::Up, 0, 0, false, 0);
    // The drag starts past Qt's threshold; from there the card follows.
    EXPECT_GT(window->property("cardX").toDouble(), 250);
    EXPECT_GT(window->property("cardY").toDouble(), 150);
    EXPECT_EQ(tee->seen.back(), (Pointer{Pointer::Release, 350, 250}));
    EXPECT_TRUE(client_touches().empty());
}

// The band's edges, with a client shown on the apps tab.
TEST_F(TouchRouting, TheClientBandIsRows40To1023) {
    tap(500, 39.9f);
    EXPECT_EQ(property("topClicks"), 1);
    EXPECT_TRUE(client_touches().empty());

    tap(500, 40);
    EXPECT_EQ(client_touches(),
              (std::vector<ClientTouch>{{500, 0, TouchPhase::Down}, {0, 0, TouchPhase::Up}}));

    tap(500, 1023.5f);
    EXPECT_EQ(client_touches(),
              (std::vector<ClientTouch>{{500, 983.5, TouchPhase::Down}, {0, 0, TouchPhase::Up}}));
    tap(500, 1024);
    EXPECT_EQ(property("tabClicks"), 1);
    EXPECT_TRUE(client_touches().empty());
    EXPECT_EQ(tee->seen.size(), 4u);
}

// Only a gesture that begins in the band while a client is shown on the
// apps tab goes to the client.
TEST_F(TouchRouting, TheClientOnlyWhileShownOnTheAppsTab) {
    tap(850, 550, false, 2);
    tap(850, 550, true, 1);
    EXPECT_EQ(property("taps"), 2);
    EXPECT_TRUE(client_touches().empty());
}

TEST_F(TouchRouting, AGestureThatLeavesTheBandStaysWithTheClient) {
    route(Kind::Down, 600, 500);
    route(Kind::Motion, 600, 10);
    route(Kind::Motion, 610, 1070);
    route(Kind::Up, 0, 0);
    EXPECT_EQ(client_touches(), (std::vector<ClientTouch>{{600, 460, TouchPhase::Down},
                                                          {600, -30, TouchPhase::Motion},
                                                          {610, 1030, TouchPhase::Motion},
                                                          {0, 0, TouchPhase::Up}}));
    EXPECT_TRUE(tee->seen.empty());
    EXPECT_EQ(property("topClicks"), 0);
    EXPECT_EQ(property("tabClicks"), 0);
}

TEST_F(TouchRouting, AGestureFromTheTopBarStaysWithTheInterface) {
    route(Kind::Down, 300, 20);
    EXPECT_TRUE(window->property("topPressed").toBool());
    route(Kind::Motion, 300, 500);
    route(Kind::Up, 0, 0);
    EXPECT_EQ(tee->seen, (std::vector<Pointer>{{Pointer::Press, 300, 20},
                                               {Pointer::Move, 300, 500},
                                               {Pointer::Release, 300, 500}}));
    EXPECT_TRUE(client_touches().empty());
    // Released outside the bar: no click, and the bar is not left pressed.
    EXPECT_EQ(property("topClicks"), 0);
    EXPECT_FALSE(window->property("topPressed").toBool());
}

// Motion without Down is dropped; Up without Down releases at the last
// interface position, which clicks nothing.
TEST_F(TouchRouting, MotionAndUpWithoutDown) {
    route(Kind::Motion, 850, 550);
    route(Kind::Up, 0, 0);
    EXPECT_EQ(tee->seen, (std::vector<Pointer>{{Pointer::Release, 0, 0}}));
    tap(850, 550, false);
    route(Kind::Motion, 10, 10);
    route(Kind::Up, 0, 0);
    EXPECT_EQ(tee->seen.back(), (Pointer{Pointer::Release, 850, 550}));
    EXPECT_EQ(property("taps"), 1);
    EXPECT_EQ(property("topClicks"), 0);
    EXPECT_TRUE(client_touches().empty());
}

// The client went away during its gesture: the rest reaches the interface
// as moves and a release, which press nothing there.
TEST_F(TouchRouting, TheClientGoingAwayMidGestureHandsTheRestToTheInterface) {
    route(Kind::Down, 850, 550);
    router->clear_client_flag();
    route(Kind::Motion, 860, 560, false);
    route(Kind::Up, 0, 0, false);
    EXPECT_EQ(client_touches(), (std::vector<ClientTouch>{{850, 510, TouchPhase::Down}}));
    EXPECT_EQ(tee->seen,
              (std::vector<Pointer>{{Pointer::Move, 860, 560}, {Pointer::Release, 860, 560}}));
    EXPECT_EQ(property("taps"), 0);
    // The next gesture is the interface's as usual.
    tap(850, 550, false);
    EXPECT_EQ(property("taps"), 1);
}

TEST_F(TouchRouting, ANewDownDecidesItsSideAfresh) {
    route(Kind::Down, 850, 550);
    route(Kind::Down, 300, 20);
    route(Kind::Up, 0, 0);
    EXPECT_EQ(client_touches(), (std::vector<ClientTouch>{{850, 510, TouchPhase::Down}}));
    EXPECT_EQ(tee->seen,
              (std::vector<Pointer>{{Pointer::Press, 300, 20}, {Pointer::Release, 300, 20}}));
    EXPECT_EQ(property("topClicks"), 1);
}

// A compositor that has ended loses the touches; nothing else changes.
TEST_F(TouchRouting, AGoneCompositorIsIgnored) {
    client = core::EventLoopReceiver<compositor::TouchEvent>();
    route(Kind::Down, 850, 550);
    route(Kind::Up, 0, 0);
    EXPECT_TRUE(tee->seen.empty());
    tap(850, 550, false);
    EXPECT_EQ(property("taps"), 1);
}

TEST_F(TouchRouting, PositionLinesOnlyWhenAskedFor) {
    {
        test::Capture err(2);
        tap(500, 20);
        tap(500, 40);
        EXPECT_EQ(err.text(), "");
    }
    ::setenv("VANTER_DEBUG_TOUCH", "1", 1);
    TouchRouter logged(*tee, core::make_event_loop_channel<compositor::TouchEvent>().first);
    test::Capture err(2);
    logged.route({Kind::Down, 499.6f, 20.2f}, true, 2);
    logged.route({Kind::Down, 500, 40}, true, 2);
    logged.route({Kind::Down, 500, 40}, false, 1);
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{
                  "[touch-dispatch] DOWN at (500,20) client_active=true on_app_tab=true",
                  "[touch-dispatch] interface press at (500,20)",
                  "[touch-dispatch] DOWN at (500,40) client_active=true on_app_tab=true",
                  "[touch-dispatch] DOWN at (500,40) client_active=false on_app_tab=false",
                  "[touch-dispatch] interface press at (500,40)"}));
}

// A window that is gone takes no pointer events.
TEST_F(TouchRouting, AWindowThatIsGoneReceivesNothing) {
    window.reset();
    tap(850, 550, false);
    EXPECT_EQ(tee->seen.size(), 2u);
}

} // namespace
} // namespace vanter::backend::drm_platform
