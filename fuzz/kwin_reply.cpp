// A reply of the KWin script, read as a window list and as an output list.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/kwin_window.hpp"
#include "fuzz/check.hpp"

namespace {

bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    if (auto windows = vanter::backend::parse_windows(reply)) {
        for (const auto& w : *windows) {
            VANTER_FUZZ_CHECK(!has_nul(w.id) && !has_nul(w.caption) && !has_nul(w.output),
                              "a NUL in a window record");
        }
    } else {
        VANTER_FUZZ_CHECK(!windows.error().message().empty(), "an error without a message");
    }
    if (auto outputs = vanter::backend::parse_outputs(reply)) {
        for (const auto& o : *outputs) {
            VANTER_FUZZ_CHECK(!has_nul(o.name), "a NUL in an output name");
        }
        // The choice of target takes any list the reader yields.
        (void)vanter::backend::choose_target(*outputs, true, std::nullopt);
        (void)vanter::backend::choose_target(*outputs, false, std::string("eDP-1"));
    } else {
        VANTER_FUZZ_CHECK(!outputs.error().message().empty(), "an error without a message");
    }
    return 0;
}
