#pragma once
// What both modes write into the interface's stores from the program's own
// data: the apps list, the running app, the statistics values and the clock
// text of the top bar.

#include <ctime>
#include <string>
#include <vector>

#include "config.hpp"
#include "types/stats.hpp"
#include "ui/app_handle.hpp"

namespace vanter::ui {

class StatsStore;

// Replaces AppStore's app model with one row per entry, in list order.
// Runs on the interface thread.
void populate_app_store(App& app, const std::vector<AppEntry>& apps);

// Posts to the interface thread: AppStore's running state, then the name.
void set_app_running(const WeakApp& app, bool running, std::string name);

// Writes StatsStore's eight values of a sample (absent ones as 0, memory in
// GiB), from cpu_usage to battery_charging.
void write_stats_values(StatsStore& store, const types::StatsSnapshot& sample);

// Memory use in percent, in single precision; 0 without a total.
float memory_percent(const types::StatsSnapshot& sample);

// The wall clock in whole seconds since 1970-01-01 00:00 UTC; 0 for a clock
// set before that.
std::time_t now_seconds();

// The clock text of the top bar, "HH:MM" in local time, for seconds since
// 1970-01-01 00:00 UTC.
std::string clock_text(std::time_t seconds);

} // namespace vanter::ui
