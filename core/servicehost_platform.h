// The operating-system services the service host framework stands on, as one interface:
// the service manager, named mutexes, hidden-window endpoints and their message loop,
// message boxes and the version of the platform. The framework reaches the system only
// through this interface, so its command-line dispatch and life cycle can be driven by a
// recording fake; the real implementation forwards to the platform layer.
//
// The calls keep the shapes and the Windows error numbers (through wxos::GetLastError) of
// the service manager the programs were written against.
#pragma once

#include <string>
#include <vector>

#include "platform/os/wintypes.h"

namespace wxsvc {

// Opaque handles of the interface; null is "none".
using ScHandle = void*;         // service manager or service
using StatusHandle = void*;     // registration of a control handler
using MutexHandle = void*;      // named mutex
using WindowHandle = u64;       // hidden-window endpoint

// Service states, controls, types and rights (the numbers of the original service manager).
constexpr u32 SERVICE_STOPPED = 1;
constexpr u32 SERVICE_START_PENDING = 2;
constexpr u32 SERVICE_STOP_PENDING = 3;
constexpr u32 SERVICE_RUNNING = 4;

constexpr u32 SERVICE_CONTROL_STOP = 1;
constexpr u32 SERVICE_CONTROL_INTERROGATE = 4;
constexpr u32 SERVICE_CONTROL_SHUTDOWN = 5;
constexpr u32 SERVICE_ACCEPT_STOP = 1;
constexpr u32 SERVICE_ACCEPT_SHUTDOWN = 4;

constexpr u32 SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr u32 SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr u32 SERVICE_AUTO_START = 2;
constexpr u32 SERVICE_DEMAND_START = 3;
constexpr u32 SERVICE_ERROR_NORMAL = 1;

constexpr u32 SC_MANAGER_CONNECT = 0x0001;
constexpr u32 SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr u32 SERVICE_QUERY_STATUS = 0x0004;
constexpr u32 SERVICE_START = 0x0010;
constexpr u32 SERVICE_STOP = 0x0020;
constexpr u32 SERVICE_DELETE = 0x10000;  // DELETE
constexpr u32 SERVICE_ALL_ACCESS = 0xF01FF;

constexpr u32 ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr u32 ERROR_PROCESS_ABORTED = 1067;
constexpr u32 ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct ServiceStatus {
    u32 serviceType = 0;
    u32 currentState = 0;
    u32 controlsAccepted = 0;
    u32 win32ExitCode = 0;
    u32 serviceSpecificExitCode = 0;
    u32 checkPoint = 0;
    u32 waitHint = 0;
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using ControlHandlerFunction = void (*)(u32 control);

// Window messages the framework uses.
constexpr u32 WM_CREATE = 0x0001;
constexpr u32 WM_DESTROY = 0x0002;
constexpr u32 WM_QUIT = 0x0012;

using WindowProcedure = i64 (*)(WindowHandle window, u32 message, u64 wParam, i64 lParam);

struct WindowMessage {
    WindowHandle window = 0;
    u32 message = 0;
    u64 wParam = 0;
    i64 lParam = 0;
};

// Message-box flags.
constexpr u32 MB_ICONWARNING = 0x30;
constexpr u32 MB_SYSTEMMODAL = 0x1000;
constexpr u32 MB_SETFOREGROUND = 0x10000;

class ServiceHostPlatform {
public:
    virtual ~ServiceHostPlatform() = default;

    // --- platform and process
    virtual u32 PlatformId() = 0;  // 1 without services, 2 with
    virtual void Version(u32& major, u32& minor) = 0;
    // The ProductSuite test of old versions: whether the first string of that value is
    // "Terminal Server"; and the suite test of version 5.0 (false when unavailable).
    virtual bool ProductSuiteIsTerminalServer() = 0;
    virtual bool VerifyTerminalSuite() = 0;
    // Full path of the running program; false with the last error set when unknown.
    virtual bool ModuleFileName(std::string& path) = 0;
    virtual void Sleep(u32 milliseconds) = 0;
    virtual void MessageBox(const std::string& text, const std::string& title, u32 flags) = 0;
    // The call that lets a process of the family without services survive the user's
    // logoff; false when the entry point is missing.
    virtual bool RegisterServiceProcess() = 0;

    // --- service manager (failures return null/false and set the last error)
    virtual bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction main) = 0;
    virtual StatusHandle RegisterServiceCtrlHandler(const char* serviceName,
                                                    ControlHandlerFunction handler) = 0;
    virtual bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) = 0;
    virtual ScHandle OpenSCManager(u32 access) = 0;
    virtual ScHandle CreateService(ScHandle manager, const char* serviceName, const char* displayName,
                                   u32 access, u32 serviceType, u32 startType, u32 errorControl,
                                   const char* imagePath, const char* dependencies) = 0;
    virtual ScHandle OpenService(ScHandle manager, const char* serviceName, u32 access) = 0;
    virtual bool DeleteService(ScHandle service) = 0;
    virtual bool StartService(ScHandle service, const std::vector<std::string>& arguments) = 0;
    virtual bool ControlService(ScHandle service, u32 control, ServiceStatus* status) = 0;
    virtual bool QueryServiceStatus(ScHandle service, ServiceStatus* status) = 0;
    virtual void CloseServiceHandle(ScHandle handle) = 0;

    // --- named mutexes. CreateMutex of a name that exists returns a handle with the last
    // error 183 (already exists); OpenMutex of a name nobody holds fails with 2.
    virtual MutexHandle CreateMutex(const char* name, const void* securityDescriptor) = 0;
    virtual MutexHandle OpenMutex(const char* name) = 0;
    virtual void CloseMutex(MutexHandle handle) = 0;
    // Whether the named mutex exists, with OpenMutex's last error when it does not; the
    // system's form opens no handle.
    virtual bool MutexExists(const char* name) {
        MutexHandle m = OpenMutex(name);
        if (m == nullptr) return false;
        CloseMutex(m);
        return true;
    }

    // --- hidden-window endpoints and the message loop of the calling thread
    virtual bool RegisterWindowClass(const char* className, WindowProcedure procedure) = 0;
    // Creates the window and calls its procedure with WM_CREATE before returning.
    virtual WindowHandle CreateWindow(const char* className, const char* title) = 0;
    // false on WM_QUIT.
    virtual bool GetMessage(WindowMessage& message) = 0;
    virtual void DispatchMessage(const WindowMessage& message) = 0;
    virtual void PostQuitMessage(int exitCode) = 0;
    // From now on SIGTERM and SIGINT post WM_DESTROY to this window of the calling process.
    virtual bool MapTerminationSignals(WindowHandle window) = 0;
    // Finds a window of any process by class and title (ignoring case); 0 when none.
    virtual WindowHandle FindWindow(const char* className, const char* title) = 0;
    virtual bool PostMessage(WindowHandle window, u32 message, u64 wParam, i64 lParam) = 0;
    // Removes a window of the calling process and its endpoint (its procedure is called
    // with WM_DESTROY once more on the way).
    virtual void RemoveWindow(WindowHandle) {}

    // --- the program's own terminal: one line (without its newline) on standard output,
    // or with toError on standard error.
    virtual void ConsoleLine(const std::string& text, bool toError);
};

// The implementation the framework uses: the operating system's by default.
ServiceHostPlatform& Platform();
// Replaces it (null restores the operating system's). For tests.
void SetPlatform(ServiceHostPlatform* platform);
// The operating system's implementation.
ServiceHostPlatform& SystemPlatform();

}  // namespace wxsvc
