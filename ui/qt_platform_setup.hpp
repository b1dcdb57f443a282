#pragma once
// The one place where the interface platform is chosen, before any
// QGuiApplication exists. Desktop mode takes Qt's default windowing backend
// (or QT_QPA_PLATFORM); game mode names its own platform plugin first. Desktop
// mode renders with Qt Quick's software renderer unless QT_QUICK_BACKEND or
// QSG_RHI_BACKEND names another.

#include <functional>
#include <string>

#include "core/error.hpp"

namespace vanter::ui {

// Names the Qt platform plugin to use when ensure_platform() creates the
// application object. Only has an effect before that.
void select_platform(std::string plugin_name);

// The event loop that App::run enters once the window is shown, installed by
// a platform that brings its own (game mode's render loop); without one,
// App::run runs QGuiApplication::exec.
using EventLoop = std::function<core::Result<>()>;
void set_event_loop(EventLoop loop);
const EventLoop& event_loop();

// Makes sure the calling thread has the interface platform: uses the one
// already running on this thread, fails when one runs on another thread,
// and otherwise creates it. A backend that Qt cannot start ends the program
// through the panic hook (Qt reports it as a fatal message).
core::Result<> ensure_platform();

// Routes Qt's messages: fatal ones through the panic hook, warnings and
// critical ones as "[warn]" lines, debug and info dropped.
void install_qt_message_handler();

} // namespace vanter::ui
