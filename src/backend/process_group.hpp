#pragma once
// Starting the programs the launchers run, and looking at process groups:
// what desktop mode's launcher and game mode's app handlers share.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// arguments and no signal blocked. The child's pid, or the errno value of a
// failed start (a program that cannot be executed included).
std::expected<pid_t, int> spawn_process(const std::vector<std::string>& argv,
                                        const SpawnOptions& options = {});

// How a reaped child ended.
struct ExitStatus {
    std::optional<int> code;   // exited normally with this status
    std::optional<int> signal; // ended by this signal
    // Neither: someone else reaped it (or SIGCHLD is ignored).
};

// Reaps the child pid if it has ended; never waits. Nothing while it runs.
std::optional<ExitStatus> try_reap(pid_t pid);

// Whether some process of group pgid is alive. Zombies do not count: an
// ended leader that nobody reaped yet still makes the group signallable.
bool group_has_live_member(pid_t pgid);

} // namespace vanter::backend
