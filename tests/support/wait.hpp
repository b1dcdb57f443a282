#pragma once
// Waiting for a condition with a generous limit.

#include <chrono>
#include <functional>
#include <thread>

namespace vanter::test {

// Polls until ready() holds or the limit passes; true when it held.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace vanter::test
