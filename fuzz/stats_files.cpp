// The text of a statistics file, read as each kind: a sysfs number,
// /proc/meminfo and /proc/stat.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "backend/sysinfo_stats.hpp"
#include "fuzz/check.hpp"

// Each input goes to all three parsers in turn, whatever the earlier ones made of it. A refusal is
// a valid outcome, so only values that a parser returns are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto number = vanter::backend::parse_sysfs_number(text)) {
        VANTER_FUZZ_CHECK(std::isfinite(*number), "a number that is not finite");
    }
    if (auto mem = vanter::backend::parse_meminfo(text)) {
        // Both fields must be whole multiples of 1024: 3072 passes, 3000 fails.
        VANTER_FUZZ_CHECK(mem->total % 1024 == 0 && mem->available % 1024 == 0,
                          "memory that is no whole number of kB");
    }
    if (auto cpu = vanter::backend::parse_proc_stat(text)) {
        // Equality passes, as when no time was idle.
        VANTER_FUZZ_CHECK(cpu->busy <= cpu->total, "more busy time than time");
    }
    return 0;
}
