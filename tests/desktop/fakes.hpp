#pragma once
// Recording backends and a hand-driven clock for the backend loop's tests.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "core/waker.hpp"

namespace vanter::test {

// Time moves only when told to, or when the loop would sleep: then it jumps
// straight to the requested deadline.
class ManualClock final : public TickClock {
public:
    time_point now() override { return now_; }
    void notify_at(time_point deadline, std::shared_ptr<core::Waker> waker) override {
        now_ = std::max(now_, deadline);
        ++sleeps;
        waker->notify();
    }
    void advance(std::chrono::milliseconds d) { now_ += d; }
    double seconds() const {
        return std::chrono::duration<double>(now_.time_since_epoch()).count();
    }

    int sleeps = 0;

private:
    time_point now_{};
};

// What the fakes saw; it outlives the fakes, which the loop owns and
// releases when it ends.
struct Record {
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, bool>> moves;
    // Window-manager calls in order: "list", or "move <id>".
    std::vector<std::string> window_calls;
    int snapshots = 0;
};

class FakeInput final : public platform::InputInjector {
public:
    explicit FakeInput(std::shared_ptr<Record> r)
        : record(std::move(r)) {}
    asio::awaitable<core::Result<>> type_text(std::string) override { co_return result; }
    asio::awaitable<core::Result<>> press_key(std::string name) override {
        record->keys.push_back(name);
        if (on_press) {
            co_await on_press(name);
        }
        co_return result;
    }

    std::shared_ptr<Record> record;
    core::Result<> result;
    std::function<asio::awaitable<void>(const std::string&)> on_press;
};

class FakeWindows final : public platform::WindowManager {
public:
    explicit FakeWindows(std::shared_ptr<Record> r)
        : record(std::move(r)) {}
    asio::awaitable<core::Result<std::vector<types::WindowInfo>>> list_windows() override {
        record->window_calls.push_back("list");
        if (on_call) {
            co_await on_call();
        }
        co_return listed;
    }
    asio::awaitable<core::Result<>> shuttle_window(std::string id, bool to_bottom) override {
        record->moves.emplace_back(id, to_bottom);
        record->window_calls.push_back("move " + id);
        if (on_call) {
            co_await on_call();
        }
        co_return moved;
    }

    std::shared_ptr<Record> record;
    core::Result<std::vector<types::WindowInfo>> listed;
    core::Result<> moved;
    // Awaited inside every call, e.g. to hold it as a hung KWin would.
    std::function<asio::awaitable<void>()> on_call;
};

class FakeStats final : public platform::StatsProvider {
public:
    explicit FakeStats(std::shared_ptr<Record> r)
        : record(std::move(r)) {}
    asio::awaitable<core::Result<types::StatsSnapshot>> snapshot() override {
        ++record->snapshots;
        co_return next ? next() : core::Result<types::StatsSnapshot>(types::StatsSnapshot{});
    }

    std::shared_ptr<Record> record;
    std::function<core::Result<types::StatsSnapshot>()> next;
};

// Three fakes as the loop's backends. The pointers serve to set them up
// before the loop takes them; what they saw stays in `record`.
struct Fakes {
    Fakes() {
        auto i = std::make_unique<FakeInput>(record);
        auto w = std::make_unique<FakeWindows>(record);
        auto s = std::make_unique<FakeStats>(record);
        input = i.get();
        window = w.get();
        stats = s.get();
        backends = Backends{std::move(i), std::move(w), std::move(s)};
    }

    std::shared_ptr<Record> record = std::make_shared<Record>();
    FakeInput* input;
    FakeWindows* window;
    FakeStats* stats;
    Backends backends;
};

} // namespace vanter::test
