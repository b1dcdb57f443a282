#pragma once
// Runs at most one desktop app at a time: its command line through `sh -c`
// in a process group of its own, an exit watcher that reports the end as an
// AppExited once no process of the group is left (a pidfd for the first
// one), and SIGTERM (then SIGKILL after 2 s) to the whole group on close.
//
// The launcher itself is used from one coroutine at a time (the backend
// loop); the exit watchers run on the worker executor and share only the
// report queue and each watcher's Watch state with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/queue.hpp"

namespace vanter::backend {

// Identifies one launch attempt; a report names the launch it belongs to,
// so a late report of an earlier app cannot be taken for the current one.
using LaunchId = std::uint64_t;

// The report that an app's process ended.
struct AppExited {
    std::string name;
    std::optional<std::int32_t> code; // exit status; absent after a signal, a
                                      // failed wait or a failed start
    LaunchId launch = 0;
};

using ReportSender = core::QueueSender<AppExited>;
using ReportReceiver = core::QueueReceiver<AppExited>;

inline constexpr std::size_t kReportQueueCapacity = 4;

struct Watch;

// Stops, from any thread and without the launcher, every app started in
// this process that has not ended (a process of its group lives): SIGTERM
// to each group, SIGKILL after `grace` to those still there, then a short
// wait for them to end. From its first call on no launcher starts an app
// again. It serves the roads out of the program that do not pass through
// the backend loop (a signal, a lost display, a loop that does not finish
// in time); it returns at once when nothing runs.
void stop_started_apps(std::chrono::milliseconds grace = std::chrono::seconds(2));

class AppLauncher {
public:
    // Exit watchers run on `workers`; their reports go to `reports`.
    AppLauncher(asio::any_io_executor workers, ReportSender reports);
    // A launcher with a new report queue of room 4, and that queue's
    // receiving end.
    static std::pair<std::unique_ptr<AppLauncher>, ReportReceiver>
    create(asio::any_io_executor workers);

    AppLauncher(const AppLauncher&) = delete;
    AppLauncher& operator=(const AppLauncher&) = delete;
    // An app still tracked gets SIGTERM on its group; no wait, no SIGKILL.
    ~AppLauncher();

    // Closes a running app first, then starts the new one. A url that is
    // present and not empty reaches the command as its last argument, as
    // one word that the shell does not interpret.
    asio::awaitable<void> launch(std::string name, std::string exec,
                                 std::optional<std::string> url);

    // Stops the tracked app, if any: SIGTERM to its group, SIGKILL after 2 s.
    asio::awaitable<void> close();

    bool is_running() const { return pid_.has_value(); }
    std::optional<pid_t> pid() const { return pid_; }

    // True when the report is about the tracked app, or when no app is
    // tracked: only then does it change what runs.
    bool concerns_tracked(const AppExited& report) const;

    // Forgets the tracked app and cancels its exit watcher.
    void mark_exited();

private:
    void spawn(const std::string& name, const std::string& exec,
               const std::optional<std::string>& url);

    asio::any_io_executor workers_;
    std::string app_name_;
    std::optional<pid_t> pid_;
    ReportSender exit_tx_;
    std::shared_ptr<Watch> exit_watcher_;
    LaunchId tracked_launch_ = 0;
    LaunchId last_launch_ = 0;
};

} // namespace vanter::backend
