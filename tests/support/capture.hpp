#pragma once
// Capturing what a descriptor receives.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vanter::test {

// Redirects descriptor fd (1 or 2) into a temporary file until restored or
// destroyed. GoogleTest reports on standard output: restore a capture of it
// before asserting.
class Capture {
public:
    // Only fd itself is inherited by the apps a test starts, so none of
    // them holds the test runner's own output open.
    explicit Capture(int fd)
        : fd_(fd)
        , saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        file_ = std::tmpfile();
        ::fcntl(::fileno(file_), F_SETFD, FD_CLOEXEC);
        ::dup2(::fileno(file_), fd_);
    }
    ~Capture() {
        restore();
        std::fclose(file_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string t = text();
        std::size_t start = 0;
        while (start < t.size()) {
            std::size_t end = t.find('\n', start);
            if (end == std::string::npos) {
                end = t.size();
            }
            out.push_back(t.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // Lines that start with prefix.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    int fd_;
    int saved_;
    std::FILE* file_;
};

} // namespace vanter::test
