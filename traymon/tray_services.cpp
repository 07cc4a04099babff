/*
 * Carries out the tray's service requests through the platform layer, or by spawning a program
 * from the given folder. Each request opens the handles it needs and closes them before it
 * returns, so the only state kept is that folder. A step that fails ends the request without a
 * report; the outcome shows only when the service state is queried again. The end-task host at the
 * bottom works on another tray instance through its window and its mutex.
 */
#include "traymon/tray_services.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <string>
#include <vector>

#include "core/platform_helpers.h"
#include "core/servicehost.h"
#include "platform/os/kernel_objects.h"
#include "platform/os/service_manager.h"
#include "platform/os/window_endpoint.h"
#include "traymon/tray_resources.h"

extern char** environ;

namespace traymon {

SystemTrayServices::SystemTrayServices(std::string programFolder) : programFolder_(std::move(programFolder)) {}

bool SystemTrayServices::IsServiceRunningEx(const char* serviceName, const char* kernelObjectName,
                                            bool requireRunning) {
    // The leading :: selects the free function; without it the method would call itself without
    // end.
    return ::IsServiceRunningEx(serviceName, kernelObjectName, requireRunning);
}

u32 SystemTrayServices::PlatformId() { return GetPlatformId(); }

void SystemTrayServices::StartService(const char* serviceName) {
    wxos::SC_HANDLE manager = wxos::OpenSCManagerA(nullptr, nullptr, wxos::SC_MANAGER_CONNECT);
    if (manager == nullptr) return;
    wxos::SC_HANDLE service = wxos::OpenServiceA(manager, serviceName, wxos::SERVICE_START);
    if (service != nullptr) {
        wxos::StartServiceA(service, 0, nullptr);
        // Closed only if it was opened, while the manager handle below is closed on both paths.
        wxos::CloseServiceHandle(service);
    }
    wxos::CloseServiceHandle(manager);
}

void SystemTrayServices::ControlStop(const char* serviceName) {
    wxos::SC_HANDLE manager = wxos::OpenSCManagerA(nullptr, nullptr, wxos::SC_MANAGER_CONNECT);
    if (manager == nullptr) return;
    wxos::SC_HANDLE service =
        wxos::OpenServiceA(manager, serviceName, wxos::SERVICE_STOP | wxos::SERVICE_QUERY_STATUS);
    if (service != nullptr) {
        wxos::SERVICE_STATUS status;
        // The call needs somewhere to put the status, but nobody reads it: the method returns the
        // same way whether or not the service took the control.
        wxos::ControlService(service, wxos::SERVICE_CONTROL_STOP, &status);
        wxos::CloseServiceHandle(service);
    }
    wxos::CloseServiceHandle(manager);
}

void SystemTrayServices::PostDestroyToWindow(const char* serviceName) {
    wxos::HWND window = wxos::FindWindowA(serviceName, serviceName);
    if (window != 0) wxos::PostMessageA(window, wxos::WM_DESTROY, 0, 0);
}

void SystemTrayServices::RunCommandLine(const char* program, const char* argument) {
    // The installed program by its absolute path, as an argument vector: neither the
    // current folder nor the search path nor a shell decides what runs.
    if (programFolder_.empty()) return;
    // With the folder "/opt/tray" and the program "dirhost" this gives "/opt/tray/dirhost". An
    // empty folder would give "/dirhost" in the root directory, which is why the method returns
    // early for it.
    const std::string path = programFolder_ + "/" + program;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    // The three standard streams go to /dev/null, so the program neither reads from nor writes to
    // the tray's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr);
    // A session of its own, so the program outlives the tray program and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The vector must end with a null pointer. Its first entry points into path, which therefore
    // has to live until the spawn call returns.
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(argument), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ) == 0) {
        // Nothing waits for the program; a reaper thread would be the only other choice,
        // and the tray's poll shows the outcome. Reap it when it ends so it leaves no zombie.
        std::thread([pid] {
            int status = 0;
            // Waits again only when a signal interrupted the call. The thread has its own copy of
            // pid because it outlives this method.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

// A null title matches any title, so the window class alone decides.
bool SystemTrayServices::IsHostApplicationRunning() { return wxos::FindWindowA(kHostWindowClass, nullptr) != 0; }

std::string OwnProgramFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink adds no terminating zero, so the length has to come from n.
    std::string path(buf, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace traymon

namespace traymon {

bool SystemEndTaskHost::PostDestroyToInstance() {
    wxos::HWND window = wxos::FindWindowA(kTrayName, kTrayName);
    return window != 0 && wxos::PostMessageA(window, wxos::WM_DESTROY, 0, 0);
}

bool SystemEndTaskHost::WaitForInstanceMutex(unsigned timeoutMs) {
    wxos::SECURITY_ATTRIBUTES sa;
    sa.lpSecurityDescriptor = GetOpenSecurityDescriptor();
    // Created without ownership, so that only the wait below can grant it. If the other instance
    // and its mutex are already gone, this makes a new free mutex and the wait succeeds at once.
    wxos::HANDLE mutex = wxos::CreateMutexA(&sa, false, kTrayName);
    if (mutex == nullptr) return false;
    const u32 r = wxos::WaitForSingleObject(mutex, timeoutMs);
    // An abandoned mutex means its owner ended without releasing it. Ownership passes to the
    // waiter in that case too, so it counts as success and must be released.
    const bool owned = r == wxos::WAIT_OBJECT_0 || r == wxos::WAIT_ABANDONED;
    if (owned) wxos::ReleaseMutex(mutex);
    wxos::CloseHandle(mutex);
    return owned;
}

}  // namespace traymon
