// The replies of the KWin script read on their own, from the inputs that
// once went wrong (tests/data/kwin_reply, where the reply fuzzer starts too).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/kwin_records.hpp"
#include "core/file.hpp"

using namespace vanter;
using backend::parse_outputs;
using backend::parse_windows;

namespace {

std::string fixture(const std::string& name) {
    auto text = core::read_file(VANTER_TEST_DATA_DIR "/kwin_reply/" + name);
    EXPECT_TRUE(text) << name;
    return text.value_or("");
}

// One window record whose known keys follow `unknown` keys of its own.
std::string record_with_unknown_keys(std::size_t unknown, const std::string& last_key = "") {
    std::string json = "[{";
    for (std::size_t i = 0; i < unknown; ++i) {
        json += "\"k" + std::to_string(i) + "\":0,";
    }
    if (!last_key.empty()) {
        json += "\"" + last_key + "\":0,";
    }
    return json + R"("id":"1","caption":"c","output":"o"}])";
}

} // namespace

TEST(KWinReply, TextsHoldNoNul) {
    const struct {
        const char* file;
        bool outputs; // a "listOutputs" reply
        std::string error;
    } cases[] = {
        {"windows.json", false, ""},
        {"outputs.json", true, ""},
        {"nul_in_id.json", false,
         "invalid value: string \"ab\\u{0}c\", expected a string without NUL for field `id` at "
         "line 1 column 18"},
        {"nul_in_caption_array.json", false,
         "invalid value: string \"Term\\u{0}\", expected a string without NUL for field "
         "`caption` at line 1 column 18"},
        {"nul_in_output_name.json", true,
         "invalid value: string \"eDP\\u{0}-1\", expected a string without NUL for field `name` "
         "at line 1 column 22"},
        {"nul_in_ignored_value.json", false,
         "invalid value: string \"x\\u{0}\", expected a string without NUL at line 1 column 62"},
        {"nul_in_key.json", false,
         "invalid key: \"a\\u{0}\", expected a key without NUL at line 1 column 47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string reply = fixture(c.file);
        const std::string error =
            c.outputs ? (parse_outputs(reply) ? "" : parse_outputs(reply).error().message())
                      : (parse_windows(reply) ? "" : parse_windows(reply).error().message());
        EXPECT_EQ(error, c.error);
    }
    auto windows = parse_windows(fixture("windows.json"));
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 2u);
    EXPECT_EQ((*windows)[0].id, "1");
    EXPECT_EQ((*windows)[1].caption, "Files");
}

// 100 000 unknown keys in one record (about 1 MB) once held the backend
// for seconds: every key was compared with every earlier one.
TEST(KWinReply, ManyUnknownKeysInOneRecord) {
    auto windows = parse_windows(record_with_unknown_keys(100'000));
    ASSERT_TRUE(windows) << windows.error().message();
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0].output, "o");

    // A repeat at the end is still found.
    auto repeated = parse_windows(record_with_unknown_keys(100'000, "k0"));
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().message().starts_with("duplicate field `k0` at line 1 column "))
        << repeated.error().message();

    // So is one in a record after a large one: what the large one left
    // behind neither lingers nor costs every later record.
    std::string json = record_with_unknown_keys(50'000);
    json.pop_back();
    for (int i = 0; i < 50'000; ++i) {
        json += R"(,{"id":"2","caption":"d","output":""})";
    }
    json += R"(,{"id":"3","caption":"e","id":"4","output":""}])";
    auto many = parse_windows(json);
    ASSERT_FALSE(many);
    EXPECT_TRUE(many.error().message().starts_with("duplicate field `id` at line 1 column "))
        << many.error().message();
}

// A title is cut to 1024 characters, never inside one; an id may be 256
// bytes long and no longer.
TEST(KWinReply, LongTitlesAreCutAndLongIdsRefused) {
    const std::string e_acute = "\xc3\xa9";       // two bytes
    const std::string emoji = "\xf0\x9f\x94\x8b"; // four bytes
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += s;
        }
        return out;
    };
    const struct {
        const char* name;
        std::string caption;
        std::string kept;
    } titles[] = {
        {"1024 characters", std::string(1024, 't'), std::string(1024, 't')},
        {"1025 characters", std::string(1025, 't'), std::string(1024, 't')},
        {"two-byte characters", repeat(e_acute, 3000), repeat(e_acute, 1024)},
        {"a four-byte character across the cut", std::string(1023, 't') + emoji + "tail",
         std::string(1023, 't') + emoji},
        {"escaped in the JSON text", repeat("\\u00e9", 2000), repeat(e_acute, 1024)},
    };
    for (const auto& t : titles) {
        SCOPED_TRACE(t.name);
        for (const std::string& json :
             {R"([{"id":"1","caption":")" + t.caption + R"(","output":"o"}])",
              R"([["1",")" + t.caption + R"(","o"]])"}) {
            auto windows = parse_windows(json);
            ASSERT_TRUE(windows) << windows.error().message();
            ASSERT_EQ(windows->size(), 1u);
            EXPECT_EQ((*windows)[0].caption, t.kept);
        }
    }

    const std::string id256(256, 'i');
    auto at_bound = parse_windows(R"([{"id":")" + id256 + R"(","caption":"c","output":"o"}])");
    ASSERT_TRUE(at_bound) << at_bound.error().message();
    EXPECT_EQ((*at_bound)[0].id, id256);
    for (const std::string& json : {R"([{"id":")" + id256 + R"(i","caption":"c","output":"o"}])",
                                    R"([[")" + id256 + R"(i","c","o"]])"}) {
        auto refused = parse_windows(json);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with(
            "invalid value: a string of 257 bytes, expected at most 256 bytes for field `id` at "
            "line 1 column "))
            << refused.error().message();
    }

    // A string named in an error is shown by its first 1024 characters.
    auto wrong = parse_outputs(R"([{"name":"a","x":")" + std::string(100'000, 'x') +
                               R"(","y":0,"width":1,"height":1}])");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message().find("invalid type: string \"" + std::string(1024, 'x') +
                                           "\"…, expected a signed 32-bit integer for field `x`"),
              0u)
        << wrong.error().message().substr(0, 200);
}

// A title of 50 MB comes back as its first 1024 characters, holding no more
// than those.
TEST(KWinReply, AFiftyMegabyteTitleIsCutAsItIsRead) {
    const std::string json =
        R"([{"id":"big","caption":")" + std::string(50 << 20, 'T') + R"(","output":"o"}])";
    auto windows = parse_windows(json);
    ASSERT_TRUE(windows) << windows.error().message();
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0].caption, std::string(1024, 'T'));
    EXPECT_LT((*windows)[0].caption.capacity(), 2048u);
}
