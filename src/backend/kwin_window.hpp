#pragma once
// The real window manager on the KDE desktop. A KWin script, installed
// separately, offers a small D-Bus service that lists windows and outputs
// and moves a window to an output; this module is its client and chooses
// the target screen of a move.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/error.hpp"
#include "platform/window.hpp"
#include "types/window.hpp"

namespace sdbus {
class IConnection;
class IProxy;
} // namespace sdbus

namespace vanter::backend {

inline constexpr const char* kKWinService = "org.kde.KWin";
inline constexpr const char* kShuttleObjectPath = "/Vanter";
inline constexpr const char* kShuttleInterface = "org.kde.KWin.Script.vanterShuttle";

// No call waits longer for its reply: a hung KWin must not stop the backend
// loop for good.
inline constexpr std::chrono::seconds kDBusCallTimeout{5};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS unchanged when set
// (even empty), else "unix:path=$XDG_RUNTIME_DIR/bus", else
// "unix:path=/run/user/<euid>/bus". A value that is not valid UTF-8 counts
// as not set.
std::string session_bus_address();

// One element of the "listWindows" reply.
struct KWinWindow {
    std::string id;
    std::string caption;
    std::string output;
};

// One element of the "listOutputs" reply. Only name and y are used; x,
// width and height must be there all the same.
struct KWinOutput {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A window's title is cut to this many characters (code points) as the reply
// is read: the interface shows one line of it, and a title of megabytes
// would cost the interface that much on every refresh.
inline constexpr std::size_t kMaxTitleChars = 1024;
// An id longer than this makes the reply invalid: a script's ids are short,
// and a longer one names no window.
inline constexpr std::size_t kMaxWindowIdBytes = 256;

// The replies are strict: a JSON array of records, each an object with
// every known key exactly once (unknown keys ignored) or an array of the
// values in order; nothing but white space after the array; no NUL in any
// key or string; no window id longer than kMaxWindowIdBytes. Errors name
// the problem and the position, e.g. "missing field `id` at line 1 column
// 12". Time and memory are linear in the reply.
core::Result<std::vector<KWinWindow>> parse_windows(std::string_view json);
core::Result<std::vector<KWinOutput>> parse_outputs(std::string_view json);

// The output a window goes to: sorted by y (stable), the bottom-most or
// top-most one, or by the --output name when one is given.
core::Result<std::string> choose_target(std::vector<KWinOutput> outputs, bool to_bottom,
                                        const std::optional<std::string>& output);

// The script's D-Bus interface on one private connection. sd-bus is not
// thread-safe, so every use of the connection happens on one strand of the
// run time, which also drives it: it waits on the bus socket and on
// sd-bus's time-out while calls are pending, and never blocks a worker.
class VanterShuttleProxy : public std::enable_shared_from_this<VanterShuttleProxy> {
public:
    // Opens the connection and creates the proxy. Fails with the D-Bus
    // client's message, or when the bus does not finish its handshake
    // within the call time-out.
    static asio::awaitable<core::Result<std::shared_ptr<VanterShuttleProxy>>>
    connect(asio::any_io_executor executor, std::string address);
    ~VanterShuttleProxy();

    // Each yields the reply string, or the D-Bus client's error as
    // "<error name>: <error text>".
    asio::awaitable<core::Result<std::string>> list_windows();
    asio::awaitable<core::Result<std::string>> list_outputs();
    asio::awaitable<core::Result<std::string>> move_window_to_output(std::string window_id,
                                                                     std::string output);

private:
    struct PendingCall;

    VanterShuttleProxy(asio::any_io_executor executor,
                       std::unique_ptr<sdbus::IConnection> connection,
                       std::unique_ptr<sdbus::IProxy> proxy);

    asio::awaitable<core::Result<std::string>> call(std::string method,
                                                    std::vector<std::string> args);
    asio::awaitable<core::Result<std::string>> call_on_strand(std::string method,
                                                              std::vector<std::string> args);
    asio::awaitable<void> drive();
    void finish(const std::shared_ptr<PendingCall>& call, core::Result<std::string> outcome);

    // All members below are used on strand_ only.
    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    // The connection's socket, watched but not owned: sd-bus closes it.
    asio::posix::stream_descriptor socket_;
    // Ends drive()'s wait early when a new call changes what it waits for.
    asio::steady_timer driver_wake_;
    std::vector<std::shared_ptr<PendingCall>> pending_; // sent, not yet answered
    bool driving_ = false;                              // drive() runs
};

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
