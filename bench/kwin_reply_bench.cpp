// Reading a "listWindows" reply of about 1 MB, and one holding a 50 MB
// title, next to nlohmann-json's own check of the same text (JSON syntax
// only, nothing kept): the strict reader should cost a small factor of that,
// whatever the reply's shape.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/kwin_records.hpp"

namespace {

// One record with 100 000 unknown keys before its own three.
std::string many_keys() {
    std::string json = "[{";
    for (int i = 0; i < 100'000; ++i) {
        json += "\"k" + std::to_string(i) + "\":0,";
    }
    return json + R"("id":"1","caption":"c","output":"o"}])";
}

// 25 000 ordinary records of about the same size in all.
std::string many_records() {
    std::string json = "[";
    for (int i = 0; i < 25'000; ++i) {
        json += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) +
                R"(","caption":"Editor","output":"eDP-1"})";
    }
    return json + "]";
}

// One window whose title is 50 MB long.
std::string long_title() {
    return R"([{"id":"1","caption":")" + std::string(50 << 20, 'T') + R"(","output":"o"}])";
}

void BM_ReadWindows(benchmark::State& state, std::string reply) {
    for (auto _ : state) {
        auto windows = vanter::backend::parse_windows(reply);
        if (!windows) {
            state.SkipWithError(windows.error().message().c_str());
        }
        benchmark::DoNotOptimize(windows);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(reply.size()));
}

void BM_JsonAccept(benchmark::State& state, std::string reply) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::accept(reply));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(reply.size()));
}

BENCHMARK_CAPTURE(BM_ReadWindows, many_keys, many_keys())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonAccept, many_keys, many_keys())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWindows, many_records, many_records())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonAccept, many_records, many_records())->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_ReadWindows, long_title, long_title())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonAccept, long_title, long_title())->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
