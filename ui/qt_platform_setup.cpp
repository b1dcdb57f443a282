#include "qt_platform_setup.hpp"

#include <optional>
#include <source_location>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QThread>
#include <QtGlobal>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "text_widths.hpp"

namespace vanter::ui {

namespace {

std::string platform_plugin;
EventLoop installed_loop;

// The interface is a small, mostly still picture: Qt Quick's software
// renderer draws it in a fraction of the start-up time and memory of an
// OpenGL context (on many desktops a software one, with its shader compiler),
// and the pixels that tests look at are the ones users see. A renderer that
// the user chose still wins.
void choose_renderer() {
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") &&
        qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
}

// While the application object is being created, a fatal message of Qt is
// the failure to create the interface application, reported at this site.
thread_local const char* fatal_prefix = "interface toolkit failure";
thread_local std::optional<std::source_location> toolkit_site;

void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QString flat = message;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const std::string text = flat.trimmed().toStdString();
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        return;
    case QtWarningMsg:
    case QtCriticalMsg:
        core::log("[warn] qt: {}", text);
        return;
    case QtFatalMsg: {
        std::string where = "<qt>:0:0";
        if (context.file) {
            where = fmt::format("{}:{}:0", context.file, context.line);
        } else if (toolkit_site) {
            where = fmt::format("{}:{}:{}", toolkit_site->file_name(), toolkit_site->line(),
                                toolkit_site->column());
        }
        core::panic_at(where, fmt::format("{}: {}", fatal_prefix, text));
    }
    }
}

} // namespace

void select_platform(std::string plugin_name) {
    platform_plugin = std::move(plugin_name);
}

void set_event_loop(EventLoop loop) {
    installed_loop = std::move(loop);
}

const EventLoop& event_loop() {
    return installed_loop;
}

void install_qt_message_handler() {
    qInstallMessageHandler(qt_message);
}

core::Result<> ensure_platform() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (app->thread() != QThread::currentThread()) {
            return core::fail("the interface platform already runs on another thread");
        }
        if (!qobject_cast<QGuiApplication*>(app)) {
            return core::fail("the running application object has no windowing platform");
        }
        return {};
    }
    // The application object lives for the rest of the process: posted
    // functions from other threads must always find it.
    static std::vector<std::string> storage;
    static std::vector<char*> argv;
    storage = {"vanter"};
    if (!platform_plugin.empty()) {
        storage.push_back("-platform");
        storage.push_back(platform_plugin);
    }
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    static int argc = int(storage.size());
    choose_renderer();
    fatal_prefix = "failed to create the interface application";
    toolkit_site = std::source_location::current();
    new QGuiApplication(argc, argv.data());
    fatal_prefix = "interface toolkit failure";
    toolkit_site.reset();
    return {};
}

} // namespace vanter::ui
