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
#include <vector>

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
    // An entry that can open a trace: it carries a name and the name is not empty.
    bool namesTrace() const { return (flags & ENTRY_NAME) != 0 && !name.empty(); }
};

// Reads one entry; false when it runs past the end.
bool ReadTraceOpenEntry(MessageCursor& cursor, TraceOpenEntry& entry);

struct MultipleNewTrace {
    std::vector<TraceOpenEntry> entries;
    // The trailing logger cookies, in order; the writer entries take them one each.
    std::vector<u32> cookies;
};

// The payload from offset 9 of MULTIPLE_NEWTRACE_REQUEST: u32 n, n entries, then u32 logger
// cookies up to the end. false when an entry or a cookie runs past the end.
bool ParseMultipleNewTrace(const u8* p, const u8* end, MultipleNewTrace& out);

}  // namespace quorlan
