#include "config.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter {

namespace {

// ---------------------------------------------------------------- command line

constexpr const char* kAbout =
    "Touch interface for the lower screen of the dual-screen handheld, on the desktop and in "
    "game mode";

struct OptionSpec {
    const char* name;       // long option, with its dashes
    const char* value_name; // nullptr for a flag
    const char* help;
};

// The option table, in the order of the help output.
constexpr OptionSpec kOptions[] = {
    {"--mock", nullptr, "Run with mock backends (no Wayland, D-Bus, or hardware required)"},
    {"--output", "OUTPUT",
     "Override the bottom-screen output name (e.g. \"eDP-2\"). If not set, auto-detection is "
     "used"},
    {"--lease-socket", "LEASE_SOCKET",
     "Path to Gamescope's DRM lease socket (enables Game Mode). Connects and receives a DRM "
     "lease fd via SCM_RIGHTS. Default: /tmp/gamescope-lease.sock"},
    {"--apps-config", "APPS_CONFIG",
     "Path to apps.toml configuration file. Default: apps.toml in the working directory, then "
     "$XDG_CONFIG_HOME/vanter/apps.toml (~/.config/vanter/apps.toml)"},
};

const OptionSpec* find_option(std::string_view name) {
    for (const auto& o : kOptions) {
        if (name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

std::string option_label(const OptionSpec& o) {
    return o.value_name ? fmt::format("{} <{}>", o.name, o.value_name) : std::string(o.name);
}

std::string program_name(std::span<const std::string> args) {
    if (args.empty()) {
        return "vanter";
    }
    auto slash = args[0].rfind('/');
    return slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
}

std::string usage_line(const std::string& program) {
    return fmt::format("Usage: {} [OPTIONS]", program);
}

// Help layout: about line, usage, then one line per option with the help
// texts aligned in one column.
class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(std::string program)
        : program_(std::move(program)) {}

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const CLI::Option* opt : app->get_options()) {
            const auto& shorts = opt->get_snames();
            const auto& longs = opt->get_lnames();
            std::string label = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
            if (!longs.empty()) {
                label += "--" + longs.front();
            }
            if (opt->get_type_size() != 0) {
                label += " " + opt->get_type_name();
            }
            rows.emplace_back("  " + label, opt->get_description());
        }
        std::size_t width = 0;
        for (const auto& [label, _] : rows) {
            width = std::max(width, label.size());
        }
        std::string out =
            fmt::format("{}\n\n{}\n\nOptions:\n", app->get_description(), usage_line(program_));
        for (const auto& [label, help] : rows) {
            out += fmt::format("{:<{}}  {}\n", label, width, help);
        }
        return out;
    }

private:
    std::string program_;
};

ParseExit usage_error(const std::string& program, const std::string& message) {
    return ParseExit{2, "",
                     fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                 message, usage_line(program))};
}

} // namespace

ParseOutcome parse_command_line(std::span<const std::string> args) {
    const std::string program = program_name(args);

    CLI::App app{kAbout, "vanter"};
    app.formatter(std::make_shared<HelpFormatter>(program));
    app.allow_extras(true);

    Config config;
    std::optional<std::string> output, lease_socket, apps_config;
    app.add_flag("--mock", config.mock, kOptions[0].help);
    app.add_option("--output", output, kOptions[1].help)->type_name("<OUTPUT>");
    app.add_option("--lease-socket", lease_socket, kOptions[2].help)->type_name("<LEASE_SOCKET>");
    app.add_option("--apps-config", apps_config, kOptions[3].help)->type_name("<APPS_CONFIG>");
    // Re-adding the parser's own options puts them after ours in the help.
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("vanter {}", kVersion), "Print version");

    // Arguments are checked left to right before the parser sees them, for
    // what it cannot tell apart by itself: text that is not UTF-8, a value
    // attached to the flag, a missing value, an option given twice. The
    // check also splits "--opt=value" so that an empty value stays a value.
    std::vector<std::string> normalized;
    std::vector<const OptionSpec*> seen;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!core::is_valid_utf8(arg)) {
            return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
        }
        if (arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version") {
            normalized.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // Everything after it would be positional, and there are none.
            if (i + 1 < args.size()) {
                return usage_error(program,
                                   fmt::format("unexpected argument '{}' found", args[i + 1]));
            }
            continue;
        }
        const auto eq = arg.find('=');
        const std::string name = arg.rfind("--", 0) == 0 ? arg.substr(0, eq) : arg;
        const OptionSpec* spec = find_option(name);
        if (!spec) {
            return usage_error(program, fmt::format("unexpected argument '{}' found", arg));
        }
        for (const OptionSpec* s : seen) {
            if (s == spec) {
                return usage_error(program, fmt::format("the argument '{}' cannot be used "
                                                        "multiple times",
                                                        option_label(*spec)));
            }
        }
        seen.push_back(spec);
        if (!spec->value_name) {
            if (eq != std::string::npos) {
                return usage_error(program,
                                   fmt::format("unexpected value '{}' for '{}' found; no more "
                                               "were expected",
                                               arg.substr(eq + 1), spec->name));
            }
            normalized.push_back(arg);
            continue;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
            value = args[++i];
            if (!core::is_valid_utf8(value)) {
                return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
            }
        } else {
            return usage_error(program,
                               fmt::format("a value is required for '{}' but none was supplied",
                                           option_label(*spec)));
        }
        normalized.push_back(spec->name);
        normalized.push_back(value);
    }

    try {
        // CLI11 takes the arguments in reverse order.
        std::vector<std::string> reversed(normalized.rbegin(), normalized.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, app.help(), ""};
    } catch (const CLI::CallForVersion&) {
        return ParseExit{0, fmt::format("vanter {}\n", kVersion), ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(program, e.what());
    }
    if (!app.remaining().empty()) {
        return usage_error(program,
                           fmt::format("unexpected argument '{}' found", app.remaining().front()));
    }
    config.output = std::move(output);
    config.lease_socket = std::move(lease_socket);
    config.apps_config = std::move(apps_config);
    return config;
}

Config parse_command_line_or_exit(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = parse_command_line(args);
    if (auto* config = std::get_if<Config>(&outcome)) {
        return std::move(*config);
    }
    const auto& exit = std::get<ParseExit>(outcome);
    if (!exit.out.empty()) {
        std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    }
    if (!exit.err.empty()) {
        std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    }
    std::fflush(stdout);
    std::exit(exit.status);
}

// ------------------------------------------------------------------ apps list

namespace {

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
bool toml_undecided(char32_t c) {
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

// A reader error: its reason and, when known, where in the text it lies.
struct ReadError {
    std::string reason;
    std::optional<toml::source_region> where;
};

// Reads entries out of the parsed document, with its strings as the
// original text has them.
class EntryReader {
public:
    explicit EntryReader(const TomlText& text)
        : text_(text) {}

    std::variant<AppEntry, ReadError> entry(const toml::node& node) const {
        AppEntry entry;
        if (const toml::table* t = node.as_table()) {
            std::string* fields[] = {&entry.name, &entry.icon, &entry.exec};
            for (int i = 0; i < 3; ++i) {
                const toml::node* v = t->get(kFieldNames[i]);
                if (!v) {
                    return ReadError{fmt::format("missing field `{}`", kFieldNames[i]),
                                     node.source()};
                }
                if (auto e = text_field(*v, kFieldNames[i], *fields[i])) {
                    return *e;
                }
            }
            if (const toml::node* v = t->get("url")) {
                std::string url;
                if (auto e = text_field(*v, "url", url)) {
                    return *e;
                }
                entry.url = std::move(url);
            }
            return entry;
        }
        if (const toml::array* a = node.as_array()) {
            // Exactly the four fields: a longer array is as wrong as a
            // shorter one.
            if (a->size() != 4) {
                return ReadError{fmt::format("invalid length {}, expected struct AppEntry with 4 "
                                             "elements",
                                             a->size()),
                                 node.source()};
            }
            std::string url;
            std::string* fields[] = {&entry.name, &entry.icon, &entry.exec, &url};
            for (std::size_t i = 0; i < 4; ++i) {
                if (auto e = text_field(*a->get(i), kFieldNames[i], *fields[i])) {
                    return *e;
                }
            }
            entry.url = std::move(url);
            return entry;
        }
        return invalid_type(node, "struct AppEntry");
    }

    ReadError invalid_type(const toml::node& node, std::string_view expected) const {
        return ReadError{
            fmt::format("invalid type: {}, expected {}", describe_value(node), expected),
            node.source()};
    }

private:
    static constexpr const char* kFieldNames[] = {"name", "icon", "exec", "url"};

    std::string describe_value(const toml::node& node) const {
        switch (node.type()) {
        case toml::node_type::string:
            return fmt::format("string {}",
                               core::quoted(text_.restore(*node.value<std::string>())));
        case toml::node_type::integer:
            return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", *node.value<double>());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", *node.value<bool>() ? "true" : "false");
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        default:
            return "datetime";
        }
    }

    // A string field. A NUL would end the text for every C interface the
    // field reaches (the shell runs only what stands before it), so it is
    // refused rather than cut.
    std::optional<ReadError> text_field(const toml::node& node, const char* field,
                                        std::string& out) const {
        if (!node.is_string()) {
            return invalid_type(node, "a string");
        }
        std::string value = text_.restore(*node.value<std::string>());
        if (value.find('\0') != std::string::npos) {
            return ReadError{fmt::format("invalid value: string {}, expected a string without "
                                         "NUL for field `{}`",
                                         core::quoted(value), field),
                             node.source()};
        }
        out = std::move(value);
        return std::nullopt;
    }

    const TomlText& text_;
};

std::string line_of(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            return {};
        }
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    std::string_view l =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!l.empty() && l.back() == '\r') {
        l.remove_suffix(1);
    }
    return std::string(l);
}

// "TOML parse error at line L, column C", the offending line and a marker
// under the spot, then the reason; or the reason alone without a position.
std::string render_error(std::string_view text, const ReadError& e) {
    if (!e.where || e.where->begin.line == 0) {
        return e.reason;
    }
    const auto& b = e.where->begin;
    const std::string line = line_of(text, b.line);
    const std::string num = std::to_string(b.line);
    const std::string gutter(num.size(), ' ');
    std::size_t marks = 1;
    if (e.where->end.line == b.line && e.where->end.column > b.column) {
        marks = e.where->end.column - b.column;
    }
    const std::size_t col = b.column;
    if (col - 1 + marks > line.size() && line.size() >= col) {
        marks = std::max<std::size_t>(1, line.size() - (col - 1));
    }
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                       b.line, b.column, gutter, num, line, gutter, std::string(col - 1, ' '),
                       std::string(marks, '^'), e.reason);
}

} // namespace

std::variant<std::vector<AppEntry>, AppsParseError> parse_apps_toml(std::string_view text,
                                                                    const std::string& path) {
    const TomlText toml_text(text);
    if (!toml_text.usable()) {
        return AppsParseError{"the text holds too many distinct characters"};
    }
    toml::table doc;
    try {
        doc = toml::parse(toml_text.text(), path);
    } catch (const toml::parse_error& e) {
        return AppsParseError{
            render_error(text, ReadError{toml_text.restore_message(e.description()), e.source()})};
    }
    const EntryReader reader(toml_text);
    const toml::node* apps = doc.get("app");
    if (!apps) {
        return AppsParseError{render_error(text, ReadError{"missing field `app`", {}})};
    }
    const toml::array* list = apps->as_array();
    if (!list) {
        return AppsParseError{render_error(text, reader.invalid_type(*apps, "a sequence"))};
    }
    std::vector<AppEntry> entries;
    entries.reserve(list->size());
    for (const toml::node& node : *list) {
        auto entry = reader.entry(node);
        if (auto* e = std::get_if<ReadError>(&entry)) {
            return AppsParseError{render_error(text, *e)};
        }
        entries.push_back(std::move(std::get<AppEntry>(entry)));
    }
    return entries;
}

std::vector<std::string> apps_candidates(const Config& config) {
    if (config.apps_config) {
        return {*config.apps_config};
    }
    std::vector<std::string> candidates{"apps.toml"};
    std::optional<std::filesystem::path> dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        dir = std::filesystem::path(xdg);
    } else if (const char* home = std::getenv("HOME")) {
        dir = std::filesystem::path(home) / ".config";
    }
    if (dir) {
        candidates.push_back((*dir / "vanter" / "apps.toml").string());
    }
    return candidates;
}

namespace {

// The candidate's text. Nothing, silently, when it cannot be read (an empty
// path or a directory included) or is not UTF-8; nothing with a line when it
// is no regular file or too large, since such a file is plainly not an apps
// list.
std::optional<std::string> read_apps_file(const std::string& path) {
    auto read = core::read_regular_file(path, kAppsFileLimit);
    if (auto* refusal = std::get_if<core::FileRefusal>(&read)) {
        switch (*refusal) {
        case core::FileRefusal::Unreadable:
            break;
        case core::FileRefusal::NotRegular:
            core::log("[config] skipping {}: not a regular file", path);
            break;
        case core::FileRefusal::TooLarge:
            core::log("[config] skipping {}: larger than {} MiB", path, kAppsFileLimit >> 20);
            break;
        }
        return std::nullopt;
    }
    auto& text = std::get<std::string>(read);
    if (!core::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return std::move(text);
}

} // namespace

std::vector<AppEntry> load_apps(const Config& config) {
    for (const std::string& path : apps_candidates(config)) {
        auto text = read_apps_file(path);
        if (!text) {
            continue;
        }
        auto parsed = parse_apps_toml(*text, path);
        if (auto* e = std::get_if<AppsParseError>(&parsed)) {
            core::log("[config] failed to parse {}: {}", path, e->text);
            continue;
        }
        auto& entries = std::get<std::vector<AppEntry>>(parsed);
        core::log("[config] loaded {} apps from {}", entries.size(), path);
        return std::move(entries);
    }
    core::log("[config] no apps.toml found, using empty app list");
    return {};
}

} // namespace vanter
