// Game mode's handlers of the interface's tab, key and focus callbacks, and
// its statistics: a thread that samples once a second into a one-value slot,
// and the callback through which the render loop writes each sample into
// StatsStore.

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "backend/sysinfo_stats.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread.hpp"
#include "game_mode.hpp"
#include "ui/store_feed.hpp"
#include "ui/stores.hpp"

namespace vanter::game_mode {

namespace {

constexpr auto kStatisticsPeriod = std::chrono::seconds(1);

} // namespace

void install_handlers(ui::App& app, std::shared_ptr<GameState> state,
                      core::UnboundedSender<std::string> keys,
                      core::UnboundedSender<compositor::GrabCommand> grabs) {
    app.on_active_tab_changed([state](int tab) { state->current_tab = tab; });
    // The render loop types the names; a send fails only once it is gone.
    app.on_key_pressed([keys](const std::string& name) { (void)keys.try_send(name); });
    app.on_ui_focus_changed([grabs](bool focused) {
        (void)grabs.try_send(focused ? compositor::GrabCommand::Ungrab
                                     : compositor::GrabCommand::Grab);
    });
    app.report_ui_focus();
}

asio::awaitable<void> statistics_task(std::shared_ptr<StatsSlot> slot,
                                      std::unique_ptr<platform::StatsProvider> provider) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A tick that is due already completes at once, so late ticks are made
    // up back to back until the timer has caught up.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        due += kStatisticsPeriod;
        auto sample = co_await provider->snapshot();
        if (!sample) {
            core::log("[game-mode] stats error: {}", sample.error().message());
            continue;
        }
        slot->put(*sample);
    }
}

core::Result<> start_statistics_thread(std::shared_ptr<StatsSlot> slot) {
    return core::spawn_thread(std::nullopt, [slot] {
        std::optional<asio::thread_pool> runtime;
        try {
            runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
        } catch (const std::system_error& e) {
            core::panic(fmt::format("failed to create the asynchronous run time: {}",
                                    core::os_error_text(e.code().value())));
        }
        std::exception_ptr failure;
        asio::co_spawn(
            *runtime,
            [slot]() -> asio::awaitable<void> {
                co_await statistics_task(slot, backend::make_sysinfo_stats_provider());
            },
            [&failure](std::exception_ptr e) { failure = e; });
        // The task never completes; the pool runs out of work only when it
        // failed, and the failure then ends this thread.
        runtime->join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
}

std::function<void(const types::StatsSnapshot&)>
make_statistics_callback(ui::WeakApp app, std::function<std::time_t()> now) {
    struct Callback {
        ui::WeakApp app;
        std::function<std::time_t()> now;
        StatsHistory history;
    };
    auto cb = std::make_shared<Callback>(
        Callback{std::move(app), now ? std::move(now) : ui::now_seconds, {}});
    // upgrade() yields the App only on its own thread and only while it
    // exists; anywhere else the sample is dropped.
    return [cb](const types::StatsSnapshot& s) {
        auto a = cb->app.upgrade();
        if (!a) {
            return;
        }
        cb->history.push(s.cpu_usage, s.gpu_usage.value_or(0.0f), ui::memory_percent(s));
        ui::StatsStore& st = a->stats_store();
        st.set_clock(QString::fromStdString(ui::clock_text(cb->now())));
        st.set_histories(cb->history.cpu_history(), cb->history.gpu_history(),
                         cb->history.mem_history());
        ui::write_stats_values(st, s);
    };
}

} // namespace vanter::game_mode
