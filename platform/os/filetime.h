// The one source of "now" for the storage, events and server layers.
#pragma once

#include <functional>

#include "platform/os/wintypes.h"

namespace wxos {

// FILETIME of 1970-01-01 00:00 UTC.
constexpr FILETIME UNIX_EPOCH_FILETIME = 116444736000000000ull;
// FILETIME units (100 ns) per second.
constexpr FILETIME FILETIME_PER_SECOND = 10000000ull;

// The system time as a FILETIME (100 ns since 1601-01-01 UTC), or what the test source says.
FILETIME currentFileTime();
// The same, in the shape of the Windows call.
void GetSystemTimeAsFileTime(FILETIME* time);

// Unix time (seconds and nanoseconds since 1970-01-01 UTC, before it negative) as a FILETIME;
// nanoseconds below 100 are dropped.
constexpr FILETIME FileTimeFromUnix(i64 seconds, i64 nanoseconds = 0) {
    return static_cast<FILETIME>(static_cast<i64>(UNIX_EPOCH_FILETIME) +
                                 seconds * static_cast<i64>(FILETIME_PER_SECOND) + nanoseconds / 100);
}

// Replaces the source of "now" for the whole process (an empty function restores the
// system clock). The source runs outside any lock of this layer, so it may itself call
// currentFileTime without deadlocking. For tests.
void SetFileTimeSourceForTesting(std::function<FILETIME()> source);

}  // namespace wxos
