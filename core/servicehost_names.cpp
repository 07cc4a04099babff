// The service-name table, kernel-object names and the running test of the services.
#include <atomic>
#include <string>

#include "core/platform_helpers.h"
#include "core/servicehost.h"
#include "platform/os/state_root.h"
#include "platform/os/last_error.h"

using namespace wxsvc;

namespace {

// -1 not known yet, else 0 or 1. Every caller computes the same answer, so a race only
// repeats the work.
std::atomic<int> gTerminalServices{-1};

bool ComputeTerminalServices() {
    ServiceHostPlatform& p = Platform();
    if (p.PlatformId() != VER_PLATFORM_WIN32_NT) return false;
    u32 major = 0, minor = 0;
    p.Version(major, minor);
    if (major < 5) return p.ProductSuiteIsTerminalServer();
    if (minor >= 1) return true;
    return p.VerifyTerminalSuite();
}

}  // namespace

void ResetTerminalServicesCacheForTest() { gTerminalServices.store(-1); }

bool IsTerminalServices() {
    int v = gTerminalServices.load();
    if (v < 0) {
        v = ComputeTerminalServices() ? 1 : 0;
        gTerminalServices.store(v);
    }
    return v == 1;
}

AString MakeKernelObjectName(const char* name) {
    AString n(name != nullptr ? name : "");
    return IsTerminalServices() ? AString("Global\\") + n : n;
}

const AString& ServiceKernelObjectName(ServiceIndex index) {
    // Built on first use rather than at static initialisation, which would run before the
    // platform layer of another library is ready.
    static const AString names[kServiceCount] = {
        MakeKernelObjectName(kPelvaneServiceName), MakeKernelObjectName(kTimeSyncServiceName),
        MakeKernelObjectName(kQuorlanServiceName), MakeKernelObjectName(kDorvikServiceName),
        MakeKernelObjectName(kQuorlan5ServiceName)};
    return names[index];
}

bool IsServiceRunningEx(const char* serviceName, const char* kernelObjectName, bool requireRunning) {
    ServiceHostPlatform& p = Platform();
    if (p.MutexExists(kernelObjectName)) return true;
    if (wxos::GetLastError() != winerr::ACCESS_DENIED) return false;
    // The mutex exists but may not be opened by this account: ask the service manager.
    bool running = false;
    ScHandle manager = p.OpenSCManager(SC_MANAGER_CONNECT);
    if (manager != nullptr) {
        ScHandle service = p.OpenService(manager, serviceName, SERVICE_QUERY_STATUS);
        if (service != nullptr) {
            ServiceStatus s;
            if (p.QueryServiceStatus(service, &s))
                running = requireRunning ? s.currentState == SERVICE_RUNNING : s.currentState != SERVICE_STOPPED;
            p.CloseServiceHandle(service);
        }
        p.CloseServiceHandle(manager);
    }
    return running;
}

bool IsServiceRunning(const char* serviceName, const char* kernelObjectName) {
    return IsServiceRunningEx(serviceName, kernelObjectName, true);
}

bool WaitForServiceDirectory() {
    for (int probe = 0; probe < 50; ++probe) {
        if (IsServiceRunning(kPelvaneServiceName, ServiceKernelObjectName(kPelvane).c_str())) return true;
        Platform().Sleep(100);
    }
    SetServiceExitReason(kServiceExitNoDirectory, "no service directory runs in the state root " + wxos::StateRoot() +
                                                      " (start dirhost first)");
    return false;
}
