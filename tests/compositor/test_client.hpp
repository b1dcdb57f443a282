#pragma once
// A small Wayland client for the compositor's tests, on libwayland-client.
// It binds every global it knows, records every event it receives as one
// line of text, and makes windows, sub-surfaces and shared-memory buffers.
//
// Event lines name objects by the names the test gave them, for example
// "wl_buffer.release A" or "wl_pointer.enter main 100.00 50.00".

#include <wayland-client-core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The core protocol first: the others refer to its interfaces.
#include "protocol/wayland-core-client-protocol.h"

#include "protocol/linux-dmabuf-client-protocol.h"
#include "protocol/viewporter-client-protocol.h"
#include "protocol/xdg-decoration-client-protocol.h"
#include "protocol/xdg-shell-client-protocol.h"

namespace vanter::compositor::test {

struct Global {
    std::uint32_t name;
    std::string interface;
    std::uint32_t version;
};

class TestClient {
public:
    // Connects to the socket at path and, with bind, binds every global.
    explicit TestClient(const std::string& socket_path, bool bind = true);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    wl_display* display() const { return display_; }
    const std::vector<Global>& globals() const { return globals_; }
    // Destroys every proxy still owned, then disconnects.
    void disconnect();

    // Proxies the client destroys before it disconnects: every object it
    // makes itself, and those a test makes and hands over.
    template <typename T> T* own(T* proxy) {
        owned_.push_back(reinterpret_cast<wl_proxy*>(proxy));
        return proxy;
    }
    // The test destroyed the proxy itself.
    void forget(void* proxy);

    // Every event received so far, in order.
    std::vector<std::string> events;
    // The events received since the last call.
    std::vector<std::string> take_events();
    bool has_event(const std::string& line) const;

    // A round trip; false once the connection has failed.
    bool roundtrip();
    // Dispatches events until done() holds or the time is up.
    bool wait_for(const std::function<bool()>& done, double seconds = 10);
    bool wait_for_event(const std::string& line, double seconds = 10);
    // A round trip, then dispatches for a while, to see that nothing more
    // comes.
    void settle(double seconds = 0.15);
    // The connection's error (0 while it is sound) and the protocol error.
    int error() const;
    std::string protocol_error() const;

    // The bound globals (null when the compositor does not offer one).
    wl_compositor* compositor = nullptr;
    wl_subcompositor* subcompositor = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_shm* shm = nullptr;
    zwp_linux_dmabuf_v1* dmabuf = nullptr;
    wl_data_device_manager* data_device_manager = nullptr;
    wp_viewporter* viewporter = nullptr;
    zxdg_decoration_manager_v1* decoration_manager = nullptr;
    wl_seat* seat = nullptr;
    wl_output* output = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_pointer* pointer = nullptr;
    wl_data_device* data_device = nullptr;

    // The keymap the keyboard received.
    int keymap_fd = -1;
    std::uint32_t keymap_size = 0;

    struct Window {
        wl_surface* surface = nullptr;
        xdg_surface* xdg = nullptr;
        xdg_toplevel* toplevel = nullptr;
        std::uint32_t serial = 0; // of the latest xdg_surface.configure
        int configures = 0;
    };
    // A surface with the xdg_toplevel role; waits for its first configure
    // and, with ack, acks it.
    Window& create_window(const std::string& name, bool ack = true);
    void ack(Window& window);
    // Destroys the window's xdg_toplevel and xdg_surface and, with
    // `surface`, its wl_surface.
    void close_window(Window& window, bool surface);
    // Attaches the buffer, commits and waits for the compositor.
    void show(wl_surface* surface, wl_buffer* buffer);

    struct Popup {
        wl_surface* surface = nullptr;
        xdg_surface* xdg = nullptr;
        xdg_popup* popup = nullptr;
        std::uint32_t serial = 0;
    };
    Popup& create_popup(const std::string& name, xdg_surface* parent, xdg_positioner* positioner);
    xdg_positioner* create_positioner(std::int32_t w, std::int32_t h, std::int32_t ax,
                                      std::int32_t ay, std::int32_t aw, std::int32_t ah,
                                      std::uint32_t anchor, std::uint32_t gravity);

    wl_surface* create_surface(const std::string& name);
    wl_subsurface* create_subsurface(wl_surface* surface, wl_surface* parent);

    // A buffer in a pool of its own: offset bytes of padding, then height
    // rows of stride bytes, every pixel `pixel`.
    struct ShmOptions {
        std::uint32_t format = WL_SHM_FORMAT_XRGB8888;
        std::uint32_t pixel = 0xff336699;
        std::int32_t offset = 0;
        std::int32_t stride = 0; // 0: width x 4
    };
    wl_buffer* create_buffer(const std::string& name, std::int32_t width, std::int32_t height,
                             const ShmOptions& options);
    wl_buffer* create_buffer(const std::string& name, std::int32_t width, std::int32_t height) {
        return create_buffer(name, width, height, ShmOptions{});
    }
    // Cuts the file behind a buffer's pool to nothing.
    void shrink_pool(wl_buffer* buffer);
    // Paints every pixel of a buffer made by create_buffer, with one colour
    // or with pixel(x, y).
    void fill(wl_buffer* buffer, std::uint32_t pixel);
    void fill(wl_buffer* buffer,
              const std::function<std::uint32_t(std::int32_t x, std::int32_t y)>& pixel);
    // Paints one rectangle of it (cut to the buffer).
    void fill_rect(wl_buffer* buffer, std::int32_t x, std::int32_t y, std::int32_t w,
                   std::int32_t h, std::uint32_t pixel);

    // A linear XRGB8888 dmabuf stand-in (a memfd) of width x height.
    wl_buffer* create_dmabuf(const std::string& name, std::int32_t width, std::int32_t height);

    wl_callback* frame(wl_surface* surface, const std::string& name);

    // Names the object in event lines.
    void name(void* proxy, const std::string& name) { names_[proxy] = name; }
    std::string name_of(const void* proxy) const;

    // Offers text under one mime type as the selection.
    wl_data_source* offer_selection(const std::string& mime, const std::string& text);
    // Asks for the current selection offer in the given mime type; returns
    // the pipe's reading end.
    int receive_selection(const std::string& mime);
    wl_data_offer* selection_offer = nullptr;

    // Listener plumbing, public for the C callbacks.
    void log(std::string line) { events.push_back(std::move(line)); }
    std::map<xdg_surface*, Window*> windows_by_xdg;
    std::map<xdg_surface*, Popup*> popups_by_xdg;
    std::map<wl_data_source*, std::string> source_texts;
    std::vector<Global> globals_;

private:
    void bind_globals();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::size_t taken_ = 0;
    std::map<const void*, std::string> names_;
    struct Pool {
        int fd = -1;
        std::int32_t offset = 0, width = 0, height = 0, stride = 0;
    };
    std::map<wl_buffer*, Pool> pools_;
    std::vector<wl_proxy*> owned_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<std::unique_ptr<Popup>> popups_;
};

// Reads fd to its end (or until the time is up) and closes it.
std::string read_all(int fd, double seconds = 10);

} // namespace vanter::compositor::test
