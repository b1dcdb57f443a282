// The apps list: where it is looked for, what it accepts, and the lines it
// writes, over fixture directories.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.hpp"
#include "config.hpp"
#include "core/file.hpp"
#include "temp_dir.hpp"

using namespace vanter;
namespace fs = std::filesystem;

namespace {

// A scratch tree: the working directory "cwd", plus "xdg" and "home".
class Tree : public test::TempDir {
public:
    Tree()
        : TempDir("vanter-apps") {
        // load() makes "cwd" the working directory before anything else, and changing to a missing
        // directory throws. It is created here because some cases write no file beneath it, such
        // as the one with neither variable set.
        fs::create_directories(root() / "cwd");
    }
};

// What one load_apps call gave: the entries, and the full text it wrote on standard error, which
// the tests compare line for line.
struct Loaded {
    std::vector<AppEntry> apps;
    std::string err;
};

// Runs load_apps in the tree's working directory with the given environment,
// capturing what it writes on standard error.
Loaded load(const Tree& tree, const Config& config,
            const std::map<std::string, std::optional<std::string>>& env) {
    // The working directory and the environment belong to the whole process, not to a thread. Both
    // are saved here and put back below, so calls to load() must not overlap, and no other thread
    // may rely on either while one runs.
    const fs::path before = fs::current_path();
    fs::current_path(tree.path("cwd"));
    // An empty optional records that the variable was not set at all, which differs from one set
    // to an empty string. The difference has to survive the restore, since load_apps treats the
    // two differently.
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [k, v] : env) {
        const char* old = std::getenv(k.c_str());
        // The value is copied into a string at once, because the pointer from getenv may no longer
        // be valid after the setenv or unsetenv on the next line.
        saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
        // The last argument of setenv overwrites an existing value. Without it, an XDG_CONFIG_HOME
        // inherited from the shell that runs the tests would win over the case's own. An empty
        // optional removes the variable instead.
        v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
    Loaded out;
    {
        // The inner block keeps the capture's life down to this one call. The text is taken while
        // the capture still exists, and the block ends before the environment is restored.
        test::Capture err(2);
        out.apps = load_apps(config);
        out.err = err.text();
    }
    // Variables that were unset before the call are unset again rather than left empty, so one
    // case cannot change the search path of the next.
    for (const auto& [k, v] : saved) {
        v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
    // Going back matters for the next call as well: it starts by asking for the current directory,
    // which fails if that directory has been removed in the meantime.
    fs::current_path(before);
    return out;
}

// The smallest list that loads: one entry with the three required fields and no url. Cases that
// need a second candidate to be found use it and expect a count of 1.
const char* const kOne = "[[app]]\nname = \"One\"\nicon = \"1\"\nexec = \"one\"\n";
// Two entries, so a count of 2 tells this file from kOne. The first has a url; the second has
// none, and carries an unknown key that must not make the entry fail.
const char* const kTwo =
    "[[app]]\nname = \"A\"\nicon = \"a\"\nexec = \"run a\"\nurl = \"http://a\"\n"
    "[[app]]\nname = \"B\"\nicon = \"🅱\"\nexec = \"run b\"\ncomment = \"ignored\"\n";

} // namespace

// Together the cases fix the order of the search: apps.toml in the working directory, then
// vanter/apps.toml under XDG_CONFIG_HOME, or under HOME/.config when that is unset. The first file
// that parses ends the search, even with an empty list; a file that fails to parse is reported and
// the next candidate tried. A given apps_config replaces the whole search.
TEST(LoadApps, CandidatesAndTheirLines) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;              // relative to the tree
        std::optional<std::string> apps_config;                // "@x" means the tree's path x
        std::map<std::string, std::optional<std::string>> env; // "@x" likewise
        std::string err;                                       // "@x" replaced by path x
        std::size_t count;
    };
    const Case cases[] = {
        {"empty array in the working directory wins",
         {{"cwd/apps.toml", "app = []\n"}, {"xdg/vanter/apps.toml", kOne}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", "@xdg"}},
         "[config] loaded 0 apps from apps.toml\n",
         0},
        {"unparsable working directory file, then the configuration directory",
         {{"cwd/apps.toml", "app = [\n"}, {"xdg/vanter/apps.toml", kOne}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", "@xdg"}},
         "[config] failed to parse apps.toml: *\n[config] loaded 1 apps from "
         "@xdg/vanter/apps.toml\n",
         1},
        {"HOME/.config when XDG_CONFIG_HOME is unset",
         {{"home/.config/vanter/apps.toml", kTwo}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "@home"}},
         "[config] loaded 2 apps from @home/.config/vanter/apps.toml\n",
         2},
        {"an empty XDG_CONFIG_HOME is relative to the working directory",
         {{"cwd/vanter/apps.toml", kOne}, {"home/.config/vanter/apps.toml", kTwo}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "@home"}},
         "[config] loaded 1 apps from vanter/apps.toml\n",
         1},
        {"neither variable: only the working directory",
         {},
         std::nullopt,
         {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
         "[config] no apps.toml found, using empty app list\n",
         0},
        {"--apps-config is the only candidate",
         {{"cwd/apps.toml", kOne}, {"xdg/vanter/apps.toml", kOne}},
         "@missing.toml",
         {{"XDG_CONFIG_HOME", "@xdg"}},
         "[config] no apps.toml found, using empty app list\n",
         0},
        {"--apps-config relative to the working directory",
         {{"cwd/mine.toml", kTwo}},
         "mine.toml",
         {},
         "[config] loaded 2 apps from mine.toml\n",
         2},
        {"an empty --apps-config never reads",
         {{"cwd/apps.toml", kOne}},
         "",
         {},
         "[config] no apps.toml found, using empty app list\n",
         0},
        {"bytes that are not UTF-8 are skipped silently",
         {{"cwd/apps.toml", "app = []\n# \xff\xfe\n"}, {"xdg/vanter/apps.toml", kOne}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", "@xdg"}},
         "[config] loaded 1 apps from @xdg/vanter/apps.toml\n",
         1},
        {"a directory named apps.toml is skipped silently",
         {{"cwd/apps.toml/x", ""}, {"xdg/vanter/apps.toml", kOne}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", "@xdg"}},
         "[config] loaded 1 apps from @xdg/vanter/apps.toml\n",
         1},
        {"one bad entry rejects the whole file",
         {{"cwd/apps.toml", std::string(kOne) + "[[app]]\nname = \"X\"\nicon = \"x\"\n"}},
         std::nullopt,
         {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
         "[config] failed to parse apps.toml: *missing field `exec`\n"
         "[config] no apps.toml found, using empty app list\n",
         0},
    };
    // Replaces each "@x" with the tree's path of x, where x runs to the next slash, line end or
    // end of string. In "@xdg/vanter/apps.toml" the slash is at 4, so rel is the 3 characters
    // "xdg", and the 4 characters "@xdg" are replaced. The search restarts from the beginning each
    // time, so it ends only if the tree's own path holds no '@'.
    auto expand = [](const Tree& t, std::string s) {
        for (std::size_t at; (at = s.find('@')) != std::string::npos;) {
            std::size_t end = s.find_first_of("/\n", at);
            std::string rel = s.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            s.replace(at, rel.size() + 1, t.path(rel));
        }
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so files written for one case cannot become candidates in
        // another.
        Tree tree;
        // The path "cwd/apps.toml/x" is how one case gets a directory named apps.toml: it appears
        // as the parent of the file written.
        for (const auto& [rel, text] : c.files) {
            tree.write(rel, text);
        }
        Config config;
        // Unset and empty are kept apart: unset leaves the normal search in place, while an empty
        // string is a given path and ends in an empty list. A name without "@" is passed on as it
        // is, so "mine.toml" stays relative and shows up in that form in the log line.
        if (c.apps_config) {
            config.apps_config =
                c.apps_config->starts_with("@") ? expand(tree, *c.apps_config) : *c.apps_config;
        }
        std::map<std::string, std::optional<std::string>> env;
        // A variable that a case does not list keeps the value it has in the test's own
        // environment. The two cases with an empty map can afford that, since both set apps_config
        // and so look at no directory from the environment.
        for (const auto& [k, v] : c.env) {
            env[k] = v ? std::optional<std::string>(expand(tree, *v)) : std::nullopt;
        }
        Loaded got = load(tree, config, env);
        EXPECT_EQ(got.apps.size(), c.count);
        // Paths are filled in before the star is looked for, so both halves around it can hold
        // them. With "failed to parse apps.toml: *missing field `exec`", the output must begin
        // with the part before the star, and the part after it must close the output; what lies
        // between is not compared.
        const std::string want = expand(tree, c.err);
        // "*" stands for the reader's message, which spans several lines.
        if (auto star = want.find('*'); star != std::string::npos) {
            EXPECT_TRUE(got.err.starts_with(want.substr(0, star))) << got.err;
            EXPECT_TRUE(got.err.ends_with(want.substr(star + 1))) << got.err;
        } else {
            EXPECT_EQ(got.err, want);
        }
    }
}

// The descriptor a file is read through is close-on-exec, so an app that
// another thread starts meanwhile does not inherit it, and opening does not
// wait for a FIFO's writer.
TEST(LoadApps, OpensCloseOnExecWithoutWaiting) {
    // A blocking open of a FIFO for reading waits until someone opens it for writing, and no one
    // does here, so a version of open_for_reading that blocks would hang the test. The FIFO is
    // expected to open: its kind is not judged at this step.
    Tree tree;
    tree.write("apps.toml", kOne);
    const std::string fifo = tree.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {tree.path("apps.toml"), fifo}) {
        SCOPED_TRACE(path);
        core::UniqueFd fd = core::open_for_reading(path);
        ASSERT_TRUE(fd);
        // Close-on-exec is a flag of the descriptor, read with F_GETFD, while O_NONBLOCK is a
        // status flag of the open file, read with F_GETFL. Neither call reports the other's flag.
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    }
}

// Only a regular file of at most 1 MiB is read: a FIFO without a writer
// would hold start-up for ever, a device may never end. Each is reported
// and the search goes on.
TEST(LoadApps, RefusesWhatIsNoSmallRegularFile) {
    Tree tree;
    // The FIFO stays in the working directory for all the cases below, but only the first one
    // searches there. The others name their file through apps_config.
    ASSERT_EQ(::mkfifo(tree.path("cwd/apps.toml").c_str(), 0600), 0);
    tree.write("xdg/vanter/apps.toml", kOne);
    // Exactly the limit: a valid list padded with a comment.
    std::string full = kOne;
    // The 2 taken off are the '#' and the final newline. kOne is 45 bytes, so with a limit of
    // 1048576 the padding is 1048529 characters, and 45 + 1 + 1048529 + 1 gives the limit exactly.
    full += "#" + std::string(kAppsFileLimit - full.size() - 2, 'x') + "\n";
    ASSERT_EQ(full.size(), kAppsFileLimit);
    tree.write("full.toml", full);
    // One more newline is still valid TOML, so nothing but the size can be the reason for refusing
    // this file.
    tree.write("over.toml", full + "\n");
    // Reading this device never reaches an end. Going through a link shows that the file at the
    // far end is judged, not the link's own name or kind.
    fs::create_symlink("/dev/zero", tree.path("zero.toml"));

    const struct {
        const char* name;
        std::optional<std::string> apps_config;
        std::string err;
        std::size_t count;
    } cases[] = {
        {"a FIFO in the working directory, then the configuration directory", std::nullopt,
         "[config] skipping apps.toml: not a regular file\n"
         "[config] loaded 1 apps from " +
             tree.path("xdg") + "/vanter/apps.toml\n",
         1},
        {"a device behind a link", tree.path("zero.toml"),
         "[config] skipping " + tree.path("zero.toml") +
             ": not a regular file\n[config] no apps.toml found, using empty app list\n",
         0},
        {"a device", "/dev/null",
         "[config] skipping /dev/null: not a regular file\n"
         "[config] no apps.toml found, using empty app list\n",
         0},
        {"one byte over the limit", tree.path("over.toml"),
         "[config] skipping " + tree.path("over.toml") +
             ": larger than 1 MiB\n[config] no apps.toml found, using empty app list\n",
         0},
        {"exactly the limit", tree.path("full.toml"),
         "[config] loaded 1 apps from " + tree.path("full.toml") + "\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.apps_config = c.apps_config;
        // load_apps runs on a thread of its own so that a blocked read shows up as a timeout
        // instead of hanging the test. The lambda borrows tree and config, which is sound because
        // the future from std::async waits for the thread when it is destroyed, before either of
        // them goes.
        auto loaded = std::async(std::launch::async, [&] {
            return load(tree, config, {{"XDG_CONFIG_HOME", tree.path("xdg")}});
        });
        // FAIL returns from the test, which destroys the future, and that waits for the thread. A
        // reader stuck on the FIFO must therefore be released first, or the failure would never be
        // reported.
        if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader that waits for the FIFO's writer go, then fail.
            const int writer = ::open(tree.path("cwd/apps.toml").c_str(), O_WRONLY | O_NONBLOCK);
            ::close(writer);
            FAIL() << "load_apps blocked";
        }
        Loaded got = loaded.get();
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.apps.size(), c.count);
    }
}

TEST(LoadApps, EntriesKeepTheFileOrderAndTheirStrings) {
    Tree tree;
    tree.write("cwd/apps.toml",
               std::string(kTwo) + "app2 = 1\n" // unknown top-level keys are ignored
    );
    // With both variables unset, the working directory is the sole place searched, so a list in
    // the developer's own configuration cannot be picked up.
    Loaded got = load(tree, Config{}, {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    ASSERT_EQ(got.apps.size(), 2u);
    EXPECT_EQ(got.apps[0], (AppEntry{"A", "a", "run a", "http://a"}));
    // A missing url reads as an empty optional, not as an empty string, and the icon outside ASCII
    // comes through unchanged.
    EXPECT_EQ(got.apps[1], (AppEntry{"B", "🅱", "run b", std::nullopt}));
}

// An entry may be a table with named fields or an array in the fixed order name, icon, exec, url,
// and one list may mix the two. Only the table can leave out url. Strings are not trimmed, and an
// empty icon is accepted.
TEST(ParseAppsToml, BothFormsOfAnEntry) {
    auto parsed = parse_apps_toml("app = [ { name = \" sp \", icon = \"\", exec = \"x | y\" },\n"
                                  "        [\"N\", \"I\", \"E\", \"U\"] ]\n",
                                  "apps.toml");
    ASSERT_TRUE(parsed) << parsed.error().message();
    const auto* apps = &*parsed;
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0], (AppEntry{" sp ", "", "x | y", std::nullopt}));
    EXPECT_EQ((*apps)[1], (AppEntry{"N", "I", "E", "U"}));
}

// Inputs that once went wrong, kept as files under tests/data/apps_toml (the
// fuzzer of apps.toml starts from them too).
TEST(ParseAppsToml, BadInputFixtures) {
    const struct {
        const char* file;
        std::string error; // empty: the file reads as `apps`
        std::vector<AppEntry> apps;
    } cases[] = {
        // Where toml++ tests for white space, a non-ASCII character is
        // reported like any other unexpected one.
        {"non_ascii_after_key.toml",
         "TOML parse error at line 1, column 3\n  |\n1 | a \u00e9\n  |   ^\n"
         "Error while parsing key-value pair: expected '=', saw '\u00e9'"},
        {"non_ascii_in_key.toml",
         "TOML parse error at line 1, column 2\n  |\n1 | a\u00e9 = 1\n  |  ^\n"
         "Error while parsing key-value pair: expected '=', saw '\u00e9'"},
        {"non_ascii_after_value.toml",
         "TOML parse error at line 2, column 7\n  |\n2 | x = 1 \u00df\n  |       ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw '\u00df'"},
        {"non_ascii_after_cr.toml",
         "TOML parse error at line 1, column 7\n  |\n1 | a = 1\r\u3001\n  |       ^\n"
         "Error while parsing key-value pair: expected '\\n' after '\\r', saw '\\u3001'"},
        {"escape_before_non_ascii.toml",
         "TOML parse error at line 2, column 12\n  |\n2 | name = \"\"\"\\\u00e9\"\"\"\n"
         "  |            ^\nError while parsing string: unknown escape sequence '\\\u00e9'"},
        // The same characters where TOML allows them stay as written, also
        // next to characters of the planes the reader borrows from, as they
        // are or as an escape.
        {"non_ascii_in_strings.toml",
         "",
         {{"\u00c9diteur", "\U000f0000\u00e9", "\u00fc --\u00df", "\u03a9\u03bc\u03ad\u03b3\u03b1"},
          {"\U000f0001\u00e9", "i", "e", std::nullopt}}},
        // A NUL would cut the text short wherever it is used.
        {"nul_in_name.toml",
         "TOML parse error at line 2, column 8\n  |\n2 | name = \"Files\\u0000\"\n"
         "  |        ^^^^^^^^^^^^^\ninvalid value: string \"Files\\u{0}\", expected a string "
         "without NUL for field `name`"},
        {"nul_in_exec_array.toml",
         "TOML parse error at line 1, column 22\n  |\n"
         "1 | app = [[\"Term\", \"t\", \"echo safe\\u0000; echo unsafe\", \"u\"]]\n"
         "  |                      ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
         "invalid value: string \"echo safe\\u{0}; echo unsafe\", expected a string without "
         "NUL for field `exec`"},
        {"nul_in_url.toml",
         "TOML parse error at line 5, column 7\n  |\n5 | url = \"\\u0000\"\n"
         "  |       ^^^^^^^^\ninvalid value: string \"\\u{0}\", expected a string without NUL "
         "for field `url`"},
        // The array form holds exactly the four fields.
        {"array_three.toml",
         "TOML parse error at line 1, column 8\n  |\n1 | app = [[\"N\", \"I\", \"E\"]]\n"
         "  |        ^^^^^^^^^^^^^^^\ninvalid length 3, expected struct AppEntry with 4 "
         "elements"},
        {"array_five.toml",
         "TOML parse error at line 1, column 8\n  |\n"
         "1 | app = [[\"N\", \"I\", \"E\", \"U\", \"extra\"]]\n"
         "  |        ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\ninvalid length 5, expected struct AppEntry "
         "with 4 elements"},
        {"array_six.toml",
         "TOML parse error at line 1, column 8\n  |\n"
         "1 | app = [[\"N\", \"I\", \"E\", \"U\", \"x\", \"y\"]]\n"
         "  |        ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\ninvalid length 6, expected struct AppEntry "
         "with 4 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto text = core::read_file(std::string(VANTER_TEST_DATA_DIR "/apps_toml/") + c.file);
        // A fixture that cannot be read ends the test here, so a missing file is not mistaken for
        // a parse result.
        ASSERT_TRUE(text);
        // The name passed here appears in none of the expected messages. In load_apps's output it
        // comes before them, in the "failed to parse apps.toml: " line.
        auto parsed = parse_apps_toml(*text, "apps.toml");
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(*parsed, c.apps);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.error);
        }
    }
}

TEST(ParseAppsToml, ReasonsAndPositions) {
    // Each text is well-formed TOML of the wrong shape. A wrong value is marked where it stands, a
    // missing field at its entry's [[app]] header, and a missing app has no place in the text, so
    // its message has no position. In the last case the array has the required four elements, so
    // the length passes and the fourth is refused for its type, at column 24.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"title = \"x\"\n", "missing field `app`"},
        {"[[app]]\nname = \"A\"\nexec = \"a\"\n", "TOML parse error at line 1, column 1\n  |\n1 | "
                                                  "[[app]]\n  | ^^^^^^^\nmissing field `icon`"},
        {"[[app]]\nname = 5\nicon = \"i\"\nexec = \"e\"\n",
         "TOML parse error at line 2, column 8\n  |\n2 | name = 5\n  |        ^\n"
         "invalid type: integer `5`, expected a string"},
        {"[app]\nname = \"A\"\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [app]\n  | ^^^^^\n"
         "invalid type: map, expected a sequence"},
        {"app = [[\"N\", \"I\", \"E\"]]\n",
         "TOML parse error at line 1, column 8\n  |\n1 | app = [[\"N\", \"I\", \"E\"]]\n"
         "  |        ^^^^^^^^^^^^^^^\ninvalid length 3, expected struct AppEntry with 4 elements"},
        {"app = [1]\n", "TOML parse error at line 1, column 8\n  |\n1 | app = [1]\n  |        ^\n"
                        "invalid type: integer `1`, expected struct AppEntry"},
        {"app = [[\"N\", \"I\", \"E\", true]]\n",
         "TOML parse error at line 1, column 24\n  |\n1 | app = [[\"N\", \"I\", \"E\", true]]\n"
         "  |                        ^^^^\ninvalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_apps_toml(c.text, "apps.toml");
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
}

// The second name repeats a key of the same table, which TOML forbids. The reason's wording and
// the exact column come from the TOML reader, so the test leaves them open and holds only to the
// line number, the quoted source line and the presence of a caret.
TEST(ParseAppsToml, SyntaxErrorsCarryTheReadersReasonAndTheLine) {
    auto parsed = parse_apps_toml("[[app]]\nname = \"A\"\nname = \"B\"\n", "apps.toml");
    ASSERT_FALSE(parsed);
    const std::string& text = parsed.error().message();
    EXPECT_TRUE(text.starts_with("TOML parse error at line 3, column ")) << text;
    EXPECT_NE(text.find("\n3 | name = \"B\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find('^'), std::string::npos) << text;
}
