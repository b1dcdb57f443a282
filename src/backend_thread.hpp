#pragma once
// Desktop mode's backend thread: its asynchronous run time, the choice of
// the three platform backends, and the backend loop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "config.hpp"
#include "core/error.hpp"

namespace vanter {

// Set once the backend loop has returned, or the backend thread has ended
// otherwise.
class BackendStopped {
public:
    void set();
    // True when set within the timeout.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_; // guards stopped_
    std::condition_variable cv_;
    bool stopped_ = false;
};

// What the backend thread owns from its start.
struct BackendThreadArgs {
    Config config;
    std::vector<AppEntry> apps;
    CommandReceiver commands;
    ui::WeakApp app;
    // Called on the backend thread once backend_loop has returned, the
    // running app stopped; the thread may go on a while with window-manager
    // calls still under way.
    std::function<void()> loop_ended = {};
};

// Starts the unnamed, detached backend thread. The end of its loop is
// signalled on the returned object. Fails with the system's error when no thread can start.
core::Result<std::shared_ptr<BackendStopped>> start_backend_thread(BackendThreadArgs args);

// The thread's body: a run time with one worker per processor, then
// create_backends and backend_loop on this thread until the command queue
// closes. A run time that cannot be built is a fatal error.
void run_backend_thread(BackendThreadArgs args);

// All mocks with --mock; otherwise each real backend. An input injector that
// cannot be set up is replaced by its mock after a "[warn]" line; a window
// manager that cannot be set up is not replaced by made-up windows: after
// its "[warn]" line each of its calls tries to set it up again, and fails
// with that error until the KWin script's service answers. Never fails.
asio::awaitable<Backends> create_backends(const Config& config);

} // namespace vanter
