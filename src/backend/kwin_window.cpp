/*
 * Lists and moves windows through a KWin script on D-Bus, whose JSON replies read_reply turns into
 * records. A move asks for the outputs afresh, so it follows a changed screen layout, then lets
 * choose_target name one and requests the move. Small replies are parsed in place, large ones on a
 * thread that the coroutine awaits through an eventfd.
 */
#include "backend/kwin_window.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

#include <asio/this_coro.hpp>

#include "core/ready_wait.hpp"
#include "core/thread.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

namespace {

// The JSON reader takes about a second for a reply of 50 MB, and the loop
// that waits for a reply also serves the key presses: a reply this large is
// read on a thread of its own, which touches nothing of the run time.
constexpr std::size_t kReadAsideBytes = std::size_t(1) << 20;

// Owned jointly by the coroutine and the thread, so the eventfd and the mutex last until both have
// let go, even if the coroutine ends first.
template <typename T> struct Reading {
    core::UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // written once when done
    std::mutex mutex;                                             // guards the two fields below
    bool done = false;
    std::optional<core::Result<T>> result;
};

template <typename T>
asio::awaitable<core::Result<T>> read_reply(std::string reply,
                                            core::Result<T> (*parse)(std::string_view)) {
    auto reading = std::make_shared<Reading<T>>();
    // Without an eventfd nothing could wake the coroutine, so even a large reply is then parsed
    // here, at the cost of holding up the loop.
    if (reply.size() < kReadAsideBytes || !reading->ready) {
        co_return parse(reply);
    }
    // The thread needs the text for as long as it runs, whatever becomes of the coroutine. The
    // move leaves nothing usable in reply, so the fallback below parses *text.
    auto text = std::make_shared<const std::string>(std::move(reply));
    auto started = core::spawn_thread("kwin-reply", [reading, text, parse] {
        auto result = parse(*text);
        // Locked only after the parse, so the check of done on the loop never waits for it. Both
        // fields change under one lock: whoever sees done true also finds result set.
        std::lock_guard lock(reading->mutex);
        reading->done = true;
        reading->result = std::move(result);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(reading->ready.get(), &one, sizeof one);
    });
    if (!started) {
        co_return parse(*text);
    }
    auto waited = co_await core::wait_until_done(reading->ready.get(),
                                                 asio::steady_timer::time_point::max(), [&] {
                                                     std::lock_guard lock(reading->mutex);
                                                     return reading->done;
                                                 });
    if (!waited) {
        co_return std::unexpected(std::move(waited.error()));
    }
    std::lock_guard lock(reading->mutex);
    co_return std::move(*reading->result);
}

} // namespace

asio::awaitable<core::Result<std::unique_ptr<KWinWindowManager>>>
KWinWindowManager::try_new(std::optional<std::string> output) {
    auto proxy = co_await VanterShuttleProxy::connect(co_await asio::this_coro::executor,
                                                      session_bus_address());
    if (!proxy) {
        co_return std::unexpected(std::move(proxy.error()));
    }
    // A working bus connection does not show that the script answers. Only the call's success
    // counts here; the JSON is not parsed.
    if (auto probe = co_await (*proxy)->list_outputs(); !probe) {
        co_return core::fail("KWin D-Bus interface not reachable: {}. Ensure the vanter KWin "
                             "script is installed via kpackagetool6 and enabled in KWin.",
                             probe.error().message());
    }
    co_return std::make_unique<KWinWindowManager>(std::move(*proxy), std::move(output));
}

asio::awaitable<core::Result<std::vector<types::WindowInfo>>> KWinWindowManager::list_windows() {
    auto reply = co_await proxy_->list_windows();
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto windows = co_await read_reply(std::move(*reply), &parse_windows);
    if (!windows) {
        co_return std::unexpected(std::move(windows.error()));
    }
    std::vector<types::WindowInfo> infos;
    infos.reserve(windows->size());
    for (KWinWindow& w : *windows) {
        std::optional<std::string> output;
        // The script's empty output name becomes an absent one for the callers.
        if (!w.output.empty()) {
            output = std::move(w.output);
        }
        infos.push_back({std::move(w.id), std::move(w.caption), std::move(output)});
    }
    co_return infos;
}

asio::awaitable<core::Result<>> KWinWindowManager::shuttle_window(std::string id, bool to_bottom) {
    auto reply = co_await proxy_->list_outputs();
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto outputs = co_await read_reply(std::move(*reply), &parse_outputs);
    if (!outputs) {
        co_return std::unexpected(std::move(outputs.error()));
    }
    auto target = choose_target(std::move(*outputs), to_bottom, output_);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto moved = co_await proxy_->move_window_to_output(std::move(id), std::move(*target));
    if (!moved) {
        co_return std::unexpected(std::move(moved.error()));
    }
    // The call itself can succeed although the move did not: any text but "ok" is taken as the
    // reason and goes into the error.
    if (*moved != "ok") {
        co_return core::fail("KWin moveWindowToOutput failed: {}", *moved);
    }
    co_return core::Result<>{};
}

} // namespace vanter::backend
