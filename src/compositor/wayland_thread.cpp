#include "compositor/wayland_thread.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compositor/orvel_compositor.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unique_fd.hpp"
#include "protocol/wayland-core-server-protocol.h"
#include "protocol/xdg-shell-server-protocol.h"

namespace vanter::compositor::wayland_thread {

namespace {

struct DisplayDeleter {
    void operator()(wl_display* d) const { wl_display_destroy(d); }
};
struct LoopDeleter {
    void operator()(wl_event_loop* l) const { wl_event_loop_destroy(l); }
};
struct SourceDeleter {
    void operator()(wl_event_source* s) const { wl_event_source_remove(s); }
};
using Source = std::unique_ptr<wl_event_source, SourceDeleter>;
struct LoggerDeleter {
    void operator()(wl_protocol_logger* l) const { wl_protocol_logger_destroy(l); }
};

// Every client costs descriptors: use all that the system lets us have.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) < 0) {
            core::log("[compositor] cannot raise the descriptor limit: {}",
                      core::os_error_text(errno));
        }
    }
}

[[noreturn]] void fatal(std::string_view step, std::string_view cause,
                        std::source_location where = std::source_location::current()) {
    core::panic(fmt::format("{}: {}", step, cause), where);
}

// What a client carries while it is connected. Freed by its disconnect hook.
struct ClientState;
struct ClientLink {
    wl_listener listener; // first: the listener's address is the link's
    ClientState* owner;
};

struct ClientState {
    ClientLink link;
    OrvelCompositor* state;
    std::shared_ptr<ClientActiveFlag> client_active;
    // The protocol error the client was ended for, if any.
    std::optional<std::string> error;
    bool* clients_left; // the loop's note that memory may be given back

    static void disconnected(wl_listener* listener, void* data);
    static ClientState* of(wl_client* client) {
        wl_listener* l = wl_client_get_destroy_listener(client, &ClientState::disconnected);
        return l ? reinterpret_cast<ClientLink*>(l)->owner : nullptr;
    }
};

void ClientState::disconnected(wl_listener* listener, void* data) {
    ClientState* self = reinterpret_cast<ClientLink*>(listener)->owner;
    auto* client = static_cast<wl_client*>(data);
    core::log("[compositor] client disconnected: {}", self->error.value_or("connection closed"));
    // Only the window's own client takes the window away; a helper
    // connection that closes leaves it shown.
    if (self->state->toplevel && self->state->toplevel->owner == client) {
        self->client_active->store(false, std::memory_order_relaxed);
    }
    self->state->client_gone(client);
    *self->clients_left = true;
    delete self;
}

// Notes the protocol error that the library sends a client before it ends
// the client, for the disconnect line.
void note_protocol_error(void*, wl_protocol_logger_type type,
                         const wl_protocol_logger_message* message) {
    if (type != WL_PROTOCOL_LOGGER_EVENT || message->message_opcode != WL_DISPLAY_ERROR ||
        std::strcmp(wl_resource_get_class(message->resource), "wl_display") != 0) {
        return;
    }
    ClientState* client = ClientState::of(wl_resource_get_client(message->resource));
    if (!client || message->arguments_count < 3) {
        return;
    }
    // The object argument of an event is the resource itself.
    auto* object = reinterpret_cast<wl_resource*>(message->arguments[0].o);
    std::string where =
        object ? fmt::format("{}@{}", wl_resource_get_class(object), wl_resource_get_id(object))
               : std::string("<unknown>");
    client->error = fmt::format("protocol error {} on {}: {}", message->arguments[1].u, where,
                                message->arguments[2].s ? message->arguments[2].s : "");
}

// The paths of the bound socket and its lock file, for the end of the
// program, which runs on another thread.
struct SocketFiles {
    std::mutex mutex; // guards paths
    std::vector<std::string> paths;
};
SocketFiles& socket_files() {
    static auto* files = new SocketFiles; // never destroyed: used at the end
    return *files;
}

// The listening socket with its lock file.
struct ListeningSocket {
    core::UniqueFd lock;
    core::UniqueFd fd;
};

core::Result<ListeningSocket> bind_socket(const std::filesystem::path& path) {
    ListeningSocket socket;
    std::string lock_path = path.string() + ".lock";
    socket.lock.reset(::open(lock_path.c_str(), O_CREAT | O_CLOEXEC | O_RDWR, 0660));
    if (!socket.lock) {
        return core::fail("cannot open the lock file {}: {}", lock_path,
                          core::os_error_text(errno));
    }
    if (::flock(socket.lock.get(), LOCK_EX | LOCK_NB) < 0) {
        return core::fail("the lock file {} is held by another process: {}", lock_path,
                          core::os_error_text(errno));
    }
    // We hold the lock, so a socket file of that name is a crashed run's.
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
        return core::fail("cannot remove the stale socket {}: {}", path.string(),
                          core::os_error_text(errno));
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) {
        return core::fail("the socket path {} is too long", path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    socket.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.fd) {
        return core::fail("socket: {}", core::os_error_text(errno));
    }
    if (::bind(socket.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        return core::fail("bind {}: {}", path.string(), core::os_error_text(errno));
    }
    // The kernel caps the backlog at the largest it allows.
    if (::listen(socket.fd.get(), std::numeric_limits<int>::max()) < 0) {
        return core::fail("listen: {}", core::os_error_text(errno));
    }
    int flags = ::fcntl(socket.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return core::fail("fcntl: {}", core::os_error_text(errno));
    }
    return socket;
}

// Everything a departed client held is freed, but the allocator keeps freed
// memory for later: after a client that made a million objects, vanter
// would stay that large for good. So once clients have gone, the free
// memory goes back to the system, at most once a second.
struct FreedMemory {
    bool clients_left = false;
    std::chrono::steady_clock::time_point last_return{};

    void give_back() {
        const auto now = std::chrono::steady_clock::now();
        if (clients_left && now - last_return >= std::chrono::seconds(1)) {
            ::malloc_trim(0);
            clients_left = false;
            last_return = now;
        }
    }
};

// What the event loop's callbacks receive.
struct LoopData {
    wl_display* display;
    OrvelCompositor* state;
    CompositorConfig* config;
    std::mutex pending_mutex;
    std::vector<core::UniqueFd> pending_clients; // guarded by pending_mutex
    int listen_fd = -1;
    std::optional<std::string> loop_error; // set by a callback, logged after the wait
    // Out of descriptors: the listening socket is not watched until the
    // timer fires, and the episode has been logged once.
    wl_event_source* listen_source = nullptr;
    wl_event_source* accept_timer = nullptr;
    bool out_of_descriptors = false;
    FreedMemory freed;
};

// How long new connections wait once accept ran out of descriptors.
constexpr int accept_backoff_ms = 100;

bool lacks_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Out of descriptors. A connection left queued keeps the socket readable:
// watching it now would only spin, so look again after a pause. One line
// tells of the whole episode.
void pause_accepting(LoopData& loop, int error) {
    if (!loop.out_of_descriptors) {
        loop.out_of_descriptors = true;
        core::log("[compositor] event loop error: accept: {}; new connections wait until "
                  "descriptors are free",
                  core::os_error_text(error));
    }
    wl_event_source_fd_update(loop.listen_source, 0);
    wl_event_source_timer_update(loop.accept_timer, accept_backoff_ms);
}

int accept_clients(int, std::uint32_t, void* data) {
    auto* loop = static_cast<LoopData*>(data);
    for (;;) {
        int fd = ::accept4(loop->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            std::lock_guard lock(loop->pending_mutex);
            loop->pending_clients.emplace_back(fd);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (lacks_resources(errno)) {
            pause_accepting(*loop, errno);
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            loop->loop_error = fmt::format("accept: {}", core::os_error_text(errno));
        }
        return 0;
    }
}

int resume_accepting(void* data) {
    auto* loop = static_cast<LoopData*>(data);
    wl_event_source_fd_update(loop->listen_source, WL_EVENT_READABLE);
    return 0;
}

// Pass step 1: the connections accepted since the last pass become clients.
void insert_pending_clients(LoopData& loop) {
    std::lock_guard lock(loop.pending_mutex);
    auto fd = loop.pending_clients.begin();
    for (; fd != loop.pending_clients.end(); ++fd) {
        wl_client* client = wl_client_create(loop.display, fd->get());
        if (!client && lacks_resources(errno)) {
            // A client needs a second descriptor of ours. It waits, with
            // the ones behind it, until descriptors are free.
            pause_accepting(loop, errno);
            break;
        }
        if (!client) {
            core::log("[compositor] failed to insert client: {}", core::os_error_text(errno));
            continue; // fd closes the connection
        }
        loop.out_of_descriptors = false;
        fd->release(); // the client owns it now
        auto* state = new ClientState{
            {{}, nullptr}, loop.state, loop.state->client_active, {}, &loop.freed.clients_left};
        state->link.owner = state;
        state->link.listener.notify = &ClientState::disconnected;
        wl_client_add_destroy_listener(client, &state->link.listener);
        core::log("[compositor] new client connected");
    }
    loop.pending_clients.erase(loop.pending_clients.begin(), fd);
}

// The channel sources: each message in order; a closed channel is ignored.
int touch_ready(int, std::uint32_t, void* data) {
    auto* loop = static_cast<LoopData*>(data);
    loop->config->touch_rx.dispatch([&](TouchEvent e) { loop->state->on_touch(e); }, [] {});
    return 0;
}

int key_ready(int, std::uint32_t, void* data) {
    auto* loop = static_cast<LoopData*>(data);
    loop->config->key_rx.dispatch([&](KeyEvent e) { loop->state->on_key(e); }, [] {});
    return 0;
}

int command_ready(int, std::uint32_t, void* data) {
    auto* loop = static_cast<LoopData*>(data);
    loop->config->command_rx.dispatch([&](CompositorCommand c) { loop->state->on_command(c); },
                                      [] {});
    return 0;
}

// Ends the event loop's wait when a client sent something; the next pass
// dispatches it.
int wake_only(int, std::uint32_t, void*) {
    return 0;
}

} // namespace

void fire_frame_callbacks(OrvelCompositor& state) {
    std::uint32_t time = timestamp_ms();
    std::size_t count = 0;
    auto answer = [&](server::Surface& root) {
        // The surfaces a rebuild walks: the others are not drawn either.
        root.walk(
            [&](server::Surface& surface, server::Position) {
                for (auto& callback : surface.take_frame_callbacks()) {
                    if (auto c = callback.lock()) {
                        c->done(time);
                    }
                    ++count; // also a callback whose client is gone
                }
            },
            max_walk_surfaces);
    };
    if (state.toplevel) {
        if (auto root = state.toplevel->live_surface()) {
            answer(*root);
        }
    }
    for (auto& popup : state.xdg_shell_state->popups()) {
        if (popup->alive_with_surface()) {
            answer(*server::alive(popup->surface));
        }
    }
    if (count != 0 && state.frame_lines) {
        core::log("[compositor] sent {} frame callbacks", count);
    }
}

void run(CompositorConfig config) {
    raise_descriptor_limit();

    // 1. The display. It is destroyed last: the protocol states below
    // unregister their globals from it first.
    std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_create());
    if (!display) {
        fatal("failed to create Wayland display", core::os_error_text(errno));
    }
    std::unique_ptr<wl_protocol_logger, LoggerDeleter> logger(
        wl_display_add_protocol_logger(display.get(), note_protocol_error, nullptr));

    // 2. The globals, in the order clients see them; the seat and the output.
    OrvelCompositor state(display.get(), config.layers, config.waker, config.client_active);
    wl_display* d = display.get();
    state.compositor_state = std::make_unique<server::CompositorState>(d, state);
    state.xdg_shell_state = std::make_unique<server::XdgShellState>(
        d, *state.compositor_state, state,
        std::vector<std::uint32_t>{
            XDG_TOPLEVEL_WM_CAPABILITIES_FULLSCREEN, XDG_TOPLEVEL_WM_CAPABILITIES_MAXIMIZE,
            XDG_TOPLEVEL_WM_CAPABILITIES_MINIMIZE, XDG_TOPLEVEL_WM_CAPABILITIES_WINDOW_MENU});
    state.shm_state = std::make_unique<server::ShmState>(d);
    state.dmabuf_state =
        std::make_unique<server::DmabufState>(d, config.dmabuf_formats, config.render_node, state);
    state.data_device_state = std::make_unique<server::DataDeviceState>(d);
    state.viewporter_state = std::make_unique<server::ViewporterState>(d, *state.compositor_state);
    state.decoration_state = std::make_unique<server::DecorationState>(d, state);
    state.seat_state = std::make_unique<server::SeatState>();
    state.seat = &state.seat_state->new_seat(d, "orvel");
    // Empty rule names: libxkbcommon's defaults.
    xkb_rule_names names = {"", "", "", "", nullptr};
    if (auto added = state.seat->add_keyboard(names, 200, 25); !added) {
        fatal("failed to add keyboard", added.error().message());
    }
    state.seat->add_touch();
    state.seat->add_pointer();
    state.data_device_state->attach_keyboard(*state.seat->keyboard());
    state.output = std::make_unique<server::Output>(
        "orvel-bottom", "Karvo OrvelDuo-bottom",
        server::PhysicalProperties{
            {93, 62}, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Karvo", "OrvelDuo-bottom"});
    server::OutputMode mode{output_width, output_height, 60000};
    state.output->add_mode(mode);
    state.output->set_preferred(mode);
    state.output->set_current(mode);
    state.output->create_global(d);

    // 4. The event loop.
    std::unique_ptr<wl_event_loop, LoopDeleter> loop(wl_event_loop_create());
    if (!loop) {
        fatal("failed to create event loop", core::os_error_text(errno));
    }

    // 5. The socket directory.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir) {
        fatal("XDG_RUNTIME_DIR not set", "environment variable not found");
    }
    if (!core::is_valid_utf8(runtime_dir)) {
        fatal("XDG_RUNTIME_DIR not set", "environment variable is not valid text");
    }
    std::filesystem::path socket_path = std::filesystem::path(runtime_dir) / socket_name;
    std::error_code ec;
    std::filesystem::create_directories(socket_path.parent_path(), ec);
    if (ec) {
        fatal("failed to create orvel-wayland socket directory", core::os_error_text(ec.value()));
    }

    // 6, 7. The listening socket.
    auto listening = bind_socket(socket_path);
    if (!listening) {
        fatal("failed to bind orvel-wayland/wayland-0 socket", listening.error().message());
    }
    core::log("[compositor] listening on {}", core::quoted(socket_name));
    {
        std::lock_guard lock(socket_files().mutex);
        socket_files().paths = {socket_path.string(), socket_path.string() + ".lock"};
    }

    // 8, 9. The event sources.
    LoopData data{d, &state, &config, {}, {}, listening->fd.get(), {}};
    Source listen_source(
        wl_event_loop_add_fd(loop.get(), data.listen_fd, WL_EVENT_READABLE, accept_clients, &data));
    if (!listen_source) {
        fatal("failed to insert listening socket source", core::os_error_text(errno));
    }
    Source accept_timer(wl_event_loop_add_timer(loop.get(), resume_accepting, &data));
    if (!accept_timer) {
        fatal("failed to insert listening socket source", core::os_error_text(errno));
    }
    data.listen_source = listen_source.get();
    data.accept_timer = accept_timer.get();
    wl_event_loop* display_loop = wl_display_get_event_loop(d);
    core::UniqueFd display_fd(::fcntl(wl_event_loop_get_fd(display_loop), F_DUPFD_CLOEXEC, 0));
    if (!display_fd) {
        core::panic(core::os_error_text(errno));
    }
    Source display_source(
        wl_event_loop_add_fd(loop.get(), display_fd.get(), WL_EVENT_READABLE, wake_only, &data));
    if (!display_source) {
        fatal("failed to insert display fd source", core::os_error_text(errno));
    }
    Source touch_source(wl_event_loop_add_fd(loop.get(), config.touch_rx.fd(), WL_EVENT_READABLE,
                                             touch_ready, &data));
    if (!touch_source) {
        fatal("failed to insert touch channel", core::os_error_text(errno));
    }
    Source key_source(
        wl_event_loop_add_fd(loop.get(), config.key_rx.fd(), WL_EVENT_READABLE, key_ready, &data));
    if (!key_source) {
        fatal("failed to insert key channel", core::os_error_text(errno));
    }
    Source command_source(wl_event_loop_add_fd(loop.get(), config.command_rx.fd(),
                                               WL_EVENT_READABLE, command_ready, &data));
    if (!command_source) {
        fatal("failed to insert control channel", core::os_error_text(errno));
    }
    core::log("[compositor] entering event loop");

    for (;;) {
        insert_pending_clients(data);

        if (wl_event_loop_dispatch(display_loop, 0) < 0) {
            core::log("[compositor] dispatch error: {}", core::os_error_text(errno));
        }

        state.window_died();

        if (state.frame_pending) {
            state.frame_pending = false;
            fire_frame_callbacks(state);
        }

        wl_display_flush_clients(d);
        data.freed.give_back();

        // A signal that lands on this thread ends the wait early: that is a
        // wake-up, not an error.
        if (wl_event_loop_dispatch(loop.get(), 16) < 0 && errno != EINTR) {
            core::log("[compositor] event loop error: {}", core::os_error_text(errno));
        }
        if (data.loop_error) {
            core::log("[compositor] event loop error: {}", *data.loop_error);
            data.loop_error.reset();
        }
    }
}

void remove_socket_files() {
    std::lock_guard lock(socket_files().mutex);
    for (const std::string& path : socket_files().paths) {
        ::unlink(path.c_str());
    }
    socket_files().paths.clear();
}

core::Result<> spawn(CompositorConfig config) {
    // std::function needs a copyable body; the configuration moves once.
    auto shared = std::make_shared<CompositorConfig>(std::move(config));
    auto started = core::spawn_thread("compositor", [shared] { run(std::move(*shared)); });
    if (!started) {
        return std::unexpected(
            std::move(started.error()).context("failed to spawn compositor thread"));
    }
    return {};
}

} // namespace vanter::compositor::wayland_thread
