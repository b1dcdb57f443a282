#pragma once
// Game mode's evdev input devices: the device seam both reader threads use,
// the search of the input directory that finds the touch panel and the
// physical keyboard, the synchronised read of a batch of events, and the
// wait for a device that went to come back.

#include <linux/input.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace vanter::input {

// One supported absolute axis and what the kernel says of it.
struct AbsAxis {
    std::uint16_t code = 0;
    input_absinfo info{};
};

// An evdev device node opened for reading: the one place where the input
// threads meet the kernel. Production wraps libevdev on a non-blocking node;
// tests script it. Errors are negative errno values.
class EvdevDevice {
public:
    virtual ~EvdevDevice() = default;

    // The device's name; none when it reports none.
    virtual std::optional<std::string> name() const = 0;
    // The supported absolute axes in ascending code order, or -errno when
    // the query fails.
    virtual std::expected<std::vector<AbsAxis>, int> abs_axes() const = 0;
    // libevdev_next_event's contract: LIBEVDEV_READ_STATUS_SUCCESS or
    // LIBEVDEV_READ_STATUS_SYNC with ev filled in, -EAGAIN when nothing is
    // queued, another -errno when the read fails.
    virtual int next_event(unsigned flags, input_event& ev) = 0;
    // Waits up to timeout_ms (-1: no limit) for events: 1 when readable (or
    // failed, which the next read reports), 0 on the time-out, -errno.
    virtual int wait_readable(int timeout_ms) = 0;
    // EVIOCGRAB with 1 or 0, as the kernel answers it: 0 or -errno.
    virtual int grab(bool exclusive) = 0;
};

using EvdevOpener =
    std::function<std::expected<std::unique_ptr<EvdevDevice>, int>(const std::string& path)>;

// Opens the real node at path, read-only and close-on-exec.
std::expected<std::unique_ptr<EvdevDevice>, int> open_evdev_device(const std::string& path);

struct FoundDevice {
    std::string path;
    std::string name;
};

// Walks input_dir in the order the directory yields its entries and stops at
// the first event device whose name satisfies matches. An entry whose path
// is not UTF-8 or does not hold "event" is skipped, and so is a device that
// cannot be opened or has no name; a directory that cannot be read, or an
// entry that cannot, ends the search with nothing. The device is closed
// again before this returns.
std::optional<FoundDevice> find_input_device(const std::string& input_dir, const EvdevOpener& open,
                                             const std::function<bool(std::string_view)>& matches);

// Takes every event queued on the device, in order, without waiting. After
// a dropped-events report the device's state is resynchronised, and its
// changes come next in the batch, as the events that make them. A failed
// read is returned as -errno, unless events came before it in this batch:
// those are returned, and a lasting failure shows at the next call.
std::expected<std::vector<input_event>, int> read_batch(EvdevDevice& device);

// Whether a failed read (errnum) means that the device is gone: the kernel
// says so (ENODEV), or its node at path has been removed.
bool device_gone(int errnum, const std::string& path);

// Watches an input directory for device nodes that appear or change, so
// that a thread that lost its device waits for it without looking again
// and again. Set it up before looking, so that a node that comes meanwhile
// is not missed. Without inotify, it says to look again once a second.
class InputDirWatch {
public:
    explicit InputDirWatch(const std::string& input_dir);

    // Waits up to timeout_ms (-1: no limit) for a change: true when there
    // was one (look again), false on the time-out.
    bool wait(int timeout_ms);

private:
    core::UniqueFd fd_;
    std::chrono::steady_clock::time_point next_look_;
};

} // namespace vanter::input
