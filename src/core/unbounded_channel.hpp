#pragma once
// The unbounded channel: first-in first-out; a send never waits and fails
// only when the receiving end is gone. Nothing is woken by a send: the
// receiver polls with try_receive.

#include <cstddef>
#include <limits>
#include <utility>

#include "core/queue.hpp"

namespace vanter::core {

template <typename T> using UnboundedSender = QueueSender<T>;
template <typename T> using UnboundedReceiver = QueueReceiver<T>;

template <typename T> std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
    return make_queue<T>(std::numeric_limits<std::size_t>::max());
}

} // namespace vanter::core
