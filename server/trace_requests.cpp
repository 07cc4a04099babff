#include "server/trace_requests.h"

namespace quorlan {

bool ReadTraceOpenEntry(MessageCursor& cursor, TraceOpenEntry& entry) {
    entry = TraceOpenEntry{};
    if (!cursor.readU32(entry.flags)) return false;
    if (entry.flags & ENTRY_ATTRIBUTE) cursor.readU64(entry.attribute);
    if (entry.flags & ENTRY_LIFESPAN) cursor.readU64(entry.lifespan);
    if (entry.flags & ENTRY_NAME) cursor.readPackedString(entry.name);
    if (entry.flags & ENTRY_EXTRA) cursor.readU8(entry.extra);
    if (entry.flags & ENTRY_NAME) cursor.readU8(entry.writer);
    return cursor.ok();
}

bool ParseMultipleNewTrace(const u8* p, const u8* end, MultipleNewTrace& out) {
    out = MultipleNewTrace{};
    MessageCursor cursor(p, end);
    u32 n = 0;
    if (!cursor.readU32(n)) return false;
    // Every entry holds at least its flags word: a count beyond that cannot be right.
    if (n > cursor.remaining() / 4) return false;
    out.entries.resize(n);
    for (auto& entry : out.entries)
        if (!ReadTraceOpenEntry(cursor, entry)) return false;
    while (!cursor.atEnd()) {
        u32 cookie = 0;
        if (!cursor.readU32(cookie)) return false;
        out.cookies.push_back(cookie);
    }
    return true;
}

}  // namespace quorlan
