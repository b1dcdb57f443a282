// The style palette follows the desktop portal's colour scheme over a private
// session bus. ctest runs every case in a process of its own, so the case
// chooses its session bus before Qt opens it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "make_app.hpp"
#include "private_bus.hpp"
#include "qt_events.hpp"
#include "ui/app_handle.hpp"
#include "ui/stores.hpp"

using namespace vanter;
using test::make_app;
using test::pump_until;
using namespace std::chrono_literals;

namespace {

const char* const kSettings = "org.freedesktop.portal.Settings";

// The portal's settings object, answering Read for the colour scheme with
// `scheme` and able to announce a changed setting.
class FakePortal {
public:
    FakePortal(const std::string& address, std::uint32_t scheme)
        : scheme_(scheme) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        connection_->requestName("org.freedesktop.portal.Desktop");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/portal/desktop");
        object_->registerMethod("Read").onInterface(kSettings).implementedAs(
            [this](const std::string& ns, const std::string& key) {
                if (ns != "org.freedesktop.appearance" || key != "color-scheme") {
                    throw sdbus::Error("org.freedesktop.portal.Error.NotFound", "no such key");
                }
                // The portal wraps the value in a second variant.
                return sdbus::Variant(sdbus::Variant(scheme_));
            });
        object_->registerSignal("SettingChanged")
            .onInterface(kSettings)
            .withParameters<std::string, std::string, sdbus::Variant>();
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakePortal() { connection_->leaveEventLoop(); }

    void announce(const std::string& ns, const std::string& key, std::uint32_t value) {
        object_->emitSignal("SettingChanged")
            .onInterface(kSettings)
            .withArguments(ns, key, sdbus::Variant(value));
    }

private:
    std::uint32_t scheme_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

} // namespace

TEST(Palette, FollowsThePortalsColourScheme) {
    test::PrivateBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    FakePortal portal(bus.address(), 1);
    ui::App app = make_app();
    ui::StylePalette& palette = app.palette();
    ASSERT_TRUE(pump_until([&] { return palette.dark(); })) << "the portal's dark was never read";
    EXPECT_EQ(palette.foreground(), QColor(255, 255, 255));

    // The scheme's own announcement is followed.
    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(pump_until([&] { return !palette.dark(); })) << "the change was not followed";
    EXPECT_EQ(palette.foreground(), QColor(0, 0, 0, 230));

    // Other settings change nothing: of these three announcements only the
    // last one turns the palette dark. An accent taken for the scheme would
    // make three changes; the loop runs on a while after the first to let
    // them show.
    int changes = 0;
    QObject::connect(&palette, &ui::StylePalette::dark_changed, [&] { ++changes; });
    portal.announce("org.freedesktop.appearance", "accent-color", 1);
    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    portal.announce("org.freedesktop.appearance", "color-scheme", 1);
    ASSERT_TRUE(pump_until([&] { return changes > 0; }));
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(palette.dark());
}
