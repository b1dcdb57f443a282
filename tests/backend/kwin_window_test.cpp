// KWinWindowManager against a private dbus-daemon and a stand-in service
// for the KWin script.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/kwin_window.hpp"
#include "fake_kwin.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

using namespace vanter;
using backend::KWinWindowManager;
using test::Answer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Manager = std::unique_ptr<KWinWindowManager>;

// Runs a coroutine on the pool and blocks the calling thread until it is done; an exception from
// the coroutine is thrown again by get(). It must be called from outside the pool, since a worker
// waiting here could not run the coroutine it waits for.
template <typename T> T run(asio::thread_pool& pool, asio::awaitable<T> body) {
    return asio::co_spawn(pool, std::move(body), asio::use_future).get();
}

// Gives each test a message bus of its own. SetUp starts the bus and points the environment at it,
// a test then starts the service if it needs one, and connect or connected builds the manager,
// which finds the bus through the environment. The other helpers turn the manager's coroutines
// into blocking calls.
class KWinBus : public ::testing::Test {
protected:
    void SetUp() override {
        bus.emplace();
        // Has to happen before a manager is made, because the address is read from this variable.
        // The last argument replaces a value left by the machine's own session or by an earlier
        // test.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }

    // Kept out of SetUp so that a test can also meet a bus without the service. With with_object
    // false, the name is on the bus but the script's object is not. Answers for a test are set
    // after this call, since kwin is empty before it.
    void start_service(bool with_object = true) { kwin.emplace(bus->address(), with_object); }

    // Returns the failure as well, for tests about construction. The argument is the manager's
    // --output choice: nullopt means none was given, which is not the same as an empty name.
    core::Result<Manager> connect(std::optional<std::string> output = std::nullopt) {
        return run(pool, KWinWindowManager::try_new(std::move(output)));
    }

    // For tests that need a working manager. ASSERT macros cannot be used in a function that
    // returns a value, so a failure is recorded here and nullptr returned; the caller has to stop
    // on it with its own ASSERT_TRUE.
    Manager connected(std::optional<std::string> output = std::nullopt) {
        auto m = connect(std::move(output));
        EXPECT_TRUE(m.has_value()) << m.error().message();
        return m ? std::move(*m) : nullptr;
    }

    core::Result<std::vector<types::WindowInfo>> list(KWinWindowManager& m) {
        return run(pool, m.list_windows());
    }

    // Moves the window down when to_bottom is true and up otherwise. The id is moved into the
    // coroutine.
    core::Result<> shuttle(KWinWindowManager& m, std::string id, bool to_bottom) {
        return run(pool, m.shuttle_window(std::move(id), to_bottom));
    }

    // Declared first and so destroyed last: the service goes before the bus, and the bus before
    // the workers. Managers are locals of the test bodies and are gone before any of these.
    asio::thread_pool pool{4};
    // Optional because the bus is started in SetUp and the service later or not at all.
    std::optional<test::PrivateBus> bus;
    std::optional<test::FakeKWin> kwin;
};

// The advice that ends the message when the probe call fails. Failures to connect to the bus
// itself are tested not to carry the probe's text.
const std::string kHowTo =
    ". Ensure the vanter KWin script is installed via kpackagetool6 and enabled in KWin.";

} // namespace

// ------------------------------------------------------------ bus address

TEST(SessionBusAddress, FollowsTheEnvironment) {
    // Null and empty differ on purpose: null removes the variable, while an empty string sets it
    // to nothing.
    struct Case {
        const char* bus;     // nullptr: unset
        const char* runtime; // nullptr: unset
        std::string expected;
    };
    // Held in a variable because the table keeps just the pointer from c_str(), which must stay
    // valid through the loop.
    const std::string invalid = "unix:path=/tmp/\xff";
    // The last resort is built from the effective user id; for id 1000 it is
    // unix:path=/run/user/1000/bus.
    const std::string fallback = "unix:path=/run/user/" + std::to_string(geteuid()) + "/bus";
    const std::vector<Case> cases = {
        {"unix:path=/tmp/x", "/run/user/7", "unix:path=/tmp/x"},
        {"", "/run/user/7", ""}, // set but empty: used unchanged
        {nullptr, "/run/user/7", "unix:path=/run/user/7/bus"},
        {nullptr, nullptr, fallback},
        {invalid.c_str(), "/r", "unix:path=/r/bus"}, // not UTF-8: as if unset
        {nullptr, "/tmp/\xfe", fallback},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed for each row, so no row depends on the one before it
        // or on the machine's session.
        c.bus ? setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
        c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(backend::session_bus_address(), c.expected)
            << (c.bus ? c.bus : "(unset)") << " / " << (c.runtime ? c.runtime : "(unset)");
    }
}

// The test bus itself: its directory goes with it, although the daemon
// removes its socket there as it ends. The two removals race, so it is
// tried a number of times, with the service on the bus as in the tests.
TEST(PrivateBus, LeavesNoDirectoryBehind) {
    for (int i = 0; i < 20; ++i) {
        std::filesystem::path dir;
        {
            test::PrivateBus bus;
            // The path is copied because the bus is gone when it is checked.
            dir = bus.directory();
            // Declared after the bus, so the service leaves first and the bus ends with its
            // directory afterwards. The check stands outside the block for that reason.
            test::FakeKWin kwin(bus.address());
        }
        EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    }
}

// ------------------------------------------------------------ construction

TEST_F(KWinBus, ConstructionFailsWithoutTheService) {
    // The service has not been started, so the bus knows no owner for the name and has no file to
    // start one from.
    auto m = connect();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "KWin D-Bus interface not reachable: org.freedesktop.DBus.Error.ServiceUnknown: "
              "The name org.kde.KWin was not provided by any .service files" +
                  kHowTo);
}

TEST_F(KWinBus, ConstructionFailsWithoutTheScriptsObject) {
    start_service(/*with_object=*/false);
    auto m = connect();
    ASSERT_FALSE(m);
    // The wording between the error name and the advice is left open; just the start, the object's
    // path and the end are checked.
    EXPECT_THAT(m.error().message(), StartsWith("KWin D-Bus interface not reachable: "
                                                "org.freedesktop.DBus.Error.UnknownObject: "));
    EXPECT_THAT(m.error().message(), HasSubstr("/Vanter"));
    EXPECT_THAT(m.error().message(), ::testing::EndsWith(kHowTo));
}

TEST_F(KWinBus, ConstructionFailsWhenTheProbeIsRefused) {
    start_service();
    // Set before connecting, since construction itself makes this call.
    kwin->answer("listOutputs", Answer::error("script not loaded"));
    auto m = connect();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "KWin D-Bus interface not reachable: "
                                   "org.kde.KWin.Error.Test: script not loaded" +
                                       kHowTo);
}

TEST_F(KWinBus, ConstructionFailsWithoutABus) {
    // Three ways to have no bus: a socket path that does not exist, an empty address, which is
    // used as it is instead of falling back, and a transport that is unknown.
    for (const char* address : {"unix:path=/nonexistent/vanter/bus", "", "no-such-transport:"}) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
        auto m = connect();
        ASSERT_FALSE(m) << address;
        // A connection failure is the client's own message, not the probe's.
        EXPECT_THAT(m.error().message(), ::testing::Not(HasSubstr("not reachable"))) << address;
        EXPECT_FALSE(m.error().message().empty());
    }
}

// A bus that accepts the connection and never answers its handshake.
TEST_F(KWinBus, ConstructionGivesUpOnASilentBus) {
    const test::TempDir dir("vanter-silent");
    const std::string path = dir.path("bus.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the rest of the path field holds no stray bytes when the whole structure is
    // passed to bind.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket listens but accept is not called. The kernel completes the connection through the
    // backlog, so the client connects and then waits for a handshake answer that does not come.
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string address = "unix:path=" + path;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    auto m = connect();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "no answer from the D-Bus bus at " + address + " within 5 s");
    // Shows that the time-out was waited out and the failure did not come at once from something
    // else. Half a second of slack allows for differences in timing.
    EXPECT_GE(took, backend::kDBusCallTimeout - std::chrono::milliseconds(500));
    // Closing the socket lets the abandoned opening end.
    close(listener);
}

TEST_F(KWinBus, ConstructionProbesOnceAndDiscardsTheReply) {
    start_service();
    // Even a reply that cannot be parsed lets construction succeed: the probe asks whether the
    // script answers, not what it says.
    kwin->answer("listOutputs", Answer::reply("this is not JSON"));
    Manager m = connected();
    ASSERT_TRUE(m);
    EXPECT_EQ(kwin->calls("listOutputs"), 1);
    EXPECT_EQ(kwin->calls("listWindows"), 0);
}

// ----------------------------------------------------------------- listing

struct ListCase {
    const char* name;
    std::string reply;
    // An empty error selects the success path, where the records are compared in order. The two
    // record forms, objects and arrays, must give the same kind of result.
    std::vector<types::WindowInfo> windows; // when error is empty
    std::string error;                      // exact message
};

TEST_F(KWinBus, ListWindowsReadsStrictRecords) {
    const std::vector<ListCase> cases = {
        {"empty array", "[]", {}, ""},
        {"white space around", " \n\t[ ]\r\n ", {}, ""},
        {"object form, empty output absent",
         R"([{"id":"1","caption":"Editor","output":"DP-1"},{"id":"2","caption":"Term","output":""}])",
         {{"1", "Editor", "DP-1"}, {"2", "Term", std::nullopt}},
         ""},
        {"array form",
         R"([["7","Files","eDP-1"],["8","",""]])",
         {{"7", "Files", "eDP-1"}, {"8", "", std::nullopt}},
         ""},
        {"order kept, nothing merged",
         R"([["b","B","x"],["a","A","x"],["b","B","x"]])",
         {{"b", "B", "x"}, {"a", "A", "x"}, {"b", "B", "x"}},
         ""},
        {"unknown keys ignored, nested values too",
         R"([{"pid":3,"id":"9","geometry":{"x":1,"id":[2,{"output":null}]},"caption":"C",)"
         R"("output":"HDMI-A-1","flags":[true,null,1.5]}])",
         {{"9", "C", "HDMI-A-1"}},
         ""},
        {"texts with escapes", R"([["\u00e9\n","\"q\"","\\"]])", {{"é\n", "\"q\"", "\\"}}, ""},
        {"duplicate field",
         R"([{"id":"1","id":"2","caption":"c","output":"o"}])",
         {},
         "duplicate field `id` at line 1 column 15"},
        {"duplicate of an unknown key",
         R"([{"id":"1","z":1,"caption":"c","z":2,"output":"o"}])",
         {},
         "duplicate field `z` at line 1 column 34"},
        {"missing field",
         "[{\"id\":\"1\",\n\"caption\":\"c\"}]",
         {},
         "missing field `output` at line 2 column 14"},
        {"missing in the second record",
         R"([["1","a","b"],{"caption":"c","output":"o"}])",
         {},
         "missing field `id` at line 1 column 43"},
        {"trailing garbage",
         R"([] x)",
         {},
         "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
         "last read: '[] x'; expected end of input"},
        {"a second array",
         R"([][])",
         {},
         "parse error at line 1, column 3: syntax error while parsing value - unexpected '['; "
         "expected end of input"},
        {"empty reply",
         "",
         {},
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
         "input; expected '[', '{', or a literal"},
        {"not an array",
         R"({"id":"1"})",
         {},
         "invalid type: an object, expected an array of window records at line 1 column 1"},
        {"a scalar element",
         R"(["1"])",
         {},
         "invalid type: string \"1\", expected a window record at line 1 column 4"},
        {"wrong type",
         R"([{"id":1,"caption":"c","output":"o"}])",
         {},
         "invalid type: integer `1`, expected a string for field `id` at line 1 column 9"},
        {"null output",
         R"([{"id":"1","caption":"c","output":null}])",
         {},
         "invalid type: null, expected a string for field `output` at line 1 column 38"},
        {"array form too short",
         R"([["1","c"]])",
         {},
         "invalid length 2, expected 3 values in a window record at line 1 column 10"},
        {"array form too long",
         R"([["1","c","o","x"]])",
         {},
         "invalid length: more than 3 values in a window record at line 1 column 17"},
        {"object as a field",
         R"([["1",{},"o"]])",
         {},
         "invalid type: an object, expected a string for field `caption` at line 1 column 7"},
    };
    start_service();
    // One manager serves the whole table, so a reply that is refused must leave it fit for the
    // next call.
    Manager m = connected();
    ASSERT_TRUE(m);
    for (const ListCase& c : cases) {
        kwin->answer("listWindows", Answer::reply(c.reply));
        auto got = list(*m);
        // The assertion stops the test before the result is dereferenced on a failure.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, c.windows) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
}

TEST_F(KWinBus, ListWindowsReportsTheBusError) {
    start_service();
    Manager m = connected();
    ASSERT_TRUE(m);
    kwin->answer("listWindows", Answer::error("workspace gone"));
    auto got = list(*m);
    ASSERT_FALSE(got);
    // An error from the service is passed on as its D-Bus name and its text, without the advice
    // about installing the script that construction adds.
    EXPECT_EQ(got.error().message(), "org.kde.KWin.Error.Test: workspace gone");
    // The connection stays usable.
    kwin->answer("listWindows", Answer::reply(R"([["1","a",""]])"));
    got = list(*m);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 1u);
}

// --------------------------------------------------------------- shuttling

namespace {

// Builds a listOutputs reply in the object form. Just name and y vary, because the target is
// chosen by these two; x and the size are fixed.
std::string outputs_json(const std::vector<std::pair<std::string, int>>& outputs) {
    std::string json = "[";
    for (const auto& [name, y] : outputs) {
        // More than the opening bracket means that a record has been written, so a comma goes
        // before the next one.
        if (json.size() > 1) {
            json += ",";
        }
        // Doubled braces stand for single ones in the format string. The name is inserted without
        // JSON escaping, so names in the tables must hold no quotes or backslashes.
        json += fmt::format(R"({{"name":"{}","x":0,"y":{},"width":1920,"height":1080}})", name, y);
    }
    return json + "]";
}

// A layout of outputs with the direction and --output, and what has to come of it: the name the
// window is moved to, or the error. When both target and error are empty, the move must go to the
// output with the empty name.
struct TargetCase {
    const char* name;
    std::vector<std::pair<std::string, int>> outputs;
    bool to_bottom;
    std::optional<std::string> output; // --output
    std::string target;                // empty: the move fails with error
    std::string error;
};

} // namespace

TEST_F(KWinBus, ShuttleChoosesTheTarget) {
    // B and C share the largest y, which settles the ties: down takes the last of them, C, and up
    // with A left out takes the first, B.
    const std::vector<std::pair<std::string, int>> abc = {{"A", 0}, {"B", 1080}, {"C", 1080}};
    const std::vector<std::pair<std::string, int>> negative = {{"A", 0}, {"N", -1080}, {"M", 5}};
    // Two outputs with the same name pass the check for at least two, yet leave nothing to move to
    // once that name is left out.
    const std::vector<std::pair<std::string, int>> all_x = {{"X", 1080}, {"X", 0}};
    const std::vector<std::pair<std::string, int>> with_blank = {{"A", 0}, {"", 2160}, {"B", 1080}};
    // The directions treat --output differently. Down goes to the named output, so a name that is
    // not in the list is an error. Up goes to the top-most output that is not the named one, so an
    // unknown name rules nothing out and A is chosen.
    const std::vector<TargetCase> cases = {
        {"down: last of equal largest y", abc, true, std::nullopt, "C", ""},
        {"up: smallest y", abc, false, std::nullopt, "A", ""},
        {"up: negative y first", negative, false, std::nullopt, "N", ""},
        {"down: negative y sorts first", negative, true, std::nullopt, "M", ""},
        {"down: --output named", abc, true, "A", "A", ""},
        {"up: top-most other than --output", abc, false, "A", "B", ""},
        {"down: --output missing", abc, true, "Z", "", "--output Z not found among outputs"},
        {"up: --output missing", abc, false, "Z", "A", ""},
        {"up: every output is --output", all_x, false, "X", "", "no output other than --output X"},
        {"down: every output is --output", all_x, true, "X", "X", ""},
        {"down: empty --output", abc, true, "", "", "--output  not found among outputs"},
        {"down: empty --output matches an empty name", with_blank, true, "", "", ""},
        {"up: empty --output", with_blank, false, "", "A", ""},
        {"one output",
         {{"A", 0}},
         true,
         std::nullopt,
         "",
         "need at least 2 outputs for shuttle, found 1"},
        {"no output", {}, false, std::nullopt, "", "need at least 2 outputs for shuttle, found 0"},
    };
    start_service();
    for (const TargetCase& c : cases) {
        // The --output choice is given at construction, so each case needs a manager of its own.
        Manager m = connected(c.output);
        ASSERT_TRUE(m);
        // Construction has already called listOutputs once as its probe. Without the reset the
        // count at the end of the loop would be 2, not 1.
        kwin->reset();
        kwin->answer("listOutputs", Answer::reply(outputs_json(c.outputs)));
        auto moved = shuttle(*m, "win-1", c.to_bottom);
        // Tells a move to the output with the empty name from a case that expects an error, as the
        // target is empty in both.
        const bool moves_to_blank = c.target.empty() && c.error.empty();
        if (!c.target.empty() || moves_to_blank) {
            ASSERT_TRUE(moved) << c.name << ": " << moved.error().message();
            const std::pair<std::string, std::string> expected{"win-1", c.target};
            // The complete list is compared, so a second move for one request would fail too.
            EXPECT_EQ(kwin->moves(), std::vector{expected}) << c.name;
        } else {
            ASSERT_FALSE(moved) << c.name;
            EXPECT_EQ(moved.error().message(), c.error) << c.name;
            // A target that cannot be chosen must end the request before a move is sent to KWin.
            EXPECT_TRUE(kwin->moves().empty()) << c.name;
        }
        EXPECT_EQ(kwin->calls("listOutputs"), 1) << c.name << ": fetched anew for every move";
    }
}

TEST_F(KWinBus, ShuttleReadsStrictOutputRecords) {
    struct Case {
        const char* name;
        std::string reply;
        // Success is judged by where the window goes: the moves below go down, so b has to be the
        // output with the larger y.
        std::string error; // empty: the move goes to "b"
    };
    // The array form lists name, x, y, width and height. The limits are tried from both sides:
    // 4294967295 is the largest unsigned 32-bit value and passes, 4294967296 does not. In the
    // extreme y case, b comes first, so it is chosen for its y and not for its place. A number's
    // error names the character after it, which shows where it ends: 3000000000 fills columns 24
    // to 33 and column 34 is reported.
    const std::vector<Case> cases = {
        {"array form", R"([["a",0,0,10,10],["b",-5,1080,4294967295,0]])", ""},
        {"extreme y", R"([["b",0,2147483647,1,1],["a",0,-2147483648,1,1]])", ""},
        {"unknown keys",
         R"([{"name":"a","x":0,"y":0,"width":1,"height":1,"scale":1.5},)"
         R"({"name":"b","x":0,"y":9,"width":1,"height":1,"enabled":true}])",
         ""},
        {"y beyond 32 bits", R"([{"name":"a","x":0,"y":3000000000,"width":1,"height":1}])",
         "invalid value: integer `3000000000`, expected a signed 32-bit integer for field `y` at "
         "line 1 column 34"},
        {"y below 32 bits", R"([["a",0,-2147483649,1,1],["b",0,0,1,1]])",
         "invalid value: integer `-2147483649`, expected a signed 32-bit integer for field `y` "
         "at line 1 column 20"},
        {"y as a string", R"([{"name":"a","x":0,"y":"0","width":1,"height":1}])",
         "invalid type: string \"0\", expected a signed 32-bit integer for field `y` at line 1 "
         "column 26"},
        {"y as a float", R"([["a",0,1.0,1,1]])",
         "invalid type: floating point `1.0`, expected a signed 32-bit integer for field `y` at "
         "line 1 column 12"},
        {"negative width", R"([["a",0,0,-1,1]])",
         "invalid value: integer `-1`, expected an unsigned 32-bit integer for field `width` at "
         "line 1 column 13"},
        {"height beyond 32 bits", R"([["a",0,0,1,4294967296]])",
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer for field "
         "`height` at line 1 column 23"},
        {"missing x", R"([{"name":"a","y":0,"width":1,"height":1}])",
         "missing field `x` at line 1 column 40"},
        {"duplicate y", R"([{"name":"a","x":0,"y":0,"y":1,"width":1,"height":1}])",
         "duplicate field `y` at line 1 column 28"},
        {"trailing garbage", R"([["a",0,0,1,1],["b",0,1,1,1]],)",
         "parse error at line 1, column 30: syntax error while parsing value - unexpected ','; "
         "expected end of input"},
    };
    start_service();
    Manager m = connected();
    ASSERT_TRUE(m);
    for (const Case& c : cases) {
        kwin->reset();
        kwin->answer("listOutputs", Answer::reply(c.reply));
        // Moves down, so the reply's y values have to be read rightly, signs and extremes
        // included, for b to win.
        auto moved = shuttle(*m, "w", true);
        if (c.error.empty()) {
            ASSERT_TRUE(moved) << c.name << ": " << moved.error().message();
            EXPECT_EQ(kwin->moves(), (std::vector<std::pair<std::string, std::string>>{{"w", "b"}}))
                << c.name;
        } else {
            ASSERT_FALSE(moved) << c.name;
            EXPECT_EQ(moved.error().message(), c.error) << c.name;
            // A reply with one bad record is refused as a whole; the good records in it are not
            // used for a move.
            EXPECT_TRUE(kwin->moves().empty()) << c.name;
        }
    }
}

TEST_F(KWinBus, ShuttleSucceedsOnlyOnAnExactOk) {
    start_service();
    Manager m = connected();
    ASSERT_TRUE(m);
    // Uses the service's own answers, before the test replaces them. The quotes in the id must
    // reach the service unchanged.
    EXPECT_TRUE(shuttle(*m, "id \"1\"", true));
    EXPECT_EQ(kwin->moves().back(), (std::pair<std::string, std::string>{"id \"1\"", "bottom"}));
    // These differ from the accepted answer in case, in white space or altogether. The reply is
    // put into the message as it came, so an empty one leaves nothing after the colon.
    for (const std::string reply : {"OK", "ok ", "ok\n", "", "Ok", "window not found"}) {
        kwin->answer("moveWindowToOutput", Answer::reply(reply));
        auto moved = shuttle(*m, "1", false);
        ASSERT_FALSE(moved) << reply;
        EXPECT_EQ(moved.error().message(), "KWin moveWindowToOutput failed: " + reply);
    }
    // An error sent over the bus keeps its own name and text, without the prefix used for a reply
    // that is not ok.
    kwin->answer("moveWindowToOutput", Answer::error("no such window"));
    auto moved = shuttle(*m, "1", false);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "org.kde.KWin.Error.Test: no such window");
    // The outputs are asked for before the move, so this error is returned although the move is
    // still set to fail as well.
    kwin->answer("listOutputs", Answer::error("outputs gone"));
    moved = shuttle(*m, "1", false);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "org.kde.KWin.Error.Test: outputs gone");
}

// ---------------------------------------------------------------- time-out

// A call that KWin never answers fails after the time-out, and while it
// waits the run time's only worker goes on serving other work.
TEST_F(KWinBus, AHungCallTimesOutWithoutBlockingTheRunTime) {
    using namespace std::chrono;
    // With a single worker, a manager that blocked its thread while waiting would stop the timer
    // and the second call below. The fixture's pool of four would hide that. It is declared before
    // the manager, so it outlives it.
    asio::thread_pool one_worker(1);
    start_service();
    // Made directly instead of through connect(), which would use the fixture's pool.
    auto made = run(one_worker, KWinWindowManager::try_new(std::nullopt));
    ASSERT_TRUE(made) << made.error().message();
    Manager m = std::move(*made);
    kwin->answer("listWindows", Answer::hang());

    // Each call, with the time it completed on the worker.
    using Listed = core::Result<std::vector<types::WindowInfo>>;
    // The time is taken in the coroutine, when the result arrives. Taken after get() on the test
    // thread, it would depend on the order in which the futures are read.
    auto timed = [](asio::awaitable<Listed> call)
        -> asio::awaitable<std::pair<Listed, steady_clock::time_point>> {
        Listed result = co_await std::move(call);
        co_return std::pair{std::move(result), steady_clock::now()};
    };

    const auto start = steady_clock::now();
    auto hung = asio::co_spawn(one_worker, timed(m->list_windows()), asio::use_future);
    // Other work on the same worker, and a second call on the same
    // connection, finish while the first call waits.
    auto tick = asio::co_spawn(
        one_worker,
        []() -> asio::awaitable<steady_clock::time_point> {
            asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
            co_return steady_clock::now();
        }(),
        asio::use_future);
    // The first call must have reached the service before the answer is changed. Otherwise it
    // could receive the new reply and would not hang.
    ASSERT_TRUE(test::wait_until([&] { return kwin->calls("listWindows") > 0; }));
    kwin->answer("listWindows", Answer::reply(R"([["2","b","o"]])"));
    auto other = asio::co_spawn(one_worker, timed(m->list_windows()), asio::use_future);
    // The second call is answered on the same connection, so a pending call does not hold up those
    // made after it.
    auto [answered, answered_at] = other.get();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->size(), 1u);
    const auto ticked = tick.get();

    // Waits for the time-out, so it comes after the other two results have been collected.
    auto [failed, finished] = hung.get();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), StartsWith("org.freedesktop.DBus.Error.NoReply: "));
    // Both must be earlier than the end of the hung call. Work that had been queued behind it
    // would complete after it.
    EXPECT_LT(ticked, finished);
    EXPECT_LT(answered_at, finished);
    EXPECT_GE(finished - start, backend::kDBusCallTimeout - milliseconds(500));
    // The lower bound shows that the full time-out was waited for, with half a second of slack.
    // The upper one is wide, so that a busy machine does not fail the test.
    EXPECT_LT(finished - start, backend::kDBusCallTimeout + seconds(30));

    // The connection is still good afterwards.
    auto again = run(one_worker, m->list_windows());
    ASSERT_TRUE(again) << again.error().message();
}
