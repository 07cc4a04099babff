/*
 * Walks the payloads field by field with one cursor, measuring a whole message and noting where
 * its parts begin before its entries are used.
 */
#include "server/trace_requests.h"

namespace quorlan {

bool ReadTraceOpenEntry(MessageCursor& cursor, TraceOpenEntry& entry) {
    entry = TraceOpenEntry{};
    if (!cursor.readU32(entry.flags)) return false;
    if (!(entry.flags & ENTRY_NAME)) return true;  // the flags word alone
    if (entry.flags & ENTRY_ATTRIBUTE) cursor.readU64(entry.attribute);
    if (entry.flags & ENTRY_LIFESPAN) cursor.readU64(entry.lifespan);
    cursor.readPackedString(entry.name);
    if (entry.flags & ENTRY_EXTRA) cursor.readU8(entry.extra);
    cursor.readU8(entry.writer);
    // The reads since the name check ignore their results; ok() answers for all of them together.
    return cursor.ok();
}

bool ScanMultipleNewTrace(const u8* p, const u8* end, MultipleNewTraceLayout& out) {
    out = MultipleNewTraceLayout{};
    MessageCursor cursor(p, end);
    u32 n = 0;
    if (!cursor.readU32(n)) return false;
    // Every entry holds at least its flags word: a count beyond that cannot be right.
    if (n > cursor.remaining() / 4) return false;
    out.count = n;
    out.entries = cursor.position();
    TraceOpenEntry entry;
    for (u32 i = 0; i < n; ++i) {
        if (!ReadTraceOpenEntry(cursor, entry)) return false;
        if ((entry.flags & ENTRY_NAME) && entry.writer) ++out.writers;
    }
    out.cookies = cursor.position();
    out.end = end;
    // What is left must be whole cookies: 8 bytes make two, 6 bytes fail. Their number is not
    // compared with out.writers here.
    return cursor.remaining() % 4 == 0;
}

}  // namespace quorlan
