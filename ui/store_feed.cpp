/*
 * Turns the program's own values into what the interface's stores hold: strings become QString,
 * byte counts become GiB and absent readings become 0. The app list and the statistics are written
 * to the stores directly, while the running state travels through a posted function. The
 * percentage and clock helpers touch no store and only return their result.
 */
#include "ui/store_feed.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "ui/stores.hpp"

namespace vanter::ui {

void populate_app_store(App& app, const std::vector<AppEntry>& apps) {
    std::vector<AppEntryData> rows;
    rows.reserve(apps.size());
    for (const AppEntry& e : apps) {
        rows.push_back(AppEntryData{QString::fromStdString(e.exec), QString::fromStdString(e.icon),
                                    QString::fromStdString(e.name),
                                    QString::fromStdString(e.url.value_or(""))});
    }
    app.app_store().set_app_rows(std::move(rows));
}

// The name is moved into the posted function, which may run after the caller has returned.
void set_app_running(const WeakApp& app, bool running, std::string name) {
    // A post that finds no event loop is dropped, like one that finds no App.
    (void)app.post([running, name = std::move(name)](App& a) {
        a.app_store().set_running(running);
        a.app_store().set_running_app_name(QString::fromStdString(name));
    });
}

namespace {

float gib(std::uint64_t bytes) {
    // One rounding: the count to single precision, then an exact division.
    return static_cast<float>(bytes) / 1073741824.0f;
}

} // namespace

void write_stats_values(StatsStore& st, const types::StatsSnapshot& s) {
    st.set_cpu_usage(s.cpu_usage);
    st.set_cpu_temp(s.cpu_temp.value_or(0.0f));
    st.set_gpu_usage(s.gpu_usage.value_or(0.0f));
    st.set_gpu_temp(s.gpu_temp.value_or(0.0f));
    st.set_mem_used(gib(s.mem_used));
    st.set_mem_total(gib(s.mem_total));
    st.set_battery_percent(s.battery_percent.value_or(0.0f));
    st.set_battery_charging(s.battery_charging);
}

float memory_percent(const types::StatsSnapshot& s) {
    // Without the check a total of 0 would divide by zero; 4 GiB used of 16 GiB gives 25.
    return s.mem_total != 0
               ? static_cast<float>(s.mem_used) / static_cast<float>(s.mem_total) * 100.0f
               : 0.0f;
}

std::time_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Floor rounds towards the past, so half a second before 1970 becomes -1, which max then lifts
    // to 0.
    return std::max<std::time_t>(0, std::chrono::floor<std::chrono::seconds>(since).count());
}

std::string clock_text(std::time_t seconds) {
    std::tm local{};
    // A time that cannot be converted shows as 00:00.
    if (!::localtime_r(&seconds, &local)) {
        local.tm_hour = 0;
        local.tm_min = 0;
    }
    return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

} // namespace vanter::ui
