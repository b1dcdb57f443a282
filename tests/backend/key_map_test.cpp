// The key-name and character maps, and the key set of the virtual keyboard.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/evdev_input.hpp"

namespace vanter::backend {
namespace {

// One row of the reference table: a character, the key code that types it, and whether Shift is
// held around that key. Two characters on one key share the code and differ in shift, as '1' and
// '!' do with code 2.
struct Expected {
    char32_t c;
    std::uint16_t code;
    bool shift;
};

// The US QWERTY table, written out from the kernel's key numbers.
std::vector<Expected> expected_chars() {
    // The rows written out here are 24 plain characters and 21 shifted ones, 45 in all. The
    // letters follow below in two cases, 52 more, which gives the 97 that the first test checks.
    std::vector<Expected> table = {
        {U'\t', 15, false}, {U'\n', 28, false}, {U' ', 57, false}, {U'0', 11, false},
        {U'1', 2, false},   {U'2', 3, false},   {U'3', 4, false},  {U'4', 5, false},
        {U'5', 6, false},   {U'6', 7, false},   {U'7', 8, false},  {U'8', 9, false},
        {U'9', 10, false},  {U'-', 12, false},  {U'=', 13, false}, {U'[', 26, false},
        {U']', 27, false},  {U'\\', 43, false}, {U';', 39, false}, {U'\'', 40, false},
        {U'`', 41, false},  {U',', 51, false},  {U'.', 52, false}, {U'/', 53, false},
        {U'!', 2, true},    {U'@', 3, true},    {U'#', 4, true},   {U'$', 5, true},
        {U'%', 6, true},    {U'^', 7, true},    {U'&', 8, true},   {U'*', 9, true},
        {U'(', 10, true},   {U')', 11, true},   {U'_', 12, true},  {U'+', 13, true},
        {U'{', 26, true},   {U'}', 27, true},   {U'|', 43, true},  {U':', 39, true},
        {U'"', 40, true},   {U'<', 51, true},   {U'>', 52, true},  {U'?', 53, true},
        {U'~', 41, true},
    };
    // Letters are paired with codes one by one because the codes follow the rows of the keyboard,
    // not the alphabet: a is 30, b is 48, c is 46. No arithmetic on the letter would give them.
    const std::pair<char, std::uint16_t> letters[] = {
        {'a', 30}, {'b', 48}, {'c', 46}, {'d', 32}, {'e', 18}, {'f', 33}, {'g', 34},
        {'h', 35}, {'i', 23}, {'j', 36}, {'k', 37}, {'l', 38}, {'m', 50}, {'n', 49},
        {'o', 24}, {'p', 25}, {'q', 16}, {'r', 19}, {'s', 31}, {'t', 20}, {'u', 22},
        {'v', 47}, {'w', 17}, {'x', 45}, {'y', 21}, {'z', 44}};
    for (auto [letter, code] : letters) {
        // A letter yields two rows with the same code. For 'b' they are U+0062 without Shift and
        // 98 - 97 + 65 = 66, U+0042, with Shift, both on code 48.
        table.push_back({static_cast<char32_t>(letter), code, false});
        table.push_back({static_cast<char32_t>(letter - 'a' + 'A'), code, true});
    }
    return table;
}

// Encodes one code point in one to three bytes, so the argument must not exceed U+FFFF. The table
// passes ASCII alone, which takes the one-byte branch.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        // The upper bits go into the lead byte and the low six into the next. U+00E9 gives 0xC0 |
        // 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Three bytes carry 4, 6 and 6 bits. U+20AC gives 0xE2, 0x82 and 0xAC.
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

TEST(MapChar, MapsExactlyTheUsLayoutCharacters) {
    const auto table = expected_chars();
    ASSERT_EQ(table.size(), 97u); // tab, line feed, and space to tilde
    // Marks the characters the table covers. It is indexed by the character itself, so a table row
    // must stay below 128.
    std::vector<bool> mapped(128, false);
    for (const auto& e : table) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(e.c));
        EXPECT_EQ(map_char(e.c), (KeyMapping{e.code, e.shift}));
        // A one-character key name is the same character.
        EXPECT_EQ(map_key_name(utf8(e.c)), (KeyMapping{e.code, e.shift}));
        mapped[e.c] = true;
    }
    // The 31 ASCII characters left unmarked must have no mapping, which is what makes the match
    // exact. A doubled row hiding a lost one would keep the size at 97 but fail here.
    for (char32_t c = 0; c < 128; ++c) {
        if (!mapped[c]) {
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
            EXPECT_EQ(map_char(c), std::nullopt);
        }
    }
}

TEST(MapChar, NothingBeyondAscii) {
    // Near misses are included: carriage return is not taken for line feed, the no-break space not
    // for a space, and the Cyrillic capital U+0410 not for the Latin A it resembles.
    for (char32_t c : {U'\r', U'\x7f', U'\0', U'\x1b', U'\u00e9', U'\u20ac', U'\u00a0', U'\u0410',
                       U'\U0001F600'}) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
        EXPECT_EQ(map_char(c), std::nullopt);
    }
}

TEST(MapKeyName, NamesAreExactAndCaseSensitive) {
    struct Case {
        std::string name;
        std::optional<KeyMapping> mapping;
    };
    // Shift in a mapping means it is held around another key. "A" therefore has it set, while
    // "Shift" has it clear, being itself the key that is pressed.
    const std::vector<Case> cases = {
        {"Tab", KeyMapping{15, false}},
        {"Alt", KeyMapping{56, false}},
        {"Ctrl", KeyMapping{29, false}},
        {"space", KeyMapping{57, false}},
        {"Shift", KeyMapping{42, false}},
        {"Return", KeyMapping{28, false}},
        {"Escape", KeyMapping{1, false}},
        {"BackSpace", KeyMapping{14, false}},
        {"A", KeyMapping{30, true}},
        {" ", KeyMapping{57, false}},
        // other spellings
        {"tab", std::nullopt},
        {"return", std::nullopt},
        {"TAB", std::nullopt},
        {"Enter", std::nullopt},
        {"Backspace", std::nullopt},
        {"Space", std::nullopt},
        {"shift", std::nullopt},
        {"Esc", std::nullopt},
        {"Tab ", std::nullopt},
        // not one character
        {"", std::nullopt},
        {"ab", std::nullopt},
        {"aa", std::nullopt},
        {"a\n", std::nullopt},
        // one character outside the layout, however many bytes
        {"\u00e9", std::nullopt},
        {"\u20ac", std::nullopt},
        {"\r", std::nullopt},
        {"\x7f", std::nullopt},
        // not UTF-8
        {"\xff", std::nullopt},
        {"\xc3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_key_name(c.name), c.mapping);
    }
}

// Every name the on-screen keyboard sends must map, and to a key the
// virtual keyboard offers. The keyboard's own tests read the same list.
TEST(MapKeyName, EveryOnScreenKeyboardNameMaps) {
    std::ifstream file(VANTER_TEST_DATA_DIR "/keyboard_key_names.txt");
    ASSERT_TRUE(file) << "cannot open the keyboard's key names";
    const auto keys = all_key_codes();
    std::vector<std::string> names;
    // Lines are taken as they stand, without trimming, since a single space is a valid key name. A
    // blank line would become the empty name, which has no mapping, and fail the test.
    for (std::string name; std::getline(file, name);) {
        names.push_back(name);
    }
    // An empty list would let the loop below pass without checking a name.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto mapping = map_key_name(name);
        ASSERT_TRUE(mapping.has_value());
        EXPECT_TRUE(keys.test(mapping->code));
    }
}

TEST(AllKeyCodes, TheFiftyNineKeys) {
    const std::vector<unsigned> expected = {
        30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38,  50,
        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21,  44, // letters
        11, 2,  3,  4,  5,  6,  7,  8,  9,  10,              // digits
        28, 14, 57, 15, 1,  58, 42, 54, 29, 97, 56, 100,     // control
        12, 13, 26, 27, 39, 40, 41, 43, 51, 52, 53};         // punctuation
    // The groups add up to 26 + 10 + 12 + 11 = 59.
    ASSERT_EQ(expected.size(), 59u);
    KeySet want;
    for (auto code : expected) {
        want.set(code);
    }
    const auto keys = all_key_codes();
    EXPECT_EQ(keys.size(), 768u);
    // Comparing whole sets catches a key too many as well as one missing.
    EXPECT_EQ(keys, want);
    // Whatever the character map produces can be typed on the device.
    for (const auto& e : expected_chars()) {
        EXPECT_TRUE(keys.test(e.code));
    }
}

} // namespace
} // namespace vanter::backend
