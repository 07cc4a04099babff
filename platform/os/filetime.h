// The one source of "now" for the storage, events and server layers.
#pragma once

#include <functional>

#include "platform/os/wintypes.h"

namespace wxos {

// FILETIME of 1970-01-01 00:00 UTC.
constexpr FILETIME UNIX_EPOCH_FILETIME = 116444736000000000ull;

// The system time as a FILETIME (100 ns since 1601-01-01 UTC).
FILETIME currentFileTime();

// Replaces the source of "now" (an empty function restores the system clock). For tests.
void SetFileTimeSourceForTesting(std::function<FILETIME()> source);

}  // namespace wxos
