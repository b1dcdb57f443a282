/*
 * Gives tests in the guest a line to the host, a way to set the wall clock, and a reader for evdev
 * input. A request goes out as one marked line of output and its reply comes back as one line on
 * standard input, so requests must be made one at a time. For input, open_evdev_named finds a
 * node, drain empties it and read_key_events collects what follows; draining therefore belongs
 * before the keys are sent. Waits are measured on the steady clock, so set_wall_clock does not
 * disturb them.
 */
#include "guest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter::vm {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no timeout at all. Less than a
// millisecond left counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// The host's replies arrive on the serial console, which is our standard
// input; the terminal would echo them back to the host otherwise.
void stop_echo() {
    static bool done = false;
    termios t{};
    if (!done && tcgetattr(0, &t) == 0) {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &t);
    }
    // Set even if standard input is no terminal, so the change is tried once per process.
    done = true;
}

} // namespace

// A reply of "ok" gives an empty string, "ok /a/b.png" gives "/a/b.png", and any other line
// becomes an error that carries the host's words.
core::Result<std::string> ask_host(std::string_view request, std::chrono::seconds timeout) {
    stop_echo();
    // A late reply to an earlier request that gave up must not answer this one.
    tcflush(0, TCIFLUSH);
    // Sent after the flush, which could otherwise discard the reply to this very request.
    core::out("[vm-host] {}", request);
    auto deadline = Clock::now() + timeout;
    std::string reply;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return core::fail("no reply from the host to {} within {} s", core::quoted(request),
                              timeout.count());
        }
        // Reading single bytes stops right at the newline and takes nothing beyond it.
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return core::fail("the console closed while waiting for the host");
        }
        if (c == '\n') {
            break;
        }
        // A serial line may end in CR LF; a kept CR would make "ok" fail the comparison below.
        if (c != '\r') {
            reply += c;
        }
    }
    if (reply == "ok") {
        return std::string();
    }
    if (reply.starts_with("ok ")) {
        return reply.substr(3);
    }
    return core::fail("the host answered {}: {}", core::quoted(request), reply);
}

namespace {

core::Result<> ask_host_ok(std::string_view verb, std::string_view args) {
    auto reply = ask_host(fmt::format("{} {}", verb, args));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return {};
}

} // namespace

core::Result<> send_keys(std::string_view combos) {
    return ask_host_ok("send-key", combos);
}

core::Result<> key_down(std::string_view qcodes) {
    return ask_host_ok("key-down", qcodes);
}

core::Result<> key_up(std::string_view qcodes) {
    return ask_host_ok("key-up", qcodes);
}

// Splits the time into whole seconds and the rest: 1.25 s after the epoch gives tv_sec 1 and
// tv_nsec 250000000. The kernel refuses the call without the privilege to set the clock.
core::Result<> set_wall_clock(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
        return core::fail("clock_settime: {}", core::os_error_text(errno));
    }
    return {};
}

// Looks before it tests the deadline, so a timeout of 0 still checks once. Success means that the
// path exists, not that it can be opened.
bool wait_for_path(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (::access(path.c_str(), F_OK) != 0) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

core::Result<EvdevDevice> open_evdev_named(std::string_view name,
                                           std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::vector<std::string> seen;
    for (;;) {
        seen.clear();
        if (DIR* dir = ::opendir("/dev/input")) {
            while (dirent* entry = ::readdir(dir)) {
                std::string_view file = entry->d_name;
                if (!file.starts_with("event")) {
                    continue;
                }
                std::string path = fmt::format("/dev/input/{}", file);
                // Non-blocking, so that an empty queue gives -EAGAIN; drain and read_key_events
                // both rely on that to notice it.
                core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                libevdev* dev = nullptr;
                // A node that cannot be opened or read yet is skipped, and the next scan tries it
                // again.
                if (!fd || libevdev_new_from_fd(fd.get(), &dev) != 0) {
                    continue;
                }
                std::unique_ptr<libevdev, LibevdevFree> owned(dev);
                const char* found = libevdev_get_name(dev);
                seen.push_back(core::quoted(found ? found : ""));
                if (found && name == found) {
                    ::closedir(dir);
                    // The descriptor goes along with the libevdev handle, which reads from it but
                    // does not own it.
                    return EvdevDevice{path, std::move(fd), std::move(owned)};
                }
            }
            ::closedir(dir);
        }
        if (Clock::now() >= deadline) {
            std::string names;
            for (const auto& s : seen) {
                names += names.empty() ? s : ", " + s;
            }
            return core::fail("no evdev device named {} (found: {})", core::quoted(name),
                              names.empty() ? "none" : names);
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Reads until the queue is empty. If the kernel dropped events, libevdev reports SYNC and the loop
// reads the resync events until they run out, then returns to normal reading; an -EAGAIN or error
// there ends it.
void drain(EvdevDevice& device) {
    input_event ev;
    int flag = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
        int rc = libevdev_next_event(device.dev.get(), flag, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            flag = LIBEVDEV_READ_FLAG_SYNC;
        } else if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            continue;
        } else if (flag == LIBEVDEV_READ_FLAG_SYNC) {
            flag = LIBEVDEV_READ_FLAG_NORMAL;
        } else {
            return;
        }
    }
}

// Returns exactly count presses and releases in order, or an error that names those seen so far.
core::Result<std::vector<KeyEvent>> read_key_events(EvdevDevice& device, std::size_t count,
                                                    std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::vector<KeyEvent> events;
    while (events.size() < count) {
        input_event ev;
        int rc = libevdev_next_event(device.dev.get(), LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            // Value 2 is autorepeat, which depends on how long a key is held, so it is not
            // counted.
            if (ev.type == EV_KEY && ev.value != 2) {
                events.push_back({ev.code, ev.value,
                                  std::chrono::seconds(ev.input_event_sec) +
                                      std::chrono::microseconds(ev.input_event_usec)});
            }
            continue;
        }
        // Unlike in drain, this is a failure: a resync tells only the keys' final state, not the
        // presses and releases that were lost.
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            return core::fail("the kernel dropped events after {}", describe(events));
        }
        if (rc != -EAGAIN) {
            return core::fail("reading {}: {}", device.path, core::os_error_text(-rc));
        }
        // Polled only after -EAGAIN, because libevdev may hold events it has already read, and
        // poll would not see those. An interrupted poll just goes round again with the time left.
        pollfd p{device.fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready == 0) {
            return core::fail("{} of {} key events within {} ms: {}", events.size(), count,
                              timeout.count(), describe(events));
        }
    }
    return events;
}

std::string describe(const std::vector<KeyEvent>& events) {
    if (events.empty()) {
        return "none";
    }
    std::string text;
    for (const auto& e : events) {
        // Null for a code that libevdev has no name for, which is then shown by number. A usual
        // result reads "KEY_Q down, KEY_Q up".
        const char* name = libevdev_event_code_get_name(EV_KEY, e.code);
        if (!text.empty()) {
            text += ", ";
        }
        text += name ? std::string(name) : fmt::format("key {}", e.code);
        text += e.value ? " down" : " up";
    }
    return text;
}

} // namespace vanter::vm
