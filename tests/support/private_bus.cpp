#include "private_bus.hpp"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vanter::test {

namespace {

std::string read_line(FILE* f) {
    char buf[1024];
    if (!fgets(buf, sizeof buf, f)) {
        throw std::runtime_error("dbus-daemon printed nothing");
    }
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

PrivateBus::PrivateBus() {
    const std::string config = dir_.path("bus.conf");
    std::ofstream(config) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <!-- A desktop session bus's limits, which let messages of megabytes
       through. -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                         dir_.root().string());
    const std::string command =
        fmt::format("dbus-daemon --config-file={} --fork --print-address=1 --print-pid=1", config);
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
        throw std::runtime_error("cannot start dbus-daemon");
    }
    address_ = read_line(out);
    pid_ = pid_t(std::stol(read_line(out)));
    pclose(out);
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0) {
        return;
    }
    // The daemon removes its socket as it ends: wait for that before the
    // directory goes, or the two removals race and the directory stays. It
    // is no child of ours, so its end is seen through a pidfd.
    const int pidfd = pidfd_open(pid_, 0);
    kill(pid_, SIGTERM);
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        poll(&ended, 1, 5000);
        close(pidfd);
    }
}

} // namespace vanter::test
