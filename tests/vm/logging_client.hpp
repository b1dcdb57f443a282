#pragma once
// What the guest's logging Wayland client shows and writes, for the tests
// that read it back: a window whose four quadrants have these colours, and
// one line on standard error per event it receives, opened by kClientTag
// ("[logging-client] wl_keyboard.key 30 1", "[logging-client] wl_pointer.enter
// main 400.00 260.00").

#include "display.hpp"

namespace vanter::vm {

inline constexpr const char* kLoggingClient = "/usr/bin/vm_logging_client";
inline constexpr const char* kClientTag = "[logging-client] ";

// Top left, top right, bottom left, bottom right (0xRRGGBB), none of them a
// colour of the interface.
inline constexpr Quadrants kClientQuadrants = {0xc83232, 0x32c832, 0x3232c8, 0xc8c832};

} // namespace vanter::vm
