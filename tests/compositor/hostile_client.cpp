// A hostile Wayland client for the compositor's tests: each case does one
// thing a well-behaved client never does, then reports on standard output
// how its connection ended ("connected", or the protocol error it got) and
// exits. Usage: vanter_hostile_client SOCKET CASE [N [M]]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_client.hpp"

using namespace vanter::compositor::test;

namespace {

// A sub-surface chain of n levels, built from the leaf upwards, then hung
// below `root` when there is one; every level desynchronised and committed.
void chain(TestClient& c, std::size_t n, wl_surface* root) {
    // Round trips now and then keep the requests within what the socket
    // holds; the chain ends early once the connection has failed.
    auto pace = [&](std::size_t i) { return i % 500 != 499 || (c.roundtrip() && c.error() == 0); };
    std::vector<wl_surface*> surfaces;
    for (std::size_t i = 0; i < n && pace(i); ++i) {
        surfaces.push_back(c.create_surface("s"));
    }
    for (std::size_t i = 0; i + 1 < surfaces.size() && pace(i); ++i) {
        wl_subsurface_set_desync(c.create_subsurface(surfaces[i], surfaces[i + 1]));
    }
    if (root) {
        wl_subsurface_set_desync(c.create_subsurface(surfaces.back(), root));
    }
    wl_buffer* buffer = c.create_buffer("B", 4, 4);
    wl_surface_attach(surfaces.front(), buffer, 0, 0);
    for (std::size_t i = 0; i < surfaces.size() && pace(i); ++i) {
        wl_surface_commit(surfaces[i]);
    }
    if (root) {
        wl_surface_commit(root);
    }
}

// A 16384 x 32767 buffer on a sparse memfd: 2 GiB that cost the client
// nothing.
wl_buffer* huge_buffer(TestClient& c) {
    const std::int32_t width = 16384, height = 32767, stride = width * 4;
    const std::int32_t size = stride * height;
    int fd = ::memfd_create("huge", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, size) < 0) {
        std::perror("memfd");
        std::exit(2);
    }
    wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, size);
    ::close(fd);
    wl_buffer* buffer =
        c.own(wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888));
    wl_shm_pool_destroy(pool);
    return buffer;
}

void huge_buffers(TestClient& c, std::size_t count) {
    auto& w = c.create_window("main");
    std::vector<wl_surface*> surfaces{w.surface};
    for (std::size_t i = 1; i < count; ++i) {
        wl_surface* s = c.create_surface("sub");
        wl_subsurface_set_desync(c.create_subsurface(s, w.surface));
        surfaces.push_back(s);
    }
    std::vector<wl_buffer*> buffers;
    for (std::size_t i = 0; i < count; ++i) {
        buffers.push_back(huge_buffer(c));
    }
    // Attached again and again: every attach is a new frame to copy.
    for (int frame = 0; frame < 10; ++frame) {
        for (std::size_t i = 0; i < count; ++i) {
            wl_surface_attach(surfaces[i], buffers[i], 0, 0);
            wl_surface_commit(surfaces[i]);
        }
        c.roundtrip();
    }
}

// Values at the ends of the 32-bit range wherever a client gives one.
void overflow(TestClient& c) {
    auto& w = c.create_window("main");
    // The window geometry's origin, subtracted from every layer.
    xdg_surface_set_window_geometry(w.xdg, INT_MIN, INT_MIN, 10, 10);
    // Sub-surface positions added up along the tree.
    wl_surface* a = c.create_surface("a");
    wl_surface* b = c.create_surface("b");
    wl_subsurface* sa = c.create_subsurface(a, w.surface);
    wl_subsurface* sb = c.create_subsurface(b, a);
    wl_subsurface_set_position(sa, INT_MAX, INT_MAX);
    wl_subsurface_set_position(sb, INT_MAX, INT_MAX);
    // Offsets merged while a synchronised sub-surface waits for its parent.
    wl_surface_offset(b, INT_MAX, INT_MAX);
    wl_surface_attach(b, c.create_buffer("B", 4, 4), 0, 0);
    wl_surface_commit(b);
    wl_surface_offset(b, INT_MAX, INT_MAX);
    wl_surface_commit(b);
    wl_surface_attach(a, c.create_buffer("A", 4, 4), 0, 0);
    wl_surface_commit(a);
    wl_surface_attach(w.surface, c.create_buffer("W", 4, 4), 0, 0);
    wl_surface_commit(w.surface);
    // A positioner whose rectangle sums pass the range.
    xdg_positioner* p = c.create_positioner(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX,
                                            XDG_POSITIONER_ANCHOR_BOTTOM_RIGHT,
                                            XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT);
    xdg_positioner_set_offset(p, INT_MAX, INT_MAX);
    auto& popup = c.create_popup("popup", w.xdg, p);
    wl_surface_commit(popup.surface);
    xdg_positioner* q =
        c.create_positioner(INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MAX, INT_MAX,
                            XDG_POSITIONER_ANCHOR_TOP_LEFT, XDG_POSITIONER_GRAVITY_TOP_LEFT);
    xdg_positioner_set_offset(q, INT_MIN, INT_MIN);
    c.create_popup("popup2", w.xdg, q);
    c.roundtrip();
}

// A pipe where a dmabuf plane belongs.
void pipe_dmabuf(TestClient& c) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        std::exit(2);
    }
    auto* params = c.own(zwp_linux_dmabuf_v1_create_params(c.dmabuf));
    zwp_linux_buffer_params_v1_add(params, fds[0], 0, 0, 64, 0, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    c.own(zwp_linux_buffer_params_v1_create_immed(params, 16, 16, 0x34325258, 0));
}

// n bare connections held for `seconds`, then closed.
void flood(const std::string& socket_path, std::size_t n, double seconds) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < n; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            std::perror("connect");
            break;
        }
        fds.push_back(fd);
    }
    std::printf("connections %zu\n", fds.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int fd : fds) {
        ::close(fd);
    }
}

// n connections held at once, each binding wl_seat `binds` times, then
// closed together.
void seat_storm(const std::string& socket_path, std::size_t n, std::size_t binds) {
    std::vector<wl_display*> displays;
    for (std::size_t i = 0; i < n; ++i) {
        wl_display* d = wl_display_connect(socket_path.c_str());
        if (!d) {
            std::perror("wl_display_connect");
            break;
        }
        displays.push_back(d);
        wl_registry* registry = wl_display_get_registry(d);
        std::uint32_t seat_name = 0;
        static const wl_registry_listener listener = {
            .global =
                [](void* data, wl_registry*, std::uint32_t name, const char* interface,
                   std::uint32_t) {
                    if (std::strcmp(interface, "wl_seat") == 0) {
                        *static_cast<std::uint32_t*>(data) = name;
                    }
                },
            .global_remove = [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry, &listener, &seat_name);
        wl_display_roundtrip(d);
        for (std::size_t b = 0; b < binds; ++b) {
            wl_registry_bind(registry, seat_name, &wl_seat_interface, 1);
            // Reading the events now and then keeps the socket from filling.
            if (b % 200 == 199) {
                wl_display_roundtrip(d);
            }
        }
        if (wl_display_roundtrip(d) < 0) {
            std::printf("connection %zu failed\n", i);
            break;
        }
    }
    std::printf("connections %zu\n", displays.size());
    std::fflush(stdout);
    // Held a moment, so the compositor is seen holding them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (wl_display* d : displays) {
        wl_display_disconnect(d);
    }
}

// n surfaces, with a round trip after every 500; reports once all of them
// stand, then makes one more.
void surfaces(TestClient& c, std::size_t n) {
    std::fprintf(stderr, "pid %d\n", int(::getpid()));
    for (std::size_t i = 0; i < n; ++i) {
        c.create_surface("s");
        if (i % 500 == 499 && (!c.roundtrip() || c.error() != 0)) {
            return;
        }
    }
    if (c.roundtrip() && c.error() == 0) {
        std::printf("held %zu\n", n);
    }
    c.create_surface("one more");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOCKET CASE [N [M]]\n", argv[0]);
        return 2;
    }
    std::string socket_path = argv[1];
    std::string what = argv[2];
    std::size_t n = argc > 3 ? std::stoul(argv[3]) : 0;
    if (what == "flood" || what == "seat-storm") {
        // Its own descriptors are not the point: the compositor's are.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (what == "flood") {
            flood(socket_path, n, argc > 4 ? std::stod(argv[4]) : 4);
        } else {
            seat_storm(socket_path, n, argc > 4 ? std::stoul(argv[4]) : 1);
        }
        return 0;
    }
    TestClient c(socket_path);
    if (what == "deep-chain") {
        chain(c, n, c.create_window("main").surface);
    } else if (what == "desync-chain") {
        chain(c, n, nullptr);
    } else if (what == "huge-buffers") {
        huge_buffers(c, n);
    } else if (what == "overflow") {
        overflow(c);
    } else if (what == "pipe-dmabuf") {
        pipe_dmabuf(c);
    } else if (what == "surfaces") {
        surfaces(c, n);
    } else {
        std::fprintf(stderr, "unknown case %s\n", what.c_str());
        return 2;
    }
    c.roundtrip();
    std::string error = c.protocol_error();
    std::printf("%s\n", error.empty() ? "connected" : ("protocol error: " + error).c_str());
    return 0;
}
