#include "config.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
    explicit HelpFormatter(std::string program) : program_(std::move(program)) {}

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
        std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", app->get_description(),
                                      usage_line(program_));
        for (const auto& [label, help] : rows) {
            out += fmt::format("{:<{}}  {}\n", label, width, help);
        }
        return out;
    }

private:
    std::string program_;
};

ParseExit usage_error(const std::string& program, const std::string& message) {
    return ParseExit{
        2, "",
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                    usage_line(program))};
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
        } else if (i + 1 < args.size() &&
                   !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
            value = args[++i];
            if (!core::is_valid_utf8(value)) {
                return usage_error(program,
                                   "invalid UTF-8 was detected in one or more arguments");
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

// A reader error: its reason and, when known, where in the text it lies.
struct ReadError {
    std::string reason;
    std::optional<toml::source_region> where;
};

std::string describe_value(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return fmt::format("string {}", core::quoted(*node.value<std::string>()));
    case toml::node_type::integer:
        return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: {
        return fmt::format("floating point `{}`", *node.value<double>());
    }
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

ReadError invalid_type(const toml::node& node, std::string_view expected) {
    return ReadError{fmt::format("invalid type: {}, expected {}", describe_value(node), expected),
                     node.source()};
}

std::optional<ReadError> read_string(const toml::node& node, std::string& out) {
    if (auto s = node.value<std::string>(); s && node.is_string()) {
        out = *s;
        return std::nullopt;
    }
    return invalid_type(node, "a string");
}

std::variant<AppEntry, ReadError> read_entry(const toml::node& node) {
    AppEntry entry;
    if (const toml::table* t = node.as_table()) {
        std::string* fields[] = {&entry.name, &entry.icon, &entry.exec};
        const char* names[] = {"name", "icon", "exec"};
        for (int i = 0; i < 3; ++i) {
            const toml::node* v = t->get(names[i]);
            if (!v) {
                return ReadError{fmt::format("missing field `{}`", names[i]), node.source()};
            }
            if (auto e = read_string(*v, *fields[i])) {
                return *e;
            }
        }
        if (const toml::node* v = t->get("url")) {
            std::string url;
            if (auto e = read_string(*v, url)) {
                return *e;
            }
            entry.url = std::move(url);
        }
        return entry;
    }
    if (const toml::array* a = node.as_array()) {
        if (a->size() < 4) {
            return ReadError{fmt::format("invalid length {}, expected struct AppEntry with 4 "
                                         "elements",
                                         a->size()),
                             node.source()};
        }
        std::string url;
        std::string* fields[] = {&entry.name, &entry.icon, &entry.exec, &url};
        for (std::size_t i = 0; i < 4; ++i) {
            if (auto e = read_string(*a->get(i), *fields[i])) {
                return *e;
            }
        }
        entry.url = std::move(url);
        return entry;
    }
    return invalid_type(node, "struct AppEntry");
}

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
    std::string_view l = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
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
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return AppsParseError{
            render_error(text, ReadError{std::string(e.description()), e.source()})};
    }
    const toml::node* apps = doc.get("app");
    if (!apps) {
        return AppsParseError{render_error(text, ReadError{"missing field `app`", {}})};
    }
    const toml::array* list = apps->as_array();
    if (!list) {
        return AppsParseError{render_error(text, invalid_type(*apps, "a sequence"))};
    }
    std::vector<AppEntry> entries;
    entries.reserve(list->size());
    for (const toml::node& node : *list) {
        auto entry = read_entry(node);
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

// Nothing when the file cannot be read (an empty path or a directory
// included) or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path) {
    auto text = core::read_file(path);
    if (!text || !core::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

std::vector<AppEntry> load_apps(const Config& config) {
    for (const std::string& path : apps_candidates(config)) {
        auto text = read_utf8_file(path);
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
