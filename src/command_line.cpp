/*
 * Turns the process arguments into a Config, or into an exit status with the texts to print.
 * parse_command_line first walks the arguments itself, stopping at the first bad one and building
 * a normalized list, then hands that list to CLI11, which fills in the values or signals help and
 * version. It neither prints nor exits; parse_command_line_or_exit does that with its result. An
 * option has to be in the option table, for the walk, and also be registered with the parser.
 */
#include "config.hpp"

#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace vanter {

namespace {

constexpr const char* kAbout =
    "Touch interface for the lower screen of the dual-screen handheld, on the desktop and in "
    "game mode";

// One row of the option table. parse_command_line picks the help texts by index, 0 for --mock up
// to 3 for --apps-config, so moving a row means changing those indexes too.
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

// Matches whole names only, so an abbreviation such as "--out" is unknown and gives nullptr. The
// result points into the constant table, so equal pointers mean the same option.
const OptionSpec* find_option(std::string_view name) {
    for (const auto& o : kOptions) {
        if (name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

// Gives "--output <OUTPUT>" for an option with a value and the bare name for a flag.
std::string option_label(const OptionSpec& o) {
    return o.value_name ? fmt::format("{} <{}>", o.name, o.value_name) : std::string(o.name);
}

// Keeps what follows the last slash: "/usr/bin/vanter" gives "vanter". The fixed name covers an
// empty argument list, where args[0] does not exist.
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

    // Collects all rows before writing any, because the column width depends on the longest label.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const CLI::Option* opt : app->get_options()) {
            const auto& shorts = opt->get_snames();
            const auto& longs = opt->get_lnames();
            // The four spaces are as wide as "-h, ", so long names line up whether or not there is
            // a short one.
            std::string label = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
            if (!longs.empty()) {
                label += "--" + longs.front();
            }
            if (opt->get_type_size() != 0) {
                label += " " + opt->get_type_name();
            }
            rows.emplace_back("  " + label, opt->get_description());
        }
        // With the options registered below, the longest label is the one of --lease-socket: 6
        // leading spaces, 14 for the name, 1 space and 14 for the placeholder make 35, so each
        // help text starts after 37 characters.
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

// Usage errors share exit status 2 and leave the standard output text empty.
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
    // Leftover arguments then end up in remaining() instead of raising the parser's own error, and
    // are reported below in the same wording as the walk's.
    app.allow_extras(true);

    Config config;
    // Optionals keep an absent option apart from one given an empty value. The parser holds
    // references to them and to config.mock, so they must outlive the parse call.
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
    // Table rows already used. Comparing rows rather than text catches "--output a --output=b" as
    // a repeat.
    std::vector<const OptionSpec*> seen;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!core::is_valid_utf8(arg)) {
            return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
        }
        // Help and version do not end the walk: in "--help --bogus" the second argument is still
        // reported as an error. They may also be repeated, since they never enter `seen`.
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
        // Only the first '=' splits, so "--output=a=b" has the name "--output" and the value
        // "a=b". Without an '=', substr takes the whole argument.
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
        // A flag accepts no attached value, not even an empty one: "--mock=" is refused like
        // "--mock=yes".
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
            // The next argument is taken as the value unless it starts with '-' and is longer than
            // that one character. So "--output -" has the value "-", while "--output --mock" lacks
            // a value. An empty argument counts as a value.
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
            // Advancing i consumes the value, so the loop does not look it up as an option. It
            // also skips the UTF-8 check at the loop's head, which is why that check is repeated
            // here.
            value = args[++i];
            if (!core::is_valid_utf8(value)) {
                return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
            }
        } else {
            return usage_error(program,
                               fmt::format("a value is required for '{}' but none was supplied",
                                           option_label(*spec)));
        }
        // Name and value go in as two elements, whichever form was typed.
        normalized.push_back(spec->name);
        normalized.push_back(value);
    }

    try {
        // CLI11 takes the arguments in reverse order.
        std::vector<std::string> reversed(normalized.rbegin(), normalized.rend());
        // Help and version arrive as exceptions derived from ParseError, so their handlers must
        // stay ahead of the general one or they would become usage errors.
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

// Returns only when there is a Config to run with; otherwise it writes the texts and ends the
// process with the given status.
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

} // namespace vanter
