#pragma once
// The KWin script's D-Bus service, reached over one private connection to
// the session bus.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/error.hpp"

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

} // namespace vanter::backend
