#pragma once
// How desktop mode ends. Closing the window is the ordinary way: the
// backend loop then stops the running app. SIGTERM, SIGINT and SIGHUP (a
// logout, a service stop, a terminal's Ctrl-C or hang-up) end it the same
// way, through a signal descriptor that the event loop watches. The roads
// out of the process that bypass the loop stop the started apps
// themselves.

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter {

namespace ui {
class App;
}

class EndSignals {
public:
    // Blocks the three signals for the calling thread and every thread
    // started from it later, so they reach only the descriptor: call before
    // any thread starts. A signal that comes before watch() waits for it.
    static core::Result<EndSignals> block();

    // From now on the first of them closes the App's window, on its event
    // loop.
    void watch(ui::App& app);

private:
    explicit EndSignals(core::UniqueFd fd)
        : fd_(std::move(fd)) {}
    core::UniqueFd fd_;
};

// The other roads: exit() called by a library (Qt's xcb plugin when the X
// server goes), Qt's Wayland plugin, which ends the process with _exit
// right after its warning that the connection broke, and a fatal error
// that ends the process. Each stops the started apps before the process
// ends; an exit() then ends it at once with its status.
void guard_exit_roads();

} // namespace vanter
