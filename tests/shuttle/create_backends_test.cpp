// The window-manager step of the backend choice against a private bus: the
// KWin manager when the script's service answers, the mock windows after
// the warning when it does not.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "backend/kwin_window.hpp"
#include "backend/mock/window.hpp"
#include "backend_thread.hpp"
#include "awaitable.hpp"
#include "capture.hpp"
#include "fake_kwin.hpp"

using namespace vanter;

// No service owns the KWin name on this fresh bus, so the call fails at once and the fallback path
// runs. The whole warning is compared, since it is what tells the user how to repair the setup.
TEST(CreateBackends, WithoutTheScriptsServiceTheMockWindowsFollowTheWarning) {
    test::PrivateBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    asio::io_context ctx;
    // Starts before create_backends, or the warning would be lost. It takes descriptor 2, so
    // GoogleTest's reports on standard output stay visible.
    test::Capture err(2);
    Backends b = test::run_to_end(ctx, create_backends(Config{}));
    const std::vector<std::string> warnings = err.lines_starting("[warn] KWin");
    // Must stop the test on a mismatch, because the next check indexes the first element.
    ASSERT_EQ(warnings.size(), 1u) << err.text();
    EXPECT_EQ(warnings[0],
              "[warn] KWin D-Bus init failed: KWin D-Bus interface not reachable: "
              "org.freedesktop.DBus.Error.ServiceUnknown: The name org.kde.KWin was not provided "
              "by any .service files. Ensure the vanter KWin script is installed via kpackagetool6 "
              "and enabled in KWin.. Ensure the vanter KWin script is installed via kpackagetool6 "
              "and enabled in KWin. Falling back to mock windows.");
    ASSERT_NE(dynamic_cast<backend::mock::MockWindowManager*>(b.window.get()), nullptr);
    auto windows = test::run_to_end(ctx, b.window->list_windows());
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->size(), 3u);
}

TEST(CreateBackends, WithTheScriptsServiceTheKWinManagerServesTheLoop) {
    test::PrivateBus bus;
    test::FakeKWin kwin(bus.address());
    // The record is positional: id, caption, output. It has to be scripted before list_windows
    // asks for it.
    kwin.answer("listWindows", test::Answer::reply(R"([["5","Editor","DP-1"]])"));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    asio::io_context ctx;
    test::Capture err(2);
    Config config;
    config.output = "bottom";
    Backends b = test::run_to_end(ctx, create_backends(config));
    EXPECT_TRUE(err.lines_starting("[warn] KWin").empty()) << err.text();
    ASSERT_NE(dynamic_cast<backend::KWinWindowManager*>(b.window.get()), nullptr);
    // Runs on the same io_context as the creation, which run_to_end restarts, so the manager is
    // still tied to a live loop.
    auto windows = test::run_to_end(ctx, b.window->list_windows());
    ASSERT_TRUE(windows) << windows.error().message();
    EXPECT_EQ(*windows, (std::vector<types::WindowInfo>{{"5", "Editor", "DP-1"}}));
    // --output reaches the manager: down goes to the output of that name.
    ASSERT_TRUE(test::run_to_end(ctx, b.window->shuttle_window("5", true)));
    // The last move pairs the window id with the target output.
    EXPECT_EQ(kwin.moves().back(), (std::pair<std::string, std::string>{"5", "bottom"}));
}
