// A small service manager for the service host: service records in the registry store,
// run-time status under the state root, start as a detached process, controls over a
// per-service socket. No daemon: every call works on the files directly.
//
// Record: HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> with the values
//   ImagePath (REG_SZ, the program, run as one path: never split at blanks),
//   DisplayName (REG_SZ), Type, Start, ErrorControl (REG_DWORD), ObjectName (REG_SZ),
//   DependOnService (REG_SZ, when given).
// Run time, <state root>/services/<name in lower case>/:
//   run.lock      a write lock held by the service process for its whole life; a process
//                 that dies drops it, which is how a killed service reads as STOPPED
//   start.lock    flock held while a start is decided, so two starts cannot both launch
//   status        one line "state win32 specific checkpoint waithint controls pid",
//                 replaced atomically at every report
//   args          the start arguments, each followed by a NUL byte
//   control.sock  the service's control socket (mode 0600; peers must be root or the
//                 service's own user): a u32 control in, a u32 result and the seven u32
//                 fields of the status out
//   output.log    standard output and error of the service process
// Errors are the Windows numbers: 1056 already running, 1060 no such service, 1061 the
// service cannot take controls now, 1062 not active, 1073 exists, 1053 no answer in time.
#pragma once

#include <string>
#include <vector>

#include "platform/os/wintypes.h"

namespace wxos::svchost {

struct Status {
    u32 serviceType = 0x10;
    u32 currentState = 1;  // SERVICE_STOPPED
    u32 controlsAccepted = 0;
    u32 win32ExitCode = 0;
    u32 serviceSpecificExitCode = 0;
    u32 checkPoint = 0;
    u32 waitHint = 0;
};

// Records. Each returns 0 or a Windows error number.
u32 CreateRecord(const std::string& name, const std::string& displayName, u32 type, u32 startType,
                 u32 errorControl, const std::string& imagePath, const std::string& dependencies);
u32 RecordExists(const std::string& name);  // 0 or 1060
u32 DeleteRecord(const std::string& name);

// Starts the service's program detached, without arguments, with this process's
// environment; returns once the program has connected as the service (or failed).
u32 Start(const std::string& name, const std::vector<std::string>& arguments);
// Sends a control and receives the status the service then reports.
u32 Control(const std::string& name, u32 control, Status* status);
// The status; a service whose process is gone is STOPPED.
u32 Query(const std::string& name, Status* status);

// In the service process: connects as the service, hands the start arguments to main on a
// thread of its own and runs the controls on the calling thread until main returns. SIGTERM
// arrives as SHUTDOWN. false with 1063 when this process was not started as that service.
using ServiceMainFunction = void (*)(int argc, char** argv);
using ControlHandlerFunction = void (*)(u32 control);
bool RunDispatcher(const std::string& name, ServiceMainFunction main);
bool RegisterHandler(const std::string& name, ControlHandlerFunction handler);
bool ReportStatus(const Status& status);

}  // namespace wxos::svchost
