#pragma once
// The last 30 samples of CPU, GPU and memory use in percent, for the bar
// graphs of the statistics page.

#include <array>
#include <cstddef>
#include <vector>

namespace vanter {

class StatsHistory {
public:
    static constexpr std::size_t kCapacity = 30;

    // Appends one sample to each series, first dropping the oldest value of
    // a full series. Values are kept as given. Never allocates.
    void push(float cpu, float gpu, float mem);

    // Copies of the series, oldest first.
    std::vector<float> cpu_history() const { return cpu_.values(); }
    std::vector<float> gpu_history() const { return gpu_.values(); }
    std::vector<float> mem_history() const { return mem_.values(); }

private:
    // A fixed ring: dropping the oldest value and appending work at its two
    // ends without moving or allocating.
    class Ring {
    public:
        void push(float v);
        std::vector<float> values() const;

    private:
        std::array<float, kCapacity> slots_{};
        std::size_t start_ = 0; // index of the oldest value
        std::size_t size_ = 0;
    };

    Ring cpu_;
    Ring gpu_;
    Ring mem_;
};

} // namespace vanter
