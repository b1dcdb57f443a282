// The statistics provider over fixture trees laid out like procfs and sysfs.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "awaitable.hpp"
#include "backend/sysinfo_stats.hpp"
#include "core/file.hpp"
#include "temp_dir.hpp"

namespace vanter::backend {
namespace {

namespace fs = std::filesystem;

// The columns add up to 1000 jiffies, of which 100 user and 100 system are busy, while 700 idle
// and 100 iowait are not. The load tests measure their increments against this 200 of 1000. The
// cpu0 line holds half of each number, so adding it in, or reading it instead, would give another
// total.
constexpr const char* kStat = "cpu  100 0 100 700 100 0 0 0 0 0\n"
                              "cpu0 50 0 50 350 50 0 0 0 0 0\n"
                              "intr 12345 0 0\n";
// Used memory is MemTotal less MemAvailable, 16384 - 4096 = 12288 kB. MemFree would give 15360 kB,
// so the two cannot be mistaken for each other.
constexpr const char* kMeminfo = "MemTotal:       16384 kB\n"
                                 "MemFree:         1024 kB\n"
                                 "MemAvailable:    4096 kB\n"
                                 "Buffers:          512 kB\n";

// A private root with /proc/stat and /proc/meminfo; tests add sysfs files.
class Tree : public test::TempDir {
public:
    // Both files are in place before a test can build a provider on this root, so the reading
    // taken at construction finds 200 busy jiffies of 1000.
    Tree()
        : TempDir("vanter-stats") {
        write("proc/stat", kStat);
        write("proc/meminfo", kMeminfo);
    }
    // Also puts a directory where a file is expected, which makes a path that exists but cannot be
    // read.
    void mkdir(const std::string& rel) const { fs::create_directories(root() / rel); }
    // Takes a single file or a whole subtree; a path that is not there is no error.
    void remove(const std::string& rel) const { fs::remove_all(root() / rel); }

    // A failed snapshot marks the test as failed but does not stop it. The default value returned
    // in its place keeps the caller from dereferencing an empty result.
    types::StatsSnapshot snapshot(SysinfoStatsProvider& p) const {
        auto s = test::run_to_end(p.snapshot());
        EXPECT_TRUE(s.has_value());
        return s.value_or(types::StatsSnapshot{});
    }
};

TEST(SysinfoStats, BareMachineHasOnlyCpuAndMemory) {
    Tree tree;
    SysinfoStatsProvider provider(tree.root());
    const auto s = tree.snapshot(provider);
    EXPECT_EQ(s.mem_total, 16384u * 1024);
    // The kernel's kB are 1024 bytes, and the snapshot counts in bytes.
    EXPECT_EQ(s.mem_used, (16384u - 4096) * 1024);
    // A missing sensor is an empty optional, which keeps it apart from a real reading of 0. The
    // charging flag is a plain bool and falls back to false.
    EXPECT_FALSE(s.cpu_temp.has_value());
    EXPECT_FALSE(s.gpu_usage.has_value());
    EXPECT_FALSE(s.gpu_temp.has_value());
    EXPECT_FALSE(s.battery_percent.has_value());
    EXPECT_FALSE(s.battery_charging);
}

TEST(SysinfoStats, MissingProcfsGivesZerosNotErrors) {
    Tree tree;
    // Removed before the provider is built, so both the reading at construction and the one in the
    // snapshot have to cope without the files.
    tree.remove("proc");
    SysinfoStatsProvider provider(tree.root());
    const auto s = tree.snapshot(provider);
    EXPECT_EQ(s.cpu_usage, 0.0f);
    EXPECT_EQ(s.mem_total, 0u);
    EXPECT_EQ(s.mem_used, 0u);
}

// Load is the busy share of the jiffies since the previous refresh: the
// first snapshot covers the time since construction.
TEST(SysinfoStats, CpuLoadBetweenTwoReadings) {
    Tree tree;
    SysinfoStatsProvider provider(tree.root()); // busy 200 of 1000
    // +150 user, +50 system, +150 idle, +50 iowait: 200 busy of 400
    tree.write("proc/stat", "cpu  250 0 150 850 150 0 0 0 0 0\n");
    EXPECT_FLOAT_EQ(tree.snapshot(provider).cpu_usage, 50.0f);
    // Nothing elapsed, as for the ticks that catch up after a stall: the
    // previous load stands, twice over.
    EXPECT_FLOAT_EQ(tree.snapshot(provider).cpu_usage, 50.0f);
    EXPECT_FLOAT_EQ(tree.snapshot(provider).cpu_usage, 50.0f);
    // Guest time is part of user time already: 100 jiffies, all busy.
    tree.write("proc/stat", "cpu  350 0 150 850 150 0 0 0 100 0\n");
    // User and guest both rise by 100 here. If guest time were added to the total but not to the
    // busy part, this would read 100 of 200, or 50.
    EXPECT_FLOAT_EQ(tree.snapshot(provider).cpu_usage, 100.0f);
    // irq, softirq and steal are busy; only idle and iowait are not.
    tree.write("proc/stat", "cpu  350 10 150 920 150 5 5 10 100 0\n");
    // Since the last reading nice rose by 10, irq by 5, softirq by 5 and steal by 10, which makes
    // 30 busy jiffies; idle rose by 70, so the load is 30 of 100.
    EXPECT_FLOAT_EQ(tree.snapshot(provider).cpu_usage, 30.0f);
    // An iowait counter that steps back never makes the load negative.
    tree.write("proc/stat", "cpu  350 10 150 1020 140 5 5 10 100 0\n");
    // The busy columns stand still while idle gains 100 and iowait loses 10: 0 busy of 90.
    EXPECT_FLOAT_EQ(tree.snapshot(provider).cpu_usage, 0.0f);
}

TEST(SysinfoStats, BatteryCapacityAndStatus) {
    Tree tree;
    // The mains adapter sorts before BAT0 and has no capacity file, so it must not be taken for
    // the battery.
    tree.write("sys/class/power_supply/AC/online", "1\n");
    tree.write("sys/class/power_supply/BAT0/capacity", "87\n");
    tree.write("sys/class/power_supply/BAT0/status", "Charging\n");
    SysinfoStatsProvider provider(tree.root());
    auto s = tree.snapshot(provider);
    ASSERT_TRUE(s.battery_percent.has_value());
    EXPECT_EQ(*s.battery_percent, 87.0f);
    EXPECT_TRUE(s.battery_charging);

    // The files are read on every snapshot; only "Charging" counts.
    const std::pair<std::string, bool> statuses[] = {
        {"Charging\n", true},     {"  Charging \t\n", true}, {"Charging", true},
        {"charging", false},      {"CHARGING\n", false},     {"Discharging\n", false},
        {"Full\n", false},        {"Not charging\n", false}, {"", false},
        {"Charging\xff\n", false}};
    // One provider serves all rows while the file changes beneath it. The text has to equal the
    // word exactly once the white space around it is trimmed: case counts, and a stray byte that
    // is not UTF-8 makes it another word.
    for (const auto& [text, charging] : statuses) {
        SCOPED_TRACE(text);
        tree.write("sys/class/power_supply/BAT0/status", text);
        EXPECT_EQ(tree.snapshot(provider).battery_charging, charging);
    }

    // Files that go away later just read as nothing.
    tree.remove("sys/class/power_supply/BAT0");
    s = tree.snapshot(provider);
    // The last good reading of 87 is not held over, unlike the CPU load, which stands when no time
    // has passed.
    EXPECT_FALSE(s.battery_percent.has_value());
    EXPECT_FALSE(s.battery_charging);
}

TEST(SysinfoStats, GpuBusyAndTemperature) {
    Tree tree;
    tree.write("sys/class/drm/card0/device/gpu_busy_percent", "7\n");
    // Temperatures are in thousandths of a degree, so 45000 reads as 45.0, while the busy figure
    // is taken as it is. The number of the hwmon directory is not fixed: other tests use hwmon0
    // and hwmon9.
    tree.write("sys/class/drm/card0/device/hwmon/hwmon4/temp1_input", "45000\n");
    SysinfoStatsProvider provider(tree.root());
    auto s = tree.snapshot(provider);
    ASSERT_TRUE(s.gpu_usage.has_value());
    ASSERT_TRUE(s.gpu_temp.has_value());
    EXPECT_EQ(*s.gpu_usage, 7.0f);
    EXPECT_EQ(*s.gpu_temp, 45.0f);

    // The two readings fail independently: text that is no number empties the usage, while the
    // temperature, now without a newline, still reads 45500 / 1000 = 45.5.
    tree.write("sys/class/drm/card0/device/gpu_busy_percent", "busy\n");
    tree.write("sys/class/drm/card0/device/hwmon/hwmon4/temp1_input", "45500");
    s = tree.snapshot(provider);
    EXPECT_FALSE(s.gpu_usage.has_value());
    ASSERT_TRUE(s.gpu_temp.has_value());
    EXPECT_EQ(*s.gpu_temp, 45.5f);
}

TEST(SysinfoStats, CardsAreTakenInSortedOrder) {
    {
        Tree tree;
        // Written before card0, so taking the cards in order of creation would give 11 instead of
        // 10.
        tree.write("sys/class/drm/card1/device/gpu_busy_percent", "11\n");
        tree.write("sys/class/drm/card0/device/gpu_busy_percent", "10\n");
        // A connector's directory shares the card0 prefix but has no device files below it, so it
        // yields no reading.
        tree.mkdir("sys/class/drm/card0-DP-1");
        SysinfoStatsProvider provider(tree.root());
        // Comparing an optional with a plain number fails when the optional is empty, so no
        // separate check for a value is needed.
        EXPECT_EQ(tree.snapshot(provider).gpu_usage, 10.0f);
    }
    {
        Tree tree;
        // card1 comes before card10, and the card decides before the hwmon number does: card1 with
        // hwmon9 wins over card10 with hwmon0, which gives 50 and not 60.
        tree.write("sys/class/drm/card10/device/gpu_busy_percent", "20\n");
        tree.write("sys/class/drm/card1/device/gpu_busy_percent", "11\n");
        tree.write("sys/class/drm/card10/device/hwmon/hwmon0/temp1_input", "60000\n");
        tree.write("sys/class/drm/card1/device/hwmon/hwmon9/temp1_input", "50000\n");
        SysinfoStatsProvider provider(tree.root());
        const auto s = tree.snapshot(provider);
        EXPECT_EQ(s.gpu_usage, 11.0f);
        EXPECT_EQ(s.gpu_temp, 50.0f);
    }
}

TEST(SysinfoStats, CpuTemperatureFromTheFirstMatchingSensor) {
    Tree tree;
    // Of the three devices only hwmon1 matches. The drive comes first in order and hwmon2 is the
    // hottest, but neither counts. Within hwmon1, temp1 is taken ahead of temp3, so the result is
    // 55500 / 1000 = 55.5.
    tree.write("sys/class/hwmon/hwmon0/name", "nvme\n");
    tree.write("sys/class/hwmon/hwmon0/temp1_label", "Composite\n");
    tree.write("sys/class/hwmon/hwmon0/temp1_input", "38850\n");
    tree.write("sys/class/hwmon/hwmon1/name", "k10temp\n");
    tree.write("sys/class/hwmon/hwmon1/temp1_label", "Tctl\n");
    tree.write("sys/class/hwmon/hwmon1/temp1_input", "55500\n");
    tree.write("sys/class/hwmon/hwmon1/temp3_label", "Tccd1\n");
    tree.write("sys/class/hwmon/hwmon1/temp3_input", "50000\n");
    tree.write("sys/class/hwmon/hwmon2/name", "acpitz\n");
    tree.write("sys/class/hwmon/hwmon2/temp1_input", "99000\n");
    SysinfoStatsProvider provider(tree.root());
    EXPECT_EQ(tree.snapshot(provider).cpu_temp, 55.5f);

    // Read again on each snapshot.
    tree.write("sys/class/hwmon/hwmon1/temp1_input", "61250\n");
    EXPECT_EQ(tree.snapshot(provider).cpu_temp, 61.25f);

    // An input that cannot be read leaves the value present, as NaN.
    tree.remove("sys/class/hwmon/hwmon1/temp1_input");
    // With a directory in its place the path still exists and can be opened, but reading from it
    // fails. That is a sensor without a reading, not a machine without a sensor.
    tree.mkdir("sys/class/hwmon/hwmon1/temp1_input");
    const auto s = tree.snapshot(provider);
    ASSERT_TRUE(s.cpu_temp.has_value());
    // NaN is unequal to everything, itself included, so a comparison with EXPECT_EQ could not
    // succeed.
    EXPECT_TRUE(std::isnan(*s.cpu_temp));
}

TEST(SysinfoStats, SensorMatchingByDeviceNameOrLabel) {
    struct Case {
        const char* name;
        const char* label; // nullptr: the sensor has no label file
        bool matches;
    };
    // k10temp matches with no label and also with one other than Tctl, so the device name alone is
    // enough. The last row differs from accepted spellings only in case, and that is enough to
    // reject it.
    const Case cases[] = {{"k10temp", nullptr, true}, {"zenpower", "Tctl", true},
                          {"k10temp", "Tccd1", true}, {"coretemp", "Package id 0", false},
                          {"acpitz", nullptr, false}, {"K10TEMP", "tctl", false}};
    // Each row needs its own tree and provider, because a provider looks for its sensors only
    // once.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " / " << (c.label ? c.label : "-"));
        Tree tree;
        tree.write("sys/class/hwmon/hwmon0/name", std::string(c.name) + "\n");
        if (c.label != nullptr) {
            tree.write("sys/class/hwmon/hwmon0/temp1_label", c.label);
        }
        tree.write("sys/class/hwmon/hwmon0/temp1_input", "42000\n");
        SysinfoStatsProvider provider(tree.root());
        const auto t = tree.snapshot(provider).cpu_temp;
        EXPECT_EQ(t.has_value(), c.matches);
        // EXPECT_EQ lets the test go on after a failure, so a match that was expected but not
        // found must not be dereferenced here.
        if (c.matches && t) {
            EXPECT_EQ(*t, 42.0f);
        }
    }
}

TEST(SysinfoStats, SensorsAreScannedOnce) {
    Tree tree;
    // Built while the tree has no sysfs files. Even the first snapshot misses those added below,
    // so the search belongs to the constructor. Snapshots read the contents again but do not look
    // for new paths.
    SysinfoStatsProvider provider(tree.root());
    tree.write("sys/class/hwmon/hwmon0/name", "k10temp\n");
    tree.write("sys/class/hwmon/hwmon0/temp1_input", "42000\n");
    tree.write("sys/class/power_supply/BAT0/capacity", "50\n");
    const auto s = tree.snapshot(provider);
    EXPECT_FALSE(s.cpu_temp.has_value());
    EXPECT_FALSE(s.battery_percent.has_value());
}

TEST(ReadSysfsF32, ParsesOneTrimmedDecimalNumber) {
    Tree tree;
    // After trimming, the whole text must be one decimal number with at least one digit, an
    // optional single sign and an optional complete exponent. Anything left over, as in "7 8" or
    // "12abc", rejects all of it. 1e39 is past the largest float, about 3.4e38, and gives nothing
    // instead of infinity.
    const std::pair<std::string, std::optional<float>> cases[] = {{"7", 7.0f},
                                                                  {"7\n", 7.0f},
                                                                  {"  45000 \n", 45000.0f},
                                                                  {"-3.5\n", -3.5f},
                                                                  {"+5", 5.0f},
                                                                  {"1e3", 1000.0f},
                                                                  {"0.25", 0.25f},
                                                                  {"", std::nullopt},
                                                                  {"\n", std::nullopt},
                                                                  {"abc", std::nullopt},
                                                                  {"7 8", std::nullopt},
                                                                  {"0x10", std::nullopt},
                                                                  {"12abc", std::nullopt},
                                                                  {"+-1", std::nullopt},
                                                                  {"5.", 5.0f},
                                                                  {".5", 0.5f},
                                                                  {"1E+2", 100.0f},
                                                                  {".", std::nullopt},
                                                                  {"1e", std::nullopt},
                                                                  {"e3", std::nullopt},
                                                                  {"nan", std::nullopt},
                                                                  {"-NaN", std::nullopt},
                                                                  {"inf", std::nullopt},
                                                                  {"infinity", std::nullopt},
                                                                  {"1e39", std::nullopt},
                                                                  {"-1e39", std::nullopt},
                                                                  {"\xff"
                                                                   "1",
                                                                   std::nullopt}};
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        tree.write("f", text);
        // Two empty optionals compare equal, so this one line checks both the accepted and the
        // rejected rows.
        EXPECT_EQ(test::run_to_end(read_sysfs_f32(tree.path("f"))), want);
    }
    EXPECT_EQ(test::run_to_end(read_sysfs_f32(tree.path("missing"))), std::nullopt);
    tree.mkdir("dir");
    // A path that opens but cannot be read gives the same empty result as a missing one.
    EXPECT_EQ(test::run_to_end(read_sysfs_f32(tree.path("dir"))), std::nullopt);
}

// Inputs that once read as numbers, kept as files under tests/data/stats_files
// (the statistics fuzzer starts from them too): each reading is absent, or
// zero for the memory, as for a file that cannot be parsed.
TEST(SysinfoStats, BadInputFixtures) {
    // An empty text is itself rejected by the parsers, so a fixture that is missing would pass as
    // bad input. The expectation on the file is what exposes it. It is not an ASSERT because that
    // needs a function returning void.
    auto fixture = [](const std::string& name) {
        auto text = core::read_file(VANTER_TEST_DATA_DIR "/stats_files/" + name);
        EXPECT_TRUE(text) << name;
        return text.value_or("");
    };
    for (const char* name :
         {"number_nan", "number_inf", "number_infinity", "number_overflow", "number_hex"}) {
        SCOPED_TRACE(name);
        // The parser is checked alone first, then the same text goes through the provider by way
        // of four different files.
        EXPECT_EQ(parse_sysfs_number(fixture(name)), std::nullopt);
        Tree tree;
        tree.write("sys/class/drm/card0/device/gpu_busy_percent", fixture(name));
        tree.write("sys/class/drm/card0/device/hwmon/hwmon0/temp1_input", fixture(name));
        tree.write("sys/class/power_supply/BAT0/capacity", fixture(name));
        // The device name is a good one, so the sensor is selected and only its reading is bad.
        tree.write("sys/class/hwmon/hwmon0/name", "k10temp\n");
        tree.write("sys/class/hwmon/hwmon0/temp1_input", fixture(name));
        SysinfoStatsProvider provider(tree.root());
        const auto s = tree.snapshot(provider);
        EXPECT_FALSE(s.gpu_usage.has_value());
        EXPECT_FALSE(s.gpu_temp.has_value());
        EXPECT_FALSE(s.battery_percent.has_value());
        // The sensor is there but gives no reading.
        ASSERT_TRUE(s.cpu_temp.has_value());
        EXPECT_TRUE(std::isnan(*s.cpu_temp));
    }

    // A MemTotal past 2^64 bytes once wrapped to 1024 bytes.
    EXPECT_EQ(parse_meminfo(fixture("meminfo_overflow")), std::nullopt);
    EXPECT_EQ(parse_meminfo(fixture("meminfo_negative")), std::nullopt);
    // A well-formed file has to pass, or the two rejections above would prove nothing.
    const auto mem = parse_meminfo(fixture("meminfo"));
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 16384u * 1024);
    EXPECT_EQ(mem->available, 4096u * 1024);
    for (const char* name : {"meminfo_overflow", "meminfo_negative"}) {
        SCOPED_TRACE(name);
        Tree tree;
        // Replaces the good file that the tree wrote. A rejected one gives zeros for both values,
        // just as a missing one does.
        tree.write("proc/meminfo", fixture(name));
        SysinfoStatsProvider provider(tree.root());
        const auto s = tree.snapshot(provider);
        EXPECT_EQ(s.mem_total, 0u);
        EXPECT_EQ(s.mem_used, 0u);
    }

    // Jiffies whose sum wraps are no reading: the load stays 0.
    EXPECT_EQ(parse_proc_stat(fixture("stat_overflow")), std::nullopt);
    const auto cpu = parse_proc_stat(fixture("stat"));
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->total, 1000u);
    EXPECT_EQ(cpu->busy, 200u);
    Tree tree;
    // Built on the good file, so there is a valid earlier reading when the overflowing one
    // arrives. No load has been worked out yet, so the value that stands is the initial 0.
    SysinfoStatsProvider provider(tree.root());
    tree.write("proc/stat", fixture("stat_overflow"));
    EXPECT_EQ(tree.snapshot(provider).cpu_usage, 0.0f);
}

TEST(FindSysfsGlob, FirstExistingMatchInSortedOrder) {
    Tree tree;
    // Names sort as text and not as numbers: card10 comes before card2 because '1' is less than
    // '2'. card1 would come before both but has no x in it.
    tree.write("a/card2/x", "");
    tree.write("a/card10/x", "");
    tree.write("a/card1/y", "");
    tree.write("a/.card0", "");
    const std::string a = tree.path("a");
    EXPECT_EQ(find_sysfs_glob(a + "/card*/x"), a + "/card10/x");
    // .card0 matches the star and sorts first, but it is a plain file with nothing below it, so
    // the search moves on.
    EXPECT_EQ(find_sysfs_glob(a + "/*/x"), a + "/card10/x");
    // A name starting with a dot is matched too (and sorts first), but not
    // the directory's own "." and "..".
    EXPECT_EQ(find_sysfs_glob(a + "/*"), a + "/.card0");
    EXPECT_EQ(find_sysfs_glob(a + "/.*"), a + "/.card0");
    // Without a wildcard the last part is only tested for existence, so a literal "." is found.
    EXPECT_EQ(find_sysfs_glob(a + "/."), a + "/.");
    EXPECT_EQ(find_sysfs_glob(a + "/card*/z"), std::nullopt);
    EXPECT_EQ(find_sysfs_glob(tree.path("nothing") + "/*"), std::nullopt);
    EXPECT_EQ(find_sysfs_glob(a + "/Card*/x"), std::nullopt); // case-sensitive

    // A dangling link is no existing path.
    tree.mkdir("b");
    // card0 would sort ahead of card1, so getting card1 back shows that the link was passed over.
    fs::create_symlink(tree.path("gone"), tree.path("b/card0"));
    tree.write("b/card1", "");
    EXPECT_EQ(find_sysfs_glob(tree.path("b") + "/card*"), tree.path("b/card1"));

    // Names that are not UTF-8 come back with the replacement character.
    tree.write("c/BAT\xff/status", "");
    // The single byte FF becomes the three bytes EF BF BD. The result is valid UTF-8 but no longer
    // spells the name on disk.
    EXPECT_EQ(find_sysfs_glob(tree.path("c") + "/BAT*/status"),
              tree.path("c") + "/BAT\xEF\xBF\xBD/status");
}

TEST(SysinfoStats, RootWithWildcardCharactersIsTakenLiterally) {
    Tree tree;
    // Read as a pattern, this name matches "r-x1": the star takes "-x" and the bracket takes "1".
    // It would not match itself, since it ends in a bracket, so the capacity would come out as 1
    // instead of 64.
    const fs::path odd = tree.root() / "r*[1]";
    fs::create_directories(odd / "sys/class/power_supply/BAT0");
    std::ofstream(odd / "sys/class/power_supply/BAT0/capacity") << "64\n";
    // A sibling the unescaped pattern would also match.
    fs::create_directories(tree.root() / "r-x1/sys/class/power_supply/BAT0");
    std::ofstream(tree.root() / "r-x1/sys/class/power_supply/BAT0/capacity") << "1\n";
    // The provider's root is the odd directory and not the tree's own; the snapshot helper uses
    // only the provider it is given.
    SysinfoStatsProvider provider(odd);
    EXPECT_EQ(tree.snapshot(provider).battery_percent, 64.0f);
}

// This machine's own procfs and sysfs.
TEST(SysinfoStats, ThisMachine) {
    // The pause after this lets some jiffies pass, so that the first snapshot has a span to
    // measure.
    auto provider = make_sysinfo_stats_provider();
    ::usleep(50 * 1000);
    auto s = test::run_to_end(provider->snapshot());
    ASSERT_TRUE(s.has_value());
    // Only bounds can be checked on real hardware. Temperatures, GPU and battery may be absent, so
    // nothing is expected of them.
    EXPECT_GT(s->mem_total, 0u);
    EXPECT_LE(s->mem_used, s->mem_total);
    EXPECT_GE(s->cpu_usage, 0.0f);
    EXPECT_LE(s->cpu_usage, 100.0f);
}

} // namespace
} // namespace vanter::backend
