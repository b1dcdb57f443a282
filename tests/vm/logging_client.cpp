// A Wayland client that shows what it receives: one xdg toplevel whose shm
// buffer, at the size the compositor configured, holds the four quadrants of
// kClientQuadrants; redrawn whenever its frame callback is answered, as a
// client drawing at the compositor's pace does; and one line on standard
// error for each event, pointer and keyboard input among them (frame
// callbacks are counted instead, and the formats offered and buffer releases
// left out). It runs until its connection ends or a signal stops it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/log.hpp"
#include "logging_client.hpp"
#include "test_client.hpp"

namespace {

using vanter::compositor::test::TestClient;

void say(const std::string& line) {
    vanter::core::log("{}{}", vanter::vm::kClientTag, line);
}

// Events that come by the dozen and tell a reader nothing: the formats
// offered, and a buffer release each frame.
bool noise(const std::string& line) {
    return line.starts_with("wl_shm.format") || line.starts_with("zwp_linux_dmabuf_v1.") ||
           line.starts_with("wl_buffer.release");
}

// The size of the latest "xdg_toplevel.configure W H [states]" among the
// events; 0 x 0 lets the client choose.
void configured_size(const std::vector<std::string>& events, int& width, int& height) {
    for (const std::string& e : events) {
        int w = 0;
        int h = 0;
        if (std::sscanf(e.c_str(), "xdg_toplevel.configure %d %d", &w, &h) == 2) {
            width = w;
            height = h;
        }
    }
}

int run(const std::string& socket) {
    TestClient client(socket);
    for (const std::string& line : client.take_events()) {
        if (!noise(line)) {
            say(line);
        }
    }
    if (!client.wm_base || !client.shm || !client.seat) {
        say("the compositor lacks xdg_wm_base, wl_shm or wl_seat");
        return 1;
    }
    TestClient::Window& window = client.create_window("main");
    std::vector<std::string> first = client.take_events();
    for (const std::string& line : first) {
        say(line);
    }
    int width = 0;
    int height = 0;
    configured_size(first, width, height);
    if (width <= 0 || height <= 0) {
        width = 1620;
        height = 1080;
    }
    wl_buffer* buffer = client.create_buffer("frame", width, height);
    client.fill(buffer, [&](std::int32_t x, std::int32_t y) {
        return 0xff000000u |
               vanter::vm::quadrant_colour(x, y, width, height, vanter::vm::kClientQuadrants);
    });
    say(fmt::format("drawing {}x{}", width, height));

    long frames = 0;
    auto draw = [&] {
        wl_surface_attach(window.surface, buffer, 0, 0);
        wl_surface_damage_buffer(window.surface, 0, 0, width, height);
        client.frame(window.surface, "frame");
        wl_surface_commit(window.surface);
    };
    draw();
    auto handle = [&] {
        for (const std::string& line : client.take_events()) {
            if (line == "wl_callback.done frame") {
                if (++frames == 1) {
                    say("first frame shown");
                }
                draw();
            } else if (noise(line)) {
                continue;
            } else {
                say(line);
                if (line == "xdg_surface.configure main") {
                    client.ack(window);
                }
            }
        }
        return false;
    };
    while (client.error() == 0) {
        client.wait_for(handle, 3600);
    }
    say(fmt::format("connection ended after {} frames: error {} {}", frames, client.error(),
                    client.protocol_error()));
    return 1;
}

} // namespace

int main() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || (display[0] != '/' && !runtime)) {
        say("needs WAYLAND_DISPLAY, and XDG_RUNTIME_DIR for a relative one");
        return 2;
    }
    const std::string socket =
        display[0] == '/' ? std::string(display) : std::string(runtime) + "/" + display;
    try {
        return run(socket);
    } catch (const std::exception& e) {
        say(e.what());
        return 1;
    }
}
