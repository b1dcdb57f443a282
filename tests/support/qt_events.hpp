#pragma once
// Running the interface's event loop from a test.

#include <chrono>
#include <functional>

#include <QCoreApplication>

#include "wait.hpp"

namespace vanter::test {

// Runs the event loop until ready() holds, at most `limit`.
inline bool pump_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return ready();
        },
        limit);
}

} // namespace vanter::test
