// A shared-memory client for the benchmarks: a 1620x984 window that draws a
// new frame each time its frame callback is answered, changing either all
// of it ("full") or a 16x16 square that moves ("small"), and says so with
// wl_surface.damage_buffer. Three buffers in turn, so that it never draws
// into one a compositor may still read.
#include <cstdio>
#include <cstring>
#include <string>

#include "test_client.hpp"

using vanter::compositor::test::TestClient;

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "full") == 0;
    const char* display = std::getenv("XDG_RUNTIME_DIR");
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!display || !name) {
        std::fprintf(stderr, "damage_client: XDG_RUNTIME_DIR and WAYLAND_DISPLAY are needed\n");
        return 2;
    }
    TestClient client(std::string(display) + "/" + name);
    constexpr std::int32_t w = 1620, h = 984;
    auto& window = client.create_window("main");
    wl_buffer* buffers[3];
    for (auto*& b : buffers) {
        b = client.create_buffer("B", w, h);
    }
    for (std::uint32_t frame = 0; client.error() == 0; ++frame) {
        wl_buffer* b = buffers[frame % 3];
        if (full) {
            client.fill(b, 0xff000000u | (frame * 0x010203u & 0xffffff));
            wl_surface_attach(window.surface, b, 0, 0);
            wl_surface_damage_buffer(window.surface, 0, 0, w, h);
        } else {
            const std::int32_t x = std::int32_t(frame * 7 % (w - 16));
            const std::int32_t y = std::int32_t(frame * 3 % (h - 16));
            client.fill_rect(b, x, y, 16, 16, 0xff000000u | (frame * 0x050301u & 0xffffff));
            wl_surface_attach(window.surface, b, 0, 0);
            wl_surface_damage_buffer(window.surface, x, y, 16, 16);
        }
        client.frame(window.surface, "frame");
        wl_surface_commit(window.surface);
        bool done = false;
        auto answered = [&] {
            for (const std::string& e : client.take_events()) {
                done = done || e == "wl_callback.done frame";
            }
            return done;
        };
        if (!client.wait_for(answered, 30)) {
            return 1;
        }
    }
    return 0;
}
