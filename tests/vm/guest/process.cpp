/*
 * Runs a child program with its output on a pipe and lets a test wait for its lines or its end.
 * spawn builds the pipe, environment and process group, forks, and starts a thread on read_lines,
 * which splits the output into lines_ and wakes waiters through changed_. mutex_ guards lines_ and
 * closed_, which the reader writes while the caller reads; the reader never touches pid_ or
 * status_, so these have no lock. The destructor kills the group, then stops and joins the reader
 * before the members go.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter::vm {

namespace {

using Clock = std::chrono::steady_clock;

// The sign tells the cases apart, as reap stores them: 3 gives "exited with status 3", -9 gives
// "was killed by signal 9".
std::string describe_status(int status) {
    return status >= 0 ? fmt::format("exited with status {}", status)
                       : fmt::format("was killed by signal {}", -status);
}

} // namespace

// Errors up to the fork are returned, and the half-built object can be destroyed: pid_ is still -1
// and no thread needs joining. A program that cannot be executed shows only later, as exit status
// 127.
core::Result<std::unique_ptr<GuestProcess>> GuestProcess::spawn(SpawnOptions options) {
    if (options.argv.empty()) {
        return core::fail("spawn: no program");
    }
    std::unique_ptr<GuestProcess> p(new GuestProcess());
    p->echo_ = options.echo;
    p->label_ = options.label;
    if (p->label_.empty()) {
        // "/usr/bin/vanter" has its last slash at 8, so the label starts at 9: "vanter". For plain
        // "sh", npos + 1 wraps to 0 and keeps the whole name.
        const auto& program = options.argv.front();
        p->label_ = program.substr(program.rfind('/') + 1);
    }
    int fds[2];
    // Close-on-exec keeps both ends out of other programs the test starts, where a stray write end
    // would hold back end of file. The copies dup2 makes in the child do not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return core::fail("pipe: {}", core::os_error_text(errno));
    }
    core::UniqueFd read_end(fds[0]);
    core::UniqueFd write_end(fds[1]);
    p->stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!p->stop_) {
        return core::fail("eventfd: {}", core::os_error_text(errno));
    }

    // Everything the child needs is built before fork: after it, only calls
    // that are safe in a child of a threaded process.
    std::vector<char*> argv;
    for (auto& a : options.argv) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        env[std::string(entry.substr(0, eq))] =
            eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1));
    }
    for (const auto& [key, value] : options.env) {
        if (value) {
            env[key] = *value;
        } else {
            env.erase(key);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) {
        env_strings.push_back(key + "=" + value);
    }
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave envp dangling.
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        return core::fail("fork: {}", core::os_error_text(errno));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(write_end.get(), 1) < 0 ||
            ::dup2(write_end.get(), 2) < 0) {
            ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        // Standard error is already the pipe, so this text arrives as an output line of the child.
        // The length leaves out the terminating zero.
        const char message[] = "exec failed\n";
        (void)!::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    // Both sides set the group, so it exists whichever runs first.
    ::setpgid(pid, pid);
    p->pid_ = pid;
    // The parent must drop its write end, or the reader would never see end of file after the
    // child has gone.
    write_end.reset();
    p->out_ = std::move(read_end);
    // Started last, because the reader uses out_, stop_, label_ and echo_ without a lock. The raw
    // pointer stays valid when p is returned, since only the unique_ptr moves.
    p->reader_ = std::thread([raw = p.get()] { raw->read_lines(); });
    return p;
}

GuestProcess::~GuestProcess() {
    signal_group(SIGKILL);
    // A grandchild outside the group may still hold the pipe open.
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (reader_.joinable()) {
        reader_.join();
    }
}

void GuestProcess::read_lines() {
    std::string pending;
    char buffer[4096];
    // Echoes an altered copy but stores the line as the child wrote it, so matching and
    // transcripts see the original.
    auto add = [&](std::string line) {
        if (echo_) {
            // The host takes "[vm-host]" anywhere on the console for a request.
            std::string copy = line;
            for (std::size_t at; (at = copy.find("[vm-host]")) != std::string::npos;) {
                copy.replace(at, 9, "(vm-host)");
            }
            core::out("{}| {}", label_, copy);
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    };
    for (;;) {
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Checked before the pipe, so a process that keeps writing cannot hold up the destructor's
        // join.
        if (fds[1].revents) {
            break;
        }
        ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read can end inside a line: "one\ntw" yields "one" and leaves "tw" for the next read
        // to complete. Empty lines are stored too and take an index.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            pending.erase(0, end + 1);
            add(std::move(line));
        }
    }
    if (!pending.empty()) {
        add(std::move(pending));
    }
    // Set after the last unfinished line is stored, so a waiter that sees closed_ has the full
    // output. This runs however the loop ended, so no waiter is left hanging.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// Collects the exit status once and keeps it, as a second waitpid on the same pid would fail.
// Without block, waitpid returns 0 for a running child, which gives false.
bool GuestProcess::reap(bool block) {
    if (status_) {
        return true;
    }
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return false;
    }
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return true;
}

bool GuestProcess::running() {
    return !reap(false);
}

void GuestProcess::signal_group(int sig) {
    // A reaped pid may be reused by the system, so nothing is sent after that. The check on pid_
    // also keeps -1 from becoming kill(1, sig).
    if (pid_ <= 0 || status_) {
        return;
    }
    ::kill(-pid_, sig);
    if (sig == SIGKILL) {
        reap(true);
    }
}

// Polls, since waitpid has no timeout; the child is checked at least once even with a timeout of
// zero.
core::Result<int> GuestProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            return core::fail("{} still runs after {} ms\n{}", label_, timeout.count(),
                              transcript());
        }
        std::this_thread::sleep_for(10ms);
    }
    // The rest of its output, unless a grandchild keeps the pipe open.
    std::unique_lock lock(mutex_);
    // Output gets at least one second after the exit: with a 100 ms timeout and an exit at 95 ms,
    // the wait may last until about 1095 ms. The status is returned even if the pipe stays open.
    changed_.wait_until(lock, std::max(deadline, Clock::now() + 1s), [&] { return closed_; });
    return *status_;
}

// match runs with mutex_ held, so it must not call lines() or transcript().
core::Result<OutputLine>
GuestProcess::wait_for(const std::function<bool(const std::string&)>& match, std::string_view what,
                       std::chrono::milliseconds timeout, std::size_t from) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (match(lines_[i])) {
                return OutputLine{i, lines_[i]};
            }
        }
        // Lines already scanned are not matched again; a from beyond the end is kept, so the wait
        // goes on until that index exists.
        from = std::max(from, lines_.size());
        if (closed_) {
            // transcript takes mutex_ itself, so the lock must be released first or this thread
            // would deadlock.
            lock.unlock();
            std::string how = reap(false) ? describe_status(*status_) : "closed its output";
            return core::fail("no line with {} before {} {}\n{}", what, label_, how, transcript());
        }
        // A line or the end of output may arrive just as the time runs out; then the loop goes
        // round once more before giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            lines_.size() <= from && !closed_) {
            lock.unlock();
            return core::fail("no line with {} from {} within {} ms\n{}", what, label_,
                              timeout.count(), transcript());
        }
    }
}

core::Result<OutputLine> GuestProcess::wait_for_line(std::string_view text,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from) {
    return wait_for([text](const std::string& line) { return line.find(text) != line.npos; },
                    core::quoted(text), timeout, from);
}

// Searches within the line, so a pattern for a whole line needs ^ and $.
core::Result<OutputLine> GuestProcess::wait_for_match(const std::regex& pattern,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t from) {
    return wait_for(
        [&pattern](const std::string& line) { return std::regex_search(line, pattern); },
        "the pattern", timeout, from);
}

// Returns a copy, because the reader may append and reallocate lines_ at any moment.
std::vector<std::string> GuestProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string GuestProcess::transcript() const {
    auto all = lines();
    std::string text = fmt::format("{} wrote {} lines:", label_, all.size());
    for (const auto& line : all) {
        text += "\n  " + line;
    }
    return text;
}

core::Result<std::unique_ptr<GuestProcess>>
spawn_vanter(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
    args.insert(args.begin(), kVanter);
    return GuestProcess::spawn({.argv = std::move(args), .env = std::move(env), .label = "vanter"});
}

// If the listening line does not come, leaving the function destroys server and so kills the
// process; a caller gets either a listening server or an error.
core::Result<std::unique_ptr<GuestProcess>> start_lease_server(const std::string& socket_path,
                                                               std::optional<uid_t> as_uid,
                                                               std::chrono::milliseconds timeout) {
    SpawnOptions options;
    options.argv = {kLeaseServer, "--socket", socket_path};
    if (as_uid) {
        options.argv.push_back("--uid");
        options.argv.push_back(std::to_string(*as_uid));
    }
    auto server = GuestProcess::spawn(std::move(options));
    if (!server) {
        return std::unexpected(server.error());
    }
    auto listening = (*server)->wait_for_line("[lease-server] listening", timeout);
    if (!listening) {
        return std::unexpected(listening.error());
    }
    return server;
}

} // namespace vanter::vm
