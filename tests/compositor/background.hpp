#pragma once
// A client process that runs until its owner ends it (SIGTERM, then SIGKILL);
// its standard error goes to a file.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vanter::compositor::test {

class Background {
public:
    Background(const std::string& program, std::vector<std::string> args,
               const std::map<std::string, std::string>& env);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool running() const;
    pid_t pid() const { return pid_; }
    std::string err() const;

private:
    ::vanter::test::TempDir dir_;
    std::string err_path_;
    pid_t pid_ = -1;
};

} // namespace vanter::compositor::test
