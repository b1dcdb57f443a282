/*
 * Converts between UTF-8 bytes and code points and builds an escaped, quoted form of a text.
 * Validation and quoting both walk a view by decoding at its front and dropping as many bytes as
 * the decoder reports. They differ on bad input: validation stops at the first failure, while
 * quoting writes a replacement escape and goes on. Encoding is separate and shares no state with
 * the rest.
 */
#include "core/text.hpp"

namespace vanter::core {

std::optional<CodePoint> decode_utf8(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return CodePoint{b0, 1};
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest value that needs this many bytes; the range check after the loop
        // uses it to reject overlong forms.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
        return std::nullopt;
    }
    if (s.size() < len) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below its min of 0x80, so it is refused; surrogates and values past the
    // Unicode range are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{cp, len};
}

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto cp = decode_utf8(s);
        if (!cp) {
            return false;
        }
        // A decoded length is at least 1, so the loop always advances.
        s.remove_prefix(cp->length);
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // The top four bits go into the lead byte, then six and six: 0x20AC becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// Characters written as \u{..}: controls, and the format and separator
// characters that would otherwise be invisible or break a line.
bool is_unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        return true;
    }
    switch (c) {
    case 0xAD:   // soft hyphen
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
    case 0xFEFF: // byte order mark
        return true;
    default:
        break;
    }
    if (c >= 0x200B && c <= 0x200F) { // zero-width and direction marks
        return true;
    }
    if (c >= 0x202A && c <= 0x202E) { // bidirectional embeddings
        return true;
    }
    if (c >= 0x2060 && c <= 0x2064) {
        return true;
    }
    if (c >= 0xE000 && c <= 0xF8FF) { // private use
        return true;
    }
    // The mask ignores the lowest bit and the plane, so 0x1FFFF matches as well as 0xFFFE.
    return (c & 0xFFFE) == 0xFFFE; // non-characters U+xxFFFE/U+xxFFFF
}

} // namespace

std::string quoted(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    while (!text.empty()) {
        auto cp = decode_utf8(text);
        if (!cp) {
            out += "\\u{fffd}";
            // Only one byte is skipped, so decoding can pick up again at the next valid character;
            // a cut-off E2 82 yields two escapes.
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = cp->value;
        // The cast keeps a quote byte of 0x80 or more from being sign-extended where char is
        // signed.
        if (c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (is_unprintable(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(0, cp->length));
        }
        text.remove_prefix(cp->length);
    }
    out.push_back(quote);
    return out;
}

} // namespace vanter::core
