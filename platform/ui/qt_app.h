// The Qt application of a desktop program: whether there is a display to run on, the
// application object, work handed to the UI thread from other threads, and timers.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QApplication;
class QTimer;

namespace wxui {

// Whether Qt can reach a display: a platform was chosen (QT_QPA_PLATFORM), or an X or
// Wayland session is there. Without one, Qt would end the process; why says what is
// missing.
bool HaveDisplay(std::string& why);

class QtApp {
public:
    // Needs HaveDisplay(); argc and argv must outlive the object.
    QtApp(int& argc, char** argv);
    ~QtApp();
    QtApp(const QtApp&) = delete;
    QtApp& operator=(const QtApp&) = delete;

    // Runs the event loop until Quit; Quit's code.
    int Run();
    void Quit(int exitCode);
    // Whether a notification area (system tray) is there.
    static bool TrayAvailable();
    // Runs fn on the UI thread, from any thread (queued).
    static void PostToUi(std::function<void()> fn);

private:
    std::unique_ptr<QApplication> app_;
};

// A timer on the UI thread calling fn every periodMs until stopped or destroyed.
class QtPeriodicTimer {
public:
    QtPeriodicTimer();
    ~QtPeriodicTimer();
    void Start(int periodMs, std::function<void()> fn);
    void Stop();

private:
    std::unique_ptr<QTimer> timer_;
};

}  // namespace wxui
