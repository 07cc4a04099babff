// Command-line dispatch, the service manager entry, the control handler and console mode.
#include "core/servicehost.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/debug_print.h"
#include "core/platform_helpers.h"
#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/service_manager.h"
#include "platform/os/state_root.h"

// servicehost_names.cpp
void ResetTerminalServicesCacheForTest();

namespace {

using namespace wxsvc;

// Written by ServiceHostMain before any second thread exists; read everywhere else.
struct HostState {
    void* instance = nullptr;
    std::string serviceName;
    std::string kernelObjectName;
    std::string displayName;
    ServiceBody body = nullptr;
    u32 startType = SERVICE_DEMAND_START;
    bool console = false;
    bool quiet = false;
    char** splitTokens = nullptr;  // as SplitCommandLine made them, for FreeCommandLine
    std::vector<char*> args;       // what the command hands on; args[0] is not a parameter

    // The status record is written by the service thread and the control handler.
    std::mutex statusLock;
    StatusHandle statusHandle = nullptr;
    ServiceStatus status;

    // Console mode; the worker is only touched by the window procedure.
    WindowHandle window = 0;
    std::thread worker;

    std::mutex mutexLock;
    MutexHandle mutex = nullptr;

    // Why the run failed, for the exit status and the console's last line: the first
    // reason noted wins (guarded by statusLock).
    int exitStatus = kServiceExitDone;
    std::string exitReason;
    bool ending = false;  // console mode: the loop is over, the window is being removed
};

HostState& State() {
    static HostState* state = new HostState;  // never destroyed: services may run at exit
    return *state;
}

void SetStopEvent() {
    if (ServiceStopEvent != nullptr) wxos::SetEvent(ServiceStopEvent);
}

bool IsCommand(const char* token, const char* word) {
    return token[0] == '-' && nocase::equal(token + 1, word);
}

std::string WithDisplayName(const char* words) { return std::string(words) + " " + State().displayName; }

// The name the user typed the program by, for the lines it writes on its terminal.
std::string ProgramName() {
    std::string path;
    if (Platform().ModuleFileName(path)) return path.substr(path.find_last_of('/') + 1);
    return State().serviceName;
}

void NoteFailure(int status, const std::string& reason) {
    HostState& st = State();
    std::lock_guard<std::mutex> g(st.statusLock);
    if (st.exitStatus != kServiceExitDone) return;
    st.exitStatus = status;
    st.exitReason = reason;
}

std::string SystemText(u32 code) {
    std::string sys;
    if (!wxos::FormatSystemMessage(code, sys)) sys = "Unknown error " + std::to_string(code) + ".";
    while (!sys.empty() && (sys.back() == '\n' || sys.back() == '\r')) sys.pop_back();
    return sys;
}

// What keeps the state root from holding this program's endpoints; empty when nothing
// that can be seen from here.
std::string StateRootProblem() {
    const std::string root = wxos::StateRoot();
    const std::string windows = root + "/windows";
    // The longest endpoint name a window of this process gets below it.
    const std::string socket = windows + "/" + std::to_string(::getpid()) + ".4294967295.sock";
    if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "the state root " + root + " is too long for the sockets below it (" + std::to_string(root.size()) +
               " characters, at most " + std::to_string(root.size() - (socket.size() - sizeof(sockaddr_un{}.sun_path)) - 1) +
               " here)";
    }
    for (const std::string& folder : {root, windows}) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) {
            if (errno != ENOENT) return "the folder " + folder + " cannot be used: " + std::strerror(errno);
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) return "the folder " + folder + " cannot be made: " + ec.message();
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return "the state root path " + folder + " is not a folder";
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return "the folder " + folder + " cannot be written: " + std::strerror(errno);
    }
    return {};
}

// Runs a failure message with the last error the failing call left, after cleanup calls
// that may have changed it.
class SavedError {
public:
    SavedError() : code_(wxos::GetLastError()) {}
    void restore() const { wxos::SetLastError(code_); }

private:
    u32 code_;
};

void CloseBoth(ScHandle manager, ScHandle service) {
    if (service != nullptr) Platform().CloseServiceHandle(service);
    if (manager != nullptr) Platform().CloseServiceHandle(manager);
}

void SplitModulePath(const std::string& path, std::string& base, std::string& ext) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::string::size_type dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        base = name;
        ext.clear();
    } else {
        base = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

// The boot-time entry of the family without services.
constexpr const char* kRunServicesKey = "RunServices";

// This program's path and its name without folder and extension, and the key that holds
// the boot-time entries; false when any of them cannot be had.
bool OpenRunServicesParent(std::string& path, std::string& base, wxos::HKEY* cv) {
    if (!Platform().ModuleFileName(path)) return false;
    std::string ext;
    SplitModulePath(path, base, ext);
    return OpenSoftwareSubkey("Microsoft", "Windows", "CurrentVersion", cv, 0x2001F) == 0;
}

void InstallRunServicesEntry() {
    HostState& st = State();
    if (st.startType != SERVICE_AUTO_START) return;
    std::string path, base;
    wxos::HKEY cv = nullptr;
    if (!OpenRunServicesParent(path, base, &cv)) return;
    wxos::HKEY rs = nullptr;
    if (wxos::RegCreateKeyExA(cv, kRunServicesKey, 0, wxos::KEY_SET_VALUE, &rs, nullptr) == 0) {
        // The full path, quoted, so the boot start runs this program and not whatever a
        // search path finds under its name. Built by appends: GCC 12 at -O3 takes the
        // chain of operator+ for an overlapping copy and warns.
        std::string data;
        data.reserve(270);
        data += '"';
        data.append(path, 0, 260);
        data += "\" -Win95";
        SetRegistryString(rs, base.substr(0, 260).c_str(), data.c_str());
        wxos::RegCloseKey(rs);
    }
    wxos::RegCloseKey(cv);
}

void RemoveRunServicesEntry() {
    std::string path, base;
    wxos::HKEY cv = nullptr;
    if (!OpenRunServicesParent(path, base, &cv)) return;
    wxos::HKEY rs = nullptr;
    if (wxos::RegOpenKeyExA(cv, kRunServicesKey, 0, wxos::KEY_SET_VALUE, &rs) == 0) {
        wxos::RegDeleteValueA(rs, base.substr(0, 260).c_str());
        wxos::RegCloseKey(rs);
    }
    wxos::RegCloseKey(cv);
}

bool InstallService(const char* dependencies) {
    HostState& st = State();
    std::string path;
    if (!Platform().ModuleFileName(path)) {
        ServiceMessageBox(WithDisplayName("Unable to install").c_str(), true);
        return false;
    }
    ScHandle manager = Platform().OpenSCManager(SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        ServiceMessageBox("Could not open the Service Control Manager", true);
        return false;
    }
    ScHandle service = Platform().CreateService(
        manager, st.serviceName.c_str(), st.displayName.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, st.startType, SERVICE_ERROR_NORMAL,
        path.c_str(), dependencies);
    if (service == nullptr) {
        SavedError err;
        CloseBoth(manager, nullptr);
        err.restore();
        ServiceMessageBox(WithDisplayName("Could not install").c_str(), true);
        return false;
    }
    CloseBoth(manager, service);
    // Success shows no box; the terminal learns what is there now.
    if (!st.quiet) {
        Platform().ConsoleLine("installed service " + st.serviceName + " (" + st.displayName + "), start " +
                                   (st.startType == SERVICE_AUTO_START ? "automatic" : "on demand") + ", program " +
                                   path,
                               false);
    }
    return true;
}

bool StopServiceCommand() {
    HostState& st = State();
    ScHandle manager = Platform().OpenSCManager(SC_MANAGER_CONNECT);
    ScHandle service = nullptr;
    bool ok = false;
    if (manager != nullptr) {
        service = Platform().OpenService(manager, st.serviceName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (service != nullptr) {
            ServiceStatus s;
            ok = Platform().ControlService(service, SERVICE_CONTROL_STOP, &s) ||
                 wxos::GetLastError() == winerr::SERVICE_NOT_ACTIVE;
        }
    }
    SavedError err;
    CloseBoth(manager, service);
    if (!ok) {
        err.restore();
        ServiceMessageBox(WithDisplayName("Could not stop").c_str(), true);
    }
    return ok;
}

bool RemoveService() {
    HostState& st = State();
    StopServiceCommand();
    ScHandle manager = Platform().OpenSCManager(SC_MANAGER_CONNECT);
    ScHandle service = nullptr;
    bool ok = false;
    if (manager != nullptr) {
        service = Platform().OpenService(manager, st.serviceName.c_str(), SERVICE_DELETE | SERVICE_QUERY_STATUS);
        if (service != nullptr) ok = Platform().DeleteService(service);
    }
    SavedError err;
    CloseBoth(manager, service);
    if (ok) {
        ServiceMessageBox(WithDisplayName("Successfully removed").c_str(), false);
    } else {
        err.restore();
        ServiceMessageBox(WithDisplayName("Could not remove").c_str(), true);
    }
    return ok;
}

// After a start the service manager accepted: waits, as a terminal user expects of a start,
// until the service runs or has stopped again (a body that gave up: no directory, another
// instance, a refused advertisement). False, with a line on standard error, for the stop;
// a service still starting after the wait counts as started.
constexpr u32 kStartWaitMs = 20000;
constexpr u32 kStartPollMs = 50;

bool WaitUntilStarted() {
    HostState& st = State();
    ScHandle manager = Platform().OpenSCManager(SC_MANAGER_CONNECT);
    ScHandle service =
        manager != nullptr ? Platform().OpenService(manager, st.serviceName.c_str(), SERVICE_QUERY_STATUS) : nullptr;
    bool started = true;
    ServiceStatus s;
    for (u32 waited = 0; service != nullptr && waited < kStartWaitMs; waited += kStartPollMs) {
        if (!Platform().QueryServiceStatus(service, &s)) break;
        if (s.currentState == SERVICE_RUNNING) break;
        if (s.currentState == SERVICE_STOPPED) {
            started = false;
            break;
        }
        Platform().Sleep(kStartPollMs);
    }
    CloseBoth(manager, service);
    if (!started) {
        std::string code = std::to_string(s.win32ExitCode);
        if (s.serviceSpecificExitCode != 0) code += "/" + std::to_string(s.serviceSpecificExitCode);
        // The service wrote its reason as the last line of its output before it stopped.
        const std::string output = wxos::ServiceOutputPath(st.serviceName.c_str());
        std::string last;
        if (std::FILE* f = std::fopen(output.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f) != nullptr) last = line;
            std::fclose(f);
        }
        while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
        Platform().ConsoleLine(ProgramName() + ": " + st.displayName + " stopped while it started (exit code " + code +
                                   (last.empty() ? ")" : "): " + last),
                               true);
    }
    return started;
}

bool StartServiceCommand() {
    HostState& st = State();
    std::vector<std::string> arguments;
    for (size_t i = 1; i < st.args.size(); ++i) arguments.emplace_back(st.args[i]);
    ScHandle manager = Platform().OpenSCManager(SC_MANAGER_CONNECT);
    ScHandle service = nullptr;
    bool ok = false;
    if (manager != nullptr) {
        service = Platform().OpenService(manager, st.serviceName.c_str(), SERVICE_START);
        if (service != nullptr) ok = Platform().StartService(service, arguments);
    }
    SavedError err;
    CloseBoth(manager, service);
    if (!ok) {
        err.restore();
        ServiceMessageBox(WithDisplayName("Could not start").c_str(), true);
        return false;
    }
    return WaitUntilStarted();
}

void ServiceCtrlHandler(u32 control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 0, 0);
        SetStopEvent();
        return;
    }
    HostState& st = State();
    std::lock_guard<std::mutex> g(st.statusLock);
    Platform().SetServiceStatus(st.statusHandle, st.status);
}

void ServiceMain(int argc, char** argv) {
    HostState& st = State();
    StatusHandle h = Platform().RegisterServiceCtrlHandler(st.serviceName.c_str(), ServiceCtrlHandler);
    {
        std::lock_guard<std::mutex> g(st.statusLock);
        st.statusHandle = h;
        st.status.serviceType = SERVICE_WIN32_OWN_PROCESS;
        st.status.serviceSpecificExitCode = 0;
    }
    if (h == nullptr) {
        ReportStopped(wxos::GetLastError());
        return;
    }
    ReportServiceStatus(SERVICE_START_PENDING, 0, 0, 0, 0);
    const int result = st.body(argc, argv, &ServiceStopEvent, st.instance);
    const u32 bodyError = wxos::GetLastError();
    {
        // The reason of a body that gave up goes to the service's output, where "-start"
        // finds it.
        std::string reason;
        {
            std::lock_guard<std::mutex> g(st.statusLock);
            reason = st.exitReason;
        }
        if (!reason.empty()) Platform().ConsoleLine(ProgramName() + ": " + reason, true);
    }
    if (result != 0) {
        // A body that gave up with a service-specific code (a refused advertisement) keeps
        // it in the final status, so the failure does not read as a clean stop.
        u32 specific = 0;
        {
            std::lock_guard<std::mutex> g(st.statusLock);
            specific = st.status.serviceSpecificExitCode;
        }
        ReportServiceStatus(SERVICE_STOPPED, 0, specific, 0, 0);
        return;
    }
    // Zero from the body hands the stop on with whatever last error it left; none is a
    // clean stop.
    ReportStopped(bodyError);
}

// --- console mode

i64 ServiceWndProcImpl(WindowHandle window, u32 message, u64 wParam, i64 lParam);

void ConsoleWorkerThread() {
    HostState& st = State();
    // argv[argc] is null, as in every C program's argv.
    std::vector<char*> argv(st.args);
    argv.push_back(nullptr);
    if (st.body(static_cast<int>(st.args.size()), argv.data(), &ServiceStopEvent, st.instance) == 0)
        NoteFailure(kServiceExitFailed, st.displayName + " stopped with a failure");
    Platform().PostMessage(st.window, WM_DESTROY, 0, 0);
}

i64 ServiceWndProcImpl(WindowHandle window, u32 message, u64, i64) {
    HostState& st = State();
    switch (message) {
        case WM_CREATE:
            if (Platform().PlatformId() == VER_PLATFORM_WIN32_WINDOWS) Platform().RegisterServiceProcess();
            // The worker may finish before CreateWindow returns, so it needs the window now.
            st.window = window;
            // Ending the program by SIGTERM or SIGINT takes the road of "-endtask"; mapped
            // before the body starts, so a signal can never catch the body unprepared.
            Platform().MapTerminationSignals(window);
            st.worker = std::thread(ConsoleWorkerThread);
            return 0;
        case WM_DESTROY:
            if (st.ending) return 0;  // the window's removal after the loop
            if (st.worker.joinable()) {
                SetStopEvent();
                st.worker.join();
            }
            Platform().PostQuitMessage(0);
            return 0;
        default:
            return 0;
    }
}

int PumpMessages() {
    WindowMessage m;
    while (Platform().GetMessage(m)) Platform().DispatchMessage(m);
    return static_cast<int>(m.wParam);
}

// Console mode cannot run without its window, and nobody would learn why: the reason goes
// to the debug output (a folder that cannot be written, a state root whose path is too long
// for the endpoint's socket).
void ReportNoWindow(const char* serviceName, const char* what) {
    const std::string sys = SystemText(wxos::GetLastError());
    DebugPrint("%s: console mode cannot run, %s: %s\n", serviceName, what, sys.c_str());
    std::string problem = StateRootProblem();
    NoteFailure(kServiceExitFailed, "cannot run in the foreground: " + (problem.empty() ? std::string(what) + ": " + sys : problem));
}

int RunHiddenWindow(const char* serviceName) {
    if (!Platform().RegisterWindowClass(serviceName, ServiceWndProcImpl)) {
        ReportNoWindow(serviceName, "the window class was not registered");
        return 0;
    }
    if (Platform().CreateWindow(serviceName, serviceName) == 0) {
        ReportNoWindow(serviceName, "the hidden window was not made");
        // A window that failed after its WM_CREATE leaves a worker without a window to end
        // the loop: stop the body rather than leave it running while the program exits.
        HostState& st = State();
        if (st.worker.joinable()) {
            SetStopEvent();
            st.worker.join();
        }
        return 0;
    }
    const int code = PumpMessages();
    // The endpoint goes with the loop, so a clean stop leaves nothing below the state root.
    State().ending = true;
    Platform().RemoveWindow(State().window);
    return code;
}

const char kHelpText[] =
    "-install (-auto | -manual) [-quiet]\t\tInstall the NT service as AUTO-start or MANUAL-start\n"
    "-remove [-quiet]\t\t\tRemove the service\n"
    "-win95 [-quiet] <params>\t\tRun as a normal process (not an NT service).\n"
    "-start [-quiet] <params>\t\tStart the NT service\n"
    "-stop [-quiet]\t\t\tStop the NT service\n"
    "-endtask\t\t\t\tStop the Win95 service.\n\n"
    "Note: -quiet is an optional argument that suppresses dialog boxes\n";

// The tokens a "-win95" or "-start" hands on. The documented form puts "-quiet" second;
// dropping the first token then leaves "-quiet" where the command stood, and the parameters
// follow from the second token on. A "-quiet" further on is a parameter like any other.
void HandOnWithoutQuiet(HostState& st) {
    if (st.quiet && !st.args.empty()) st.args.erase(st.args.begin());
}

void UnknownOption(const char* token) {
    Platform().ConsoleLine("unknown option: " + std::string(token), true);
    ShowArgumentHelp();
}

}  // namespace

wxos::HANDLE ServiceStopEvent = nullptr;

extern "C" __attribute__((visibility("default"))) i64 ServiceWndProc(u64 window, u32 message, u64 wParam,
                                                                     i64 lParam) {
    return ServiceWndProcImpl(window, message, wParam, lParam);
}

void ShowArgumentHelp() {
    Platform().MessageBox(kHelpText, "Argument Help", MB_SETFOREGROUND | MB_SYSTEMMODAL);
}

bool ReportServiceStatus(u32 state, u32 win32ExitCode, u32 serviceSpecificExitCode, u32 checkPoint,
                         u32 waitHint) {
    HostState& st = State();
    if (st.console) {
        // Bodies report STOP_PENDING by themselves only when their start failed; the stop
        // of a running console instance comes through its window instead.
        if (state == SERVICE_STOP_PENDING) NoteFailure(kServiceExitFailed, st.displayName + " did not start");
        return true;
    }
    std::lock_guard<std::mutex> g(st.statusLock);
    st.status.currentState = state;
    st.status.checkPoint = checkPoint;
    st.status.waitHint = waitHint;
    st.status.serviceSpecificExitCode = serviceSpecificExitCode;
    st.status.controlsAccepted =
        state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    st.status.win32ExitCode = serviceSpecificExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : win32ExitCode;
    return Platform().SetServiceStatus(st.statusHandle, st.status);
}

void ReportStopped(u32 win32ExitCode) { ReportServiceStatus(SERVICE_STOPPED, win32ExitCode, 0, 0, 0); }

void ServiceMessageBox(const char* text, bool withSystemError) {
    if (State().quiet) return;
    std::string box = text;
    if (withSystemError) {
        const u32 code = wxos::GetLastError();
        std::string sys;
        if (!wxos::FormatSystemMessage(code, sys)) sys = "Unknown error " + std::to_string(code) + ".";
        box += "\n\n" + sys;
    }
    if (box.size() > 255) box.resize(255);  // the box text is held in 256 bytes
    Platform().MessageBox(box, "Wendrax Services", MB_SETFOREGROUND | MB_SYSTEMMODAL | MB_ICONWARNING);
}

bool EndTask(const char* serviceName) {
    WindowHandle w = Platform().FindWindow(serviceName, serviceName);
    if (w == 0) return false;
    return Platform().PostMessage(w, WM_DESTROY, 0, 0);
}

bool AcquireSingleInstanceMutex() {
    HostState& st = State();
    std::lock_guard<std::mutex> g(st.mutexLock);
    if (st.mutex != nullptr) return false;  // this process holds it already
    MutexHandle h = Platform().CreateMutex(st.kernelObjectName.c_str(), GetOpenSecurityDescriptor());
    if (h == nullptr) {
        NoteFailure(kServiceExitFailed, "the single-instance marker " + st.kernelObjectName +
                                            " cannot be made: " + SystemText(wxos::GetLastError()));
        return false;
    }
    if (wxos::GetLastError() == winerr::ALREADY_EXISTS) {
        Platform().CloseMutex(h);
        NoteFailure(kServiceExitAlreadyRunning,
                    "another instance of " + st.displayName + " already runs in the state root " + wxos::StateRoot());
        return false;
    }
    st.mutex = h;
    return true;
}

void ReleaseSingleInstanceMutex() {
    HostState& st = State();
    std::lock_guard<std::mutex> g(st.mutexLock);
    if (st.mutex == nullptr) return;
    Platform().CloseMutex(st.mutex);
    st.mutex = nullptr;
}

std::string JoinProgramArguments(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line;
}

int ServiceHostMain(void* instance, void*, const char* commandLine, int, const char* serviceName,
                    const char* kernelObjectName, const char* displayName, const char* dependencies,
                    ServiceBody body) {
    if (ServiceStopEvent == nullptr) ServiceStopEvent = wxos::CreateEventA(nullptr, false, false, nullptr);
    HostState& st = State();
    st.instance = instance;
    st.serviceName = serviceName != nullptr ? serviceName : "";
    st.kernelObjectName = kernelObjectName != nullptr ? kernelObjectName : "";
    st.displayName = displayName != nullptr ? displayName : "";
    st.body = body;

    int count = 0;
    SplitCommandLine(commandLine != nullptr ? commandLine : "", &count, &st.splitTokens);
    st.args.assign(st.splitTokens, st.splitTokens + count);
    for (char* t : st.args)
        if (nocase::equal(t, "-quiet")) st.quiet = true;

    const bool withoutServices = Platform().PlatformId() == VER_PLATFORM_WIN32_WINDOWS;
    int status = kServiceExitDone;
    auto failedUnless = [&status](bool ok) {
        if (!ok) status = kServiceExitFailed;
    };
    if (st.args.empty()) {
        if (!Platform().StartServiceCtrlDispatcher(st.serviceName.c_str(), ServiceMain)) {
            ShowArgumentHelp();
            status = kServiceExitUsage;
        }
    } else if (nocase::equal(st.args[0], "--help") || nocase::equal(st.args[0], "-h")) {
        ShowArgumentHelp();  // asked for: no failure
    } else if (st.args[0][0] != '-') {
        UnknownOption(st.args[0]);
        status = kServiceExitUsage;
    } else if (IsCommand(st.args[0], "install")) {
        if (st.args.size() >= 2 && nocase::equal(st.args[1], "-auto")) {
            st.startType = SERVICE_AUTO_START;
        } else if (st.args.size() >= 2 && nocase::equal(st.args[1], "-manual")) {
            st.startType = SERVICE_DEMAND_START;
        } else {
            if (st.args.size() >= 2) Platform().ConsoleLine("unknown start type: " + std::string(st.args[1]), true);
            ShowArgumentHelp();
            st.startType = 0;
            status = kServiceExitUsage;
        }
        if (st.startType != 0) {
            if (withoutServices)
                InstallRunServicesEntry();
            else
                failedUnless(InstallService(dependencies));
        }
    } else if (IsCommand(st.args[0], "remove")) {
        if (withoutServices) {
            EndTask(st.serviceName.c_str());
            RemoveRunServicesEntry();
        } else {
            failedUnless(RemoveService());
        }
    } else if (IsCommand(st.args[0], "win95") || IsCommand(st.args[0], "console")) {
        st.console = true;
        HandOnWithoutQuiet(st);
        RunHiddenWindow(st.serviceName.c_str());
        std::string reason;
        {
            std::lock_guard<std::mutex> g(st.statusLock);
            status = st.exitStatus;
            reason = st.exitReason;
        }
        // The body's own boxes have said what they know; this line says why the run ended.
        if (status != kServiceExitDone) Platform().ConsoleLine(ProgramName() + ": " + reason, true);
    } else if (IsCommand(st.args[0], "start")) {
        HandOnWithoutQuiet(st);
        failedUnless(StartServiceCommand());
    } else if (IsCommand(st.args[0], "stop")) {
        if (withoutServices)
            failedUnless(EndTask(st.serviceName.c_str()));
        else
            failedUnless(StopServiceCommand());
    } else if (IsCommand(st.args[0], "endtask")) {
        if (!EndTask(st.serviceName.c_str())) {
            if (!st.quiet)
                Platform().ConsoleLine(ProgramName() + ": no instance of " + st.displayName +
                                           " runs in the foreground in the state root " + wxos::StateRoot(),
                                       true);
            status = kServiceExitFailed;
        }
    } else {
        UnknownOption(st.args[0]);
        status = kServiceExitUsage;
    }

    st.args.clear();
    FreeCommandLine(st.splitTokens);
    st.splitTokens = nullptr;
    return status;
}

void SetServiceExitReason(int status, const std::string& reason) { NoteFailure(status, reason); }

void ResetServiceHostForTest() {
    HostState& st = State();
    if (st.worker.joinable()) st.worker.join();
    st.instance = nullptr;
    st.body = nullptr;
    st.startType = SERVICE_DEMAND_START;
    st.console = false;
    st.quiet = false;
    st.args.clear();
    st.window = 0;
    st.ending = false;
    {
        std::lock_guard<std::mutex> g(st.statusLock);
        st.statusHandle = nullptr;
        st.status = ServiceStatus{};
        st.exitStatus = kServiceExitDone;
        st.exitReason.clear();
    }
    {
        std::lock_guard<std::mutex> g(st.mutexLock);
        st.mutex = nullptr;
    }
    if (ServiceStopEvent != nullptr) wxos::ResetEvent(ServiceStopEvent);
    ResetTerminalServicesCacheForTest();
}
