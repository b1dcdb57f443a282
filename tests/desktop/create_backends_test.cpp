// The window-manager step of the backend choice against a private bus: the
// KWin manager when the script's service answers; when it does not, the
// warning, no made-up windows, and a new try at every call.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "awaitable.hpp"
#include "backend/kwin_window.hpp"
#include "backend/mock/window.hpp"
#include "backend_thread.hpp"
#include "capture.hpp"
#include "fake_kwin.hpp"

using namespace vanter;

TEST(CreateBackends, WithoutTheScriptsServiceEachCallTriesItAgainAndNoWindowIsMadeUp) {
    test::PrivateBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    asio::io_context ctx;
    test::Capture err(2);
    Config config;
    config.output = "bottom";
    Backends b = test::run_to_end(ctx, create_backends(config));
    const std::vector<std::string> warnings = err.lines_starting("[warn] KWin");
    ASSERT_EQ(warnings.size(), 1u) << err.text();
    EXPECT_EQ(warnings[0],
              "[warn] KWin D-Bus init failed: KWin D-Bus interface not reachable: "
              "org.freedesktop.DBus.Error.ServiceUnknown: The name org.kde.KWin was not provided "
              "by any .service files. Ensure the vanter KWin script is installed via kpackagetool6 "
              "and enabled in KWin.. Ensure the vanter KWin script is installed via kpackagetool6 "
              "and enabled in KWin. Falling back to mock windows.");
    EXPECT_EQ(dynamic_cast<backend::mock::MockWindowManager*>(b.window.get()), nullptr);
    const std::string unreachable = "KWin D-Bus interface not reachable: "
                                    "org.freedesktop.DBus.Error.ServiceUnknown: ";
    auto listed = test::run_to_end(ctx, b.window->list_windows());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message().rfind(unreachable, 0), 0u) << listed.error().message();
    auto moved = test::run_to_end(ctx, b.window->shuttle_window("5", true));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message().rfind(unreachable, 0), 0u) << moved.error().message();

    // The service appears: the next call finds it, and it serves from then
    // on, --output included.
    test::FakeKWin kwin(bus.address());
    kwin.answer("listWindows", test::Answer::reply(R"([["5","Editor","DP-1"]])"));
    listed = test::run_to_end(ctx, b.window->list_windows());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, (std::vector<types::WindowInfo>{{"5", "Editor", "DP-1"}}));
    ASSERT_TRUE(test::run_to_end(ctx, b.window->shuttle_window("5", true)));
    EXPECT_EQ(kwin.moves(), (std::vector<std::pair<std::string, std::string>>{{"5", "bottom"}}));
    // One probe when it appeared, one list of outputs for the move.
    EXPECT_EQ(kwin.calls("listOutputs"), 2);
    EXPECT_EQ(err.lines_starting("[warn] KWin").size(), 1u);
}

TEST(CreateBackends, WithTheScriptsServiceTheKWinManagerServesTheLoop) {
    test::PrivateBus bus;
    test::FakeKWin kwin(bus.address());
    kwin.answer("listWindows", test::Answer::reply(R"([["5","Editor","DP-1"]])"));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    asio::io_context ctx;
    test::Capture err(2);
    Config config;
    config.output = "bottom";
    Backends b = test::run_to_end(ctx, create_backends(config));
    EXPECT_TRUE(err.lines_starting("[warn] KWin").empty()) << err.text();
    ASSERT_NE(dynamic_cast<backend::KWinWindowManager*>(b.window.get()), nullptr);
    auto windows = test::run_to_end(ctx, b.window->list_windows());
    ASSERT_TRUE(windows) << windows.error().message();
    EXPECT_EQ(*windows, (std::vector<types::WindowInfo>{{"5", "Editor", "DP-1"}}));
    // --output reaches the manager: down goes to the output of that name.
    ASSERT_TRUE(test::run_to_end(ctx, b.window->shuttle_window("5", true)));
    EXPECT_EQ(kwin.moves().back(), (std::pair<std::string, std::string>{"5", "bottom"}));
}
