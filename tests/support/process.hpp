#pragma once
// Runs a program with arguments and an environment, collecting its output;
// tells whether a process has ended.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vanter::test {

struct ProcessResult {
    int status = -1; // exit status, or -signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> args;                         // without the program
    std::map<std::string, std::optional<std::string>> env; // nullopt unsets
    std::optional<std::string> cwd;
    double timeout_seconds = 30;
};

ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// A program's arguments and environment (this process's, with the changes
// given), made before a fork: the child of a threaded process may allocate
// nothing before its exec, since another thread may have held the
// allocator's lock as it forked.
class ExecLine {
public:
    ExecLine(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env);
    ExecLine(const ExecLine&) = delete;
    ExecLine& operator=(const ExecLine&) = delete;

    // In the child: returns only when the exec failed.
    void exec() const;

private:
    std::vector<std::string> args_; // the program first
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// A process is gone when it no longer exists or is only a zombie.
bool process_gone(pid_t pid);

} // namespace vanter::test
