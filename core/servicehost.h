// The service host framework: everything around a service program's own work.
//
// A service program's main hands its command line to ServiceHostMain together with the
// names of its service and its ServiceBody. By the first token the framework installs,
// removes, starts or stops the service through the service manager, runs the program in
// console mode ("-win95", "-console") with a hidden-window endpoint, or, without
// arguments, connects to the service manager, which runs ServiceMain and through it the
// body. Administrative messages go to message boxes titled "Wendrax Services" ("-quiet"
// silences them; the "Argument Help" box always shows).
//
// A body reports RUNNING itself when it is ready, waits on the stop event, releases what it
// made and returns nonzero for success; the framework reports STOPPED.
#pragma once

#include <string>

#include "core/astring.h"
#include "core/servicehost_platform.h"
#include "platform/os/kernel_objects.h"
#include "platform/os/registry.h"
#include "platform/os/wintypes.h"

// The program's own work. stopEvent points to the process-wide ServiceStopEvent (the
// pointer, or what it holds, may be null when there is nothing to wait for).
using ServiceBody = int (*)(int argc, char** argv, wxos::HANDLE* stopEvent, void* instance);

// The service-name table shared by every program of the installation.
constexpr const char* kPelvaneServiceName = "WxPelvane";
constexpr const char* kPelvaneDisplayName = "Wendrax Pelvane";
constexpr const char* kTimeSyncServiceName = "WxTimeSync";
constexpr const char* kTimeSyncDisplayName = "Wendrax Time Syncrhonization";  // spelt as installed
constexpr const char* kQuorlanServiceName = "WxQuorlanServer";
constexpr const char* kQuorlanDisplayName = "Wendrax Quorlan Server";
constexpr const char* kDorvikServiceName = "KVDorvikService";
constexpr const char* kQuorlan5ServiceName = "KVQuorlan5Service";

// The kernel-object names (single-instance mutexes) of the five services, in the order of
// the table above; built once, on first use.
enum ServiceIndex { kPelvane = 0, kTimeSync, kQuorlan, kDorvik, kQuorlan5, kServiceCount };
const AString& ServiceKernelObjectName(ServiceIndex index);

// The process-wide unnamed auto-reset stop event every body receives the address of; made
// by the first ServiceHostMain, before any second thread exists.
extern wxos::HANDLE ServiceStopEvent;

// Exit statuses of every program built on the framework (what ServiceHostMain returns).
constexpr int kServiceExitDone = 0;            // the command did what it says
constexpr int kServiceExitFailed = 1;          // install, remove, start, stop, -endtask or the run failed
constexpr int kServiceExitUsage = 2;           // unknown option or malformed command line: help shown
constexpr int kServiceExitAlreadyRunning = 3;  // another instance runs in this state root
constexpr int kServiceExitNoDirectory = 4;     // the service directory is not running

// The whole life of a service program; its exit status. Under the service manager it is
// always 0 (the status record tells the outcome there). In console mode a run that ended
// early leaves one line on standard error saying why.
int ServiceHostMain(void* instance, void* previousInstance, const char* commandLine, int showCommand,
                    const char* serviceName, const char* kernelObjectName, const char* displayName,
                    const char* dependencies, ServiceBody body);

// Joins argv[1..argc-1] with single blanks into a command line for ServiceHostMain, as the
// original platform hands a program its command line.
std::string JoinProgramArguments(int argc, char** argv);

void ShowArgumentHelp();

// Notes why the run failed and the exit status that says so, for a body that knows more
// than the framework sees; the first reason noted in a run wins.
void SetServiceExitReason(int status, const std::string& reason);

// Reports to the service manager; does nothing and returns true in console mode.
bool ReportServiceStatus(u32 state, u32 win32ExitCode, u32 serviceSpecificExitCode, u32 checkPoint,
                         u32 waitHint);
void ReportStopped(u32 win32ExitCode);

// Administrative message; nothing when quiet. With withSystemError the system's text for
// the last error follows after a blank line.
void ServiceMessageBox(const char* text, bool withSystemError);

// The single-instance mutex named by the kernel-object name: false when another holder has
// it (or it cannot be made). Release forgets it; a second release does nothing.
bool AcquireSingleInstanceMutex();
void ReleaseSingleInstanceMutex();

// Whether a service runs: its mutex exists, or, when the mutex may not be opened, what the
// service manager says (RUNNING with requireRunning, otherwise anything but STOPPED).
bool IsServiceRunningEx(const char* serviceName, const char* kernelObjectName, bool requireRunning);
bool IsServiceRunning(const char* serviceName, const char* kernelObjectName);
// Waits for WxPelvane: up to 50 probes 100 ms apart.
bool WaitForServiceDirectory();

bool IsTerminalServices();
// "Global\" + name under Terminal Services, else the name.
AString MakeKernelObjectName(const char* name);

// Posts WM_DESTROY to the window whose class and title are the service name; false when no
// such window exists.
bool EndTask(const char* serviceName);

// Blank-separated tokens of a text, in one allocation; FreeCommandLine releases it (null
// allowed). An empty or all-blank text gives count 0 and a null array.
void SplitCommandLine(const char* text, int* count, char*** tokens);
void FreeCommandLine(char** tokens);

// Registry helpers of the service programs (results are registry result codes).
i32 OpenSoftwareSubkey(const char* company, const char* product, const char* version,
                       wxos::HKEY* out, u32 access);
i32 SetRegistryString(wxos::HKEY key, const char* valueName, const char* text);
// 1 and a new copy (free with std::free) of a REG_SZ value; 0 and *out null otherwise.
int ReadRegistryString(wxos::HKEY key, const char* valueName, char** out);

// For tests: forgets the framework state of the previous ServiceHostMain, and the cached
// Terminal Services answer.
void ResetServiceHostForTest();
