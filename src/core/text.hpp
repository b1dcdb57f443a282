#pragma once
// The two text forms that log lines share: the quoted form of a text and
// the Some(n)/None form of an optional number.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vanter::core {

// The text between `quote` characters. The quote character, a backslash,
// tab, carriage return and line feed are escaped with a backslash; other
// non-printable characters are written as \u{hex}. Bytes that are not valid
// UTF-8 are written as \u{fffd}.
std::string quoted(std::string_view text, char quote = '"');

template <typename T> std::string some_or_none(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Decodes one UTF-8 code point at the start of text. Returns the code point
// and its length in bytes, or nullopt for an invalid or empty sequence.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the code point c (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

} // namespace vanter::core
