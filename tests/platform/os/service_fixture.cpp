// A service program for the tests of the service manager layer and the window endpoints.
//
// Without arguments it runs as a service (StartServiceCtrlDispatcherA); what it sees and
// receives goes, one line each, to <state root>/fixture-<service name>.log. Its start
// arguments steer it:
//   (none)         report RUNNING accepting STOP and SHUTDOWN, stop when told;
//   never-running  stay START_PENDING until the stop event, which nothing sets: the test
//                  kills it;
//   give-up        return from ServiceMain without reporting STOPPED.
// "window <class> <title>" instead creates a hidden window endpoint, maps SIGTERM/SIGINT to
// it and logs every message it receives to <state root>/fixture-window.log until WM_DESTROY.
// "window <class> <title> worker" starts, after the mapping, a thread that logs whether it
// holds both signals blocked and then sleeps for good.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/os/kernel_objects.h"
#include "platform/os/last_error.h"
#include "platform/os/service_manager.h"
#include "platform/os/state_root.h"
#include "platform/os/window_endpoint.h"

using namespace wxos;

namespace {

HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::string g_logPath;

void logLine(const std::string& line) {
    int fd = ::open(g_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

void report(u32 state, u32 accepted, u32 exitCode = 0) {
    SERVICE_STATUS s;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwWin32ExitCode = exitCode;
    SetServiceStatus(g_status, &s);
}

void Handler(u32 control) {
    logLine("control " + std::to_string(control));
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING, 0);
        SetEvent(g_stop);
    }
}

void FixtureMain(u32 argc, char** argv) {
    g_logPath = StateRoot() + "/fixture-" + argv[0] + ".log";
    g_status = RegisterServiceCtrlHandlerA(argv[0], Handler);
    report(SERVICE_START_PENDING, 0);
    std::string args = "main argc=" + std::to_string(argc) + " argv=";
    for (u32 i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
    logLine(args);
    char cwd[512] = {};
    if (!::getcwd(cwd, sizeof cwd - 1)) cwd[0] = '?';
    const char* nuvra = std::getenv("NUVRA_FIXTURE");
    const char* other = std::getenv("WX_FIXTURE_NOT_PASSED");
    const char* name = std::getenv("WENDRAX_SERVICE_NAME");
    logLine(std::string("env root=") + StateRoot() + " nuvra=" + (nuvra ? nuvra : "-") + " other=" +
            (other ? other : "-") + " service=" + (name ? name : "-") + " cwd=" + cwd);
    std::printf("output of %s\n", argv[0]);
    std::fflush(stdout);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "give-up") return;
    if (mode != "never-running") report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    WaitForSingleObject(g_stop, INFINITE);
    logLine("stopping");
    report(SERVICE_STOPPED, 0);
}

LRESULT WindowProc(HWND window, u32 message, u64 wParam, i64 lParam) {
    logLine("message " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, wParam, lParam);
}

void startSleepingWorker() {
    std::promise<void> logged;
    std::thread([&logged] {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        const bool both = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
        logLine(both ? "worker blocks both" : "worker takes signals");
        logged.set_value();
        while (true) ::sleep(1000);
    }).detach();
    logged.get_future().wait();
}

int runWindow(const char* className, const char* title, bool worker) {
    g_logPath = StateRoot() + "/fixture-window.log";
    WNDCLASSA wc;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = className;
    if (!RegisterClassA(&wc)) return 4;
    HWND w = CreateWindowA(className, title);
    if (!w) return 5;
    MapTerminationSignalsToWindow(w);
    if (worker) startSleepingWorker();
    logLine("ready");
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0) > 0) DispatchMessageA(&msg);
    logLine("quit " + std::to_string(msg.wParam));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "window") == 0)
        return runWindow(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "worker") == 0);
    g_stop = CreateEventA(nullptr, false, false, nullptr);
    SERVICE_TABLE_ENTRYA table[] = {{"WxFixture", FixtureMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        std::printf("dispatcher failed %u\n", GetLastError());
        return 3;
    }
    return 0;
}
