// Kernel objects: mutexes and events, unnamed (one process) or named (shared by every
// process of the state root), with the Windows contracts the service programs rely on.
//
// A named object exists exactly as long as some handle to it is open in some process: a
// process that dies, however it dies, drops its handles, so a service's single-instance
// mutex vanishes with the service. OpenMutexA / OpenEventA test for an object without
// taking or changing it (then CloseHandle).
//
// Names: the prefixes "Global\" and "Local\" are dropped (there are no sessions here, so
// both name the one machine-wide object); the rest compares exactly, as on Windows. Null or
// "" makes an unnamed object. Unnamed objects live in this process only (a mutex, a
// condition variable and the list of waiting threads), so taking a free lock or setting an
// event nobody waits for costs no system call.
//
// On disk, below <state root>/objects/ (mode 1777 when this layer makes it):
//   .guard            flock, exclusive while a handle is created or opened
//   <name>            object file: byte 0 the kind ('M' mutex, 'A' auto-reset event,
//                     'N' manual-reset event); bytes 4-7 the pid of a mutex's owner
//                     process, 0 when free. Every handle holds a shared flock on it, which
//                     is what "exists" means, and an OFD read lock on byte 2, through which
//                     MutexExistsA sees that without taking anything; OFD byte locks on
//                     it serialise signalling (byte 0) and give mutex ownership (byte 1).
//   <name>.fifo       an event's state: one byte in the FIFO while signalled. Every handle
//                     keeps it open, so the state lives as long as the object.
// The name is escaped as a file name ('%', '/', control bytes and a leading '.' as %XX).
// Objects made with a security descriptor (any non-null lpSecurityDescriptor, the open
// descriptor of the core library) get mode 0666, so every user may open them; without one
// they are 0600 (owner only; opening them as someone else fails with 5).
//
// Every call sets the thread's last error on failure (2 no such object, 5 access denied,
// 6 bad handle or wrong kind of object under that name, 87 bad argument, 288 releasing a
// mutex not owned); CreateMutexA / CreateEventA set 183 (ERROR_ALREADY_EXISTS) when they
// opened an existing object and 0 when they made it.
#pragma once

#include "platform/os/wintypes.h"

namespace wxos {

struct KernelObject;
using HANDLE = KernelObject*;

struct SECURITY_ATTRIBUTES {
    u32 nLength = sizeof(SECURITY_ATTRIBUTES);
    void* lpSecurityDescriptor = nullptr;
    i32 bInheritHandle = 0;  // handles are never inherited by programs started later
};

constexpr u32 INFINITE = 0xFFFFFFFFu;
constexpr u32 WAIT_OBJECT_0 = 0;
constexpr u32 WAIT_ABANDONED = 0x80;
constexpr u32 WAIT_TIMEOUT = 258;
constexpr u32 WAIT_FAILED = 0xFFFFFFFFu;

constexpr u32 SYNCHRONIZE = 0x00100000;
constexpr u32 EVENT_MODIFY_STATE = 0x0002;
constexpr u32 EVENT_ALL_ACCESS = 0x001F0003;
constexpr u32 MUTEX_ALL_ACCESS = 0x001F0001;

// A mutex, owned by a thread, recursive. initialOwner gives this thread ownership only when
// the call made the object (183 means it existed and nothing is owned). Null on failure.
HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* attributes, bool initialOwner, const char* name);
// An existing named mutex; null with 2 when there is none. access is accepted, not checked.
HANDLE OpenMutexA(u32 access, bool inheritHandle, const char* name);
// Whether a named mutex exists, with the result and last error that OpenMutexA and then
// CloseHandle would give (2 none, 5 access denied, 6 another kind of object, 87 bad
// name), but without opening a handle: the running test of the services, which a poll
// repeats every second.
bool MutexExistsA(const char* name);
// false with 288 when this thread does not own it.
bool ReleaseMutex(HANDLE mutex);

// An event, auto-reset (a successful wait consumes the signal, waking one waiter) or
// manual-reset (stays signalled until ResetEvent). For an existing named event the kinds
// must agree (else 6) and initialState is ignored.
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* attributes, bool manualReset, bool initialState, const char* name);
HANDLE OpenEventA(u32 access, bool inheritHandle, const char* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// Waits up to milliseconds (INFINITE: no limit) for the object: WAIT_OBJECT_0, WAIT_TIMEOUT,
// WAIT_ABANDONED when a mutex's owner process died while holding it (the caller owns it now),
// WAIT_FAILED with the last error set.
u32 WaitForSingleObject(HANDLE object, u32 milliseconds);
// Waits for the first of up to 64 events: WAIT_OBJECT_0 + index of the signalled one (the
// lowest index when several are). Only events; waitAll must be false (else WAIT_FAILED, 87).
u32 WaitForMultipleObjects(u32 count, const HANDLE* objects, bool waitAll, u32 milliseconds);

// Closes the handle; a mutex this thread still owns is released first.
bool CloseHandle(HANDLE object);

}  // namespace wxos
