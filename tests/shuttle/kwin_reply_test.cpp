// The replies of the KWin script read on their own, from the inputs that
// once went wrong (tests/data/kwin_reply, where the reply fuzzer starts too).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/kwin_window.hpp"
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
