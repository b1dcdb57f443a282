#include "backend/drm_platform/touch.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "types/screen.hpp"

namespace vanter::backend::drm_platform {

namespace {

// Turns the panel's single-touch reports into landscape touches. The panel
// is portrait: its y axis runs right to left along the interface's x, its x
// axis top to bottom along the interface's y. Both axes start at 0.
class TouchDecoder {
public:
    TouchDecoder(float x_range, float y_range, float w, float h, bool log_positions)
        : x_range_(x_range)
        , y_range_(y_range)
        , w_(w)
        , h_(h)
        , log_positions_(log_positions) {}

    void set_ranges(float x_range, float y_range) {
        x_range_ = x_range;
        y_range_ = y_range;
    }

    // The panel went away: a touch that was down ends here, and what was
    // pending of an unfinished report is dropped.
    void lift(const core::UnboundedSender<TouchEvent>& tx) {
        if (touching_) {
            core::log("[touch] UP");
            (void)tx.try_send({TouchEvent::Kind::Up, 0, 0});
            touching_ = false;
        }
        down_pending_ = false;
        up_pending_ = false;
    }

    void feed(const input_event& ev, const core::UnboundedSender<TouchEvent>& tx) {
        switch (ev.type) {
        case EV_KEY:
            if (ev.code == BTN_TOUCH) {
                // 0 is a release, and so is anything but 1 (a repeat, 2).
                (ev.value == 1 ? down_pending_ : up_pending_) = true;
            }
            break;
        case EV_ABS:
            if (ev.code == ABS_X) {
                raw_x_ = static_cast<float>(ev.value);
            } else if (ev.code == ABS_Y) {
                raw_y_ = static_cast<float>(ev.value);
            }
            break;
        case EV_SYN:
            end_report(tx);
            break;
        default:
            break;
        }
    }

private:
    void end_report(const core::UnboundedSender<TouchEvent>& tx) {
        const float x = (1.0f - raw_y_ / y_range_) * w_;
        const float y = (raw_x_ / x_range_) * h_;
        // A receiver that is gone drops the touch; reading goes on.
        bool reported = false;
        if (down_pending_) {
            if (log_positions_) {
                core::log("[touch] DOWN raw=({},{}) logical=({:.0f},{:.0f})", raw_x_, raw_y_, x, y);
            }
            (void)tx.try_send({TouchEvent::Kind::Down, x, y});
            touching_ = true;
            reported = true;
        }
        // A press and a release in one report are a quick tap: its release
        // follows at once, or it would land after the next touch's press.
        if (up_pending_) {
            core::log("[touch] UP");
            (void)tx.try_send({TouchEvent::Kind::Up, 0, 0});
            touching_ = false;
            reported = true;
        }
        if (!reported && touching_) {
            (void)tx.try_send({TouchEvent::Kind::Motion, x, y});
        }
        down_pending_ = false;
        up_pending_ = false;
    }

    float x_range_;
    float y_range_;
    const float w_;
    const float h_;
    const bool log_positions_;
    float raw_x_ = 0;
    float raw_y_ = 0;
    bool down_pending_ = false;
    bool up_pending_ = false;
    bool touching_ = false;
};

// The panel's ranges: the maxima of its ABS_X and ABS_Y axes, each printed;
// an axis the panel does not report, or one whose range is unusable, keeps
// the range it had.
void read_ranges(const input::EvdevDevice& device, float& x_range, float& y_range) {
    if (auto axes = device.abs_axes()) {
        for (const auto& axis : *axes) {
            // A range of 0 or less would put every touch at infinity.
            const bool usable = axis.info.maximum > 0;
            if (axis.code == ABS_X) {
                core::log("[touch] ABS_X max = {}", axis.info.maximum);
                x_range = usable ? static_cast<float>(axis.info.maximum) : x_range;
            } else if (axis.code == ABS_Y) {
                core::log("[touch] ABS_Y max = {}", axis.info.maximum);
                y_range = usable ? static_cast<float>(axis.info.maximum) : y_range;
            }
        }
    }
    core::log("[touch] reading events (panel range: 0..{} x 0..{})", x_range, y_range);
}

struct OpenedPanel {
    std::string path;
    std::unique_ptr<input::EvdevDevice> device;
};

// Waits, without a line of its own, until a panel that start-up would have
// taken is there again, and opens it.
OpenedPanel find_panel_again(const std::string& input_dir, const input::EvdevOpener& open) {
    input::InputDirWatch watch(input_dir);
    for (;;) {
        if (auto path = find_touch_panel(input_dir, open)) {
            if (auto device = open(*path)) {
                return {std::move(*path), std::move(*device)};
            }
        }
        watch.wait(-1);
    }
}

void read_panel(const core::UnboundedSender<TouchEvent>& tx, std::string path, float w, float h,
                const input::EvdevOpener& open, const std::string& input_dir) {
    auto opened = open(path);
    if (!opened) {
        core::log("[touch] failed to open {}: {}", core::quoted(path),
                  core::os_error_text(-opened.error()));
        return;
    }
    std::unique_ptr<input::EvdevDevice> device = std::move(*opened);
    // Where the panel tells no usable range: one step a pixel.
    float x_range = types::kScreenPortrait.width;
    float y_range = types::kScreenPortrait.height;
    read_ranges(*device, x_range, y_range);

    TouchDecoder decoder(x_range, y_range, w, h, touch_positions_logged());
    for (;;) {
        int rc = device->wait_readable(-1);
        if (rc == -EINTR) {
            continue;
        }
        std::expected<std::vector<input_event>, int> batch = std::unexpected(rc);
        if (rc >= 0) {
            batch = input::read_batch(*device);
        }
        if (!batch && input::device_gone(-batch.error(), path)) {
            // Re-created across a suspend or a controller reset: the touch
            // that was down ends here, and reading goes on on the new one.
            device.reset();
            core::log("[touch] device lost: {}", core::quoted(path));
            decoder.lift(tx);
            OpenedPanel again = find_panel_again(input_dir, open);
            path = std::move(again.path);
            device = std::move(again.device);
            read_ranges(*device, x_range, y_range);
            decoder.set_ranges(x_range, y_range);
            continue;
        }
        if (!batch) {
            core::log("[touch] read error: {}", core::os_error_text(-batch.error()));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        for (const auto& ev : *batch) {
            decoder.feed(ev, tx);
        }
    }
}

std::string rounded(float v) {
    return fmt::format("{:.0f}", v);
}

} // namespace

bool touch_positions_logged() {
    const char* value = std::getenv("VANTER_DEBUG_TOUCH");
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> find_touch_panel(const std::string& input_dir,
                                            const input::EvdevOpener& open) {
    auto found = input::find_input_device(input_dir, open, [](std::string_view name) {
        return name.find("Goodix") != std::string_view::npos;
    });
    if (!found) {
        return std::nullopt;
    }
    core::log("[touch] found Goodix at {}: {}", core::quoted(found->path), found->name);
    return std::move(found->path);
}

std::optional<std::string> find_touch_panel(const std::string& input_dir) {
    return find_touch_panel(input_dir, input::open_evdev_device);
}

void spawn_touch_thread(core::UnboundedSender<TouchEvent> tx, std::string path, std::uint32_t w,
                        std::uint32_t h, const std::string& input_dir, input::EvdevOpener open) {
    auto started = core::spawn_thread(
        std::nullopt, [tx = std::move(tx), path = std::move(path), w = static_cast<float>(w),
                       h = static_cast<float>(h), input_dir,
                       open = std::move(open)] { read_panel(tx, path, w, h, open, input_dir); });
    if (!started) {
        core::panic("failed to spawn touch thread");
    }
}

void spawn_touch_thread(core::UnboundedSender<TouchEvent> tx, std::string path, std::uint32_t w,
                        std::uint32_t h, const std::string& input_dir) {
    spawn_touch_thread(std::move(tx), std::move(path), w, h, input_dir, input::open_evdev_device);
}

TouchRouter::TouchRouter(PointerSink& interface,
                         core::EventLoopSender<compositor::TouchEvent> client)
    : interface_(interface)
    , client_(std::move(client))
    , log_positions_(touch_positions_logged()) {}

void TouchRouter::route(const TouchEvent& event, bool client_seen, int current_tab) {
    using compositor::TouchPhase;
    switch (event.kind) {
    case TouchEvent::Kind::Down: {
        const bool on_app_tab = current_tab == 2;
        if (log_positions_) {
            core::log("[touch-dispatch] DOWN at ({},{}) client_active={} on_app_tab={}",
                      rounded(event.x), rounded(event.y), client_seen, on_app_tab);
        }
        finger_down_ = true;
        if (client_seen && on_app_tab && types::kClientBand.contains(event.y)) {
            // A failed send means the compositor has ended; nothing to do.
            (void)client_.send(
                {event.x, double(event.y - types::kClientBand.top), TouchPhase::Down});
            to_client_ = true;
            return;
        }
        if (log_positions_) {
            core::log("[touch-dispatch] interface press at ({},{})", rounded(event.x),
                      rounded(event.y));
        }
        to_client_ = false;
        last_x_ = event.x;
        last_y_ = event.y;
        interface_.press(event.x, event.y);
        return;
    }
    case TouchEvent::Kind::Motion:
        if (!finger_down_) {
            return;
        }
        if (to_client_) {
            // The band is not looked at: the gesture follows the finger.
            (void)client_.send(
                {event.x, double(event.y - types::kClientBand.top), TouchPhase::Motion});
            return;
        }
        last_x_ = event.x;
        last_y_ = event.y;
        interface_.move(event.x, event.y);
        return;
    case TouchEvent::Kind::Up:
        if (to_client_) {
            (void)client_.send({0, 0, TouchPhase::Up});
            to_client_ = false;
            finger_down_ = false;
            return;
        }
        finger_down_ = false;
        interface_.release(last_x_, last_y_);
        return;
    }
}

void TouchRouter::clear_client_flag() {
    to_client_ = false;
}

} // namespace vanter::backend::drm_platform
