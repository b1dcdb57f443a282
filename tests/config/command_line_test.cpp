// What the command line yields when it parses.
#include <gtest/gtest.h>

#include "config.hpp"

using namespace vanter;

namespace {

// The program path goes in front because parse_command_line reads the first element as the
// program's own name. An early exit is recorded as a failure with its message and an empty Config
// comes back, so the caller's checks still run.
Config parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/vanter");
    auto outcome = parse_command_line(args);
    auto* config = std::get_if<Config>(&outcome);
    if (!config) {
        ADD_FAILURE() << std::get<ParseExit>(outcome).err;
        return {};
    }
    return *config;
}

} // namespace

TEST(ParseCommandLine, FillsTheConfig) {
    Config none = parse({});
    EXPECT_FALSE(none.mock);
    EXPECT_FALSE(none.output);
    EXPECT_FALSE(none.lease_socket);
    EXPECT_FALSE(none.apps_config);

    // One option takes its value after "=", the others as the next argument, so both spellings are
    // covered. "my apps.toml" stays one value despite its space.
    Config all = parse({"--mock", "--output", "eDP-2", "--lease-socket=/run/l.sock",
                        "--apps-config", "my apps.toml"});
    EXPECT_TRUE(all.mock);
    EXPECT_EQ(all.output, "eDP-2");
    EXPECT_EQ(all.lease_socket, "/run/l.sock");
    EXPECT_EQ(all.apps_config, "my apps.toml");
}

TEST(ParseCommandLine, AnEmptyValueIsPresent) {
    // An empty value must be held as a present empty string; an option that was absent would
    // compare unequal to "".
    Config c = parse({"--output=", "--lease-socket=", "--apps-config", ""});
    EXPECT_EQ(c.output, "");
    EXPECT_EQ(c.lease_socket, "");
    EXPECT_EQ(c.apps_config, "");
}

TEST(ParseCommandLine, ValuesStayAsGiven) {
    // Only the first "=" separates name from value, and a lone "-" is a value, not an option.
    Config c = parse({"--output=a=b", "--apps-config", "-"});
    EXPECT_EQ(c.output, "a=b");
    EXPECT_EQ(c.apps_config, "-");
}

TEST(ParseCommandLine, UsageNamesTheProgramByItsFileName) {
    auto outcome = parse_command_line(std::vector<std::string>{"/opt/bin/vt", "--nope"});
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    // The leading newline in the pattern requires the usage to start its own line.
    EXPECT_NE(exit.err.find("\nUsage: vt [OPTIONS]\n"), std::string::npos) << exit.err;
}
