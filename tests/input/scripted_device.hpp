#pragma once
// An evdev device whose events a test scripts, answering as libevdev and the
// kernel would: events in order, a dropped-events report followed by the
// resynchronised state, read failures, and an exclusive grab that refuses a
// second grab (EBUSY) and a release it does not hold (EINVAL). The reader
// threads run on it for real; what they did is kept in a log.

#include <libevdev/libevdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/evdev_device.hpp"

namespace vanter::test {

inline input_event ev(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}
inline input_event syn_report() {
    return ev(EV_SYN, SYN_REPORT, 0);
}

struct Script {
    std::mutex mutex; // guards every member
    std::condition_variable changed;

    std::optional<std::string> name;
    std::expected<std::vector<input::AbsAxis>, int> axes = std::vector<input::AbsAxis>{};

    struct Item {
        std::optional<input_event> event;      // an event, or
        std::vector<input_event> resync_delta; // a drop and what resynchronises it, or
        int error = 0;                         // a failed read (-errno)
    };
    std::deque<Item> items;
    std::deque<input_event> delta; // handed out in sync mode

    bool grabbed = false;
    bool held_elsewhere = false; // another reader holds the grab
    // "grab 0", "ungrab -22", "wait", in the order the device saw them.
    std::vector<std::string> calls;
    // While set, a wait for events does not end (a test acts meanwhile).
    bool hold_waits = false;
    int waiting = 0;

    void push(std::vector<input_event> events) {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
            items.push_back({e, {}, 0});
        }
        changed.notify_all();
    }
    // One report: the events, then SYN_REPORT.
    void report(std::vector<input_event> events) {
        events.push_back(syn_report());
        push(std::move(events));
    }
    // The kernel dropped events; resynchronising yields delta.
    void drop(std::vector<input_event> resync) {
        std::lock_guard lock(mutex);
        items.push_back({std::nullopt, std::move(resync), 0});
        changed.notify_all();
    }
    void fail_read(int errnum) {
        std::lock_guard lock(mutex);
        items.push_back({std::nullopt, {}, -errnum});
        changed.notify_all();
    }
    void release_waits() {
        std::lock_guard lock(mutex);
        hold_waits = false;
        changed.notify_all();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class ScriptedDevice final : public input::EvdevDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<Script> script)
        : s_(std::move(script)) {}

    std::optional<std::string> name() const override {
        std::lock_guard lock(s_->mutex);
        return s_->name;
    }
    std::expected<std::vector<input::AbsAxis>, int> abs_axes() const override {
        std::lock_guard lock(s_->mutex);
        return s_->axes;
    }
    int next_event(unsigned flags, input_event& out) override {
        std::lock_guard lock(s_->mutex);
        if (flags & LIBEVDEV_READ_FLAG_SYNC) {
            if (s_->delta.empty()) {
                return -EAGAIN;
            }
            out = s_->delta.front();
            s_->delta.pop_front();
            return LIBEVDEV_READ_STATUS_SYNC;
        }
        // A delta the reader did not ask for is lost, as with libevdev.
        s_->delta.clear();
        if (s_->items.empty()) {
            return -EAGAIN;
        }
        Script::Item item = std::move(s_->items.front());
        s_->items.pop_front();
        if (item.event) {
            out = *item.event;
            return LIBEVDEV_READ_STATUS_SUCCESS;
        }
        if (item.error != 0) {
            return item.error;
        }
        s_->delta.assign(item.resync_delta.begin(), item.resync_delta.end());
        out = ev(EV_SYN, SYN_DROPPED, 0);
        return LIBEVDEV_READ_STATUS_SYNC;
    }
    int wait_readable(int timeout_ms) override {
        std::unique_lock lock(s_->mutex);
        s_->calls.push_back("wait");
        ++s_->waiting;
        s_->changed.notify_all();
        auto ready = [&] { return !s_->hold_waits && !s_->items.empty(); };
        bool readable;
        if (timeout_ms < 0) {
            s_->changed.wait(lock, ready);
            readable = true;
        } else {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            readable = s_->changed.wait_until(lock, until, ready);
            s_->changed.wait(lock, [&] { return !s_->hold_waits; });
        }
        --s_->waiting;
        return readable ? 1 : 0;
    }
    int grab(bool exclusive) override {
        std::lock_guard lock(s_->mutex);
        int rc = 0;
        if (exclusive) {
            rc = s_->grabbed || s_->held_elsewhere ? -EBUSY : 0;
            s_->grabbed = s_->grabbed || rc == 0;
        } else {
            rc = s_->grabbed ? 0 : -EINVAL;
            s_->grabbed = false;
        }
        s_->calls.push_back(std::string(exclusive ? "grab " : "ungrab ") + std::to_string(rc));
        return rc;
    }

private:
    std::shared_ptr<Script> s_;
};

// Opens scripted devices by path; any other path fails with ENOENT, and a
// path mapped to an errno fails with it.
struct ScriptedNodes {
    std::map<std::string, std::shared_ptr<Script>> devices;
    std::map<std::string, int> failures;

    input::EvdevOpener opener() const {
        return [devices = devices, failures = failures](const std::string& path)
                   -> std::expected<std::unique_ptr<input::EvdevDevice>, int> {
            if (auto f = failures.find(path); f != failures.end()) {
                return std::unexpected(-f->second);
            }
            auto d = devices.find(path);
            if (d == devices.end()) {
                return std::unexpected(-ENOENT);
            }
            return std::make_unique<ScriptedDevice>(d->second);
        };
    }
};

// Scripted devices that come and go while a reader runs: each open looks at
// the nodes as they are at that moment.
class LiveNodes {
public:
    void add(const std::string& path, std::shared_ptr<Script> script) {
        std::lock_guard lock(state_->mutex);
        state_->devices[path] = std::move(script);
        state_->failures.erase(path);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(state_->mutex);
        state_->devices.erase(path);
    }
    void fail_opens(const std::string& path, int errnum) {
        std::lock_guard lock(state_->mutex);
        state_->failures[path] = errnum;
    }

    input::EvdevOpener opener() const {
        return [state = state_](const std::string& path)
                   -> std::expected<std::unique_ptr<input::EvdevDevice>, int> {
            std::lock_guard lock(state->mutex);
            if (auto f = state->failures.find(path); f != state->failures.end()) {
                return std::unexpected(-f->second);
            }
            auto d = state->devices.find(path);
            if (d == state->devices.end()) {
                return std::unexpected(-ENOENT);
            }
            return std::make_unique<ScriptedDevice>(d->second);
        };
    }

private:
    struct State {
        std::mutex mutex; // guards both maps
        std::map<std::string, std::shared_ptr<Script>> devices;
        std::map<std::string, int> failures;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace vanter::test
