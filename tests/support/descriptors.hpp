#pragma once
// How many descriptors the process has open.

#include <dirent.h>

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

} // namespace vanter::test
