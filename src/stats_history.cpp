/*
 * Every push advances three equal rings together, so one index in the copied series means the same
 * sample.
 */
#include "stats_history.hpp"

namespace vanter {

void StatsHistory::Ring::push(float v) {
    if (size_ == kCapacity) {
        // In a full ring the oldest slot is also the next to write; after slot 29, start_ wraps to
        // 0.
        slots_[start_] = v;
        start_ = (start_ + 1) % kCapacity;
        return;
    }
    slots_[(start_ + size_) % kCapacity] = v;
    ++size_;
}

std::vector<float> StatsHistory::Ring::values() const {
    std::vector<float> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) {
        // With start_ at 5 in a full ring, i = 25 reads slot 0.
        out.push_back(slots_[(start_ + i) % kCapacity]);
    }
    return out;
}

void StatsHistory::push(float cpu, float gpu, float mem) {
    cpu_.push(cpu);
    gpu_.push(gpu);
    mem_.push(mem);
}

} // namespace vanter
