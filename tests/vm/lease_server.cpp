// The guest's stand-in for the upper screen's compositor: the DRM master of
// the lower screen's card, which hands each client of its Unix socket a DRM
// lease of that card's connector and CRTC. The exchange is the one the lease
// receiver expects: the client sends nothing; the server sends one data byte
// with the lease descriptor as SCM_RIGHTS, closes its copy and the
// connection. A lease is refused while an earlier lessee still holds the
// objects (EBUSY); a program re-executed after a GPU reset asks again before
// its old descriptors are gone, so the server retries for a while first.
//
//   vm_lease_server --socket PATH [--card PATH] [--uid UID] [--retry-seconds N]
//
// --card defaults to the card of the lower screen (found by its mode); --uid
// answers as that user and group (the socket's peer credentials are the
// listener's). One "[lease-server] ..." line per event on standard error.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "display.hpp"
#include "fd_passing.hpp"

namespace {

using namespace vanter;
using namespace std::chrono_literals;

struct Options {
    std::string socket;
    std::optional<std::string> card;
    std::optional<uid_t> uid;
    std::chrono::milliseconds retry = 5s;
};

template <typename... Args> void say(fmt::format_string<Args...> f, Args&&... args) {
    core::write_line(2, "[lease-server] " + fmt::format(f, std::forward<Args>(args)...));
}

[[noreturn]] void die(const std::string& message) {
    say("failed: {}", message);
    std::exit(1);
}

std::optional<long> number(std::string_view text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            die(fmt::format("{} needs a value", arg));
        }
        std::string_view value = argv[++i];
        if (arg == "--socket") {
            o.socket = value;
        } else if (arg == "--card") {
            o.card = std::string(value);
        } else if (arg == "--uid") {
            auto uid = number(value);
            if (!uid) {
                die(fmt::format("--uid {} is not a user id", value));
            }
            o.uid = static_cast<uid_t>(*uid);
        } else if (arg == "--retry-seconds") {
            auto seconds = number(value);
            if (!seconds) {
                die(fmt::format("--retry-seconds {} is not a number of seconds", value));
            }
            o.retry = std::chrono::seconds(*seconds);
        } else {
            die(fmt::format("unknown argument {}", core::quoted(arg)));
        }
    }
    if (o.socket.empty()) {
        die("--socket PATH is required");
    }
    return o;
}

core::UniqueFd listen_on(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        die(fmt::format("socket path {} is too long", core::quoted(path)));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    core::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        die(fmt::format("socket: {}", core::os_error_text(errno)));
    }
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        die(fmt::format("bind {}: {}", core::quoted(path), core::os_error_text(errno)));
    }
    if (::listen(sock.get(), 8) != 0) {
        die(fmt::format("listen: {}", core::os_error_text(errno)));
    }
    return sock;
}

// Sends one data byte with the lease as SCM_RIGHTS.
core::Result<> send_lease(int conn, int lease) {
    const ssize_t sent = vanter::test::send_fds(conn, {&lease, 1}, 0);
    if (sent != 1) {
        return core::fail("sendmsg: {}", core::os_error_text(sent < 0 ? errno : EIO));
    }
    return {};
}

void serve(int card, const vm::Output& out, int conn, std::chrono::milliseconds retry) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) {
        say("client connected (pid {}, uid {})", peer.pid, peer.uid);
    }
    const std::uint32_t objects[] = {out.connector, out.crtc};
    const auto deadline = std::chrono::steady_clock::now() + retry;
    bool retrying = false;
    for (;;) {
        std::uint32_t lessee = 0;
        int lease = drmModeCreateLease(card, objects, 2, O_CLOEXEC, &lessee);
        if (lease >= 0) {
            core::UniqueFd owned(lease);
            if (auto sent = send_lease(conn, lease); !sent) {
                say("lease {} not delivered: {}", lessee, sent.error().message());
                return;
            }
            say("lease granted: lessee {} (connector {}, CRTC {})", lessee, out.connector,
                out.crtc);
            return;
        }
        const int error = -lease;
        if (error == EBUSY && std::chrono::steady_clock::now() < deadline) {
            if (!retrying) {
                say("lease refused: {}; an earlier lessee holds the objects, retrying for {} s",
                    core::os_error_text(error),
                    std::chrono::duration_cast<std::chrono::seconds>(retry).count());
                retrying = true;
            }
            std::this_thread::sleep_for(100ms);
            continue;
        }
        say("lease refused: {}", core::os_error_text(error));
        return;
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);

    std::string path;
    if (options.card) {
        path = *options.card;
    } else {
        auto found = vm::find_card(vm::Screen::Lower);
        if (!found) {
            die(found.error().message());
        }
        path = *found;
    }
    core::UniqueFd card(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!card) {
        die(fmt::format("open {}: {}", core::quoted(path), core::os_error_text(errno)));
    }
    // The first opener of a card is its master; another master is an error.
    if (!drmIsMaster(card.get()) && drmSetMaster(card.get()) != 0) {
        die(fmt::format("not the DRM master of {}: {}", core::quoted(path),
                        core::os_error_text(errno)));
    }
    auto out = vm::find_output(card.get());
    if (!out) {
        die(out.error().message());
    }

    // A socket left by an earlier server; as another user the server could
    // not remove root's from the sticky /tmp.
    ::unlink(options.socket.c_str());
    // Master status stays with the descriptor; the socket's peer
    // credentials are those of the user who listens.
    if (options.uid) {
        const uid_t uid = *options.uid;
        const gid_t gid = static_cast<gid_t>(uid);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            die(fmt::format("cannot become uid {}: {}", uid, core::os_error_text(errno)));
        }
    }
    core::UniqueFd sock = listen_on(options.socket);
    say("listening on {} as uid {} (card {}, connector {}, CRTC {}, mode {}x{})",
        core::quoted(options.socket), ::getuid(), core::quoted(path), out->connector, out->crtc,
        out->mode.hdisplay, out->mode.vdisplay);

    for (;;) {
        core::UniqueFd conn(::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (errno == EINTR) {
                continue;
            }
            die(fmt::format("accept: {}", core::os_error_text(errno)));
        }
        serve(card.get(), *out, conn.get(), options.retry);
    }
}
