/*
 * Starts the real compositor thread inside the test process and lets a test follow it through
 * captured standard error and the shared layer list. The constructor sets the environment first,
 * keeps the sending ends of three channels, moves the receiving ends into the thread's
 * configuration, and then polls the log until set-up has ended. The waiting methods poll that same
 * log, or the layer list, against a steady-clock deadline. They report a timeout by their result,
 * so the caller has to check it.
 */
#include "harness.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "compositor/wayland_thread.hpp"

namespace vanter::compositor::test {

std::vector<pid_t> compositor_threads() {
    std::vector<pid_t> out;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            // A thread that ends during the listing has no comm file left to open; getline then
            // fails and the entry is skipped.
            if (std::getline(comm, name) && name == "compositor") {
                out.push_back(std::stoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return out;
}

DmabufFormatSet CompositorHarness::formats() {
    return {{fourcc_xrgb8888, modifier_linear}, {fourcc_argb8888, modifier_linear}};
}

CompositorHarness::CompositorHarness(Options options) {
    runtime_dir = options.runtime_dir.value_or(dir_.root().string());
    socket_path = runtime_dir + "/" + wayland_thread::socket_name;
    // runtime_dir and socket_path stay filled in even when the variable is unset for the thread.
    if (options.unset_runtime_dir) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    }
    if (options.frame_lines) {
        ::setenv("VANTER_DEBUG_COMPOSITOR", "1", 1);
    } else {
        ::unsetenv("VANTER_DEBUG_COMPOSITOR");
    }
    auto [touch_tx, touch_rx] = core::make_event_loop_channel<TouchEvent>();
    auto [key_tx, key_rx] = core::make_event_loop_channel<KeyEvent>();
    auto [command_tx, command_rx] = core::make_event_loop_channel<CompositorCommand>();
    touch = std::move(touch_tx);
    keys = std::move(key_tx);
    commands = std::move(command_tx);
    // The thread works on the same layers, waker and client_active objects that the harness
    // exposes, which is how a test sees its results.
    CompositorConfig config{layers,
                            waker,
                            client_active,
                            std::move(touch_rx),
                            std::move(key_rx),
                            std::move(command_rx),
                            options.formats ? options.formats
                                            : std::make_shared<const DmabufFormatSet>(formats())};
    if (options.render_node) {
        config.render_node = *options.render_node;
    }
    if (!wayland_thread::spawn(std::move(config))) {
        throw std::runtime_error("spawn failed");
    }
    // The thread reads the environment during set-up: wait for its end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Only the event loop line sets started_. A panic line or 20 seconds without either leaves it
    // false and does not throw, so tests check started() themselves.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = log();
        if (text.find("[compositor] entering event loop") != std::string::npos) {
            started_ = true;
            break;
        }
        if (text.find("[PANIC] thread 'compositor'") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CompositorHarness::~CompositorHarness() {
    // Let the thread see the test's clients go before the capture ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool CompositorHarness::wait_for_log(const std::string& text, double seconds) const {
    return wait_for_log_count(text, 1, seconds);
}

bool CompositorHarness::wait_for_log_count(const std::string& text, int n, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The count covers the whole log since the harness began, not just new lines: after 20
    // matches, waiting for 1000 more means passing 1020.
    while (count_log(text) < n) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int CompositorHarness::count_log(const std::string& text) const {
    std::string all = log();
    int n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" stands twice in
    // "aaa".
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<SurfaceLayer> CompositorHarness::wait_for_layers(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto taken = layers->take();
        // An empty result means the time ran out. The deadline is looked at only between waits, so
        // the call can last a little longer than asked.
        if (!taken.empty() || std::chrono::steady_clock::now() > deadline) {
            return taken;
        }
        waker->wait_timeout();
    }
}

} // namespace vanter::compositor::test
