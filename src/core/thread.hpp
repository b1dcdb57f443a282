#pragma once
// Every thread of the program starts here: the helper names it (or leaves it
// unnamed), detaches it, and turns a fatal error or an escaped exception into
// the panic line before the thread ends. The process and the other threads go
// on.

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace vanter::core {

// Starts a detached thread running body. name is what the panic line prints;
// without one the thread reports "<unnamed>". Fails with the system's error
// when the thread cannot be created.
Result<> spawn_thread(std::optional<std::string> name, std::function<void()> body);

} // namespace vanter::core
