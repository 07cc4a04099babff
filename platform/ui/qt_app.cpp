/*
 * Checks for a display before Qt starts, then owns the application object whose event loop runs
 * queued calls and timers. HaveDisplay comes first, then a QtApp, then posted work and timers. Run
 * blocks until Quit ends the loop with a code.
 */
#include "platform/ui/qt_app.h"

#include <QApplication>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>

namespace wxui {

bool HaveDisplay(std::string& why) {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return true;
    why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set: no desktop session)";
    return false;
}

QtApp::QtApp(int& argc, char** argv) : app_(std::make_unique<QApplication>(argc, argv)) {
    // The tray program lives without any open window.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtApp::~QtApp() = default;

int QtApp::Run() { return QApplication::exec(); }

void QtApp::Quit(int exitCode) { QApplication::exit(exitCode); }

bool QtApp::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtApp::PostToUi(std::function<void()> fn) {
    // Queued even for a caller already on the UI thread, so fn runs after the current handler
    // returns.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

QtPeriodicTimer::QtPeriodicTimer() = default;
QtPeriodicTimer::~QtPeriodicTimer() = default;

void QtPeriodicTimer::Start(int periodMs, std::function<void()> fn) {
    // Replaces a running timer, so a second Start changes the period and callback instead of
    // adding a timer.
    timer_ = std::make_unique<QTimer>();
    // A coarse timer: a one-second poll needs no precision, and the system may batch
    // wake-ups.
    timer_->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, std::move(fn));
    timer_->start(periodMs);
}

void QtPeriodicTimer::Stop() { timer_.reset(); }

}  // namespace wxui
