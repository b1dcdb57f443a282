#pragma once

#include <optional>
#include <string>

namespace vanter::types {

// One desktop window as a window manager reports it.
struct WindowInfo {
    std::string id;                    // opaque; handed back unchanged to shuttle_window
    std::string title;                 // the window's caption
    std::optional<std::string> output; // the screen it is on, when named

    bool operator==(const WindowInfo&) const = default;
};

} // namespace vanter::types
