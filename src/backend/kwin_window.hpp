#pragma once
// The real window manager on the KDE desktop. A KWin script, installed
// separately, offers a small D-Bus service that lists windows and outputs
// and moves a window to an output; this module is its client and chooses
// the target screen of a move.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "backend/kwin_proxy.hpp"
#include "backend/kwin_records.hpp"
#include "core/error.hpp"
#include "platform/window.hpp"
#include "types/window.hpp"

namespace vanter::backend {

// The output a window goes to: sorted by y (stable), the bottom-most or
// top-most one, or by the --output name when one is given.
core::Result<std::string> choose_target(std::vector<KWinOutput> outputs, bool to_bottom,
                                        const std::optional<std::string>& output);

class KWinWindowManager : public platform::WindowManager {
public:
    // Connects to the session bus and probes the script with one
    // "listOutputs". Uses the calling coroutine's executor for the bus.
    static asio::awaitable<core::Result<std::unique_ptr<KWinWindowManager>>>
    try_new(std::optional<std::string> output);

    KWinWindowManager(std::shared_ptr<VanterShuttleProxy> proxy, std::optional<std::string> output)
        : proxy_(std::move(proxy))
        , output_(std::move(output)) {}

    asio::awaitable<core::Result<std::vector<types::WindowInfo>>> list_windows() override;
    asio::awaitable<core::Result<>> shuttle_window(std::string id, bool to_bottom) override;

private:
    std::shared_ptr<VanterShuttleProxy> proxy_;
    std::optional<std::string> output_;
};

} // namespace vanter::backend
