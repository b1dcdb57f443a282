#include "input/keyboard_thread.hpp"

#include <cerrno>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace vanter::input::keyboard_thread {

namespace {

using GrabReceiver = backend::drm_platform::ChannelReceiver<compositor::GrabCommand>;

// Bounds both the idle cost of the loop and the delay of a grab command.
constexpr int kWaitMs = 100;

void pause_after_error() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Every command is carried out as it comes, and the kernel's answer is what
// counts. One exception: a grab taken while keys are held would keep their
// releases from the rest of the system, which saw them go down, and leave
// them pressed there; so while the thread does not hold the grab, a grab
// waits until every key is up (or another command comes).
class Grabber {
public:
    Grabber(EvdevDevice& device, bool grabbed)
        : device_(device)
        , grabbed_(grabbed) {}

    void command(compositor::GrabCommand command) {
        if (command == compositor::GrabCommand::Grab) {
            if (!grabbed_ && !held_.empty()) {
                if (!deferred_) {
                    core::log("[keyboard] EVIOCGRAB deferred until the held keys are up");
                }
                deferred_ = true;
                return;
            }
            grab();
            return;
        }
        if (deferred_) {
            // Nothing was grabbed: nothing to release.
            deferred_ = false;
            core::log("[keyboard] deferred EVIOCGRAB dropped");
            return;
        }
        if (const int rc = device_.grab(false); rc < 0) {
            core::log("[keyboard] ungrab failed: {}", core::os_error_text(-rc));
        } else {
            grabbed_ = false;
            core::log("[keyboard] EVIOCGRAB released");
        }
    }

    // A press or a release that was read.
    void key(std::uint16_t code, bool pressed) {
        if (pressed) {
            held_.insert(code);
        } else {
            held_.erase(code);
        }
    }

    // After a batch: the deferred grab, once no key is held any more.
    void settle() {
        if (deferred_ && held_.empty()) {
            grab();
        }
    }

private:
    void grab() {
        deferred_ = false;
        if (const int rc = device_.grab(true); rc < 0) {
            core::log("[keyboard] grab failed: {}", core::os_error_text(-rc));
        } else {
            grabbed_ = true;
            core::log("[keyboard] EVIOCGRAB acquired");
        }
    }

    EvdevDevice& device_;
    bool grabbed_;
    std::set<std::uint16_t> held_; // keys down, as the events read so far tell
    bool deferred_ = false;
};

void read_keyboard(const compositor::Sender<compositor::KeyEvent>& keys, GrabReceiver& grabs,
                   const std::string& path, const EvdevOpener& open) {
    auto device = open(path);
    if (!device) {
        core::log("[keyboard] failed to open {}: {}", core::quoted(path),
                  core::os_error_text(-device.error()));
        return;
    }
    EvdevDevice& kb = **device;
    const int initial = kb.grab(true);
    if (initial < 0) {
        core::log("[keyboard] initial grab failed: {}", core::os_error_text(-initial));
    } else {
        core::log("[keyboard] initial EVIOCGRAB acquired");
    }
    Grabber grabber(kb, initial == 0);
    for (;;) {
        // Empty or closed: either way, on to the device.
        while (auto command = grabs.try_receive()) {
            grabber.command(*command);
        }
        const int ready = kb.wait_readable(kWaitMs);
        if (ready == 0 || ready == -EINTR) {
            continue;
        }
        if (ready < 0) {
            core::log("[keyboard] poll error: {}", core::os_error_text(-ready));
            pause_after_error();
            continue;
        }
        auto batch = read_batch(kb);
        if (!batch) {
            core::log("[keyboard] read error: {}", core::os_error_text(-batch.error()));
            pause_after_error();
            continue;
        }
        for (const auto& ev : *batch) {
            // Presses and releases only: clients repeat keys themselves.
            if (ev.type == EV_KEY && (ev.value == 0 || ev.value == 1)) {
                // A compositor that has ended drops the key.
                (void)keys.send({static_cast<std::uint32_t>(ev.code) + 8, ev.value == 1});
                grabber.key(ev.code, ev.value == 1);
            }
        }
        grabber.settle();
    }
}

} // namespace

bool spawn(compositor::Sender<compositor::KeyEvent> keys, GrabReceiver grabs,
           const std::string& input_dir, EvdevOpener open) {
    auto found = find_input_device(input_dir, open, [](std::string_view name) {
        return name.find("AT Translated Set 2") != std::string_view::npos;
    });
    if (!found) {
        return false;
    }
    core::log("[keyboard] found AT Translated Set 2 keyboard at {}", core::quoted(found->path));
    // The receiver cannot be copied; the thread's body owns it through this.
    auto receiver = std::make_shared<GrabReceiver>(std::move(grabs));
    auto started = core::spawn_thread(
        "keyboard", [keys = std::move(keys), receiver, path = std::move(found->path),
                     open = std::move(open)] { read_keyboard(keys, *receiver, path, open); });
    if (!started) {
        core::panic("failed to spawn keyboard thread");
    }
    return true;
}

bool spawn(compositor::Sender<compositor::KeyEvent> keys, GrabReceiver grabs,
           const std::string& input_dir) {
    return spawn(std::move(keys), std::move(grabs), input_dir, open_evdev_device);
}

} // namespace vanter::input::keyboard_thread
