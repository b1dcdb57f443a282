#pragma once
// A uinput keyboard's kernel side, recorded: what each write handed over,
// when, and what the kernel would consider held afterwards. A write can be
// made to fail or to take only part of what it was given.

#include <linux/input.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "backend/evdev_input.hpp"

namespace vanter::test {

// A key event or a SYN_REPORT as the kernel would see it.
struct Ev {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    bool operator==(const Ev&) const = default;
};

inline void PrintTo(const Ev& e, std::ostream* os) {
    *os << (e.type == EV_KEY   ? "key "
            : e.type == EV_SYN ? "syn "
                               : "? ")
        << e.code << "=" << e.value;
}

inline constexpr Ev syn{EV_SYN, SYN_REPORT, 0};
inline Ev down(std::uint16_t code) {
    return {EV_KEY, code, 1};
}
inline Ev up(std::uint16_t code) {
    return {EV_KEY, code, 0};
}

inline std::vector<Ev> decode(const std::vector<std::byte>& bytes) {
    std::vector<Ev> out;
    EXPECT_EQ(bytes.size() % sizeof(input_event), 0u);
    for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
        input_event ev;
        std::memcpy(&ev, bytes.data() + at, sizeof ev);
        EXPECT_EQ(ev.input_event_sec, 0);
        EXPECT_EQ(ev.input_event_usec, 0);
        out.push_back({ev.type, ev.code, ev.value});
    }
    return out;
}

// What reached the fake kernel. A write call is answered by `answer` (by
// default: everything taken); only the bytes it takes are recorded.
struct Kernel {
    struct Call {
        std::vector<std::byte> taken;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Call> calls;
    std::function<long(std::size_t call, std::size_t size)> answer;

    std::vector<Ev> stream() const {
        std::vector<std::byte> all;
        for (const auto& c : calls) {
            all.insert(all.end(), c.taken.begin(), c.taken.end());
        }
        return decode(all);
    }
    // Each successful write as its own list of events.
    std::vector<std::vector<Ev>> writes() const {
        std::vector<std::vector<Ev>> out;
        for (const auto& c : calls) {
            if (!c.taken.empty()) {
                out.push_back(decode(c.taken));
            }
        }
        return out;
    }
    std::vector<Ev> key_events() const {
        std::vector<Ev> keys;
        for (const auto& e : stream()) {
            if (e.type == EV_KEY) {
                keys.push_back(e);
            }
        }
        return keys;
    }
    // Keys the kernel would consider held after the accepted events.
    std::vector<std::uint16_t> held() const {
        std::map<std::uint16_t, bool> state;
        for (const auto& e : key_events()) {
            state[e.code] = e.value != 0;
        }
        std::vector<std::uint16_t> out;
        for (auto [code, pressed] : state) {
            if (pressed) {
                out.push_back(code);
            }
        }
        return out;
    }
};

class FakeDevice final : public backend::UinputDevice {
public:
    explicit FakeDevice(std::shared_ptr<Kernel> kernel)
        : kernel_(std::move(kernel)) {}
    long write(std::span<const std::byte> bytes) override {
        const std::size_t index = kernel_->calls.size();
        const long n = kernel_->answer ? kernel_->answer(index, bytes.size())
                                       : static_cast<long>(bytes.size());
        Kernel::Call call{{}, std::chrono::steady_clock::now()};
        if (n > 0) {
            call.taken.assign(bytes.begin(), bytes.begin() + n);
        }
        kernel_->calls.push_back(std::move(call));
        return n;
    }

private:
    std::shared_ptr<Kernel> kernel_;
};

// Every step is key event + SYN_REPORT in one write, then a SYN_REPORT alone.
inline void expect_steps(const Kernel& kernel, const std::vector<Ev>& keys) {
    std::vector<std::vector<Ev>> want;
    for (const auto& k : keys) {
        want.push_back({k, syn});
        want.push_back({syn});
    }
    EXPECT_EQ(kernel.writes(), want);
}

// The steps of each keystroke follow each other 20 ms apart (a generous
// upper bound only guards against a lost wake-up); `steps` gives the number
// of steps of each keystroke in turn.
inline void expect_paced(const Kernel& kernel, std::vector<std::size_t> steps) {
    std::size_t first = 0;
    for (auto n : steps) {
        for (std::size_t step = 1; step < n; ++step) {
            const auto gap =
                kernel.calls[2 * (first + step)].at - kernel.calls[2 * (first + step - 1)].at;
            EXPECT_GE(gap, std::chrono::milliseconds(20)) << "step " << first + step;
            EXPECT_LT(gap, std::chrono::milliseconds(2000)) << "step " << first + step;
        }
        first += n;
    }
    EXPECT_EQ(2 * first, kernel.calls.size());
}

} // namespace vanter::test
