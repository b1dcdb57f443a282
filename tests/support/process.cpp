/*
 * Starts a program with its output on two pipes and gathers both until they close or the time is
 * up, then reaps it and reports how it ended. The argument and environment arrays are built before
 * the fork, so the child only makes system calls between fork and exec. A separate check reads a
 * process's state from /proc.
 */
#include "process.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vanter::test {

ExecLine::ExecLine(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env) {
    args_.push_back(program);
    args_.insert(args_.end(), args.begin(), args.end());
    // Keyed by name, so a change replaces the inherited value instead of adding a second entry for
    // the same variable.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : env) {
        if (value) {
            merged[key] = *value;
        } else {
            merged.erase(key);
        }
    }
    for (const auto& [key, value] : merged) {
        env_.push_back(key + "=" + value);
    }
    // The strings are all in place: pointers into them stay valid.
    for (auto& a : args_) {
        argv_.push_back(a.data());
    }
    // execve finds the end of both arrays by a null pointer, so each needs one even when it is
    // otherwise empty.
    argv_.push_back(nullptr);
    for (auto& e : env_) {
        envp_.push_back(e.data());
    }
    envp_.push_back(nullptr);
}

// execve searches no PATH, so the program must be given as a path.
void ExecLine::exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
}

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const ExecLine line(program, options.args, options.env);
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    pid_t pid = ::fork();
    // The copies made by dup2 lack the close-on-exec flag, so the program keeps 0, 1 and 2 while
    // the pipes' own descriptors vanish at the exec.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (cwd && ::chdir(cwd) != 0) {
            ::_exit(126);
        }
        line.exec();
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, a read returns 0 once the last writer is gone;
    // otherwise the loop would run to the deadline.
    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(long(options.timeout_seconds * 1000));
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Output read before the deadline is kept, and the kill shows up as status -9.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupting signal goes round again, where the time left is worked out
        // anew.
        if (::poll(fds, 2, int(left.count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    // poll skips negative descriptors, so the finished pipe no longer wakes the
                    // loop while the other is still read.
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
                }
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return r;
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or a ')', so the last one counts: in "12 (a)
    // b) Z 1" the state letter stands two places after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

} // namespace vanter::test
