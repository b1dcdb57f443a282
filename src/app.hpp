#pragma once
// Desktop mode's glue between the interface and the rest of the program.

#include <vector>

#include "app_handle.hpp"
#include "config.hpp"

namespace vanter {

// Replaces AppStore's app model with one row per entry, in list order.
// Runs on the interface thread.
void populate_app_store(ui::App& app, const std::vector<AppEntry>& apps);

} // namespace vanter
