// The service host's operating system: the platform layer's service manager, hidden-window
// endpoints, kernel objects and message boxes.
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/servicehost_platform.h"
#include "platform/os/kernel_objects.h"
#include "platform/os/last_error.h"
#include "platform/os/message_box.h"
#include "platform/os/service_manager.h"
#include "platform/os/window_endpoint.h"

namespace wxsvc {

namespace {

// The service main of the latest StartServiceCtrlDispatcher call, kept here because the layer's
// callback has no argument that could carry it. There is one slot per process, so a second
// registration replaces the first. Atomic, so the callback may run on another thread.
std::atomic<ServiceMainFunction> gServiceMain{nullptr};

// The layer passes an unsigned count while the stored function takes an int, hence this adapter
// and its cast. With an empty slot the call does nothing.
void ServiceMainTrampoline(u32 argc, char** argv) {
    ServiceMainFunction main = gServiceMain.load();
    if (main != nullptr) main(static_cast<int>(argc), argv);
}

// Copies field by field, so the two structs need not share a layout. A field added to
// ServiceStatus has to be added here and in FromLayer, or it is dropped on the way.
wxos::SERVICE_STATUS ToLayer(const ServiceStatus& s) {
    wxos::SERVICE_STATUS r;
    r.dwServiceType = s.serviceType;
    r.dwCurrentState = s.currentState;
    r.dwControlsAccepted = s.controlsAccepted;
    r.dwWin32ExitCode = s.win32ExitCode;
    r.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
    r.dwCheckPoint = s.checkPoint;
    r.dwWaitHint = s.waitHint;
    return r;
}

ServiceStatus FromLayer(const wxos::SERVICE_STATUS& s) {
    ServiceStatus r;
    r.serviceType = s.dwServiceType;
    r.currentState = s.dwCurrentState;
    r.controlsAccepted = s.dwControlsAccepted;
    r.win32ExitCode = s.dwWin32ExitCode;
    r.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    r.checkPoint = s.dwCheckPoint;
    r.waitHint = s.dwWaitHint;
    return r;
}

wxos::SC_HANDLE Sc(ScHandle h) { return static_cast<wxos::SC_HANDLE>(h); }

// Has no data members; the one piece of state behind it is gServiceMain. Handles belong to the
// caller, who gives them back through the matching close call.
class SystemServicePlatform final : public ServiceHostPlatform {
public:
    // This system always runs with a service manager, on a version whose kernel-object
    // names carry the "Global\" prefix.
    u32 PlatformId() override { return 2; }
    void Version(u32& major, u32& minor) override {
        major = 5;
        minor = 1;
    }
    bool ProductSuiteIsTerminalServer() override { return false; }
    bool VerifyTerminalSuite() override { return false; }
    bool ModuleFileName(std::string& path) override {
        char buf[4096];
        u32 n = wxos::GetModuleFileNameA(nullptr, buf, sizeof buf);
        // A result equal to the buffer size means the path was cut off, so it counts as failure,
        // like 0. The longest path accepted is 4095 characters.
        if (n == 0 || n >= sizeof buf) return false;
        path.assign(buf, n);
        return true;
    }
    void Sleep(u32 ms) override {
        // 1500 ms becomes 1 s and 500000000 ns. The remainder is at most 999 ms, which keeps the
        // nanosecond part below the one billion that nanosleep refuses.
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        // A signal ends nanosleep early and leaves the unslept time in ts; passing ts back in
        // sleeps just the rest instead of starting over.
        while (::nanosleep(&ts, &ts) != 0) {
        }
    }
    void MessageBox(const std::string& text, const std::string& title, u32 flags) override {
        wxos::MessageBoxA(0, text.c_str(), title.c_str(), flags);
    }
    bool RegisterServiceProcess() override { return false; }

    bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction main) override {
        // Stored before the dispatcher starts, because the trampoline may run while that call is
        // still in progress and would otherwise find an empty slot.
        gServiceMain.store(main);
        const wxos::SERVICE_TABLE_ENTRYA table[] = {{serviceName, ServiceMainTrampoline}, {nullptr, nullptr}};
        return wxos::StartServiceCtrlDispatcherA(table);
    }
    StatusHandle RegisterServiceCtrlHandler(const char* serviceName, ControlHandlerFunction handler) override {
        return wxos::RegisterServiceCtrlHandlerA(serviceName, handler);
    }
    bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override {
        const wxos::SERVICE_STATUS s = ToLayer(status);
        return wxos::SetServiceStatus(static_cast<wxos::SERVICE_STATUS_HANDLE>(handle), &s);
    }
    ScHandle OpenSCManager(u32 access) override { return wxos::OpenSCManagerA(nullptr, nullptr, access); }
    // The nulls stand for load-order group, tag, account and password, which this interface does
    // not offer.
    ScHandle CreateService(ScHandle manager, const char* serviceName, const char* displayName, u32 access,
                           u32 serviceType, u32 startType, u32 errorControl, const char* imagePath,
                           const char* dependencies) override {
        // The path is stored as it is: the layer runs the whole text as one path.
        return wxos::CreateServiceA(Sc(manager), serviceName, displayName, access, serviceType, startType,
                                    errorControl, imagePath, nullptr, nullptr, dependencies, nullptr, nullptr);
    }
    ScHandle OpenService(ScHandle manager, const char* serviceName, u32 access) override {
        return wxos::OpenServiceA(Sc(manager), serviceName, access);
    }
    bool DeleteService(ScHandle service) override { return wxos::DeleteService(Sc(service)); }
    bool StartService(ScHandle service, const std::vector<std::string>& arguments) override {
        // Holds pointers into the caller's strings, not copies, so arguments must stay unchanged
        // until StartServiceA returns.
        std::vector<const char*> args;
        for (const std::string& a : arguments) args.push_back(a.c_str());
        return wxos::StartServiceA(Sc(service), static_cast<u32>(args.size()), args.empty() ? nullptr : args.data());
    }
    bool ControlService(ScHandle service, u32 control, ServiceStatus* status) override {
        wxos::SERVICE_STATUS s;
        bool ok = wxos::ControlService(Sc(service), control, &s);
        if (status != nullptr) *status = FromLayer(s);
        return ok;
    }
    bool QueryServiceStatus(ScHandle service, ServiceStatus* status) override {
        wxos::SERVICE_STATUS s;
        bool ok = wxos::QueryServiceStatus(Sc(service), &s);
        // A failed query leaves the caller's struct as it was; a null status asks for the result
        // alone.
        if (ok && status != nullptr) *status = FromLayer(s);
        return ok;
    }
    void CloseServiceHandle(ScHandle handle) override {
        if (handle != nullptr) wxos::CloseServiceHandle(Sc(handle));
    }

    // The attributes are handed over when there is a descriptor; otherwise null asks for default
    // security. The mutex is created unowned, and its handle is not inherited by child processes.
    MutexHandle CreateMutex(const char* name, const void* securityDescriptor) override {
        wxos::SECURITY_ATTRIBUTES sa;
        sa.lpSecurityDescriptor = const_cast<void*>(securityDescriptor);
        sa.bInheritHandle = 0;
        return wxos::CreateMutexA(securityDescriptor != nullptr ? &sa : nullptr, false, name);
    }
    MutexHandle OpenMutex(const char* name) override { return wxos::OpenMutexA(wxos::MUTEX_ALL_ACCESS, false, name); }
    void CloseMutex(MutexHandle handle) override {
        if (handle != nullptr) wxos::CloseHandle(static_cast<wxos::HANDLE>(handle));
    }
    bool MutexExists(const char* name) override { return wxos::MutexExistsA(name); }

    bool RegisterWindowClass(const char* className, WindowProcedure procedure) override {
        wxos::WNDCLASSA wc;
        wc.style = 0;
        wc.lpfnWndProc = procedure;
        wc.lpszClassName = className;
        return wxos::RegisterClassA(&wc);
    }
    WindowHandle CreateWindow(const char* className, const char* title) override {
        return wxos::CreateWindowA(className, title);
    }
    bool MapTerminationSignals(WindowHandle window) override { return wxos::MapTerminationSignalsToWindow(window); }
    // False both for 0, the quit message, and for a negative result, an error, so a loop on this
    // call ends in either case. Testing for nonzero would keep looping on errors.
    bool GetMessage(WindowMessage& message) override {
        wxos::MSG m;
        i32 r = wxos::GetMessageA(&m, 0, 0, 0);
        message = WindowMessage{m.hwnd, m.message, m.wParam, m.lParam};
        return r > 0;
    }
    void DispatchMessage(const WindowMessage& message) override {
        const wxos::MSG m{message.window, message.message, message.wParam, message.lParam};
        wxos::TranslateMessage(&m);
        wxos::DispatchMessageA(&m);
    }
    void PostQuitMessage(int exitCode) override { wxos::PostQuitMessage(exitCode); }
    WindowHandle FindWindow(const char* className, const char* title) override {
        return wxos::FindWindowA(className, title);
    }
    bool PostMessage(WindowHandle window, u32 message, u64 wParam, i64 lParam) override {
        return wxos::PostMessageA(window, message, wParam, lParam);
    }
    void RemoveWindow(WindowHandle window) override { wxos::DestroyWindow(window); }
};

}  // namespace

// Created on the first call and not deleted, so the reference stays valid while static objects are
// destroyed at exit.
ServiceHostPlatform& SystemPlatform() {
    static SystemServicePlatform* p = new SystemServicePlatform;
    return *p;
}

}  // namespace wxsvc
