#pragma once
// The DRM lease of the lower screen: the descriptor that the lease server
// hands over its Unix socket, and a first look at the driver behind it.

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

// The lease socket's path when the command line leaves it empty.
inline constexpr const char* default_lease_socket = "/tmp/gamescope-lease.sock";

// How long the whole exchange may take, the connect and the wait for the
// descriptor together: plenty for a live server that is slow, and a server
// that accepts and never answers does not keep the screen black for ever.
inline constexpr std::chrono::seconds lease_timeout{30};

// Connects to the lease socket at path, sends nothing, and takes the lease
// descriptor out of the first message (close-on-exec). The peer must run
// under our own uid or root. Every other descriptor of the message is
// closed, and so is the socket, on every path. Gives up with "no lease
// within {} s" once `limit` has passed.
core::Result<core::UniqueFd> receive_lease_fd(const std::string& path,
                                              std::chrono::seconds limit = lease_timeout);

// The name of the DRM driver behind fd (borrowed, left unchanged), as the
// kernel reports it, invalid UTF-8 replaced by U+FFFD.
core::Result<std::string> verify_drm_fd(int fd);

} // namespace vanter::backend
