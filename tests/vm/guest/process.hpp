#pragma once
// Programs that guest tests run and watch: `vanter` itself, the test lease
// server, Wayland clients. A child runs in a process group of its own with
// standard input on /dev/null (the console is the host's channel) and its
// standard output and error on one pipe, which a reader thread splits into
// lines. Every line is kept for the failure message and copied to the
// console as "<label>| <line>". The group is killed when the owner goes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter::vm {

using namespace std::chrono_literals;

// Where the image puts the programs that guest tests run.
inline constexpr const char* kVanter = "/usr/bin/vanter";
inline constexpr const char* kLeaseServer = "/usr/bin/vm_lease_server";
inline constexpr const char* kWestonSimpleShm = "/usr/bin/weston-simple-shm";
// The apps list of the guest's fixtures: one plain Wayland client.
inline constexpr const char* kAppsFixture = "/etc/vm/apps.toml";

struct SpawnOptions {
    std::vector<std::string> argv; // argv[0] is the program (a path, or looked up on PATH)
    // Set over the test's own environment; nullopt unsets.
    std::map<std::string, std::optional<std::string>> env;
    std::string label; // prefix of the copied lines; the program's base name by default
    bool echo = true;  // copy each line to the console
};

struct OutputLine {
    std::size_t index; // position among all lines the child wrote
    std::string text;
};

class GuestProcess {
public:
    static core::Result<std::unique_ptr<GuestProcess>> spawn(SpawnOptions options);
    ~GuestProcess(); // kills the group, reaps the child
    GuestProcess(const GuestProcess&) = delete;
    GuestProcess& operator=(const GuestProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line at index `from` or later that contains text (or matches
    // pattern); an error after timeout, or once the child has ended and its
    // output is drained, that quotes every line so far.
    core::Result<OutputLine> wait_for_line(std::string_view text, std::chrono::milliseconds timeout,
                                           std::size_t from = 0);
    core::Result<OutputLine> wait_for_match(const std::regex& pattern,
                                            std::chrono::milliseconds timeout,
                                            std::size_t from = 0);

    std::vector<std::string> lines() const;
    // "<label> wrote:" and every line so far, for failure messages.
    std::string transcript() const;

    // The exit status (the code, or minus the signal) once the child ended
    // within timeout; its remaining output is read first.
    core::Result<int> wait_exit(std::chrono::milliseconds timeout);
    // Whether the child is still running (not yet reaped).
    bool running();

    // Sends sig to the whole group (SIGKILL: and reaps the child).
    void signal_group(int sig);

private:
    GuestProcess() = default;
    void read_lines();
    bool reap(bool block);
    core::Result<OutputLine> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::string_view what, std::chrono::milliseconds timeout,
                                      std::size_t from);

    std::string label_;
    bool echo_ = true;
    pid_t pid_ = -1;
    std::optional<int> status_;
    core::UniqueFd out_;  // the read end of the child's output pipe
    core::UniqueFd stop_; // an eventfd that ends the reader
    std::thread reader_;
    mutable std::mutex mutex_; // guards lines_ and closed_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false; // every writer of the pipe has gone
};

// Runs the guest's `vanter` with these arguments and environment (over the
// test's own), its lines labelled "vanter".
core::Result<std::unique_ptr<GuestProcess>>
spawn_vanter(std::vector<std::string> args,
             std::map<std::string, std::optional<std::string>> env = {});

// Starts the test lease server on socket_path and waits until it listens.
// It leases the lower screen's connector and CRTC to each client; with
// as_uid it answers as that user (a peer the lease receiver must refuse).
// Destroying the process ends the server, and with it its leases.
core::Result<std::unique_ptr<GuestProcess>>
start_lease_server(const std::string& socket_path, std::optional<uid_t> as_uid = {},
                   std::chrono::milliseconds timeout = 30s);

} // namespace vanter::vm
