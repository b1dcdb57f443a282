#pragma once
// What the render loop and the compositor thread exchange: the bundle the
// compositor thread starts with, the client layers it delivers, the waker
// that ends the render loop's wait, the client-active flag, and the messages
// that travel into the compositor.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/event_loop_channel.hpp"
#include "core/unique_fd.hpp"

namespace vanter::compositor {

// A DRM fourcc code: four characters, the first one in the lowest byte.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
constexpr std::uint32_t fourcc_argb8888 = fourcc('A', 'R', '2', '4');
constexpr std::uint32_t fourcc_xrgb8888 = fourcc('X', 'R', '2', '4');
constexpr std::uint64_t modifier_linear = 0;
constexpr std::uint64_t modifier_invalid = 0x00ffffffffffffffULL;

// One pair of the GPU's dmabuf format set: what the renderer can import.
struct DmabufFormat {
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;
    friend bool operator==(const DmabufFormat&, const DmabufFormat&) = default;
};
using DmabufFormatSet = std::vector<DmabufFormat>;

// A client's dmabuf as its linux-dmabuf import recorded it. The descriptors
// are the compositor's own duplicates and close when the last layer or
// buffer that shares this record goes.
struct Dmabuf {
    struct Plane {
        core::UniqueFd fd;
        std::uint32_t offset = 0;
        std::uint32_t stride = 0;
    };
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;
    std::uint32_t flags = 0; // zwp_linux_buffer_params_v1 flags
    std::vector<Plane> planes;
};

// The bytes of one shared-memory copy, read like a byte vector. Copies share
// the storage, which is never written once it is handed over; when the last
// copy goes, the storage returns to whoever made it (the compositor reuses it
// for a later frame) or is freed.
class PixelBytes {
public:
    PixelBytes() = default;
    PixelBytes(std::vector<std::uint8_t> bytes);
    PixelBytes(std::initializer_list<std::uint8_t> bytes)
        : PixelBytes(std::vector<std::uint8_t>(bytes)) {}
    // size bytes at storage's address; storage's owner decides where they go.
    PixelBytes(std::shared_ptr<const std::uint8_t> storage, std::size_t size)
        : storage_(std::move(storage))
        , size_(size) {}

    const std::uint8_t* data() const { return storage_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // How many hold the storage (this one included).
    long holders() const { return storage_.use_count(); }
    const std::uint8_t& operator[](std::size_t i) const { return storage_.get()[i]; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }
    operator std::span<const std::uint8_t>() const { return {data(), size_}; }

    friend bool operator==(const PixelBytes& a, const PixelBytes& b) {
        return std::ranges::equal(std::span<const std::uint8_t>(a),
                                  std::span<const std::uint8_t>(b));
    }

private:
    std::shared_ptr<const std::uint8_t> storage_;
    std::size_t size_ = 0;
};

// The pixels of one layer.
struct ShmPixels {
    PixelBytes data;          // height x stride bytes, row r at r x stride
    std::uint32_t fourcc = 0; // fourcc_argb8888 or fourcc_xrgb8888
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
};
using BufferData = std::variant<ShmPixels, std::shared_ptr<const Dmabuf>>;

// A rectangle of a buffer in buffer pixels; fractions where a viewport
// asks for them.
struct SourceRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const SourceRect&, const SourceRect&) = default;
};

// How a client turned its buffer's content (wl_output.transform values):
// the compositor undoes it when it draws.
enum class BufferTransform : std::uint8_t {
    Normal = 0,
    Rotate90 = 1,
    Rotate180 = 2,
    Rotate270 = 3,
    Flipped = 4,
    Flipped90 = 5,
    Flipped180 = 6,
    Flipped270 = 7,
};

// Where the point (u, v) of a drawn rectangle (0..1 across and down, as it
// is shown) lies in the buffer, in the same fractions of the buffer's own
// rows and columns.
struct Fraction {
    double x = 0;
    double y = 0;
};
constexpr Fraction shown_to_buffer(BufferTransform t, double u, double v) {
    switch (t) {
    case BufferTransform::Normal:
        return {u, v};
    case BufferTransform::Rotate90:
        return {v, 1 - u};
    case BufferTransform::Rotate180:
        return {1 - u, 1 - v};
    case BufferTransform::Rotate270:
        return {1 - v, u};
    case BufferTransform::Flipped:
        return {1 - u, v};
    case BufferTransform::Flipped90:
        return {v, u};
    case BufferTransform::Flipped180:
        return {u, 1 - v};
    case BufferTransform::Flipped270:
        return {1 - v, 1 - u};
    }
    return {u, v};
}

// One client buffer at its place in the client area (the window geometry's
// origin is 0, 0): the part `source` of the buffer (all of it when none),
// turned back by `transform` and scaled to width x height client-area
// pixels at (x, y). A width or height of 0 stands for the source's own
// size.
//
// `damage` is what of the buffer changed since the list that the render loop
// took last, so that it updates only that much of the texture it keeps for
// `surface`; none is all of it.
struct BufferRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const BufferRect&, const BufferRect&) = default;
};
struct SurfaceLayer {
    BufferData buffer;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<SourceRect> source;
    BufferTransform transform = BufferTransform::Normal;
    // The surface whose layer this is, the same from list to list; 0 for
    // none.
    std::uint64_t surface = 0;
    std::optional<std::vector<BufferRect>> damage;
    // No pixel of it lets what lies under it show: drawn without blending.
    bool opaque = false;
};

// Damage rectangles past this many are merged into their bounding box.
constexpr std::size_t max_damage_rects = 16;
// Adds rect to a layer's damage (none, all of it, stays none).
void add_damage(std::optional<std::vector<BufferRect>>& damage, const BufferRect& rect);

// The buffer's own size in pixels.
std::pair<std::int32_t, std::int32_t> buffer_size(const BufferData& buffer);

// The client's layers, back to front. The compositor replaces the whole list;
// the render loop takes it out whole. Neither holds the lock for longer.
//
// A list replaced before the render loop took it leaves its damage to the
// next one, surface by surface: the next list's damage is then counted from
// the list the render loop did take.
struct LayerList {
    std::mutex mutex;
    std::vector<SurfaceLayer> layers; // guarded by mutex
    // Surfaces of a replaced list that the next list did not hold: their
    // damage is lost, so their next layer is all new. Guarded by mutex.
    std::vector<std::uint64_t> lost;
    // Lists stored, for tests and benchmarks. Guarded by mutex.
    std::uint64_t stored = 0;

    void replace(std::vector<SurfaceLayer> next);
    // Takes the whole list, leaving it empty.
    std::vector<SurfaceLayer> take();
};

// Ends the render loop's wait early. Guards no data: a wake that finds no
// waiter ends the next wait at once. An eventfd rather than a condition
// variable, so that the wait can take in another descriptor too.
class RenderWaker {
public:
    RenderWaker();
    void wake();
    // Waits at most 16 ms, or until a wake, or until `also` (a descriptor,
    // -1 for none) is readable; true in that last case.
    bool wait_timeout(int also = -1);
    // The same with another limit, saying how the wait ended (`Also` when
    // `also` is readable, whether or not a wake came too).
    enum class End { Timeout, Woken, Also };
    End wait_for(std::chrono::nanoseconds limit, int also = -1);

private:
    core::UniqueFd event_; // none when it could not be made: no early wake
};

// Whether a client window is shown. Relaxed on both sides: it orders no other
// memory; the layers travel under their own lock.
using ClientActiveFlag = std::atomic<bool>;

// A touch for the client window, in client-area pixels. Up carries 0, 0.
enum class TouchPhase : std::uint8_t { Down = 0, Up = 1, Motion = 2 };
struct TouchEvent {
    double x = 0;
    double y = 0;
    TouchPhase phase = TouchPhase::Down;
};

// A physical key for the client: the XKB keycode (Linux key code plus 8).
struct KeyEvent {
    std::uint32_t keycode = 0;
    bool pressed = false;
};

enum class CompositorCommand : std::uint8_t {
    FrameDone, // the render loop presented a frame while a client was active
    CloseApp,  // the running app was closed from the interface
};

// Take or release the exclusive grab of the physical keyboard.
enum class GrabCommand : std::uint8_t { Grab = 0, Ungrab = 1 };

// Everything the compositor thread needs; moved whole into the thread.
struct CompositorConfig {
    std::shared_ptr<LayerList> layers;
    std::shared_ptr<RenderWaker> waker;
    std::shared_ptr<ClientActiveFlag> client_active;
    core::EventLoopReceiver<TouchEvent> touch_rx;
    core::EventLoopReceiver<KeyEvent> key_rx;
    core::EventLoopReceiver<CompositorCommand> command_rx;
    std::shared_ptr<const DmabufFormatSet> dmabuf_formats;
    // The device number of the GPU's render node, which linux-dmabuf names
    // to clients as the device to render with; or why it is not known.
    std::expected<dev_t, std::string> render_node =
        std::unexpected(std::string("the GPU's render node is not known"));
};

} // namespace vanter::compositor
