/*
 * Pins the exact strings and values that the core text helpers and the Error chain return; the
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"

using namespace vanter::core;

TEST(Quoted, EscapesLikeTheLogLinesShowThem) {
    const struct {
        // A std::string keeps the NUL case one byte long, where a C string would end before it.
        std::string in;
        std::string out;
    } cases[] = {
        {"a", "\"a\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("\x01\x7f", 2), "\"\\u{1}\\u{7f}\""},
        {std::string(1, '\0'), "\"\\u{0}\""},
        {"é € 🪟", "\"é € 🪟\""},
        {"it's", "\"it's\""},
        {"\xff", "\"\\u{fffd}\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vanter::core::quoted(c.in), c.out) << c.in;
    }
}

// Only the delimiter in use is escaped: a double quote stays bare between single quotes.
TEST(Quoted, SingleQuotedFormEscapesTheSingleQuote) {
    EXPECT_EQ(vanter::core::quoted("\r", '\''), "'\\r'");
    EXPECT_EQ(vanter::core::quoted("'", '\''), "'\\''");
    EXPECT_EQ(vanter::core::quoted("\"", '\''), "'\"'");
}

TEST(SomeOrNone, WritesOptionalNumbers) {
    EXPECT_EQ(some_or_none(std::optional<int>(0)), "Some(0)");
    EXPECT_EQ(some_or_none(std::optional<int>(-1)), "Some(-1)");
    EXPECT_EQ(some_or_none(std::optional<int>()), "None");
}

TEST(Utf8, ValidatesAndDecodes) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("⌨️🚀"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));             // truncated
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));         // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));     // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")); // beyond U+10FFFF
    auto cp = decode_utf8("€x");
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->value, U'€');
    // The length counts bytes, not characters: € is E2 82 AC, so x starts at offset 3.
    EXPECT_EQ(cp->length, 3u);
}

TEST(Error, ChainKeepsTheOutermostMessageFirst) {
    Error e = Error("inner").context("outer");
    EXPECT_EQ(e.message(), "outer");
    // Stops the test here if the chain is short, before entry 1 is read.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1], "inner");
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}
