// apps.toml as load_apps reads it: any text, whatever toml++ makes of it.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config.hpp"
#include "core/text.hpp"
#include "fuzz/check.hpp"

namespace {

// The code points of planes 15 and 16 that a text holds, as they are or,
// with `escapes`, as a \U escape.
std::unordered_set<char32_t> private_planes(std::string_view s, bool escapes) {
    std::unordered_set<char32_t> found;
    while (!s.empty()) {
        const auto cp = vanter::core::decode_utf8(s);
        if (cp && cp->value >= 0xF0000) {
            found.insert(cp->value);
        }
        std::uint32_t value = 0;
        if (escapes && s.size() >= 10 && s.starts_with("\\U") &&
            std::from_chars(s.data() + 2, s.data() + 10, value, 16).ptr == s.data() + 10) {
            found.insert(value);
        }
        s.remove_prefix(cp ? cp->length : 1);
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vanter::parse_apps_toml(text, "apps.toml");
    if (!parsed) {
        VANTER_FUZZ_CHECK(!parsed.error().message().empty(), "an error without a reason");
        return 0;
    }
    const auto in_text = private_planes(text, true);
    for (const vanter::AppEntry& app : *parsed) {
        for (const std::string* field :
             {&app.name, &app.icon, &app.exec, app.url ? &*app.url : &app.name}) {
            VANTER_FUZZ_CHECK(field->find('\0') == std::string::npos, "a NUL in a field");
            // The reader's stand-ins for characters never reach a field.
            for (char32_t c : private_planes(*field, false)) {
                VANTER_FUZZ_CHECK(in_text.contains(c), "a character the text does not hold");
            }
        }
    }
    return 0;
}
