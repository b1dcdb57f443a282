#include "desktop_end.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <QQuickWindow>
#include <QSocketNotifier>
#include <QString>

#include "app_handle.hpp"
#include "backend/app_launcher.hpp"
#include "core/panic.hpp"

namespace vanter {

namespace {

sigset_t end_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

QtMessageHandler next_message_handler = nullptr;

// Qt's platform plugins end the process themselves when the display's
// connection breaks, right after this warning; Wayland's with _exit, which
// no exit handler sees.
void watch_for_lost_display(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    if (next_message_handler) {
        next_message_handler(type, context, message);
    }
    if (type == QtWarningMsg && (message.startsWith(QLatin1String("The X11 connection broke")) ||
                                 message.startsWith(QLatin1String("The Wayland connection")))) {
        backend::stop_started_apps();
    }
}

void stop_apps() {
    backend::stop_started_apps();
}

} // namespace

core::Result<EndSignals> EndSignals::block() {
    const sigset_t set = end_signal_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return core::fail("cannot block the end signals: {}", core::os_error_text(rc));
    }
    core::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd) {
        return core::fail("cannot watch the end signals: {}", core::os_error_text(errno));
    }
    return EndSignals(std::move(fd));
}

void EndSignals::watch(ui::App& app) {
    QQuickWindow* window = &app.window();
    // A child of the window: it goes with the App.
    auto* notifier = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [fd = fd_.get(), window] {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
        }
        window->close();
    });
}

void guard_exit_roads() {
    ::on_exit(
        [](int status, void*) {
            stop_apps();
            // As the ordinary end: other threads may still be working, so
            // no static destructors.
            std::fflush(nullptr);
            ::_exit(status);
        },
        nullptr);
    next_message_handler = qInstallMessageHandler(watch_for_lost_display);
    core::set_process_end_hook(stop_apps);
}

} // namespace vanter
