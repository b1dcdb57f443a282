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

using GrabReceiver = core::UnboundedReceiver<compositor::GrabCommand>;
using KeySender = core::EventLoopSender<compositor::KeyEvent>;

// Bounds both the idle cost of the loop and the delay of a grab command.
constexpr int kWaitMs = 100;

void pause_after_error() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool is_keyboard(std::string_view name) {
    return name.find("AT Translated Set 2") != std::string_view::npos;
}

// Every command is carried out as it comes, and the kernel's answer is what
// counts. One exception: a grab taken while keys are held would keep their
// releases from the rest of the system, which saw them go down, and leave
// them pressed there; so while the thread does not hold the grab, a grab
// waits until every key is up (or another command comes). While the device
// is gone, commands only say which grab the device gets when it is back.
class Grabber {
public:
    Grabber(EvdevDevice& device, bool grabbed)
        : device_(&device)
        , grabbed_(grabbed) {}

    void command(compositor::GrabCommand command) {
        if (ended_) {
            return;
        }
        wanted_ = command == compositor::GrabCommand::Grab;
        if (!device_) {
            return;
        }
        if (wanted_) {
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
        release();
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

    // The device is gone, and its grab with it: the keys it held come up
    // for the compositor, so that none stays pressed.
    void lose(const KeySender& keys) {
        for (std::uint16_t code : held_) {
            (void)keys.send({static_cast<std::uint32_t>(code) + 8, false});
        }
        held_.clear();
        device_ = nullptr;
        grabbed_ = false;
        deferred_ = false;
    }

    // The device is back: the grab in force now is taken again.
    void attach(EvdevDevice& device) {
        device_ = &device;
        if (wanted_ && !ended_) {
            grab();
        }
    }

    // The end of the program: the grab goes for good.
    void end() {
        ended_ = true;
        wanted_ = false;
        deferred_ = false;
        if (device_ && grabbed_) {
            release();
        }
    }

private:
    void grab() {
        deferred_ = false;
        if (const int rc = device_->grab(true); rc < 0) {
            core::log("[keyboard] grab failed: {}", core::os_error_text(-rc));
        } else {
            grabbed_ = true;
            core::log("[keyboard] EVIOCGRAB acquired");
        }
    }
    void release() {
        if (const int rc = device_->grab(false); rc < 0) {
            core::log("[keyboard] ungrab failed: {}", core::os_error_text(-rc));
        } else {
            grabbed_ = false;
            core::log("[keyboard] EVIOCGRAB released");
        }
    }

    EvdevDevice* device_; // none while the device is gone
    bool grabbed_;
    bool wanted_ = true; // the latest command's grab, the initial one first
    bool ended_ = false;
    std::set<std::uint16_t> held_; // keys down, as the events read so far tell
    bool deferred_ = false;
};

struct Reader {
    const KeySender& keys;
    GrabReceiver& grabs;
    const std::shared_ptr<GrabEnd>& end;
    Grabber& grabber;

    // Carries out the waiting commands, and the end when it is asked for.
    void take_commands() {
        // Empty or closed: either way, on to the device.
        while (auto command = grabs.try_receive()) {
            grabber.command(*command);
        }
        if (end && end->requested()) {
            grabber.end();
            end->done();
        }
    }
};

void read_keyboard(const KeySender& keys, GrabReceiver& grabs, const std::shared_ptr<GrabEnd>& end,
                   std::string path, const std::string& input_dir, const EvdevOpener& open) {
    auto opened = open(path);
    if (!opened) {
        core::log("[keyboard] failed to open {}: {}", core::quoted(path),
                  core::os_error_text(-opened.error()));
        if (end) {
            end->done(); // nothing to release
        }
        return;
    }
    std::unique_ptr<EvdevDevice> device = std::move(*opened);
    const int initial = device->grab(true);
    if (initial < 0) {
        core::log("[keyboard] initial grab failed: {}", core::os_error_text(-initial));
    } else {
        core::log("[keyboard] initial EVIOCGRAB acquired");
    }
    Grabber grabber(*device, initial == 0);
    Reader reader{keys, grabs, end, grabber};
    for (;;) {
        reader.take_commands();
        const int ready = device->wait_readable(kWaitMs);
        if (ready == 0 || ready == -EINTR) {
            continue;
        }
        std::expected<std::vector<input_event>, int> batch = std::unexpected(ready);
        if (ready > 0) {
            batch = read_batch(*device);
        }
        if (!batch && device_gone(-batch.error(), path)) {
            device.reset();
            grabber.lose(keys);
            core::log("[keyboard] device lost: {}", core::quoted(path));
            // Grab commands go on being taken meanwhile: the device gets the
            // grab in force when it is back.
            InputDirWatch watch(input_dir);
            std::optional<FoundDevice> found;
            for (bool look = true;; look = watch.wait(kWaitMs)) {
                reader.take_commands();
                if (!look) {
                    continue;
                }
                found = find_input_device(input_dir, open, is_keyboard);
                if (!found) {
                    continue;
                }
                if (auto again = open(found->path)) {
                    device = std::move(*again);
                    break;
                }
            }
            path = std::move(found->path);
            core::log("[keyboard] found AT Translated Set 2 keyboard at {}", core::quoted(path));
            grabber.attach(*device);
            continue;
        }
        if (!batch && ready < 0) {
            core::log("[keyboard] poll error: {}", core::os_error_text(-ready));
            pause_after_error();
            continue;
        }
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

bool GrabEnd::requested() {
    std::lock_guard lock(mutex_);
    return requested_;
}

void GrabEnd::done() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

bool GrabEnd::release(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    requested_ = true;
    return changed_.wait_for(lock, limit, [&] { return done_; });
}

bool spawn(KeySender keys, GrabReceiver grabs, std::shared_ptr<GrabEnd> end,
           const std::string& input_dir, EvdevOpener open) {
    auto found = find_input_device(input_dir, open, is_keyboard);
    if (!found) {
        return false;
    }
    core::log("[keyboard] found AT Translated Set 2 keyboard at {}", core::quoted(found->path));
    // The receiver cannot be copied; the thread's body owns it through this.
    auto receiver = std::make_shared<GrabReceiver>(std::move(grabs));
    auto started = core::spawn_thread(
        "keyboard", [keys = std::move(keys), receiver, end = std::move(end),
                     path = std::move(found->path), input_dir, open = std::move(open)] {
            read_keyboard(keys, *receiver, end, path, input_dir, open);
        });
    if (!started) {
        core::panic("failed to spawn keyboard thread");
    }
    return true;
}

bool spawn(KeySender keys, GrabReceiver grabs, std::shared_ptr<GrabEnd> end,
           const std::string& input_dir) {
    return spawn(std::move(keys), std::move(grabs), std::move(end), input_dir, open_evdev_device);
}

} // namespace vanter::input::keyboard_thread
