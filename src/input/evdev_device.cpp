#include "input/evdev_device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <libevdev/libevdev.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace vanter::input {

namespace {

class LibevdevDevice final : public EvdevDevice {
public:
    LibevdevDevice(core::UniqueFd fd, libevdev* dev)
        : fd_(std::move(fd))
        , dev_(dev) {}
    ~LibevdevDevice() override { libevdev_free(dev_); }

    std::optional<std::string> name() const override {
        const char* name = libevdev_get_name(dev_);
        if (name == nullptr || *name == '\0') {
            return std::nullopt;
        }
        return std::string(name);
    }

    std::expected<std::vector<AbsAxis>, int> abs_axes() const override {
        // libevdev asked the kernel for every axis when it opened the node.
        std::vector<AbsAxis> axes;
        for (unsigned code = 0; code <= ABS_MAX; ++code) {
            if (!libevdev_has_event_code(dev_, EV_ABS, code)) {
                continue;
            }
            if (const input_absinfo* info = libevdev_get_abs_info(dev_, code)) {
                axes.push_back({static_cast<std::uint16_t>(code), *info});
            }
        }
        return axes;
    }

    int next_event(unsigned flags, input_event& ev) override {
        return libevdev_next_event(dev_, flags, &ev);
    }

    int wait_readable(int timeout_ms) override {
        // Events libevdev already holds (read ahead during a resync) are
        // not in the kernel's queue any more.
        if (libevdev_has_event_pending(dev_) > 0) {
            return 1;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        return ready < 0 ? -errno : ready;
    }

    // The ioctl itself rather than libevdev_grab, which keeps its own view
    // of the grab and skips a repeated request: the kernel's answer is what
    // the caller reports.
    int grab(bool exclusive) override {
        return ::ioctl(fd_.get(), EVIOCGRAB, exclusive ? 1 : 0) < 0 ? -errno : 0;
    }

private:
    core::UniqueFd fd_;
    libevdev* dev_;
};

} // namespace

std::expected<std::unique_ptr<EvdevDevice>, int> open_evdev_device(const std::string& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(-errno);
    }
    libevdev* dev = nullptr;
    if (const int rc = libevdev_new_from_fd(fd.get(), &dev); rc < 0) {
        return std::unexpected(rc);
    }
    return std::make_unique<LibevdevDevice>(std::move(fd), dev);
}

std::optional<FoundDevice> find_input_device(const std::string& input_dir, const EvdevOpener& open,
                                             const std::function<bool(std::string_view)>& matches) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(input_dir.c_str()), ::closedir);
    if (!dir) {
        return std::nullopt;
    }
    const std::string prefix = input_dir.ends_with('/') ? input_dir : input_dir + '/';
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            // The end of the directory, or an entry that could not be read.
            return std::nullopt;
        }
        std::string path = prefix + entry->d_name;
        if (!core::is_valid_utf8(path) || path.find("event") == std::string::npos) {
            continue;
        }
        auto device = open(path);
        if (!device) {
            continue;
        }
        auto name = (*device)->name();
        if (name && matches(*name)) {
            return FoundDevice{std::move(path), std::move(*name)};
        }
    }
}

std::expected<std::vector<input_event>, int> read_batch(EvdevDevice& device) {
    std::vector<input_event> batch;
    auto failed = [&](int rc) -> std::expected<std::vector<input_event>, int> {
        if (batch.empty()) {
            return std::unexpected(rc);
        }
        return batch;
    };
    for (;;) {
        input_event ev{};
        int rc = device.next_event(LIBEVDEV_READ_FLAG_NORMAL, ev);
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            batch.push_back(ev);
            continue;
        }
        if (rc == -EAGAIN) {
            return batch;
        }
        if (rc != LIBEVDEV_READ_STATUS_SYNC) {
            return failed(rc);
        }
        // Events were dropped: libevdev has asked the kernel for the
        // device's state and hands out the difference, as events ending
        // with a SYN_REPORT, before anything newer.
        for (;;) {
            rc = device.next_event(LIBEVDEV_READ_FLAG_SYNC, ev);
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                batch.push_back(ev);
                continue;
            }
            if (rc == -EAGAIN) {
                break;
            }
            return failed(rc);
        }
    }
}

bool device_gone(int errnum, const std::string& path) {
    struct stat st {};
    return errnum == ENODEV || (::stat(path.c_str(), &st) < 0 && errno == ENOENT);
}

InputDirWatch::InputDirWatch(const std::string& input_dir)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    , next_look_(std::chrono::steady_clock::now()) {
    // A node appears (IN_CREATE), or becomes readable once its permissions
    // are set (IN_ATTRIB).
    if (fd_ && ::inotify_add_watch(fd_.get(), input_dir.c_str(),
                                   IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
        fd_.reset();
    }
}

bool InputDirWatch::wait(int timeout_ms) {
    using namespace std::chrono;
    if (!fd_) {
        const auto now = steady_clock::now();
        auto until = next_look_;
        if (timeout_ms >= 0) {
            until = std::min(until, now + milliseconds(timeout_ms));
        }
        std::this_thread::sleep_until(until);
        if (steady_clock::now() < next_look_) {
            return false;
        }
        next_look_ = steady_clock::now() + seconds(1);
        return true;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        // From now on once a second, as without inotify.
        fd_.reset();
        return true;
    }
    if (ready == 0) {
        return false;
    }
    alignas(inotify_event) char events[4096];
    while (::read(fd_.get(), events, sizeof events) > 0) {
    }
    return true;
}

} // namespace vanter::input
