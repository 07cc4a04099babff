// The tray program's life: "-endtask", the hidden window, the single instance, the
// notification icon and the one-second poll, the message loop, and the clean-up.
#pragma once

#include <string>

namespace traymon {

enum class MutexResult { Created, AlreadyExists, Failed };

// What the program's life needs of the system and the toolkit.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    // The hidden window "WendraxServiceManager" (class and title), target of "-endtask".
    virtual bool CreateWindow() = 0;
    virtual void DestroyWindow() = 0;
    // The mutex "WendraxServiceManager", initially owned, with the open descriptor.
    virtual MutexResult CreateInstanceMutex() = 0;
    virtual void ReleaseInstanceMutex() = 0;
    virtual void LoadIcons() = 0;
    virtual void DestroyIcons() = 0;
    // Adds the notification icon with its tip; false when there is no notification area.
    virtual bool AddIcon(int iconId, const std::string& tip) = 0;
    virtual void DeleteIcon() = 0;
    virtual void StartTimer(int timerId, int periodMs) = 0;
    virtual void KillTimer(int timerId) = 0;
    // Runs until a quit is posted; the quit's exit code.
    virtual int RunMessageLoop() = 0;
    // Says on standard error why the program ends.
    virtual void ReportError(const std::string& text) = 0;
    // The system's reason for the last failed CreateWindow or CreateInstanceMutex ("" when
    // it has none).
    virtual std::string LastFailure() { return ""; }
};

// How "-endtask" ended.
enum class EndTaskResult { NoInstance, Ended, TimedOut };

// What ending the other instance needs.
class EndTaskHost {
public:
    virtual ~EndTaskHost() = default;
    // Posts WM_DESTROY to the window "WendraxServiceManager"; false when there is none.
    virtual bool PostDestroyToInstance() = 0;
    // Opens or makes the mutex, not owned, and waits at most timeoutMs to own it; true
    // when it was owned (the other instance has ended), then releases it.
    virtual bool WaitForInstanceMutex(unsigned timeoutMs) = 0;
};

// Bound of the wait for the other instance: a wedged instance must not hang the caller.
constexpr unsigned kEndTaskWaitMs = 30000;

EndTaskResult EndOtherInstance(EndTaskHost& host, unsigned timeoutMs = kEndTaskWaitMs);

// Whether the command line is "-endtask" (the whole line, ignoring case).
bool IsEndTaskCommand(const std::string& commandLine);

// The program without "-endtask": the window, the icons, the single instance, the icon and
// the timer, the loop. 0 when another instance runs (it exits silently); 1 when there is
// no notification area or the window cannot be made; else the loop's exit code.
int RunTray(TrayHost& host);

}  // namespace traymon
