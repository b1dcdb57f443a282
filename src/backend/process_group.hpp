#pragma once
// Starting the programs the launchers run, and looking at process groups:
// what desktop mode's launcher and game mode's app handlers share.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

struct SpawnOptions {
    // The leader of a new process group whose id is its pid.
    bool new_group = false;
    // Standard input and output on the null device; standard error stays.
    bool null_stdin_stdout = false;
    // Variables set (or replaced) in the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
};

// Starts argv[0], looked up on PATH when it holds no slash, with argv as its
// arguments. The program starts clean: only descriptors 0, 1 and 2, every
// signal at its default action and none blocked, and the soft descriptor
// limit this program started with. The child's pid, or the system's text of
// the errno value of a failed start (a program that cannot be executed
// included).
core::Result<pid_t> spawn_process(const std::vector<std::string>& argv,
                                  const SpawnOptions& options = {});

// How a reaped child ended.
struct ExitStatus {
    std::optional<int> code;   // exited normally with this status
    std::optional<int> signal; // ended by this signal
    // Neither: someone else reaped it (or SIGCHLD is ignored).
};

// Reaps one child of this process that has ended, whichever it is; never
// waits. Its pid and how it ended; nothing while no child has ended.
std::optional<std::pair<pid_t, ExitStatus>> reap_any_child();

// Whether some process of group pgid is alive. Zombies do not count: an
// ended leader that nobody reaped yet still makes the group signallable.
bool group_has_live_member(pid_t pgid);

// A process as /proc tells of it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    bool zombie = false;
};

// The processes below root (its children, theirs, and so on), each after
// its parent. Processes that start or end meanwhile may be missed.
std::vector<ProcessEntry> descendants_of(pid_t root);

// A process held by a pidfd: signalled by it, the process cannot be mistaken
// for another that got its pid after it was reaped.
class HeldProcess {
public:
    // Nothing held when the process is gone already.
    static std::optional<HeldProcess> hold(pid_t pid);
    pid_t pid() const { return pid_; }
    // Alive and not a zombie.
    bool alive() const;
    // Failures (a process that has ended) are ignored.
    void signal(int sig) const;

private:
    HeldProcess(pid_t pid, core::UniqueFd fd)
        : pid_(pid)
        , fd_(std::move(fd)) {}
    pid_t pid_;
    core::UniqueFd fd_;
};

} // namespace vanter::backend
