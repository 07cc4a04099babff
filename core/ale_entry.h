// AleEntry: the in-memory form of one alarm or event, and its identity AleHandle.
//
// A field is meaningful only when its flag bit is set in `flags`. The wide strings and the
// area array are new[] arrays owned by the entry; ReleaseAleEntry frees them by the flag
// bits and clears the entry.
#pragma once

#include "platform/os/wintypes.h"

// FILETIME of the set time (or event time) with the low 16 bits replaced by a cookie.
using AleHandle = u64;

// Field bits of AleEntry::flags.
constexpr u32 ALE_F_HANDLE = 0x1;
constexpr u32 ALE_F_ALARM = 0x2;  // state bit: clear means an event
constexpr u32 ALE_F_SET_TIME = 0x4;
constexpr u32 ALE_F_RESET_TIME = 0x8;
constexpr u32 ALE_F_ACK_TIME = 0x10;
constexpr u32 ALE_F_EVENT_TIME = 0x20;
constexpr u32 ALE_F_PRIORITY = 0x40;
constexpr u32 ALE_F_TEXT80 = 0x80;
constexpr u32 ALE_F_TEXT100 = 0x100;
constexpr u32 ALE_F_TEXT200 = 0x200;
constexpr u32 ALE_F_TEXT400 = 0x400;
constexpr u32 ALE_F_TEXT800 = 0x800;
constexpr u32 ALE_F_AREAS = 0x1000;
constexpr u32 ALE_F_MESSAGE = 0x2000;
constexpr u32 ALE_F_TEXT4000 = 0x4000;

struct AleEntry {
    u32 flags = 0;
    AleHandle handle = 0;
    wchar16* text80 = nullptr;
    FILETIME time = 0;  // set time of an alarm (0x4) or time of an event (0x20)
    FILETIME resetTime = 0;
    FILETIME ackTime = 0;
    wchar16* text100 = nullptr;  // given with an acknowledgement
    wchar16* text200 = nullptr;  // given with an acknowledgement
    u32 priority = 0;            // the low 16 bits are stored
    wchar16* text400 = nullptr;
    wchar16* text800 = nullptr;
    u32 areaCount = 0;
    wchar16** areas = nullptr;  // areaCount backslash-separated area paths
    wchar16* message = nullptr;
    wchar16* text4000 = nullptr;
};

// Frees the owned texts and areas selected by the flag bits; then flags, areaCount and every
// owned pointer are zero. Handle, times and priority stay.
void ReleaseAleEntry(AleEntry& entry);
