#pragma once
// The parsed command line and the apps list.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vanter {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDefaultLeaseSocket = "/tmp/gamescope-lease.sock";

// The parsed command line, built once and never changed.
struct Config {
    bool mock = false;
    std::optional<std::string> output;
    std::optional<std::string> lease_socket;
    std::optional<std::string> apps_config;
};

// What parsing asks the entry to do: run with a Config, or end at once with
// a status after the text was printed (help, version, a command-line error).
struct ParseExit {
    int status;
    std::string out; // for standard output
    std::string err; // for standard error
};
using ParseOutcome = std::variant<Config, ParseExit>;

// Parses the process's arguments; args[0] is the program's own path.
ParseOutcome parse_command_line(std::span<const std::string> args);

// Parses the real arguments, printing and ending the process with the
// outcome's status unless it is a Config.
Config parse_command_line_or_exit(int argc, char** argv);

// One configured app; its position in the list is its launch index.
struct AppEntry {
    std::string name;
    std::string icon;
    std::string exec;
    std::optional<std::string> url;

    bool operator==(const AppEntry&) const = default;
};

// The largest apps.toml that is read; a list of apps is a few kilobytes.
inline constexpr std::size_t kAppsFileLimit = 1024 * 1024;

// Looks up apps.toml along its candidates and reads it; never fails. Writes
// one to three "[config]" lines on standard error.
std::vector<AppEntry> load_apps(const Config& config);

// The candidate paths, in the order load_apps tries them.
std::vector<std::string> apps_candidates(const Config& config);

// Reads an apps.toml text; the error's message is the reader's full text
// (with the position header and the marked line when the position is known).
core::Result<std::vector<AppEntry>> parse_apps_toml(std::string_view text, const std::string& path);

} // namespace vanter
