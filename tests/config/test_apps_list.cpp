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
#include "temp_dir.hpp"

using namespace vanter;
namespace fs = std::filesystem;

namespace {

// A scratch tree: the working directory "cwd", plus "xdg" and "home".
class Tree : public test::TempDir {
public:
    // load() changes into "cwd", which fails if the directory does not exist, so it is made even
    // for cases that put no file there.
    Tree()
        : TempDir("vanter-apps") {
        fs::create_directories(root() / "cwd");
    }
};

struct Loaded {
    std::vector<AppEntry> apps;
    std::string err;
};

// Runs load_apps in the tree's working directory with the given environment,
// capturing what it writes on standard error.
Loaded load(const Tree& tree, const Config& config,
            const std::map<std::string, std::optional<std::string>>& env) {
    // The working directory and the environment belong to the whole process, so load() saves both
    // and puts them back before returning. While it runs, no other thread may depend on either.
    const fs::path before = fs::current_path();
    fs::current_path(tree.path("cwd"));
    // An empty optional records that a variable was unset. Restoring it as "" would not be the
    // same: load_apps treats an empty XDG_CONFIG_HOME as a relative path, but an unset one as a
    // reason to look under HOME.
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [k, v] : env) {
        const char* old = std::getenv(k.c_str());
        // The value is copied at once, since the pointer from getenv may no longer be valid after
        // the setenv or unsetenv that follows.
        saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
        v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
    Loaded out;
    {
        // Descriptor 2 is captured just around the call, and the text is taken while the capture
        // object still exists.
        test::Capture err(2);
        out.apps = load_apps(config);
        out.err = err.text();
    }
    for (const auto& [k, v] : saved) {
        v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
    fs::current_path(before);
    return out;
}

// The two fixtures differ in entry count, one against two, so the size of the result helps to tell
// which file was read.
const char* const kOne = "[[app]]\nname = \"One\"\nicon = \"1\"\nexec = \"one\"\n";
// The second entry has no url and carries a key that AppEntry does not know.
const char* const kTwo =
    "[[app]]\nname = \"A\"\nicon = \"a\"\nexec = \"run a\"\nurl = \"http://a\"\n"
    "[[app]]\nname = \"B\"\nicon = \"🅱\"\nexec = \"run b\"\ncomment = \"ignored\"\n";

} // namespace

TEST(LoadApps, CandidatesAndTheirLines) {
    // One row of the table: the files to lay out, the settings to load with, and the expected
    // output. The optionals keep "not given" apart from "given but empty", which lead to different
    // lookups.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files; // relative to the tree
        std::optional<std::string> apps_config;   // "@x" means the tree's path x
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
         "[config] failed to parse apps.toml: *\n[config] loaded 1 apps from @xdg/vanter/apps.toml\n",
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
    // Replaces each "@x" by the tree's path for x, where x runs up to the next slash, newline or
    // the end of the string. In "@xdg/vanter/apps.toml" the "@" is at 0 and the slash at 4, so rel
    // is "xdg" and four characters are replaced. The search restarts from the beginning each time,
    // so the tree's own path must not contain "@", or the loop would find it again.
    auto expand = [](const Tree& t, std::string s) {
        for (std::size_t at; (at = s.find('@')) != std::string::npos;) {
            std::size_t end = s.find_first_of("/\n", at);
            // Without a terminator, as in "@missing.toml", end is npos and substr takes all the
            // rest.
            std::string rel = s.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            s.replace(at, rel.size() + 1, t.path(rel));
        }
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps files of an earlier case from turning up as candidates.
        Tree tree;
        for (const auto& [rel, text] : c.files) {
            tree.write(rel, text);
        }
        Config config;
        // Without a value config.apps_config stays unset and the normal search applies. An empty
        // string is passed on as it is, because it counts as a given path and must suppress that
        // search.
        if (c.apps_config) {
            config.apps_config = c.apps_config->starts_with("@") ? expand(tree, *c.apps_config)
                                                                  : *c.apps_config;
        }
        // Variables a case does not list keep the values of the test process. The cases that list
        // none give an apps_config, which is then the only candidate, so the environment cannot
        // change their outcome.
        std::map<std::string, std::optional<std::string>> env;
        for (const auto& [k, v] : c.env) {
            env[k] = v ? std::optional<std::string>(expand(tree, *v)) : std::nullopt;
        }
        Loaded got = load(tree, config, env);
        EXPECT_EQ(got.apps.size(), c.count);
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

// The descriptor the file is read through is close-on-exec, so an app that
// another thread starts meanwhile does not inherit it. A FIFO holds the
// read open until the test has looked at the reader's descriptor.
TEST(LoadApps, ReadsThroughACloseOnExecDescriptor) {
    Tree tree;
    // The descriptor search below compares link targets under /proc with this string, so it has to
    // be an absolute path with no symbolic links in it.
    const std::string fifo = tree.path("apps.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Config config;
    config.apps_config = fifo;
    // The async policy is required: a deferred call would not start before get(), and nothing
    // would ever open the FIFO for reading. The lambda refers to tree and config, which are
    // declared earlier and so outlive the future.
    auto loaded = std::async(std::launch::async, [&] { return load(tree, config, {}); });
    // The write end opens once the reader has opened its own.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Opening a FIFO for writing with O_NONBLOCK fails at once while it has no reader, so the open
    // is retried until load_apps has reached its own. Both polling loops share the one ten-second
    // limit.
    int writer = -1;
    while (writer < 0 && std::chrono::steady_clock::now() < give_up) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << "the apps list was never opened";

    // The reader's descriptor: the other one on the FIFO.
    std::optional<int> reader;
    // /proc/self/fd lists the descriptors of the whole process, including the loading thread's.
    // The reader cannot finish yet, because the write end is open and nothing has been written.
    while (!reader && std::chrono::steady_clock::now() < give_up) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            // A descriptor may be closed between the listing and the look at its link. With an
            // error code that gives an empty path, which does not match, instead of an exception.
            std::error_code ec;
            const int fd = std::stoi(entry.path().filename().string());
            if (fd != writer && fs::read_symlink(entry.path(), ec) == fifo) {
                reader = fd;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::optional<long> flags;
    if (reader) {
        // The kernel prints the open flags in octal, close-on-exec included. The number must
        // therefore be read in base 8, or the test against O_CLOEXEC would look at the wrong bits.
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(*reader));
        for (std::string key; info >> key;) {
            if (key == "flags:") {
                long value = 0;
                info >> std::oct >> value;
                flags = value;
            }
        }
    }

    // The content is sent only after the flags have been read. Closing the write end then gives
    // the reader its end of file; without that, get() would wait forever.
    const std::string text = kOne;
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
    EXPECT_EQ(loaded.get().apps.size(), 1u);
    // These checks come after get() so that a descriptor that was not found fails the test only
    // once the loading thread has been fed and has finished.
    ASSERT_TRUE(reader) << "the reader's descriptor was not found";
    ASSERT_TRUE(flags);
    EXPECT_NE(*flags & O_CLOEXEC, 0) << std::oct << *flags;
}

TEST(LoadApps, EntriesKeepTheFileOrderAndTheirStrings) {
    Tree tree;
    tree.write("cwd/apps.toml", std::string(kTwo) +
                                    "app2 = 1\n" // unknown top-level keys are ignored
    );
    // With both variables unset the file in the working directory is the only candidate.
    Loaded got = load(tree, Config{}, {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    ASSERT_EQ(got.apps.size(), 2u);
    EXPECT_EQ(got.apps[0], (AppEntry{"A", "a", "run a", "http://a"}));
    // The missing url becomes an empty optional, not an empty string, and the unknown comment key
    // leaves no trace.
    EXPECT_EQ(got.apps[1], (AppEntry{"B", "🅱", "run b", std::nullopt}));
}

TEST(ParseAppsToml, BothFormsOfAnEntry) {
    // An entry may be a table or an array read by position as name, icon, exec, url. Elements past
    // the fourth are dropped, and strings are neither trimmed nor rejected for being empty.
    auto parsed = parse_apps_toml(
        "app = [ { name = \" sp \", icon = \"\", exec = \"x | y\" },\n"
        "        [\"N\", \"I\", \"E\", \"U\", \"extra\"] ]\n",
        "apps.toml");
    auto* apps = std::get_if<std::vector<AppEntry>>(&parsed);
    ASSERT_TRUE(apps) << std::get<AppsParseError>(parsed).text;
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0], (AppEntry{" sp ", "", "x | y", std::nullopt}));
    EXPECT_EQ((*apps)[1], (AppEntry{"N", "I", "E", "U"}));
}

TEST(ParseAppsToml, ReasonsAndPositions) {
    // Positions count from 1 and the carets cover the offending value: in "name = 5" the 5 is the
    // eighth character, hence column 8 and one caret. A missing field points at the entry's header
    // instead, and a missing `app` has no position at all. An array of three is refused even
    // though a table may leave out url, since the array form needs all four places.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"title = \"x\"\n", "missing field `app`"},
        {"[[app]]\nname = \"A\"\nexec = \"a\"\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [[app]]\n  | ^^^^^^^\nmissing field `icon`"},
        {"[[app]]\nname = 5\nicon = \"i\"\nexec = \"e\"\n",
         "TOML parse error at line 2, column 8\n  |\n2 | name = 5\n  |        ^\n"
         "invalid type: integer `5`, expected a string"},
        {"[app]\nname = \"A\"\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [app]\n  | ^^^^^\n"
         "invalid type: map, expected a sequence"},
        {"app = [[\"N\", \"I\", \"E\"]]\n",
         "TOML parse error at line 1, column 8\n  |\n1 | app = [[\"N\", \"I\", \"E\"]]\n"
         "  |        ^^^^^^^^^^^^^^^\ninvalid length 3, expected struct AppEntry with 4 elements"},
        {"app = [1]\n",
         "TOML parse error at line 1, column 8\n  |\n1 | app = [1]\n  |        ^\n"
         "invalid type: integer `1`, expected struct AppEntry"},
        {"app = [[\"N\", \"I\", \"E\", true]]\n",
         "TOML parse error at line 1, column 24\n  |\n1 | app = [[\"N\", \"I\", \"E\", true]]\n"
         "  |                        ^^^^\ninvalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_apps_toml(c.text, "apps.toml");
        auto* e = std::get_if<AppsParseError>(&parsed);
        // Stops the test here, since the next line dereferences the pointer.
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->text, c.error) << c.text;
    }
}

TEST(ParseAppsToml, SyntaxErrorsCarryTheReadersReasonAndTheLine) {
    auto parsed = parse_apps_toml("[[app]]\nname = \"A\"\nname = \"B\"\n", "apps.toml");
    auto* e = std::get_if<AppsParseError>(&parsed);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->text.starts_with("TOML parse error at line 3, column ")) << e->text;
    EXPECT_NE(e->text.find("\n3 | name = \"B\"\n"), std::string::npos) << e->text;
    EXPECT_NE(e->text.find('^'), std::string::npos) << e->text;
}
