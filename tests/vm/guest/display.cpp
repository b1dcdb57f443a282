/*
 * Finds the card and output that drive a guest screen, puts a dumb buffer on it with a mode set,
 * and asks the host what the screen then shows. On the DRM side one descriptor runs through the
 * steps: find_output names the connector, CRTC and mode, DumbBuffer::create makes a framebuffer,
 * and show_framebuffer scans it out. The check takes another road: points go to the host as text
 * through ask_host and come back as hex colours, so a test compares what it drew with what the
 * host sees. The caller keeps the descriptor open throughout.
 */
#include "display.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <xf86drm.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "guest.hpp"

namespace vanter::vm {

std::string_view screen_id(Screen screen) {
    return screen == Screen::Upper ? "upper" : "lower";
}

Size screen_size(Screen screen) {
    return screen == Screen::Upper ? Size{1920, 1080} : Size{1080, 1620};
}

// Walks connectors, then their encoders, then the CRTCs, and stops at the first chain that fits. A
// connector or encoder that cannot be read is passed over, so the call fails only if the resources
// are unreadable or no chain fits.
core::Result<Output> find_output(int fd) {
    drmModeRes* res = drmModeGetResources(fd);
    if (!res) {
        return core::fail("GETRESOURCES: {}", core::os_error_text(errno));
    }
    std::optional<Output> found;
    for (int i = 0; i < res->count_connectors && !found; ++i) {
        drmModeConnector* conn = drmModeGetConnectorCurrent(fd, res->connectors[i]);
        if (!conn) {
            continue;
        }
        if (conn->connection == DRM_MODE_CONNECTED && conn->count_modes > 0) {
            for (int e = 0; e < conn->count_encoders && !found; ++e) {
                drmModeEncoder* enc = drmModeGetEncoder(fd, conn->encoders[e]);
                if (!enc) {
                    continue;
                }
                // possible_crtcs is a mask of positions in res->crtcs, not of CRTC ids: a mask of
                // 2 matches c = 1 and picks res->crtcs[1]. The break leaves this loop alone; the
                // outer two end through their !found conditions, after the encoder and connector
                // have been freed.
                for (int c = 0; c < res->count_crtcs; ++c) {
                    if (enc->possible_crtcs & (1u << c)) {
                        found = Output{conn->connector_id, res->crtcs[c], conn->modes[0]};
                        break;
                    }
                }
                drmModeFreeEncoder(enc);
            }
        }
        drmModeFreeConnector(conn);
    }
    // The counts are copied because the message below needs them after res is freed.
    int connectors = res->count_connectors;
    int crtcs = res->count_crtcs;
    drmModeFreeResources(res);
    if (!found) {
        return core::fail("no connected connector with a mode and a CRTC ({} connectors, {} CRTCs)",
                          connectors, crtcs);
    }
    return *found;
}

// Scans all cards afresh every 50 ms, since a card or its connector may turn up late. The deadline
// is tested after a scan, so even a timeout of 0 gives one full try.
core::Result<std::string> find_card(Screen screen, std::chrono::milliseconds timeout) {
    const Size want = screen_size(screen);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Emptied for each scan, so a failure lists the cards as the last scan found them.
        std::vector<std::string> seen;
        std::vector<std::string> cards;
        if (DIR* dir = ::opendir("/dev/dri")) {
            while (dirent* entry = ::readdir(dir)) {
                if (std::string_view(entry->d_name).starts_with("card")) {
                    cards.push_back(fmt::format("/dev/dri/{}", entry->d_name));
                }
            }
            ::closedir(dir);
        }
        // readdir promises no order; sorting makes the pick repeatable if two cards have the same
        // mode.
        std::sort(cards.begin(), cards.end());
        for (const auto& path : cards) {
            // Reading the resources needs no master; a transient one is
            // dropped with the descriptor.
            core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            if (!fd) {
                seen.push_back(fmt::format("{} ({})", path, core::os_error_text(errno)));
                continue;
            }
            auto out = find_output(fd.get());
            if (!out) {
                seen.push_back(fmt::format("{} ({})", path, out.error().message()));
                continue;
            }
            if (out->mode.hdisplay == want.width && out->mode.vdisplay == want.height) {
                return path;
            }
            seen.push_back(fmt::format("{} ({}x{})", path, out->mode.hdisplay, out->mode.vdisplay));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string list;
            for (const auto& s : seen) {
                list += list.empty() ? s : ", " + s;
            }
            return core::fail("no card drives a {}x{} connector (the {} screen); cards: {}",
                              want.width, want.height, screen_id(screen),
                              list.empty() ? "none" : list);
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Each member is set as soon as its step succeeds, so on an early return the destructor of b
// undoes exactly the steps that were done. The descriptor is borrowed and is not closed here.
core::Result<DumbBuffer> DumbBuffer::create(int fd, int width, int height) {
    DumbBuffer b;
    b.fd_ = fd;
    b.width_ = width;
    b.height_ = height;
    drm_mode_create_dumb create{};
    create.width = width;
    create.height = height;
    create.bpp = 32;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        return core::fail("CREATE_DUMB: {}", core::os_error_text(errno));
    }
    b.handle_ = create.handle;
    b.pitch_ = create.pitch;
    b.size_ = create.size;
    // The driver may pad rows, but a shorter pitch would make fill() run from one row into the
    // next. At 1080 pixels a row needs at least 4320 bytes.
    if (create.pitch < static_cast<std::uint32_t>(width) * 4) {
        return core::fail("CREATE_DUMB gave a pitch of {} for {} pixels", create.pitch, width);
    }
    drm_mode_map_dumb map{};
    map.handle = create.handle;
    // This maps nothing yet: it returns the offset that stands for the buffer when the same
    // descriptor is passed to mmap.
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        return core::fail("MAP_DUMB: {}", core::os_error_text(errno));
    }
    void* pixels = ::mmap(nullptr, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, map.offset);
    if (pixels == MAP_FAILED) {
        return core::fail("mmap of the dumb buffer: {}", core::os_error_text(errno));
    }
    b.pixels_ = pixels;
    // Depth 24 in 32 bits per pixel means XRGB8888, so the top byte of each word is ignored.
    if (drmModeAddFB(fd, width, height, 24, 32, create.pitch, create.handle, &b.fb_) != 0) {
        return core::fail("ADDFB: {}", core::os_error_text(errno));
    }
    return b;
}

// Takes over the kernel objects and leaves other with fd_ = -1, which makes its destructor return
// at once. Without that the framebuffer, mapping and handle would be released twice.
DumbBuffer::DumbBuffer(DumbBuffer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , width_(other.width_)
    , height_(other.height_)
    , handle_(std::exchange(other.handle_, 0))
    , pitch_(other.pitch_)
    , size_(other.size_)
    , pixels_(std::exchange(other.pixels_, nullptr))
    , fb_(std::exchange(other.fb_, 0)) {}

// Releases in the reverse order of create(), skipping what was never made. Removing a framebuffer
// that a CRTC still shows turns that CRTC off, so the buffer must live until the picture has been
// checked.
DumbBuffer::~DumbBuffer() {
    if (fd_ < 0) {
        return;
    }
    if (fb_) {
        drmModeRmFB(fd_, fb_);
    }
    if (pixels_) {
        ::munmap(pixels_, size_);
    }
    if (handle_) {
        drm_mode_destroy_dumb destroy{handle_};
        drmIoctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
}

void DumbBuffer::fill(const std::function<std::uint32_t(int x, int y)>& colour) {
    for (int y = 0; y < height_; ++y) {
        // Rows are stepped by pitch in bytes, not by width, because of possible padding.
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<char*>(pixels_) + y * pitch_);
        for (int x = 0; x < width_; ++x) {
            row[x] = colour(x, y); // XRGB8888: 0x00RRGGBB words
        }
    }
}

// Needs DRM master on fd, as any mode set does. The result is read back from the CRTC rather than
// taken from the return code alone.
core::Result<> show_framebuffer(int fd, const Output& output, std::uint32_t fb) {
    // Local copies, because drmModeSetCrtc takes pointers to non-const data while output is const.
    drmModeModeInfo mode = output.mode;
    std::uint32_t connector = output.connector;
    if (drmModeSetCrtc(fd, output.crtc, fb, 0, 0, &connector, 1, &mode) != 0) {
        return core::fail("SETCRTC: {}", core::os_error_text(errno));
    }
    drmModeCrtc* crtc = drmModeGetCrtc(fd, output.crtc);
    if (!crtc) {
        return core::fail("GETCRTC: {}", core::os_error_text(errno));
    }
    const bool took = crtc->buffer_id == fb && crtc->mode_valid &&
                      crtc->mode.hdisplay == output.mode.hdisplay &&
                      crtc->mode.vdisplay == output.mode.vdisplay;
    // The text is made before the CRTC record is freed, for the failure message after it.
    auto shown = fmt::format("fb {} in {}x{}{}", crtc->buffer_id, crtc->mode.hdisplay,
                             crtc->mode.vdisplay, crtc->mode_valid ? "" : " (no valid mode)");
    drmModeFreeCrtc(crtc);
    if (!took) {
        return core::fail("after SETCRTC of fb {} the CRTC scans out {}", fb, shown);
    }
    return {};
}

// Sends one request for all points, such as "pixels lower 40,1469", and reads one hex word per
// point, in the same order. A single bad word fails the whole call.
core::Result<std::vector<std::uint32_t>> screen_pixels(Screen screen,
                                                       const std::vector<Point>& points) {
    std::string request = fmt::format("pixels {}", screen_id(screen));
    for (const auto& p : points) {
        request += fmt::format(" {},{}", p.x, p.y);
    }
    auto reply = ask_host(request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    std::vector<std::uint32_t> colours;
    std::istringstream words(*reply);
    std::string word;
    while (words >> word) {
        std::uint32_t colour = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), colour, 16);
        // from_chars stops at the first character that is not a hex digit, so the end is checked
        // too: "ff00zz" is refused, and so is "0xff", which stops at the x.
        if (ec != std::errc() || end != word.data() + word.size()) {
            return core::fail("the host sent {} for a colour", core::quoted(word));
        }
        colours.push_back(colour);
    }
    // Callers pair colours with points by index, so a short or long reply cannot be used.
    if (colours.size() != points.size()) {
        return core::fail("the host sent {} colours for {} points", colours.size(), points.size());
    }
    return colours;
}

// Turns each point onto the portrait panel first: interface (150, 40) becomes column 40, row 1620
// - 1 - 150 = 1469.
core::Result<std::vector<std::uint32_t>> interface_pixels(const std::vector<Point>& points) {
    std::vector<Point> on_screen;
    on_screen.reserve(points.size());
    for (const auto& p : points) {
        on_screen.push_back(interface_to_lower(p));
    }
    return screen_pixels(Screen::Lower, on_screen);
}

// The index is 2 for the bottom half plus 1 for the right half. In 1080x1620 the point (540, 809)
// gives colour 1 and (539, 810) gives colour 2; an odd middle column or row belongs to the right
// or bottom.
std::uint32_t quadrant_colour(int x, int y, int w, int h, const Quadrants& colours) {
    const bool right = x >= w / 2;
    const bool bottom = y >= h / 2;
    return colours[(bottom ? 2 : 0) + (right ? 1 : 0)];
}

// For 1080x1620 these are (270, 405), (810, 405), (270, 1215) and (810, 1215), well away from the
// quadrants' edges.
std::vector<Point> quadrant_centres(int w, int h) {
    return {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
}

// The host's path is the text that ask_host leaves after removing "ok ".
core::Result<std::string> save_screen(Screen screen, std::string_view name) {
    return ask_host(fmt::format("screenshot {} {}", screen_id(screen), name));
}

} // namespace vanter::vm
