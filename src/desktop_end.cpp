#include "desktop_end.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <QQuickWindow>
#include <QSocketNotifier>
#include <QString>

#include "backend/app_launcher.hpp"
#include "core/end_signals.hpp"
#include "core/panic.hpp"
#include "ui/app_handle.hpp"

namespace vanter {

namespace {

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
    auto fd = core::block_end_signals();
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return EndSignals(std::move(*fd));
}

void EndSignals::watch(ui::App& app) {
    QQuickWindow* window = &app.window();
    // A child of the window: it goes with the App.
    auto* notifier = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [fd = fd_.get(), window] {
        while (core::take_end_signal(fd)) {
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
