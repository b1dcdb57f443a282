#include "backend/app_launcher.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "backend/process_group.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter::backend {

using namespace std::chrono_literals;

namespace {
constexpr auto kTermGrace = 2s;
constexpr auto kAfterKill = 100ms;
// How often the rest of a group is looked at once its first process ended
// (a look reads /proc).
constexpr auto kGroupPoll = 500ms;
} // namespace

// What the launcher and one exit watcher share.
struct Watch {
    Watch(const asio::any_io_executor& workers, pid_t pid, std::string name)
        : strand(asio::make_strand(workers))
        , pid(pid)
        , name(std::move(name)) {}

    asio::strand<asio::any_io_executor> strand;
    const pid_t pid; // the group leader, whose id is the group's
    const std::string name;

    // The app lives as long as its process group: a shell that started a
    // job in the background and exited leaves its app running. Looking at
    // the group and signalling it exclude each other: once the leader is
    // reaped and the group is empty, its id may be reused, so nothing
    // signals the group after that.
    std::mutex mutex;
    bool reaped = false;              // guarded by mutex
    bool gone = false;                // guarded by mutex
    std::optional<std::int32_t> code; // guarded by mutex: the leader's exit status

    // Set when the watcher task has ended (its report queued or dropped).
    std::atomic<bool> finished{false};
    std::shared_ptr<core::Waker> finished_waker = std::make_shared<core::Waker>();

    // Used on the strand only.
    std::optional<asio::posix::stream_descriptor> pidfd;
    std::optional<asio::steady_timer> poll;
    bool cancelled = false;
};

namespace {

// Every app started in this process that has not ended (its group still
// has a process), for the roads out of the program that bypass the launcher. Never destroyed:
// an exit handler may use it after static destructors ran. Its mutex is
// never held together with a Watch's.
struct StartedApps {
    std::mutex mutex; // guards the two members below
    std::vector<std::shared_ptr<Watch>> live;
    bool ending = false; // set by stop_started_apps(); no app starts after it
};

StartedApps& started_apps() {
    static auto* apps = new StartedApps;
    return *apps;
}

void forget_started(const Watch& watch) {
    StartedApps& apps = started_apps();
    std::lock_guard lock(apps.mutex);
    std::erase_if(apps.live, [&](const auto& w) { return w.get() == &watch; });
}

// Whether the app has ended: its leader reaped (here, once it has exited)
// and no process left in its group. Once true it stays true.
bool app_gone(Watch& watch) {
    std::lock_guard lock(watch.mutex);
    if (watch.gone) {
        return true;
    }
    if (!watch.reaped) {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(watch.pid), &info, WEXITED | WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            watch.reaped = true; // not our child any more
        } else if (info.si_pid != 0) {
            watch.reaped = true;
            if (info.si_code == CLD_EXITED) {
                watch.code = info.si_status;
            }
        }
    }
    // An unreaped leader keeps the group's id from being reused; after it
    // is reaped, the group lives while a member does. Zombies do not count:
    // one left to an init that does not reap would keep the app for ever.
    if (watch.reaped &&
        ((::kill(-watch.pid, 0) < 0 && errno == ESRCH) || !group_has_live_member(watch.pid))) {
        watch.gone = true;
    }
    return watch.gone;
}

bool leader_reaped(Watch& watch) {
    std::lock_guard lock(watch.mutex);
    return watch.reaped;
}

// Sends sig to the process group of the leader pid unless the app is gone.
// Failures (a group that has just emptied) are ignored.
void signal_group(Watch* watch, pid_t pid, int sig) {
    if (!watch) {
        ::kill(-pid, sig);
        return;
    }
    std::lock_guard lock(watch->mutex);
    if (!watch->gone) {
        ::kill(-pid, sig);
    }
}

void cancel_watcher(const std::shared_ptr<Watch>& watch) {
    asio::post(watch->strand, [watch] {
        watch->cancelled = true;
        asio::error_code ignored;
        if (watch->pidfd) {
            watch->pidfd->cancel(ignored);
        }
        if (watch->poll) {
            watch->poll->cancel();
        }
    });
}

asio::awaitable<void> watch_exit(std::shared_ptr<Watch> watch, std::string name, LaunchId launch,
                                 ReportSender reports) {
    struct Finish {
        Watch& w;
        ~Finish() {
            w.finished = true;
            w.finished_waker->notify();
        }
    } finish{*watch};

    if (watch->pidfd) {
        asio::error_code ec;
        co_await watch->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (watch->cancelled) {
            co_return;
        }
    }
    // Without a pidfd, or while the rest of the group lives, it is looked at
    // now and then.
    bool told = false;
    while (!app_gone(*watch)) {
        if (!told && leader_reaped(*watch)) {
            told = true;
            core::log("[launcher] '{}' (pid: {}): its first process exited; its process group "
                      "lives on",
                      name, watch->pid);
        }
        watch->poll.emplace(watch->strand, kGroupPoll);
        asio::error_code ec;
        co_await watch->poll->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (watch->cancelled) {
            co_return;
        }
    }
    forget_started(*watch);
    std::optional<std::int32_t> code;
    {
        std::lock_guard lock(watch->mutex);
        code = watch->code;
    }
    core::log("[launcher] '{}' exited (code: {})", name, core::some_or_none(code));
    // A local, not a braced temporary: g++ 12 destroys an aggregate
    // temporary argument of an awaited coroutine call twice.
    AppExited report{std::move(name), code, launch};
    co_await reports.send(std::move(report));
}

} // namespace

void stop_started_apps(std::chrono::milliseconds grace) {
    StartedApps& apps = started_apps();
    std::vector<std::shared_ptr<Watch>> live;
    {
        std::lock_guard lock(apps.mutex);
        apps.ending = true;
        live = apps.live;
    }
    for (const auto& watch : live) {
        core::log("[launcher] closing '{}' (pid: {})...", watch->name, watch->pid);
        signal_group(watch.get(), watch->pid, SIGTERM);
    }
    auto wait_until_gone = [&](std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::all_of(live.begin(), live.end(), [](auto& w) { return app_gone(*w); }) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    };
    wait_until_gone(grace);
    bool killed = false;
    for (const auto& watch : live) {
        if (app_gone(*watch)) {
            core::log("[launcher] '{}' exited after SIGTERM", watch->name);
        } else {
            core::log("[launcher] '{}' did not exit after SIGTERM, sending SIGKILL", watch->name);
            signal_group(watch.get(), watch->pid, SIGKILL);
            killed = true;
        }
    }
    if (killed) {
        wait_until_gone(kAfterKill);
    }
}

AppLauncher::AppLauncher(asio::any_io_executor workers, ReportSender reports)
    : workers_(std::move(workers))
    , exit_tx_(std::move(reports)) {}

std::pair<std::unique_ptr<AppLauncher>, ReportReceiver>
AppLauncher::create(asio::any_io_executor workers) {
    auto [tx, rx] = core::make_queue<AppExited>(kReportQueueCapacity);
    return {std::make_unique<AppLauncher>(std::move(workers), std::move(tx)), std::move(rx)};
}

AppLauncher::~AppLauncher() {
    if (pid_) {
        core::log("[launcher] drop: sending SIGTERM to pid {}", *pid_);
        signal_group(exit_watcher_.get(), *pid_, SIGTERM);
    }
    if (exit_watcher_) {
        cancel_watcher(exit_watcher_);
    }
}

bool AppLauncher::concerns_tracked(const AppExited& report) const {
    return !pid_ || report.launch == tracked_launch_;
}

void AppLauncher::mark_exited() {
    app_name_.clear();
    pid_.reset();
    tracked_launch_ = 0;
    if (exit_watcher_) {
        cancel_watcher(exit_watcher_);
        exit_watcher_.reset();
    }
}

asio::awaitable<void> AppLauncher::launch(std::string name, std::string exec,
                                          std::optional<std::string> url) {
    if (pid_) {
        co_await close();
    }
    spawn(name, exec, url);
}

void AppLauncher::spawn(const std::string& name, const std::string& exec,
                        const std::optional<std::string>& url) {
    const LaunchId launch = ++last_launch_;
    const bool with_url = url && !url->empty();
    core::log("[launcher] spawning: {}", with_url ? exec + " " + *url : exec);

    // The url is the script's positional parameter, so the shell takes it
    // as one word and never as syntax.
    std::vector<std::string> args{"sh", "-c"};
    if (with_url) {
        args.push_back(exec + " \"$1\"");
        args.push_back("sh");
        args.push_back(*url);
    } else {
        args.push_back(exec);
    }
    // Starting and recording the app happen under one lock, so that
    // stop_started_apps() sees every app that started before it.
    pid_t pid = 0;
    std::shared_ptr<Watch> watch;
    std::string failure;
    {
        StartedApps& apps = started_apps();
        std::lock_guard lock(apps.mutex);
        if (apps.ending) {
            failure = "the program is ending";
        } else if (const auto spawned = spawn_process(
                       args, SpawnOptions{.new_group = true, .null_stdin_stdout = true});
                   !spawned) {
            failure = spawned.error().message();
        } else {
            pid = *spawned;
            watch = std::make_shared<Watch>(workers_, pid, name);
            apps.live.push_back(watch);
        }
    }

    if (!watch) {
        core::log("[launcher] failed to spawn '{}': {}", name, failure);
        exit_tx_.try_send(AppExited{name, std::nullopt, launch});
        return;
    }
    pid_ = pid;
    app_name_ = name;
    tracked_launch_ = launch;
    core::log("[launcher] started '{}' (pid: {})", name, pid);

    if (int fd = ::pidfd_open(pid, 0); fd >= 0) {
        watch->pidfd.emplace(watch->strand, fd);
    }
    exit_watcher_ = watch; // an older handle goes without cancelling its task
    asio::co_spawn(watch->strand, watch_exit(watch, name, launch, exit_tx_), asio::detached);
}

asio::awaitable<void> AppLauncher::close() {
    if (!pid_) {
        co_return;
    }
    const pid_t pid = *pid_;
    pid_.reset();
    tracked_launch_ = 0;
    const std::string name = std::exchange(app_name_, {});
    core::log("[launcher] closing '{}' (pid: {})...", name, pid);
    std::shared_ptr<Watch> watch = std::move(exit_watcher_);
    exit_watcher_.reset();
    signal_group(watch.get(), pid, SIGTERM);
    if (!watch) {
        co_return;
    }

    const auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([waker = watch->finished_waker](const asio::error_code&) { waker->notify(); });
    while (!watch->finished && std::chrono::steady_clock::now() < deadline) {
        co_await watch->finished_waker->wait();
    }
    timer.cancel();

    bool killed = false;
    if (!watch->finished && !app_gone(*watch)) {
        core::log("[launcher] '{}' did not exit after SIGTERM, sending SIGKILL", name);
        signal_group(watch.get(), pid, SIGKILL);
        killed = true;
    }
    if (!killed) {
        // Also when the app is gone but its report still waits for room in
        // the queue: the app did exit.
        core::log("[launcher] '{}' exited after SIGTERM", name);
        co_return;
    }
    asio::steady_timer pause(ex, kAfterKill);
    co_await pause.async_wait(asio::use_awaitable);
}

} // namespace vanter::backend
