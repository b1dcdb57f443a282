// The statistics history: 30 samples per series, oldest first, and no
// allocation once it is full.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>

#include <gtest/gtest.h>

#include "stats_history.hpp"

namespace {
// Checks the three series of StatsHistory: their order, their limit of 30 samples and that values
// are stored as given. The global operator new is replaced for the whole program and counts into
// this variable, so a test can compare the count before and after a run of pushes.
std::atomic<long> allocations{0};
} // namespace

// Counts every allocation of this test program.
void* operator new(std::size_t n) {
    ++allocations;
    // malloc(0) may return null, which would be mistaken for a failure, so a request for 0 bytes
    // asks for 1.
    if (void* p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vanter {
namespace {

// Both ends are included: range(71, 100) has 30 values.
std::vector<float> range(int from, int to) {
    std::vector<float> v(static_cast<std::size_t>(to - from + 1));
    std::iota(v.begin(), v.end(), static_cast<float>(from));
    return v;
}

TEST(StatsHistory, StartsEmptyAndKeepsEachSeriesApart) {
    StatsHistory h;
    EXPECT_TRUE(h.cpu_history().empty());
    EXPECT_TRUE(h.gpu_history().empty());
    EXPECT_TRUE(h.mem_history().empty());
    h.push(1.5f, 2.5f, 3.5f);
    EXPECT_EQ(h.cpu_history(), std::vector<float>{1.5f});
    EXPECT_EQ(h.gpu_history(), std::vector<float>{2.5f});
    EXPECT_EQ(h.mem_history(), std::vector<float>{3.5f});
}

TEST(StatsHistory, HoldsTheLastThirtyOldestFirst) {
    StatsHistory h;
    for (int i = 1; i <= 30; ++i) {
        h.push(float(i), float(-i), float(100 + i));
    }
    EXPECT_EQ(h.cpu_history(), range(1, 30));
    h.push(31, -31, 131);
    EXPECT_EQ(h.cpu_history(), range(2, 31));
    for (int i = 32; i <= 100; ++i) {
        h.push(float(i), float(-i), float(100 + i));
    }
    // After 100 pushes the first 70 samples are gone, which leaves 71 to 100.
    EXPECT_EQ(h.cpu_history(), range(71, 100));
    auto gpu = h.gpu_history();
    ASSERT_EQ(gpu.size(), 30u);
    EXPECT_EQ(gpu.front(), -71.0f);
    EXPECT_EQ(gpu.back(), -100.0f);
    EXPECT_EQ(h.mem_history(), range(171, 200));
}

TEST(StatsHistory, KeepsValuesUnchanged) {
    StatsHistory h;
    h.push(0.0f, std::nanf(""), 150.0f);
    EXPECT_EQ(h.cpu_history(), std::vector<float>{0.0f});
    ASSERT_EQ(h.gpu_history().size(), 1u);
    // NaN is not equal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(h.gpu_history()[0]));
    EXPECT_EQ(h.mem_history(), std::vector<float>{150.0f});
}

TEST(StatsHistory, PushNeverAllocates) {
    StatsHistory h;
    // Read after construction, so what the constructor allocates is not counted.
    const long before = allocations;
    for (int i = 0; i < 1000; ++i) {
        h.push(float(i), float(i), float(i));
    }
    EXPECT_EQ(allocations - before, 0);
    EXPECT_EQ(h.cpu_history().size(), 30u);
}

} // namespace
} // namespace vanter
