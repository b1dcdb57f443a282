#include "app.hpp"

#include <algorithm>
#include <deque>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "stats_history.hpp"
#include "ui/store_feed.hpp"
#include "ui/stores.hpp"

namespace vanter {

using backend::AppExited;
using backend::AppLauncher;

std::pair<CommandSender, CommandReceiver> make_command_queue() {
    return core::make_queue<UICommand>(kCommandQueueCapacity);
}

void wire_callbacks(ui::App& app, CommandSender tx) {
    // A failed send is the queue being full or closed: the command is lost.
    app.on_key_pressed([tx](const std::string& key) { tx.try_send({UICommand::PressKey{key}}); });
    app.on_shuttle_window([tx](const std::string& id, const std::string& direction) {
        tx.try_send({UICommand::ShuttleWindow{id, direction}});
    });
    app.on_refresh_windows([tx] { tx.try_send({UICommand::RefreshWindows{}}); });
    app.on_launch_app([tx](int index) { tx.try_send({UICommand::LaunchApp{index}}); });
    app.on_close_app([tx = std::move(tx)] { tx.try_send({UICommand::CloseApp{}}); });
}

asio::awaitable<void> handle_stats_tick(platform::StatsProvider& stats, StatsHistory& history,
                                        const ui::WeakApp& app) {
    auto taken = co_await stats.snapshot();
    if (!taken) {
        core::log("[stats] error: {}", taken.error().message());
        co_return;
    }
    const types::StatsSnapshot s = *taken;
    history.push(s.cpu_usage, s.gpu_usage.value_or(0.0f), ui::memory_percent(s));
    std::string clock = ui::clock_text(ui::now_seconds());
    (void)app.post([s, clock = std::move(clock), cpu = history.cpu_history(),
                    gpu = history.gpu_history(), mem = history.mem_history()](ui::App& a) {
        ui::StatsStore& st = a.stats_store();
        ui::write_stats_values(st, s);
        st.set_clock(QString::fromStdString(clock));
        st.set_histories(cpu, gpu, mem);
    });
}

asio::awaitable<void> handle_refresh_windows(platform::WindowManager& window,
                                             const ui::WeakApp& app) {
    auto listed = co_await window.list_windows();
    if (!listed) {
        core::log("[shuttle] refresh error: {}", listed.error().message());
        co_return;
    }
    (void)app.post([windows = std::move(*listed)](ui::App& a) {
        std::vector<ui::WindowEntry> rows;
        rows.reserve(windows.size());
        for (const types::WindowInfo& w : windows) {
            rows.push_back(ui::WindowEntry{QString::fromStdString(w.title),
                                           QString::fromStdString(w.id),
                                           QString::fromStdString(w.output.value_or(""))});
        }
        a.shuttle_store().set_window_rows(std::move(rows));
    });
}

asio::awaitable<void> handle_shuttle(platform::WindowManager& window, const std::string& id,
                                     const std::string& direction) {
    bool to_bottom;
    if (direction == "down") {
        to_bottom = true;
    } else if (direction == "up") {
        to_bottom = false;
    } else {
        core::log("[shuttle] unknown direction: {}", core::quoted(direction));
        co_return;
    }
    if (auto moved = co_await window.shuttle_window(id, to_bottom); !moved) {
        core::log("[shuttle] error: {}", moved.error().message());
    }
}

// ------------------------------------------------------------- backend loop

namespace {

constexpr auto kTickPeriod = std::chrono::seconds(1);

class SteadyTickClock final : public TickClock {
public:
    explicit SteadyTickClock(const asio::any_io_executor& ex)
        : timer_(ex) {}

    time_point now() override { return std::chrono::steady_clock::now(); }

    void notify_at(time_point deadline, std::shared_ptr<core::Waker> waker) override {
        timer_.expires_at(deadline); // cancels the earlier wait
        timer_.async_wait([waker = std::move(waker)](const asio::error_code& ec) {
            if (!ec) {
                waker->notify();
            }
        });
    }

private:
    asio::steady_timer timer_;
};

// The window manager's calls wait on KWin, which may be slow or hung, so
// they are served apart from the loop: one at a time and in the order sent,
// while the loop goes on with ticks, key presses and the apps. Refreshes
// are merged: however many are tapped meanwhile, at most one waits, placed
// behind everything sent before the latest tap, so the list it brings is
// never older than the last tap. Lives on the loop's executor, which is
// single-threaded: no lock.
class WindowStrand {
public:
    using Command = std::variant<UICommand::RefreshWindows, UICommand::ShuttleWindow>;

    WindowStrand(std::unique_ptr<platform::WindowManager> window, ui::WeakApp app)
        : window_(std::move(window))
        , app_(std::move(app)) {}

    // Dropped, like a command that finds the command queue full, when as
    // many wait as that queue holds.
    void push(Command command) {
        if (std::holds_alternative<UICommand::RefreshWindows>(command)) {
            std::erase_if(pending_, [](const Command& c) {
                return std::holds_alternative<UICommand::RefreshWindows>(c);
            });
        }
        if (pending_.size() >= kCommandQueueCapacity) {
            return;
        }
        pending_.push_back(std::move(command));
        waker_->notify();
    }

    // What waits is still served; then the strand ends and releases the
    // window manager.
    void close() {
        closed_ = true;
        waker_->notify();
    }

    // Owns the strand for as long as it runs: the loop may end first.
    static asio::awaitable<void> run(std::shared_ptr<WindowStrand> self) {
        for (;;) {
            if (self->pending_.empty()) {
                if (self->closed_) {
                    co_return;
                }
                co_await self->waker_->wait();
                continue;
            }
            Command command = std::move(self->pending_.front());
            self->pending_.pop_front();
            if (auto* move = std::get_if<UICommand::ShuttleWindow>(&command)) {
                co_await handle_shuttle(*self->window_, move->id, move->direction);
            } else {
                co_await handle_refresh_windows(*self->window_, self->app_);
            }
        }
    }

private:
    std::unique_ptr<platform::WindowManager> window_;
    ui::WeakApp app_;
    std::deque<Command> pending_;
    bool closed_ = false;
    std::shared_ptr<core::Waker> waker_ = std::make_shared<core::Waker>();
};

// The loop's state for its whole life, and one handler per kind of event.
class BackendLoop {
public:
    BackendLoop(Backends backends, std::vector<AppEntry> apps, CommandReceiver commands,
                ui::WeakApp app, LoopEnvironment env, const asio::any_io_executor& ex)
        : input_(std::move(backends.input))
        , stats_(std::move(backends.stats))
        , window_(std::make_shared<WindowStrand>(std::move(backends.window), app))
        , apps_(std::move(apps))
        , commands_(std::move(commands))
        , app_(std::move(app))
        , clock_(env.clock ? std::move(env.clock) : std::make_shared<SteadyTickClock>(ex))
        , next_tick_(clock_->now())
        , rng_(env.seed ? *env.seed : std::random_device{}()) {
        auto [tx, rx] = env.reports ? std::move(*env.reports)
                                    : core::make_queue<AppExited>(backend::kReportQueueCapacity);
        reports_.emplace(std::move(rx));
        launcher_ = std::make_unique<AppLauncher>(std::move(env.workers), std::move(tx));
        commands_.set_waker(waker_);
        reports_->set_waker(waker_);
    }

    asio::awaitable<void> run() {
        asio::co_spawn(co_await asio::this_coro::executor, WindowStrand::run(window_),
                       asio::detached);
        for (;;) {
            Event event = take_event();
            if (std::holds_alternative<Idle>(event)) {
                clock_->notify_at(next_tick_, waker_);
                co_await waker_->wait();
            } else if (std::holds_alternative<Tick>(event)) {
                co_await handle_stats_tick(*stats_, history_, app_);
            } else if (auto* report = std::get_if<AppExited>(&event)) {
                serve_report(*report);
            } else if (auto* command = std::get_if<UICommand>(&event)) {
                co_await std::visit([this](auto& c) { return serve(c); }, command->value);
            } else {
                window_->close();
                co_await launcher_->close();
                co_return;
            }
        }
    }

private:
    struct Idle {};
    struct Tick {};
    struct Closed {};
    using Event = std::variant<Idle, Tick, AppExited, UICommand, Closed>;

    // Looks at the sources in the cyclic order timer, reports, commands from
    // a random start and takes the first event found; the others keep
    // theirs for a later pass.
    Event take_event() {
        constexpr int kSources = 3;
        const int start = std::uniform_int_distribution<int>(0, kSources - 1)(rng_);
        for (int i = 0; i < kSources; ++i) {
            const int source = (start + i) % kSources;
            if (source == 0) {
                if (clock_->now() >= next_tick_) {
                    // The grid stays: overdue ticks follow back to back.
                    next_tick_ += kTickPeriod;
                    return Tick{};
                }
            } else if (source == 1) {
                // A closed report queue is no event (the launcher keeps it open).
                if (auto report = reports_->try_receive()) {
                    return std::move(*report);
                }
            } else {
                auto command = commands_.try_receive();
                if (command) {
                    return std::move(*command);
                }
                if (command.error() == core::ReceiveStatus::Closed) {
                    return Closed{};
                }
            }
        }
        return Idle{};
    }

    void serve_report(const AppExited& report) {
        core::log("[apps] app '{}' exited (code: {})", report.name,
                  core::some_or_none(report.code));
        // A late report of an app closed for a newer one leaves that one
        // tracked and shown as running.
        if (launcher_->concerns_tracked(report)) {
            launcher_->mark_exited();
            ui::set_app_running(app_, false, "");
        }
    }

    asio::awaitable<void> serve(UICommand::PressKey& c) {
        if (auto pressed = co_await input_->press_key(c.key); !pressed) {
            core::log("[input] error pressing key {}: {}", core::quoted(c.key),
                      pressed.error().message());
        }
    }

    asio::awaitable<void> serve(UICommand::ShuttleWindow& c) {
        window_->push(std::move(c));
        co_return;
    }

    asio::awaitable<void> serve(UICommand::RefreshWindows& c) {
        window_->push(c);
        co_return;
    }

    asio::awaitable<void> serve(UICommand::LaunchApp& c) {
        if (c.index < 0 || static_cast<std::size_t>(c.index) >= apps_.size()) {
            core::log("[apps] invalid app index: {}", c.index);
            co_return;
        }
        const AppEntry& entry = apps_[static_cast<std::size_t>(c.index)];
        co_await launcher_->launch(entry.name, entry.exec, entry.url);
        // A failed start posts nothing now; its report follows.
        if (launcher_->is_running()) {
            ui::set_app_running(app_, true, entry.name);
        }
    }

    asio::awaitable<void> serve(UICommand::CloseApp&) { co_await launcher_->close(); }

    std::unique_ptr<platform::InputInjector> input_;
    std::unique_ptr<platform::StatsProvider> stats_;
    std::shared_ptr<WindowStrand> window_;
    std::vector<AppEntry> apps_;
    CommandReceiver commands_;
    ui::WeakApp app_;
    std::shared_ptr<TickClock> clock_;
    TickClock::time_point next_tick_;
    std::mt19937_64 rng_;
    StatsHistory history_;
    std::shared_ptr<core::Waker> waker_ = std::make_shared<core::Waker>();
    std::optional<backend::ReportReceiver> reports_;
    std::unique_ptr<AppLauncher> launcher_; // goes first: its drop path may still signal
};

} // namespace

asio::awaitable<void> backend_loop(Backends backends, std::vector<AppEntry> apps,
                                   CommandReceiver commands, ui::WeakApp app, LoopEnvironment env) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    BackendLoop loop(std::move(backends), std::move(apps), std::move(commands), std::move(app),
                     std::move(env), ex);
    co_await loop.run();
}

} // namespace vanter
