// The guest's runtime of the real program: `vanter` of this tree runs there
// with its libraries, the QML modules it imports, its fonts and Qt's
// offscreen platform; weston-simple-shm, the apps' test client, loads too.
#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process.hpp"

namespace vanter::vm {
namespace {

// What Qt may say on the offscreen platform without anything being amiss.
bool harmless_qt_warning(const std::string& line) {
    return line.ends_with("This plugin does not support propagateSizeHints()");
}

TEST(VanterRuntime, PrintsItsVersion) {
    auto vanter = spawn_vanter({"--version"});
    ASSERT_TRUE(vanter) << vanter.error().message();
    auto status = (*vanter)->wait_exit(60s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << (*vanter)->transcript();
    EXPECT_EQ((*vanter)->lines(), std::vector<std::string>{"vanter " VANTER_VERSION});
}

TEST(VanterRuntime, MockInterfaceRunsOffscreen) {
    auto vanter =
        spawn_vanter({"--mock", "--apps-config", kAppsFixture}, {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(vanter) << vanter.error().message();
    GuestProcess& p = **vanter;
    // The apps list is read once the interface has been built from its QML.
    auto loaded = p.wait_for_line("[config] loaded 2 apps from", 120s);
    ASSERT_TRUE(loaded) << loaded.error().message();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(p.running()) << "vanter ended\n" << p.transcript();
    for (const auto& line : p.lines()) {
        // Untagged output is a library's own complaint (fontconfig's, say).
        EXPECT_TRUE(line.starts_with("[")) << line;
        EXPECT_EQ(line.find("[PANIC]"), std::string::npos) << line;
        if (line.starts_with("[warn] qt:")) {
            EXPECT_TRUE(harmless_qt_warning(line)) << line;
        }
    }
}

TEST(VanterRuntime, WestonSimpleShmLoads) {
    // Without a compositor the client stops at its own assertion, in its
    // main(): its libraries were all found.
    auto client = GuestProcess::spawn(
        {.argv = {kWestonSimpleShm}, .env = {{"WAYLAND_DISPLAY", "no-compositor-here"}}});
    ASSERT_TRUE(client) << client.error().message();
    auto status = (*client)->wait_exit(60s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, -SIGABRT) << (*client)->transcript();
    EXPECT_TRUE((*client)->wait_for_line("create_display", 1s)) << (*client)->transcript();
}

} // namespace
} // namespace vanter::vm
