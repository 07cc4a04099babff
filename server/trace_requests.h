// The payloads of the server-level trace requests NEWTRACE and MULTIPLE_NEWTRACE.
//
// Trace-open entry: u32 flags; u64 attribute (flag 0x02); u64 lifespan in FILETIME units,
// 0 = for ever (0x04); the trace name as one packed string block (0x100); one extra byte
// (0x200, carried and not applied); u8 writer, nonzero = open as the writer (0x100). An
// entry without flag 0x100 is the flags word alone.
//
// Both readers take the whole message before anything is opened, so a message that ends
// inside a field is refused as a whole and opens nothing.
#pragma once

#include <string>

#include "platform/os/wintypes.h"
#include "server/message_cursor.h"

namespace quorlan {

constexpr u32 ENTRY_ATTRIBUTE = 0x02;
constexpr u32 ENTRY_LIFESPAN = 0x04;
constexpr u32 ENTRY_NAME = 0x100;
constexpr u32 ENTRY_EXTRA = 0x200;

struct TraceOpenEntry {
    u32 flags = 0;
    u64 attribute = 0;
    u64 lifespan = 0;
    std::u16string name;
    u8 extra = 0;
    u8 writer = 0;
};

// Reads one entry; false when it runs past the end.
bool ReadTraceOpenEntry(MessageCursor& cursor, TraceOpenEntry& entry);

// Where the parts of a MULTIPLE_NEWTRACE payload lie.
struct MultipleNewTraceLayout {
    u32 count = 0;           // n
    u64 writers = 0;         // entries with flag 0x100 and a nonzero writer byte
    const u8* entries = nullptr;  // the first entry
    const u8* cookies = nullptr;  // the first trailing logger cookie (== end when none)
    const u8* end = nullptr;
    // The trailing cookies, u32 each, that the writer entries take in entry order.
    u64 cookieCount() const { return static_cast<u64>(end - cookies) / 4; }
};

// The payload from offset 9 of MULTIPLE_NEWTRACE_REQUEST: u32 n, n entries, then u32 logger
// cookies up to the end. false when an entry or a cookie runs past the end.
bool ScanMultipleNewTrace(const u8* p, const u8* end, MultipleNewTraceLayout& out);

}  // namespace quorlan
