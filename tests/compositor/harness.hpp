#pragma once
// Runs the real compositor thread for a test: a private XDG_RUNTIME_DIR,
// fresh shared state and channels, and standard error captured so the test
// can read the compositor's lines.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.hpp"
#include "compositor/handoff.hpp"
#include "temp_dir.hpp"

namespace vanter::compositor::test {

using ::vanter::test::TempDir;

// The thread ids of this process's threads named "compositor", read from
// /proc/self/task.
std::vector<pid_t> compositor_threads();

class CompositorHarness {
public:
    struct Options {
        // XDG_RUNTIME_DIR for the thread: the harness's own directory by
        // default, unset with `unset_runtime_dir`.
        std::optional<std::string> runtime_dir;
        bool unset_runtime_dir = false;
        // The per-commit and per-frame lines, which most tests wait for;
        // false leaves VANTER_DEBUG_COMPOSITOR unset, as it is by default.
        bool frame_lines = true;
        // The GPU's format set (formats() by default) and its render node
        // (none: linux-dmabuf stays at version 3).
        std::shared_ptr<const DmabufFormatSet> formats;
        std::optional<dev_t> render_node;
    };
    CompositorHarness()
        : CompositorHarness(Options{}) {}
    explicit CompositorHarness(Options options);
    ~CompositorHarness();

    std::string runtime_dir;
    std::string socket_path;
    std::shared_ptr<LayerList> layers = std::make_shared<LayerList>();
    std::shared_ptr<RenderWaker> waker = std::make_shared<RenderWaker>();
    std::shared_ptr<ClientActiveFlag> client_active = std::make_shared<ClientActiveFlag>(false);
    core::EventLoopSender<TouchEvent> touch;
    core::EventLoopSender<KeyEvent> keys;
    core::EventLoopSender<CompositorCommand> commands;

    // The formats the test's "GPU" can import.
    static DmabufFormatSet formats();

    // Whether set-up reached the loop; false when the thread ended (see log).
    bool started() const { return started_; }
    std::string log() const { return capture_.text(); }
    bool wait_for_log(const std::string& text, double seconds = 10) const;
    int count_log(const std::string& text) const;
    // Waits until the text stands at least n times in the log.
    bool wait_for_log_count(const std::string& text, int n, double seconds = 10) const;
    // Waits until the compositor stores layers and takes them.
    std::vector<SurfaceLayer> wait_for_layers(double seconds = 10);
    bool active() const { return client_active->load(std::memory_order_relaxed); }

private:
    ::vanter::test::Capture capture_{2};
    TempDir dir_;
    bool started_ = false;
};

} // namespace vanter::compositor::test
