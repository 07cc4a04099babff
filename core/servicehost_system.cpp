// The service host's operating system: the platform layer's service manager, window
// endpoints, named mutexes and message-box log.
#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/servicehost_platform.h"
#include "platform/os/kernel_objects.h"
#include "platform/os/last_error.h"
#include "platform/os/servicehost_scm.h"
#include "platform/os/servicehost_window.h"

namespace wxsvc {

namespace {

namespace sh = wxos::svchost;

// What a service-manager handle stands for.
struct ScObject {
    bool manager = false;
    std::string name;
};

int gStatusToken = 0;

sh::Status ToLayer(const ServiceStatus& s) {
    sh::Status r;
    r.serviceType = s.serviceType;
    r.currentState = s.currentState;
    r.controlsAccepted = s.controlsAccepted;
    r.win32ExitCode = s.win32ExitCode;
    r.serviceSpecificExitCode = s.serviceSpecificExitCode;
    r.checkPoint = s.checkPoint;
    r.waitHint = s.waitHint;
    return r;
}

ServiceStatus FromLayer(const sh::Status& s) {
    ServiceStatus r;
    r.serviceType = s.serviceType;
    r.currentState = s.currentState;
    r.controlsAccepted = s.controlsAccepted;
    r.win32ExitCode = s.win32ExitCode;
    r.serviceSpecificExitCode = s.serviceSpecificExitCode;
    r.checkPoint = s.checkPoint;
    r.waitHint = s.waitHint;
    return r;
}

bool Result(u32 rc) {
    if (rc != 0) {
        wxos::SetLastError(rc);
        return false;
    }
    return true;
}

ScObject* Service(ScHandle h) {
    auto* o = static_cast<ScObject*>(h);
    return o != nullptr && !o->manager ? o : nullptr;
}

class SystemServicePlatform final : public ServiceHostPlatform {
public:
    u32 PlatformId() override { return 2; }
    void Version(u32& major, u32& minor) override {
        major = 5;
        minor = 1;
    }
    bool ProductSuiteIsTerminalServer() override { return false; }
    bool VerifyTerminalSuite() override { return false; }
    bool ModuleFileName(std::string& path) override {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) {
            wxos::SetLastErrorFromErrno();
            return false;
        }
        path.assign(buf, static_cast<size_t>(n));
        return true;
    }
    void Sleep(u32 ms) override {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (::nanosleep(&ts, &ts) != 0) {
        }
    }
    void MessageBox(const std::string& text, const std::string& title, u32 flags) override {
        sh::LogMessageBox(text, title, flags);
    }
    bool RegisterServiceProcess() override { return false; }

    bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction main) override {
        return sh::RunDispatcher(serviceName, main);
    }
    StatusHandle RegisterServiceCtrlHandler(const char* serviceName, ControlHandlerFunction handler) override {
        return sh::RegisterHandler(serviceName, handler) ? &gStatusToken : nullptr;
    }
    bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override {
        if (handle == nullptr) return Result(winerr::INVALID_HANDLE);
        return sh::ReportStatus(ToLayer(status));
    }
    ScHandle OpenSCManager(u32) override { return new ScObject{true, ""}; }
    ScHandle CreateService(ScHandle manager, const char* serviceName, const char* displayName, u32, u32 serviceType,
                           u32 startType, u32 errorControl, const char* imagePath, const char* dependencies) override {
        if (manager == nullptr) return Result(winerr::INVALID_HANDLE), nullptr;
        if (!Result(sh::CreateRecord(serviceName, displayName, serviceType, startType, errorControl, imagePath,
                                     dependencies != nullptr ? dependencies : "")))
            return nullptr;
        return new ScObject{false, serviceName};
    }
    ScHandle OpenService(ScHandle manager, const char* serviceName, u32) override {
        if (manager == nullptr) return Result(winerr::INVALID_HANDLE), nullptr;
        if (!Result(sh::RecordExists(serviceName))) return nullptr;
        return new ScObject{false, serviceName};
    }
    bool DeleteService(ScHandle service) override {
        ScObject* s = Service(service);
        if (s == nullptr) return Result(winerr::INVALID_HANDLE);
        return Result(sh::DeleteRecord(s->name));
    }
    bool StartService(ScHandle service, const std::vector<std::string>& arguments) override {
        ScObject* s = Service(service);
        if (s == nullptr) return Result(winerr::INVALID_HANDLE);
        return Result(sh::Start(s->name, arguments));
    }
    bool ControlService(ScHandle service, u32 control, ServiceStatus* status) override {
        ScObject* s = Service(service);
        if (s == nullptr) return Result(winerr::INVALID_HANDLE);
        sh::Status st;
        bool ok = Result(sh::Control(s->name, control, &st));
        if (ok && status != nullptr) *status = FromLayer(st);
        return ok;
    }
    bool QueryServiceStatus(ScHandle service, ServiceStatus* status) override {
        ScObject* s = Service(service);
        if (s == nullptr) return Result(winerr::INVALID_HANDLE);
        sh::Status st;
        bool ok = Result(sh::Query(s->name, &st));
        if (ok && status != nullptr) *status = FromLayer(st);
        return ok;
    }
    void CloseServiceHandle(ScHandle handle) override { delete static_cast<ScObject*>(handle); }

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

    bool RegisterWindowClass(const char* className, WindowProcedure procedure) override {
        return sh::RegisterWindowClass(className, procedure);
    }
    WindowHandle CreateWindow(const char* className, const char* title) override {
        return sh::CreateWindowEndpoint(className, title);
    }
    bool GetMessage(WindowMessage& message) override {
        sh::Message m;
        bool more = sh::GetMessage(m);
        message = WindowMessage{m.window, m.message, m.wParam, m.lParam};
        return more;
    }
    void DispatchMessage(const WindowMessage& message) override {
        sh::DispatchMessage(sh::Message{message.window, message.message, message.wParam, message.lParam});
    }
    void PostQuitMessage(int exitCode) override { sh::PostQuitMessage(exitCode); }
    WindowHandle FindWindow(const char* className, const char* title) override {
        return sh::FindWindow(className, title);
    }
    bool PostMessage(WindowHandle window, u32 message, u64 wParam, i64 lParam) override {
        return sh::PostMessage(window, message, wParam, lParam);
    }
};

}  // namespace

ServiceHostPlatform& SystemPlatform() {
    static SystemServicePlatform* p = new SystemServicePlatform;
    return *p;
}

}  // namespace wxsvc
