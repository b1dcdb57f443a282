#include "backend/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/file.hpp"

extern char** environ;

namespace vanter::backend {

std::expected<pid_t, int> spawn_process(const std::vector<std::string>& argv,
                                        const SpawnOptions& options) {
    if (argv.empty()) {
        return std::unexpected(ENOENT);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    // The inherited environment with the given variables replaced or added.
    std::vector<std::string> added;
    std::vector<char*> envp;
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
            envp.push_back(*e);
        }
    }
    for (auto& a : added) {
        envp.push_back(a.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (options.null_stdin_stdout) {
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (options.new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

    pid_t pid = 0;
    // glibc reports a failed exec here and reaps that child itself.
    const int rc = ::posix_spawnp(&pid, args[0], &files, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        return std::unexpected(rc);
    }
    return pid;
}

std::optional<ExitStatus> try_reap(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return ExitStatus{}; // not our child any more
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        return ExitStatus{info.si_status, std::nullopt};
    }
    return ExitStatus{std::nullopt, info.si_status};
}

namespace {

// The state and group fields of /proc/<pid>/stat. The command name in
// parentheses may hold anything, so the fields count from its last ')'.
struct StatFields {
    char state;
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
    pid_t ppid = 0;
    if (std::sscanf(text->c_str() + close + 1, " %c %d %d", &fields.state, &ppid, &fields.pgrp) !=
        3) {
        return std::nullopt;
    }
    return fields;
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
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        if (auto stat = read_stat(name);
            stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace vanter::backend
