// Small platform answers shared by the service programs.
#pragma once

#include "platform/os/wintypes.h"

// dwPlatformId as the original platform reports it.
constexpr u32 VER_PLATFORM_WIN32_WINDOWS = 1;  // the family without services
constexpr u32 VER_PLATFORM_WIN32_NT = 2;

// The platform family. This system always runs with services (a service manager layer),
// so the answer is VER_PLATFORM_WIN32_NT.
u32 GetPlatformId();

// Size of the process-wide descriptor buffer.
constexpr unsigned OPEN_SECURITY_DESCRIPTOR_SIZE = 4096;

// The one process-wide "open" security descriptor with which named objects that other
// users' processes must open are created: every user may use the object for what it is
// (wait, signal, release, map for reading and writing); only the creator and the
// administrators may delete it or change who may use it. On this platform the buffer is
// opaque: the platform layer treats any non-null descriptor as this one and creates such
// objects readable and writable by every user in a folder where only the owner may delete.
// Built once under a lock, never freed; every call returns the same pointer.
void* GetOpenSecurityDescriptor();
