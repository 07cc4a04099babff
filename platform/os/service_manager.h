// The service manager: installs, starts, controls and watches the service programs, in the
// shape of the Windows service calls. There is no daemon: every call does its work itself,
// and the only shared state is on disk under the state root.
//
// Records: HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> in the registry store,
// values "Type", "Start", "ErrorControl" (REG_DWORD), "ImagePath" (REG_EXPAND_SZ),
// "DisplayName", "ObjectName" (REG_SZ), "DependOnService" (REG_MULTI_SZ, only when given)
// and "DeleteFlag" (REG_DWORD 1 once deletion waits for the service to stop). Service names
// compare ignoring case.
//
// Run-time state: <state root>/services/<name in lower case>/ holds
//   run.lock      an OFD write lock on byte 0, held by the service process for its whole
//                 life: the service runs exactly while it is held, and it goes when the
//                 process ends however it ends (others test it without taking it);
//   start.lock    flock, serialises starters;
//   start.args    the start arguments handed from the starter to the service process;
//   status        "wendrax-service-status 1\n" then one line of eight decimal numbers:
//                 type, state, controls accepted, Win32 exit code, service-specific exit
//                 code, checkpoint, wait hint, pid; replaced whole at every change;
//   control.sock  the service's control socket (Unix stream, mode 0600; a peer must be
//                 root or the service's own user).
// Control request: u32 CONTROL_MAGIC, u32 control. Reply: u32 result (0 or a Windows error
// number), then the seven u32 fields of SERVICE_STATUS; all little-endian.
//
// Starting launches the record's program (ImagePath with %VARS% expanded; a path in double
// quotes ends at the closing quote, otherwise the whole text is the path: it is never split
// at blanks) detached from the starter (own session, parent init), with no arguments, the
// state root as working folder, standard input /dev/null and standard output and error
// appended to <state root>/log/<name in lower case>.out. Its environment is PATH, HOME,
// LANG, LC_*, TZ, LD_LIBRARY_PATH, the sanitizer options (ASAN_OPTIONS and the like),
// WENDRAX_* and NUVRA_* of the starter, with WENDRAX_ROOT set to the state root the service
// was opened in, plus WENDRAX_SERVICE_NAME and WENDRAX_SERVICE_HANDSHAKE_FD, which the
// program's StartServiceCtrlDispatcherA reads (and removes). StartServiceA returns once the
// program's dispatcher is connected, with the service START_PENDING.
//
// Access rights asked for at open are recorded, not enforced: the layer separates no
// privileges (the service runs as whoever started it).
//
// Every call sets the thread's last error on failure: 2 program not found, 5 access denied,
// 6 bad handle, 87 bad argument, 1052 control not accepted, 1053 no answer in time, 1056
// already running, 1058 disabled, 1060 no such service, 1061 cannot take controls now,
// 1062 not running, 1063 not started by the service manager, 1072 marked for deletion,
// 1073 already exists, 1722 not the local machine.
#pragma once

#include <string>

#include "platform/os/wintypes.h"

namespace wxos {

struct ScHandleObject;
using SC_HANDLE = ScHandleObject*;
struct ServiceStatusHandleObject;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleObject*;

struct SERVICE_STATUS {
    u32 dwServiceType = 0;
    u32 dwCurrentState = 0;
    u32 dwControlsAccepted = 0;
    u32 dwWin32ExitCode = 0;
    u32 dwServiceSpecificExitCode = 0;
    u32 dwCheckPoint = 0;
    u32 dwWaitHint = 0;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(u32 argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(u32 control);

struct SERVICE_TABLE_ENTRYA {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

constexpr u32 CONTROL_MAGIC = 0x43535857;  // "WXSC"

// Service types, start types, error control.
constexpr u32 SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr u32 SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr u32 SERVICE_AUTO_START = 2;
constexpr u32 SERVICE_DEMAND_START = 3;
constexpr u32 SERVICE_DISABLED = 4;
constexpr u32 SERVICE_ERROR_NORMAL = 1;

// States.
constexpr u32 SERVICE_STOPPED = 1;
constexpr u32 SERVICE_START_PENDING = 2;
constexpr u32 SERVICE_STOP_PENDING = 3;
constexpr u32 SERVICE_RUNNING = 4;
constexpr u32 SERVICE_CONTINUE_PENDING = 5;
constexpr u32 SERVICE_PAUSE_PENDING = 6;
constexpr u32 SERVICE_PAUSED = 7;

// Controls and the bits that accept them.
constexpr u32 SERVICE_CONTROL_STOP = 1;
constexpr u32 SERVICE_CONTROL_PAUSE = 2;
constexpr u32 SERVICE_CONTROL_CONTINUE = 3;
constexpr u32 SERVICE_CONTROL_INTERROGATE = 4;
constexpr u32 SERVICE_CONTROL_SHUTDOWN = 5;
constexpr u32 SERVICE_ACCEPT_STOP = 1;
constexpr u32 SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr u32 SERVICE_ACCEPT_SHUTDOWN = 4;

// Access rights (recorded only).
constexpr u32 SC_MANAGER_CONNECT = 0x0001;
constexpr u32 SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr u32 SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr u32 SERVICE_QUERY_STATUS = 0x0004;
constexpr u32 SERVICE_START = 0x0010;
constexpr u32 SERVICE_STOP = 0x0020;
constexpr u32 SERVICE_ALL_ACCESS = 0xF01FF;
constexpr u32 DELETE = 0x00010000;

constexpr const char* SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";

// ---- Callers: install, remove, start, stop, watch ----

// The manager of this machine (machine null, "", "." or "localhost"; anything else 1722).
// The handle keeps the current state root: services opened through it live there.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, u32 access);

// Writes the record. binaryPath is the program, stored as given. dependencies is a list of
// names each ending in NUL, the list ending in one more NUL (null or "" for none). A name
// already installed (in any case) fails with 1073, or 1072 while that one awaits deletion.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* displayName, u32 access,
                         u32 serviceType, u32 startType, u32 errorControl, const char* binaryPath,
                         const char* loadOrderGroup, u32* tagId, const char* dependencies,
                         const char* account, const char* password);

// 1060 when not installed (a record awaiting deletion whose service has stopped is removed
// now and also gives 1060).
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, u32 access);

// Removes the record at once when the service is stopped; otherwise marks it and the
// service's dispatcher removes it when the service stops. A second delete gives 1072.
bool DeleteService(SC_HANDLE service);

// Starts the program (see above) and hands it args as the service's arguments; ServiceMain
// then gets argc + 1 arguments, the service name first. 1056 when it runs already.
bool StartServiceA(SC_HANDLE service, u32 argc, const char** args);

// Sends the control to the running service and waits for its handler (at most 30 s, else
// 1053); status gets the state reported after the handler. 1062 when the service is not
// running (status then says STOPPED).
bool ControlService(SC_HANDLE service, u32 control, SERVICE_STATUS* status);

// The last reported status. A service whose process has ended without reporting STOPPED
// is STOPPED with Win32 exit code 1067.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// The process id of the running service (0 when it does not run); for status listings.
i32 ServiceProcessId(SC_HANDLE service);

bool CloseServiceHandle(SC_HANDLE handle);

// ---- The service program itself ----

// Run by the program's main thread when it was started without arguments. Outside a start
// by StartServiceA it fails at once with 1063 (the program then knows it runs by hand).
// Otherwise it connects, runs the first entry's ServiceMain on a new thread with the start
// arguments, answers controls on this thread (calling the registered handler here) and
// returns true once the service reported STOPPED and ServiceMain has returned. SIGTERM is
// delivered as SERVICE_CONTROL_SHUTDOWN once the service accepts it. A ServiceMain that
// returns without reporting STOPPED is reported STOPPED with exit code 1067.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// The handler the dispatcher calls for each control; one service per process, so the name
// is not checked. Null with 1063 outside a dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler);

// Publishes the status (queryable at once from any process). STOPPED ends the dispatcher.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- Helpers ----

// The full path of the running program (module must be null). Returns the length copied
// without the terminator; size too small: the text is cut, size returned, last error 122.
u32 GetModuleFileNameA(void* module, char* fileName, u32 size);

// <state root>/log/<name in lower case>.out, where a started service's output goes.
std::string ServiceOutputPath(const char* serviceName);

}  // namespace wxos
