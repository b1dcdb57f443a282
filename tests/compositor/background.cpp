/*
 * Runs a program in a forked child for as long as its owner object lives. The constructor returns
 * without waiting for the program to be ready, so callers poll running() and err(). Standard error
 * goes to a file in a private directory, which can be read while the child is still writing.
 */
#include "background.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.hpp"

namespace vanter::compositor::test {

Background::Background(const std::string& program, std::vector<std::string> args,
                       const std::map<std::string, std::string>& env) {
    err_path_ = dir_.root().string() + "/stderr";
    // Prepared before the fork, which leaves the child little to do before exec.
    const vanter::test::ExecLine line(
        program, args, std::map<std::string, std::optional<std::string>>(env.begin(), env.end()));
    pid_ = ::fork();
    if (pid_ == 0) {
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        line.exec();
        ::_exit(127);
    }
}

Background::~Background() {
    ::kill(pid_, SIGTERM);
    int status;
    // Waits up to 200 times 10 ms, about two seconds, for a voluntary exit.
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

bool Background::running() const {
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string Background::err() const {
    std::ifstream in(err_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace vanter::compositor::test
