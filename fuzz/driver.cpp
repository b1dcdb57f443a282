// A small coverage-guided fuzzer for targets written against libFuzzer's
// entry point, LLVMFuzzerTestOneInput. g++ has no libFuzzer, and the code
// under test needs g++ (std::expected), so this driver does its part: the
// code under test is built with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc on every basic block; the driver keeps the inputs
// that reach new edges (or reach one a new number of times) and mutates
// them further. The sanitizers find the faults; a target's own checks
// abort. Either way the input at fault is written to a file first.
//
//   fuzz_x [-max_total_time=S] [-runs=N] [-max_len=N] [-seed=N] [-timeout=S]
//          [-dict=FILE] [-artifact_prefix=P] [-save_corpus=DIR] DIR|FILE...
//
// Directories are read as the seed corpus; with files only, each file runs
// once (to replay a crash) and nothing is mutated.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

namespace {

// ------------------------------------------------------------ coverage

constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_hits[kMapSize]; // per run: hits of each edge, saturating
std::uintptr_t g_previous = 0; // the block before, so that a hit names an edge

} // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::size_t edge = (pc ^ g_previous) & (kMapSize - 1);
    g_previous = pc >> 1;
    if (g_hits[edge] != 0xFF) {
        ++g_hits[edge];
    }
}

// UndefinedBehaviorSanitizer's run time keeps death callbacks of its own,
// which the driver cannot reach: its reports end in abort here, which the
// driver catches like a target's failed check.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:abort_on_error=1";
}

namespace {

// A hit count's class, as one bit: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
std::uint8_t count_class(std::uint8_t n) {
    if (n <= 3) {
        return n == 0 ? 0 : std::uint8_t(1u << (n - 1));
    }
    if (n < 8) {
        return 8;
    }
    if (n < 16) {
        return 16;
    }
    if (n < 32) {
        return 32;
    }
    return n < 128 ? 64 : 128;
}

// -------------------------------------------------------- the run at hand

// What the crash handlers write out: the input that is running. Set before
// each run; read by handlers and the watchdog only while it runs.
std::vector<char> g_current;
std::atomic<std::size_t> g_current_size{0};
std::atomic<std::int64_t> g_run_started_ms{0}; // 0 while no run is going on
std::string g_artifact_prefix = "./";
int g_timeout_s = 10;

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            return;
        }
        data += n;
        size -= std::size_t(n);
    }
}

void say(const char* text) {
    write_all(2, text, std::strlen(text));
}

// Writes the running input to <prefix><kind>-<hash>; only async-signal-safe
// calls, since a signal handler may call it.
void save_current(const char* kind) {
    const std::size_t size = g_current_size.load();
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ std::uint8_t(g_current[i])) * 1099511628211ull;
    }
    char name[4096];
    std::size_t at = 0;
    auto put = [&](const char* s) {
        while (*s && at + 1 < sizeof name) {
            name[at++] = *s++;
        }
    };
    put(g_artifact_prefix.c_str());
    put(kind);
    put("-");
    for (int shift = 60; shift >= 0; shift -= 4) {
        if (at + 1 < sizeof name) {
            name[at++] = "0123456789abcdef"[(hash >> shift) & 0xF];
        }
    }
    name[at] = '\0';
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, g_current.data(), size);
        ::close(fd);
    }
    say("fuzz: the input at fault is in ");
    say(name);
    say("\n");
}

void on_sanitizer_death() {
    save_current("crash");
}

void on_signal(int signal) {
    save_current("crash");
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends the process when one input runs longer than the time-out: a hang is
// a fault as well.
void watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t started = g_run_started_ms.load();
        if (started != 0 && now_ms() - started > g_timeout_s * 1000) {
            say("fuzz: an input ran longer than the time-out\n");
            save_current("timeout");
            ::_exit(70);
        }
    }
}

// Runs one input; true when it reached something new.
class Runner {
public:
    bool run(const std::string& input) {
        g_current.assign(input.begin(), input.end());
        g_current_size.store(input.size());
        std::memset(g_hits, 0, sizeof g_hits);
        g_previous = 0;
        g_run_started_ms.store(now_ms());
        // A copy of its own, so that reading past the end is seen.
        std::vector<std::uint8_t> data(input.begin(), input.end());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        g_run_started_ms.store(0);
        ++runs_;
        bool fresh = false;
        for (std::size_t i = 0; i < kMapSize; ++i) {
            if (g_hits[i] == 0) {
                continue;
            }
            const std::uint8_t c = count_class(g_hits[i]);
            if (c & ~seen_[i]) {
                if (seen_[i] == 0) {
                    ++edges_;
                }
                seen_[i] |= c;
                fresh = true;
            }
        }
        return fresh;
    }

    std::size_t runs() const { return runs_; }
    std::size_t edges() const { return edges_; }

private:
    std::vector<std::uint8_t> seen_ = std::vector<std::uint8_t>(kMapSize, 0);
    std::size_t runs_ = 0;
    std::size_t edges_ = 0;
};

// ------------------------------------------------------------- mutation

class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<std::string> dictionary, std::size_t max_len)
        : random_(seed)
        , dictionary_(std::move(dictionary))
        , max_len_(max_len) {}

    std::string mutate(const std::string& base, const std::vector<std::string>& corpus) {
        std::string s = base;
        const int rounds = 1 << below(4); // 1 to 8 changes stacked
        for (int i = 0; i < rounds; ++i) {
            change(s, corpus);
        }
        if (s.size() > max_len_) {
            s.resize(max_len_);
        }
        return s;
    }

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::size_t(random_() % n); }

private:
    void change(std::string& s, const std::vector<std::string>& corpus) {
        static constexpr char kInteresting[] = {'\0', '\x7f', '\x80', '\xff', '"', '\'', '\\', '\n',
                                                '\r', ' ',    '[',    ']',    '{', '}',  ',',  ':',
                                                '=',  '#',    '.',    '-',    '0', '9',  'e',  'u'};
        const std::size_t pos = below(s.size() + 1);
        switch (below(11)) {
        case 0: // flip a bit
            if (!s.empty()) {
                s[below(s.size())] ^= char(1u << below(8));
            }
            break;
        case 1: // an interesting byte over one
            if (!s.empty()) {
                s[below(s.size())] = kInteresting[below(sizeof kInteresting)];
            }
            break;
        case 2: // a random byte over one
            if (!s.empty()) {
                s[below(s.size())] = char(below(256));
            }
            break;
        case 3: { // delete a run
            if (!s.empty()) {
                const std::size_t at = below(s.size());
                s.erase(at, 1 + below(std::min<std::size_t>(16, s.size() - at)));
            }
            break;
        }
        case 4: { // insert random bytes
            std::string bytes(1 + below(8), '\0');
            for (char& c : bytes) {
                c = char(below(256));
            }
            s.insert(pos, bytes);
            break;
        }
        case 5: { // copy a run of the input elsewhere
            if (!s.empty()) {
                const std::size_t at = below(s.size());
                const std::string run =
                    s.substr(at, 1 + below(std::min<std::size_t>(32, s.size() - at)));
                s.insert(below(s.size() + 1), run);
            }
            break;
        }
        case 6: // insert a word of the dictionary
        case 7:
            if (!dictionary_.empty()) {
                s.insert(pos, dictionary_[below(dictionary_.size())]);
            }
            break;
        case 8: // insert a character beyond ASCII, of one to four bytes
            s.insert(pos, utf8(random_code_point()));
            break;
        case 9: { // splice with another input
            if (!corpus.empty()) {
                const std::string& other = corpus[below(corpus.size())];
                s = s.substr(0, pos) + other.substr(below(other.size() + 1));
            }
            break;
        }
        default: { // a long run of digits, for numbers past their type
            s.insert(pos, std::string(1 + below(40), char('0' + below(10))));
            break;
        }
        }
    }

    char32_t random_code_point() {
        switch (below(4)) {
        case 0:
            return char32_t(0x80 + below(0x780));
        case 1:
            return char32_t(0x800 + below(0xF800));
        case 2:
            return char32_t(0x10000 + below(0x100000));
        default: { // the blocks that text tools most often trip over
            static constexpr char32_t kCommon[] = {0xA0,   0xAD,   0xE9,   0x85,   0x2028, 0x2029,
                                                   0x200B, 0x3000, 0xFEFF, 0xFFFD, 0xD800, 0xF0000};
            return kCommon[below(std::size(kCommon))];
        }
        }
    }

    // UTF-8, also for code points that are not characters (surrogates).
    static std::string utf8(char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
        return out;
    }

    std::mt19937_64 random_;
    std::vector<std::string> dictionary_;
    std::size_t max_len_;
};

// ------------------------------------------------------------ the files

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                names.push_back(path);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A dictionary in libFuzzer's and AFL's form: one quoted word a line, with
// \\, \" and \xNN escapes; other lines are comments.
std::vector<std::string> read_dictionary(const std::string& path) {
    std::vector<std::string> words;
    std::istringstream lines(read_whole(path));
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find('"');
        const auto last = line.rfind('"');
        if (line.empty() || line[0] == '#' || first == std::string::npos || last <= first) {
            continue;
        }
        std::string word;
        for (std::size_t i = first + 1; i < last; ++i) {
            if (line[i] == '\\' && i + 1 < last) {
                if (line[i + 1] == 'x' && i + 3 < last) {
                    word += char(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                    i += 3;
                } else {
                    word += line[++i];
                }
            } else {
                word += line[i];
            }
        }
        words.push_back(word);
    }
    return words;
}

void save_input(const std::string& dir, const std::string& input) {
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : input) {
        hash = (hash ^ std::uint8_t(c)) * 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    std::ofstream(dir + "/" + name, std::ios::binary) << input;
}

struct Options {
    double max_total_time = 30;
    std::size_t runs = 0; // 0: no limit
    std::size_t max_len = 4096;
    std::uint64_t seed = 0;
    std::string dictionary;
    std::string save_corpus;
    std::vector<std::string> paths;
};

Options parse_options(int argc, char** argv) {
    Options o;
    o.seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> const char* {
            return arg.starts_with(name) ? argv[i] + name.size() : nullptr;
        };
        if (auto v = value("-max_total_time=")) {
            o.max_total_time = std::atof(v);
        } else if (auto v = value("-runs=")) {
            o.runs = std::strtoull(v, nullptr, 10);
        } else if (auto v = value("-max_len=")) {
            o.max_len = std::strtoull(v, nullptr, 10);
        } else if (auto v = value("-seed=")) {
            o.seed = std::strtoull(v, nullptr, 10);
        } else if (auto v = value("-timeout=")) {
            g_timeout_s = std::atoi(v);
        } else if (auto v = value("-dict=")) {
            o.dictionary = v;
        } else if (auto v = value("-artifact_prefix=")) {
            g_artifact_prefix = v;
        } else if (auto v = value("-save_corpus=")) {
            o.save_corpus = v;
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
            std::exit(2);
        } else {
            o.paths.emplace_back(arg);
        }
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    __sanitizer_set_death_callback(on_sanitizer_death);
    ::signal(SIGABRT, on_signal);
    ::signal(SIGILL, on_signal);
    ::signal(SIGFPE, on_signal);
    std::thread(watchdog).detach();

    std::vector<std::string> seeds;
    bool replay = !options.paths.empty();
    for (const std::string& path : options.paths) {
        if (is_directory(path)) {
            replay = false;
            for (const std::string& file : files_in(path)) {
                seeds.push_back(read_whole(file));
            }
        } else {
            seeds.push_back(read_whole(path));
        }
    }
    Runner runner;
    if (replay) {
        for (const std::string& input : seeds) {
            runner.run(input);
        }
        std::fprintf(stderr, "fuzz: %zu inputs ran without a fault\n", seeds.size());
        return 0;
    }

    std::vector<std::string> corpus;
    seeds.emplace_back(); // the empty input, so that there is always one
    for (const std::string& input : seeds) {
        runner.run(input);
        corpus.push_back(input);
    }
    if (!options.save_corpus.empty()) {
        ::mkdir(options.save_corpus.c_str(), 0755);
    }
    std::fprintf(stderr, "fuzz: seed %llu, %zu seeds, %zu edges\n",
                 static_cast<unsigned long long>(options.seed), corpus.size(), runner.edges());

    Mutator mutator(options.seed,
                    options.dictionary.empty() ? std::vector<std::string>{}
                                               : read_dictionary(options.dictionary),
                    options.max_len);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double next_report = 10;
    while (elapsed() < options.max_total_time &&
           (options.runs == 0 || runner.runs() < options.runs)) {
        const std::string input = mutator.mutate(corpus[mutator.below(corpus.size())], corpus);
        if (runner.run(input)) {
            corpus.push_back(input);
            if (!options.save_corpus.empty()) {
                save_input(options.save_corpus, input);
            }
        }
        if (elapsed() >= next_report) {
            std::fprintf(stderr, "fuzz: %.0f s, %zu runs, %zu inputs, %zu edges\n", elapsed(),
                         runner.runs(), corpus.size(), runner.edges());
            next_report += 10;
        }
    }
    std::fprintf(stderr, "fuzz: done: %zu runs in %.1f s without a fault, %zu inputs, %zu edges\n",
                 runner.runs(), elapsed(), corpus.size(), runner.edges());
    return 0;
}
