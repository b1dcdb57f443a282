#include "backend_thread.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "backend/evdev_input.hpp"
#include "backend/kwin_window.hpp"
#include "backend/mock/input.hpp"
#include "backend/mock/stats.hpp"
#include "backend/mock/window.hpp"
#include "backend/sysinfo_stats.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread.hpp"

namespace vanter {

void BackendStopped::set() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool BackendStopped::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return stopped_; });
}

// ------------------------------------------------------------ backends

namespace {

// The KWin script's service when it did not answer at start: no window is
// made up in its place. Each call tries to set up the real manager again,
// under the same limits as at start, and fails with the set-up's error
// until that succeeds; from then on the real manager serves every call.
// Used one call at a time, by the window manager's strand of the loop.
class KWinWhenReachable final : public platform::WindowManager {
public:
    explicit KWinWhenReachable(std::optional<std::string> output)
        : output_(std::move(output)) {}

    asio::awaitable<core::Result<std::vector<types::WindowInfo>>> list_windows() override {
        if (auto ready = co_await reach(); !ready) {
            co_return std::unexpected(std::move(ready.error()));
        }
        co_return co_await real_->list_windows();
    }

    asio::awaitable<core::Result<>> shuttle_window(std::string id, bool to_bottom) override {
        if (auto ready = co_await reach(); !ready) {
            co_return std::unexpected(std::move(ready.error()));
        }
        co_return co_await real_->shuttle_window(std::move(id), to_bottom);
    }

private:
    asio::awaitable<core::Result<>> reach() {
        if (real_) {
            co_return core::Result<>{};
        }
        auto made = co_await backend::KWinWindowManager::try_new(output_);
        if (!made) {
            co_return std::unexpected(std::move(made.error()));
        }
        real_ = std::move(*made);
        co_return core::Result<>{};
    }

    std::optional<std::string> output_;
    std::unique_ptr<backend::KWinWindowManager> real_;
};

} // namespace

asio::awaitable<Backends> create_backends(const Config& config) {
    Backends b;
    if (config.mock) {
        b.input = std::make_unique<backend::mock::MockInputInjector>();
        b.window = std::make_unique<backend::mock::MockWindowManager>();
        b.stats = std::make_unique<backend::mock::MockStatsProvider>();
        co_return b;
    }
    if (auto input = backend::make_evdev_input_injector()) {
        b.input = std::move(*input);
    } else {
        core::log("[warn] evdev init failed: {}, falling back to mock input",
                  input.error().message());
        b.input = std::make_unique<backend::mock::MockInputInjector>();
    }
    if (auto window = co_await backend::KWinWindowManager::try_new(config.output)) {
        b.window = std::move(*window);
    } else {
        core::log("[warn] KWin D-Bus init failed: {}. Ensure the vanter KWin script is installed "
                  "via kpackagetool6 and enabled in KWin. Falling back to mock windows.",
                  window.error().message());
        b.window = std::make_unique<KWinWhenReachable>(config.output);
    }
    b.stats = backend::make_sysinfo_stats_provider();
    co_return b;
}

// ------------------------------------------------------------------ thread

void run_backend_thread(BackendThreadArgs args) {
    std::optional<asio::thread_pool> workers;
    try {
        workers.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::system_error& e) {
        core::panic(fmt::format("failed to create the asynchronous run time: {}",
                                core::os_error_text(e.code().value())));
    }
    // The body runs here, on the backend thread; the workers run the exit
    // watchers and whatever else a backend starts as a task of its own.
    asio::io_context loop(1);
    std::exception_ptr failure;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            Backends backends = co_await create_backends(args.config);
            // A local, not a braced temporary: g++ 12 destroys an aggregate
            // temporary argument of an awaited coroutine call twice.
            LoopEnvironment env{.workers = workers->get_executor()};
            co_await backend_loop(std::move(backends), std::move(args.apps),
                                  std::move(args.commands), std::move(args.app), std::move(env));
            if (args.loop_ended) {
                args.loop_ended();
            }
        },
        [&](std::exception_ptr e) { failure = e; });
    loop.run();
    workers->stop();
    workers->join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

core::Result<std::shared_ptr<BackendStopped>> start_backend_thread(BackendThreadArgs args) {
    auto stopped = std::make_shared<BackendStopped>();
    args.loop_ended = [stopped] { stopped->set(); };
    auto shared_args = std::make_shared<BackendThreadArgs>(std::move(args));
    auto started = core::spawn_thread(std::nullopt, [stopped, shared_args] {
        // Signalled however the thread ends, a fatal error included.
        struct SignalOnEnd {
            BackendStopped& s;
            ~SignalOnEnd() { s.set(); }
        } on_end{*stopped};
        run_backend_thread(std::move(*shared_args));
    });
    if (!started) {
        return std::unexpected(started.error());
    }
    return stopped;
}

} // namespace vanter
