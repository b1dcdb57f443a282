#pragma once
// The guard between apps.toml's text and the toml++ reader.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vanter {

// toml++ 3.3's test for white space beyond ASCII decides only the code
// points it knows as white space and those of a few blocks; for most others
// from U+00A1 to U+FEFE (é, ß, Greek, Cyrillic, CJK punctuation) it reaches
// __builtin_unreachable, which is undefined behaviour. It runs that test
// wherever white space may stand: after a key, after a value, after an
// escaping backslash in a multi-line string. So toml++ never sees those code
// points: each is swapped for a private-use one that the text does not hold,
// and swapped back in every string read and in the reader's error text.
// toml++ counts lines and columns in code points, so positions stay the same.
// toml++ stays the reader (rather than Debian 12's toml11 or cpptoml):
// syntax errors carry the reader's own reasons, and with this guard every
// reason a user sees today stays as it is, while another reader would
// change them all; cpptoml, besides, reads only TOML 0.5.
//
// The code points that toml++'s test does decide, and that are kept: its own
// white space, the line separators it counts as vertical white space, and
// everything outside U+00A1..U+FEFE.
inline bool toml_undecided(char32_t c) {
    if (c <= 0xA0 || c >= 0xFEFF) {
        return false;
    }
    switch (c) {
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x2060:
    case 0x2028:
    case 0x2029:
    case 0x3000:
        return false;
    default:
        return !(c >= 0x2000 && c <= 0x200B);
    }
}

// The text as toml++ is given it, and the way back to the original.
class TomlText {
public:
    explicit TomlText(std::string_view original) {
        // What a stand-in must differ from: the code points above the basic
        // plane that the text holds, as they are or as an escape.
        std::unordered_set<char32_t> present;
        std::unordered_map<char32_t, char32_t> swap;
        for (std::string_view rest = original; !rest.empty();) {
            const auto cp = core::decode_utf8(rest);
            const std::size_t length = cp ? cp->length : 1;
            if (cp && toml_undecided(cp->value)) {
                swap.emplace(cp->value, 0);
            } else if (cp && cp->value >= 0x10000) {
                present.insert(cp->value);
            } else if (auto escaped = long_escape(rest)) {
                present.insert(*escaped);
            }
            rest.remove_prefix(length);
        }
        if (swap.empty()) {
            text_ = original;
            return;
        }
        char32_t next = kFirstSpare;
        for (auto& [from, to] : swap) {
            while (next != kNoSpare && (present.contains(next) || (next & 0xFFFE) == 0xFFFE)) {
                next = next_spare(next);
            }
            if (next == kNoSpare) {
                exhausted_ = true;
                return;
            }
            to = next;
            back_.emplace(next, from);
            next = next_spare(next);
        }
        text_ = substitute(original, swap);
    }

    // False only for a text with more distinct code points than there are
    // spare ones, far more than apps.toml may hold.
    bool usable() const { return !exhausted_; }
    const std::string& text() const { return text_; }

    // A string that toml++ read, as the original text has it.
    std::string restore(std::string_view s) const {
        return back_.empty() ? std::string(s) : substitute(s, back_);
    }

    // toml++'s error text, which shows a code point either as it is or as
    // an escape: \u and four hexadecimal digits, or \U and eight.
    std::string restore_message(std::string_view s) const {
        std::string out = restore(s);
        if (back_.empty()) {
            return out;
        }
        std::string result;
        result.reserve(out.size());
        for (std::size_t i = 0; i < out.size();) {
            const auto escaped = long_escape(std::string_view(out).substr(i));
            if (auto it = escaped ? back_.find(*escaped) : back_.end(); it != back_.end()) {
                result += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(it->second));
                i += 10;
                continue;
            }
            result.push_back(out[i++]);
        }
        return result;
    }

private:
    // s with each code point that `map` holds replaced by its value; bytes
    // that are not UTF-8 stay as they are.
    static std::string substitute(std::string_view s,
                                  const std::unordered_map<char32_t, char32_t>& map) {
        std::string out;
        out.reserve(s.size() + s.size() / 2);
        while (!s.empty()) {
            const auto cp = core::decode_utf8(s);
            const std::size_t length = cp ? cp->length : 1;
            if (auto it = cp ? map.find(cp->value) : map.end(); it != map.end()) {
                core::append_utf8(out, it->second);
            } else {
                out.append(s.substr(0, length));
            }
            s.remove_prefix(length);
        }
        return out;
    }

    // The code point of a \U escape (eight hexadecimal digits) that s
    // starts with.
    static std::optional<char32_t> long_escape(std::string_view s) {
        if (s.size() < 10 || !s.starts_with("\\U")) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const char* first = s.data() + 2;
        const auto [end, ec] = std::from_chars(first, first + 8, value, 16);
        if (ec != std::errc() || end != first + 8) {
            return std::nullopt;
        }
        return static_cast<char32_t>(value);
    }

    // Stand-ins come from planes 15 and 16 (private use) first, then from
    // the other planes above the basic one; never a non-character.
    static constexpr char32_t kFirstSpare = 0xF0000;
    static constexpr char32_t kNoSpare = 0x110000;
    static char32_t next_spare(char32_t c) {
        if (c == 0x10FFFF) {
            return 0x10000;
        }
        return c == kFirstSpare - 1 ? kNoSpare : c + 1;
    }

    std::string text_;
    std::unordered_map<char32_t, char32_t> back_; // stand-in -> original
    bool exhausted_ = false;
};

} // namespace vanter
