#pragma once
// The guest's two screens, as the device has them: the upper one (1920x1080)
// and the portrait lower one (1080x1620) that game mode leases. Which card is
// which is told by its connector's mode, never by the card's number. Also:
// dumb buffers shown with a mode set, the host's view of a screen, and the
// lower screen's landscape interface coordinates.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <xf86drmMode.h>

#include "core/error.hpp"

namespace vanter::vm {

using namespace std::chrono_literals;

enum class Screen { Upper, Lower };

struct Size {
    int width;
    int height;
};

// The id of the screen's QEMU device, as the host's requests name it.
std::string_view screen_id(Screen screen);
// The screen's mode (the xres and yres of its device).
Size screen_size(Screen screen);

// The lower screen's interface is landscape: the mode with width and height
// swapped.
inline constexpr Size kInterfaceSize{1620, 1080};

struct Point {
    int x;
    int y;
};

// Where the lower screen shows landscape interface pixel p: the frame is
// turned onto the portrait panel, so interface (x, y) is screen column y,
// row W - 1 - x.
constexpr Point interface_to_lower(Point p) {
    return {p.y, kInterfaceSize.width - 1 - p.x};
}

// The /dev/dri/card* whose first connected connector's first mode is the
// screen's, waiting up to timeout for the driver to bring it up.
core::Result<std::string> find_card(Screen screen, std::chrono::milliseconds timeout = 10s);

struct Output {
    std::uint32_t connector;
    std::uint32_t crtc;
    drmModeModeInfo mode;
};

// The first connected connector, its first mode (whatever its flags) and a
// CRTC that can drive it, read without forcing a probe, as the renderer does.
core::Result<Output> find_output(int fd);

// A dumb buffer of XRGB8888 pixels, mapped, with a framebuffer registered on
// the descriptor it was made on (which must outlive it).
class DumbBuffer {
public:
    static core::Result<DumbBuffer> create(int fd, int width, int height);
    DumbBuffer(DumbBuffer&& other) noexcept;
    DumbBuffer& operator=(DumbBuffer&&) = delete;
    ~DumbBuffer();

    // Sets every pixel to colour(x, y), a 0xRRGGBB value.
    void fill(const std::function<std::uint32_t(int x, int y)>& colour);
    std::uint32_t framebuffer() const { return fb_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    DumbBuffer() = default;
    int fd_ = -1;
    int width_ = 0;
    int height_ = 0;
    std::uint32_t handle_ = 0;
    std::uint32_t pitch_ = 0;
    std::uint64_t size_ = 0;
    void* pixels_ = nullptr;
    std::uint32_t fb_ = 0;
};

// A full mode set of fb on the output; fails unless the CRTC then scans out
// fb in the output's mode.
core::Result<> show_framebuffer(int fd, const Output& output, std::uint32_t fb);

// The colours (0xRRGGBB) that the host sees on the screen at the points
// (screen pixels).
core::Result<std::vector<std::uint32_t>> screen_pixels(Screen screen,
                                                       const std::vector<Point>& points);

// The colours that the lower screen shows at landscape interface pixels.
core::Result<std::vector<std::uint32_t>> interface_pixels(const std::vector<Point>& points);

// A test picture of four quadrants, so that a mirrored or turned picture
// shows: colours top left, top right, bottom left, bottom right (0xRRGGBB).
using Quadrants = std::array<std::uint32_t, 4>;
inline constexpr Quadrants kQuadrants = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};

std::uint32_t quadrant_colour(int x, int y, int w, int h, const Quadrants& colours = kQuadrants);
// The quadrants' centres, in the order of the colours.
std::vector<Point> quadrant_centres(int w, int h);

// Has the host save the whole screen as <name>.png under the build tree
// (build/vm/screens/ for the main guest); returns the host's path. Names are
// letters, digits, '_', '.' and '-'.
core::Result<std::string> save_screen(Screen screen, std::string_view name);

} // namespace vanter::vm
