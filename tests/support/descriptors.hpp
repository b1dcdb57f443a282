#pragma once
// The descriptors a process has open.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vanter::test {

inline int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) {
            ++n;
        }
        ::closedir(d);
    }
    return n;
}

// How many of this process's descriptors refer to a file whose name, as
// /proc/self/fd shows it, contains `name` (a memfd's is "/memfd:<name>").
// Unlike a count of all of them, it cannot be moved by a descriptor that a
// driver or the sanitizer runtime opens on a thread of its own meanwhile.
inline int descriptors_naming(std::string_view name) {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            char target[256];
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
            if (len > 0 &&
                std::string_view(target, std::size_t(len)).find(name) != std::string_view::npos) {
                ++n;
            }
        }
        ::closedir(d);
    }
    return n;
}

// The numbers of the descriptors process `pid` has open, in order. A program
// that has just started may hold one of its own for a moment (the C library
// opens its locale files while it starts), so a check of what a process
// inherited waits until the list is what it expects.
inline std::vector<int> descriptors_of(pid_t pid) {
    std::vector<int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] != '.') {
                out.push_back(std::atoi(entry->d_name));
            }
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace vanter::test
