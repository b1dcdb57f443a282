#include "backend/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace vanter::backend {

namespace {

// The soft descriptor limit the program started with. The compositor raises
// its own to the hard limit for its clients; a started program gets the one
// it would have had (select() misbehaves with a limit above 1024).
rlimit start_nofile{};
bool have_start_nofile = false;

__attribute__((constructor)) void note_start_limit() {
    have_start_nofile = ::getrlimit(RLIMIT_NOFILE, &start_nofile) == 0;
}

// Everything the child needs, prepared before the fork: between fork and
// exec the child of a threaded program may only make system calls.
struct ChildPlan {
    std::vector<std::string> paths; // the candidates for argv[0], in order
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool new_group = false;
    bool null_stdin_stdout = false;
    std::optional<rlimit> nofile;
};

// The places execvp would try for a program name.
std::vector<std::string> program_paths(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return {name};
    }
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        const std::string_view dir = dirs.substr(from, colon - from);
        out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
        if (colon == std::string_view::npos) {
            return out;
        }
        from = colon + 1;
    }
}

// The child: a clean start for the program (default signal dispositions,
// an empty signal mask, descriptors 0 to 2 only, the program's original
// descriptor limit), or the errno of what failed on report_fd.
[[noreturn]] void run_child(const ChildPlan& plan, int report_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr); // the C library's own refuse; that is fine
        }
    }
    int error = 0;
    if (plan.new_group && ::setpgid(0, 0) < 0) {
        error = errno;
    }
    if (error == 0 && plan.null_stdin_stdout) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) {
            error = errno;
        }
    }
    if (error == 0 && plan.nofile) {
        (void)::setrlimit(RLIMIT_NOFILE, &*plan.nofile); // a lower limit only
    }
    // Whatever the program inherited or opened without close-on-exec stays
    // here; the report pipe stays until the exec.
    if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
        error = errno;
    }
    if (error == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // As execvp: a candidate that is missing or may not be run is
        // skipped, and "not permitted" wins over "not found".
        bool denied = false;
        error = ENOENT;
        for (const std::string& path : plan.paths) {
            ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
            if (errno == EACCES) {
                denied = true;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                error = errno;
                break;
            }
        }
        if (error == ENOENT && denied) {
            error = EACCES;
        }
    }
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

core::Result<pid_t> spawn_process(const std::vector<std::string>& argv,
                                  const SpawnOptions& options) {
    if (argv.empty()) {
        return core::fail(core::os_error_text(ENOENT));
    }
    ChildPlan plan;
    plan.paths = program_paths(argv[0]);
    for (const auto& a : argv) {
        plan.argv.push_back(const_cast<char*>(a.c_str()));
    }
    plan.argv.push_back(nullptr);

    // The inherited environment with the given variables replaced or added.
    std::vector<std::string> added;
    for (const auto& [name, value] : options.env) {
        added.push_back(name + "=" + value);
    }
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options.env) {
            if (entry.size() > name.size() && entry.starts_with(name) &&
                entry[name.size()] == '=') {
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            plan.envp.push_back(*e);
        }
    }
    for (auto& a : added) {
        plan.envp.push_back(a.data());
    }
    plan.envp.push_back(nullptr);
    plan.new_group = options.new_group;
    plan.null_stdin_stdout = options.null_stdin_stdout;
    if (rlimit now{}; have_start_nofile && ::getrlimit(RLIMIT_NOFILE, &now) == 0) {
        now.rlim_cur = std::min(start_nofile.rlim_cur, now.rlim_max);
        plan.nofile = now;
    }

    // The child reports a failure before its exec here; a successful exec
    // closes the pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) {
        return core::fail(core::os_error_text(errno));
    }
    core::UniqueFd report_read(report[0]);
    core::UniqueFd report_write(report[1]);
    // No handler of this program may run in the child before it has reset
    // them all.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        run_child(plan, report_write.get());
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    report_write.reset();
    if (pid < 0) {
        return core::fail(core::os_error_text(fork_error));
    }
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof child_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return core::fail(core::os_error_text(child_error));
    }
    return pid;
}

std::optional<std::pair<pid_t, ExitStatus>> reap_any_child() {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid == 0) {
        return std::nullopt; // no child at all, or none has ended
    }
    if (info.si_code == CLD_EXITED) {
        return std::pair{info.si_pid, ExitStatus{info.si_status, std::nullopt}};
    }
    return std::pair{info.si_pid, ExitStatus{std::nullopt, info.si_status}};
}

namespace {

// The state, parent and group fields of /proc/<pid>/stat. The command name
// in parentheses may hold anything, so the fields count from its last ')'.
struct StatFields {
    char state;
    pid_t ppid;
    pid_t pgrp;
};

std::optional<StatFields> read_stat(std::string_view pid) {
    auto text = core::read_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text) {
        return std::nullopt;
    }
    const auto close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // ") S ppid pgrp ..."
    StatFields fields{};
    if (std::sscanf(text->c_str() + close + 1, " %c %d %d", &fields.state, &fields.ppid,
                    &fields.pgrp) != 3) {
        return std::nullopt;
    }
    return fields;
}

bool is_pid(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_dead(char state) {
    return state == 'Z' || state == 'X';
}

} // namespace

bool group_has_live_member(pid_t pgid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        // Without /proc only the signal test is left.
        return ::kill(-pgid, 0) == 0;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        if (!is_pid(name)) {
            continue;
        }
        if (auto stat = read_stat(name); stat && stat->pgrp == pgid && !is_dead(stat->state)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::vector<ProcessEntry> descendants_of(pid_t root) {
    std::vector<ProcessEntry> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const std::string_view name(entry->d_name);
            if (!is_pid(name)) {
                continue;
            }
            if (auto stat = read_stat(name)) {
                all.push_back({static_cast<pid_t>(std::stol(std::string(name))), stat->ppid,
                               stat->pgrp, is_dead(stat->state)});
            }
        }
        ::closedir(proc);
    }
    std::vector<ProcessEntry> out;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        std::vector<pid_t> next;
        for (const ProcessEntry& p : all) {
            if (std::find(parents.begin(), parents.end(), p.ppid) != parents.end()) {
                out.push_back(p);
                next.push_back(p.pid);
            }
        }
        parents = std::move(next);
    }
    return out;
}

std::optional<HeldProcess> HeldProcess::hold(pid_t pid) {
    core::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) {
        return std::nullopt;
    }
    return HeldProcess(pid, std::move(fd));
}

bool HeldProcess::alive() const {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) < 0) {
        return false; // reaped
    }
    // Not reaped yet, but perhaps ended; the pidfd says whether the pid is
    // still this process, /proc what state it is in.
    auto stat = read_stat(std::to_string(pid_));
    return stat && !is_dead(stat->state);
}

void HeldProcess::signal(int sig) const {
    (void)::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0);
}

} // namespace vanter::backend
