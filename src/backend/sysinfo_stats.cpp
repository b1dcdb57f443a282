#include "backend/sysinfo_stats.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file.hpp"
#include "core/text.hpp"

namespace vanter::backend {

namespace {

// What a procfs or sysfs file may take up; they are small.
constexpr std::size_t kFileLimit = 64 * 1024;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Digits, optionally a point and more digits (at least one digit in all),
// optionally an exponent: the plain decimal forms only.
bool is_decimal(std::string_view s) {
    auto digits = [&s] {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            ++n;
        }
        s.remove_prefix(n);
        return n;
    };
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        s.remove_prefix(1);
    }
    std::size_t mantissa = digits();
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        mantissa += digits();
    }
    if (mantissa == 0) {
        return false;
    }
    if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            s.remove_prefix(1);
        }
        if (digits() == 0) {
            return false;
        }
    }
    return s.empty();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<float> read_f32(const std::string& path) {
    auto text = core::read_file(path, kFileLimit);
    return text ? parse_sysfs_number(*text) : std::nullopt;
}

// Splits off the next run of non-blank characters.
std::string_view next_word(std::string_view& s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n])) {
        ++n;
    }
    auto word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        if (auto cp = core::decode_utf8(s)) {
            out.append(s.substr(0, cp->length));
            s.remove_prefix(cp->length);
        } else {
            out.append("\xEF\xBF\xBD"); // U+FFFD
            s.remove_prefix(1);
        }
    }
    return out;
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The root directory as a literal prefix of a glob pattern.
std::string glob_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// The number after `prefix` in names such as "hwmon3" or "temp2_input".
std::optional<unsigned> numbered(std::string_view name, std::string_view prefix,
                                 std::string_view suffix = {}) {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return n;
}

// Numbered entries of a directory, ascending by number; unreadable
// directories give none.
std::vector<std::pair<unsigned, std::string>> numbered_entries(const std::filesystem::path& dir,
                                                               std::string_view prefix,
                                                               std::string_view suffix = {}) {
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (auto n = numbered(name, prefix, suffix)) {
            found.emplace_back(*n, it->path().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string read_trimmed(const std::string& path) {
    auto text = core::read_file(path, kFileLimit);
    return text ? std::string(trim(*text)) : std::string();
}

// The CPU's temperature input: the first hwmon sensor, by device and then
// input number, whose label (the device's name, then the sensor's own
// label) contains "Tctl" or "k10temp". Labels are read once, so only this
// input needs reading on each snapshot.
std::optional<std::string> find_cpu_temp_input(const std::string& root) {
    for (const auto& [n, device] : numbered_entries(root + "sys/class/hwmon", "hwmon")) {
        const std::string name = read_trimmed(device + "/name");
        for (const auto& [index, input] : numbered_entries(device, "temp", "_input")) {
            const std::string own =
                read_trimmed(device + "/temp" + std::to_string(index) + "_label");
            const std::string label = own.empty() ? name : name + " " + own;
            if (label.find("Tctl") != std::string::npos ||
                label.find("k10temp") != std::string::npos) {
                return input;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<float> parse_sysfs_number(std::string_view text) {
    if (!core::is_valid_utf8(text)) {
        return std::nullopt;
    }
    text = trim(text);
    if (!is_decimal(text)) {
        return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt; // beyond float's range
    }
    return value;
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total_kb;
    std::uint64_t available_kb = 0;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        const auto key = next_word(line);
        if (key != "MemTotal:" && key != "MemAvailable:") {
            continue;
        }
        const auto kb = parse_u64(next_word(line));
        if (!kb) {
            return std::nullopt;
        }
        if (key == "MemTotal:") {
            total_kb = *kb;
        } else {
            available_kb = *kb;
        }
    }
    // Values are in kB (KiB); one that does not fit in bytes is no reading.
    constexpr std::uint64_t kMaxKb = std::numeric_limits<std::uint64_t>::max() / 1024;
    if (!total_kb || *total_kb > kMaxKb || available_kb > kMaxKb) {
        return std::nullopt;
    }
    return MemInfo{*total_kb * 1024, available_kb * 1024};
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
    // "cpu  user nice system idle iowait irq softirq steal guest
    // guest_nice". Guest time is already inside user and nice, so it is not
    // added again.
    std::string_view line = text.substr(0, text.find('\n'));
    if (next_word(line) != "cpu") {
        return std::nullopt;
    }
    std::uint64_t field[8] = {};
    for (auto& f : field) {
        auto v = parse_u64(next_word(line));
        if (!v) {
            return std::nullopt;
        }
        f = *v;
    }
    CpuTimes times;
    for (auto f : field) {
        // Sums that wrap would give any load at all.
        if (__builtin_add_overflow(times.total, f, &times.total)) {
            return std::nullopt;
        }
    }
    times.busy = times.total - field[3] - field[4]; // idle and iowait
    return times;
}

std::optional<std::string> find_sysfs_glob(const std::string& pattern) {
    glob_t matches{};
    // GLOB_PERIOD: `*` also matches names that start with a dot. Without
    // GLOB_ERR an entry that cannot be examined is skipped.
    // (glibc honours it in the last component only.)
    const int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &matches);
    // GLOB_PERIOD also lets `*` match the "." and ".." entries, which are
    // no names of the directory.
    const std::string_view last_of_pattern = last_component(pattern);
    std::optional<std::string> first;
    if (rc == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc && !first; ++i) {
            const std::string_view last = last_component(matches.gl_pathv[i]);
            if ((last == "." || last == "..") && last != last_of_pattern) {
                continue;
            }
            struct stat st {};
            if (::stat(matches.gl_pathv[i], &st) == 0) {
                first = lossy_utf8(matches.gl_pathv[i]);
            }
        }
    }
    ::globfree(&matches);
    return first;
}

asio::awaitable<std::optional<float>> read_sysfs_f32(std::string path) {
    co_return read_f32(path);
}

SysinfoStatsProvider::SysinfoStatsProvider(std::filesystem::path root)
    : root_(root.string()) {
    if (root_.empty() || root_.back() != '/') {
        root_.push_back('/');
    }
    refresh_system();
    cpu_temp_input_ = find_cpu_temp_input(root_);

    const std::string pattern_root = glob_escape(root_);
    gpu_busy_path_ = find_sysfs_glob(pattern_root + "sys/class/drm/card*/device/gpu_busy_percent");
    gpu_temp_path_ =
        find_sysfs_glob(pattern_root + "sys/class/drm/card*/device/hwmon/hwmon*/temp1_input");
    battery_capacity_path_ = find_sysfs_glob(pattern_root + "sys/class/power_supply/BAT*/capacity");
    battery_status_path_ = find_sysfs_glob(pattern_root + "sys/class/power_supply/BAT*/status");
}

void SysinfoStatsProvider::refresh_system() {
    const float previous_usage = cpu_usage_;
    cpu_usage_ = 0;
    if (auto stat = core::read_file(root_ + "proc/stat", 4096)) {
        if (auto now = parse_proc_stat(*stat)) {
            if (cpu_times_ && now->total > cpu_times_->total) {
                // Counters such as iowait may step back slightly.
                const double busy = now->busy > cpu_times_->busy
                                        ? static_cast<double>(now->busy - cpu_times_->busy)
                                        : 0.0;
                const double total = static_cast<double>(now->total - cpu_times_->total);
                cpu_usage_ = static_cast<float>(std::clamp(busy / total * 100.0, 0.0, 100.0));
            } else if (cpu_times_) {
                // No time passed since the previous reading (the ticks that
                // catch up after a stall come microseconds apart): that is no
                // measurement of an idle processor.
                cpu_usage_ = previous_usage;
            }
            cpu_times_ = now;
        }
    }

    mem_total_ = 0;
    mem_available_ = 0;
    if (auto meminfo = core::read_file(root_ + "proc/meminfo", kFileLimit)) {
        if (auto mem = parse_meminfo(*meminfo)) {
            mem_total_ = mem->total;
            mem_available_ = mem->available;
        }
    }
}

asio::awaitable<core::Result<types::StatsSnapshot>> SysinfoStatsProvider::snapshot() {
    refresh_system();

    types::StatsSnapshot s;
    s.cpu_usage = cpu_usage_;
    if (cpu_temp_input_) {
        // A sensor without a reading is still there: NaN, not absent.
        const auto milli = read_f32(*cpu_temp_input_);
        s.cpu_temp = milli ? *milli / 1000.0f : std::numeric_limits<float>::quiet_NaN();
    }
    s.mem_used = mem_total_ - std::min(mem_available_, mem_total_);
    s.mem_total = mem_total_;

    if (gpu_busy_path_) {
        s.gpu_usage = co_await read_sysfs_f32(*gpu_busy_path_);
    }
    if (gpu_temp_path_) {
        if (auto milli = co_await read_sysfs_f32(*gpu_temp_path_)) {
            s.gpu_temp = *milli / 1000.0f;
        }
    }
    if (battery_capacity_path_) {
        s.battery_percent = co_await read_sysfs_f32(*battery_capacity_path_);
    }
    if (battery_status_path_) {
        const auto status = core::read_file(*battery_status_path_, kFileLimit);
        s.battery_charging = status && core::is_valid_utf8(*status) && trim(*status) == "Charging";
    }
    co_return s;
}

std::unique_ptr<platform::StatsProvider> make_sysinfo_stats_provider() {
    return std::make_unique<SysinfoStatsProvider>();
}

} // namespace vanter::backend
