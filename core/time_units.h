// Conversions between FILETIME values, millisecond counts and day numbers.
//
// FILETIME: unsigned 64-bit count of 100 ns since 1601-01-01 00:00 UTC. Day numbers count
// days (with the fraction of the day) since 1899-12-30 00:00, the numbering of the display
// formats; that instant is FILETIME 94353120000000000 (0x014F35A9A90CC000).
#pragma once

#include "platform/os/wintypes.h"

constexpr FILETIME OLE_DAY_EPOCH_FILETIME = 94353120000000000ull;
constexpr u64 FILETIME_PER_DAY = 864000000000ull;  // 100 ns units

// Nanoseconds to days: ns / 8.64e13.
inline double CountToDays(u64 ns) { return static_cast<double>(ns) / 8.64e13; }

// The 48-bit millisecond count low + (high & 0xFFFF) * 2^32 since 1899-12-30 as a FILETIME.
constexpr FILETIME MsecToFileTime(u32 low, u32 high) {
    u64 ms = u64(low) | (u64(high & 0xFFFFu) << 32);
    return ms * 10000 + OLE_DAY_EPOCH_FILETIME;
}

// Days since 1899-12-30 with the fraction of the day; times before that day give negative
// days (0, the "open" time of the archive requests, is about -109205).
inline double FileTimeToOleDays(FILETIME ft) {
    i64 since = static_cast<i64>(ft - OLE_DAY_EPOCH_FILETIME);
    return static_cast<double>(since) / static_cast<double>(FILETIME_PER_DAY);
}
