// The window list as the program stores it reaches the page of the App's
// own markup.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "ui/app_handle.hpp"
#include "ui/stores.hpp"

using namespace vanter;

namespace {

// Looks the item up by its objectName. A missing item fails the test but does not stop it, so the
// caller must check for null before using the result.
QQuickItem* child(ui::App& app, const char* name) {
    auto* item = app.window().findChild<QQuickItem*>(name);
    EXPECT_NE(item, nullptr) << name;
    return item;
}

} // namespace

TEST(ShuttleStore, RowsStoredThroughTheAppReachThePage) {
    auto created = ui::App::create();
    ASSERT_TRUE(created) << created.error().message();
    ui::App app = std::move(*created);
    app.set_desktop_mode(true);
    // An item's visible property reads false while a parent is hidden, so the page has to be the
    // one shown for the hint to read true.
    app.set_active_tab(3);
    QQuickItem* list = child(app, "windowList");
    QQuickItem* hint = child(app, "shuttleEmptyText");
    ASSERT_TRUE(list && hint);
    EXPECT_EQ(list->property("count").toInt(), 0);
    EXPECT_TRUE(hint->property("visible").toBool());

    // The count is read straight after the call, with no event loop run in between, so the rows
    // must reach the view synchronously.
    app.shuttle_store().set_window_rows(
        {{"Firefox", "1", "MOCK-TOP"}, {"Terminal", "2", "MOCK-TOP"}, {"File Manager", "3", ""}});
    EXPECT_EQ(list->property("count").toInt(), 3);
    EXPECT_FALSE(hint->property("visible").toBool());
    // A second reply replaces every row.
    app.shuttle_store().set_window_rows({{"Mail", "9", "DP-1"}});
    EXPECT_EQ(list->property("count").toInt(), 1);
}
