#pragma once
// A private D-Bus daemon for the tests that talk over a session bus.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace vanter::test {

// dbus-daemon on a socket in a fresh directory; stopped with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Where its configuration and socket lie.
    const std::filesystem::path& directory() const { return dir_.root(); }

private:
    TempDir dir_{"vanter-bus"};
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace vanter::test
