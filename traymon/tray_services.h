// What the tray program needs of the service layer, as one interface: the running test,
// the service manager's start and stop, the console-mode window of a service, starting a
// service program by hand, and whether the host application runs. The rules call only
// this, so tests drive them with a recording fake; SystemTrayServices is the real one.
#pragma once

#include <string>

#include "platform/os/wintypes.h"

namespace traymon {

class TrayServices {
public:
    virtual ~TrayServices() = default;
    // IsServiceRunningEx of the service host framework.
    virtual bool IsServiceRunningEx(const char* serviceName, const char* kernelObjectName,
                                    bool requireRunning) = 0;
    // 2 with a service manager, 1 without.
    virtual u32 PlatformId() = 0;
    // Opens the manager and the service and starts it without arguments; results ignored.
    virtual void StartService(const char* serviceName) = 0;
    // Opens the manager and the service and sends it the stop control; results ignored.
    virtual void ControlStop(const char* serviceName) = 0;
    // Posts WM_DESTROY to the window whose class and title are the service name (a service
    // program running in console mode), when there is one.
    virtual void PostDestroyToWindow(const char* serviceName) = 0;
    // Starts the installed program (a bare program name, looked up beside the tray program,
    // never through the search path) with one argument, detached; nothing waits for it.
    virtual void RunCommandLine(const char* program, const char* argument) = 0;
    // A window of the host application's class exists.
    virtual bool IsHostApplicationRunning() = 0;
};

// The operating system's: the service host framework and the platform layer.
class SystemTrayServices final : public TrayServices {
public:
    // programFolder: where the service programs are found (normally the tray program's).
    explicit SystemTrayServices(std::string programFolder);
    bool IsServiceRunningEx(const char* serviceName, const char* kernelObjectName, bool requireRunning) override;
    u32 PlatformId() override;
    void StartService(const char* serviceName) override;
    void ControlStop(const char* serviceName) override;
    void PostDestroyToWindow(const char* serviceName) override;
    void RunCommandLine(const char* program, const char* argument) override;
    bool IsHostApplicationRunning() override;

private:
    std::string programFolder_;
};

// The folder of the running program ("" when unknown).
std::string OwnProgramFolder();

}  // namespace traymon

#include "traymon/tray_program.h"

namespace traymon {

// Ends the other instance through its window and its mutex, in the current state root.
class SystemEndTaskHost final : public EndTaskHost {
public:
    bool PostDestroyToInstance() override;
    bool WaitForInstanceMutex(unsigned timeoutMs) override;
};

}  // namespace traymon
