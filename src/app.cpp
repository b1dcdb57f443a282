#include "app.hpp"

#include "stores.hpp"

namespace vanter {

void populate_app_store(ui::App& app, const std::vector<AppEntry>& apps) {
    std::vector<ui::AppEntryData> rows;
    rows.reserve(apps.size());
    for (const AppEntry& e : apps) {
        rows.push_back(ui::AppEntryData{
            QString::fromStdString(e.exec), QString::fromStdString(e.icon),
            QString::fromStdString(e.name), QString::fromStdString(e.url.value_or(""))});
    }
    app.app_store().set_app_rows(std::move(rows));
}

} // namespace vanter
