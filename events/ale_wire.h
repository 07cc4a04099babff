// The wire forms of the alarm-and-event protocol (request 87 and everything the store
// sends back). Little-endian, packed; "T" is a PackedString block in place, 00 00 = empty.
//
// AleWireEntry (client to server): u32 flags, then each field only when its bit is set,
// in this order:
//   0x1 u64 handle | 0x4 u64 set time | 0x8 u64 reset time | 0x10 u64 ack time
//   0x80 T | 0x100 T | 0x200 T | 0x20 u64 event time (same field as the set time)
//   0x400 T | 0x40 u32 priority | 0x800 T | 0x1000 u32 n, n x T (areas)
//   0x2000 T (message) | 0x4000 T
//   in a logging batch, when 0x4 or 0x8 is set: u32 client alarm id 1, u32 client alarm id 2
//
// EventBlob (server to client): u8 log code | u32 flags | then in ascending bit order
//   0x1 u64 | 0x4 u64 | 0x8 u64 | 0x10 u64 | 0x20 u64 | 0x40 u32
//   0x80, 0x100, 0x200, 0x400, 0x800 T | 0x1000 u32 n, n x T | 0x2000 T | 0x4000 T
// A missing or empty text of a flagged field is 00 00.
//
// EventFilterSpec: u32 flags | [0x20: u32 low, u32 high] | one T per set flag of
//   0x40 0x80 0x100 0x200 0x400 0x800 0x1000 0x2000, in that order.
//
// AleReplyHeader (14 bytes): u32 ALE id | u8 code | u8 0 | u32 a | u32 b. Batch pushes and
// the snapshot reply follow it with u32 count and count EventBlobs; final replies with a
// u32 status. ACKNOWLEDGED_NOTICE: u32 ALE id | u8 89 | u8 0 | u32 id2 | u32 id1.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/ale_entry.h"
#include "platform/os/wintypes.h"

class SerialBuffer;

// Sub-codes of ALE_MESSAGE_REQUEST and the codes of the store's replies and pushes.
enum AleCode : u8 {
    LOGEVENTS_REQUEST = 61,
    QUERYEVENTS_REQUEST = 63,
    QUERYEVENTS_REPLY = 64,
    SUBSCRIBEEVENTS_REQUEST = 65,
    REGISTERAREA_REQUEST = 71,
    DISABLEAREA_REQUEST = 73,
    ENABLEAREA_REQUEST = 75,
    SUBSCRIBEEVENTS_PUSH = 79,
    UNSUBSCRIBEEVENTS_REQUEST = 85,
    ALE_MESSAGE_REPLY = 88,
    ACKNOWLEDGED_NOTICE = 89,
    QUERYEVENTS_PUSH = 91,
    SUBSCRIBEHISTORY_REQUEST = 93,
    SUBSCRIBEHISTORY_REPLY = 94,
    SUBSCRIBEHISTORY_PUSH = 95,
    SUBSCRIBEHISTORY_LIVE_PUSH = 97,
    REGISTERLOGGER_REQUEST = 99,
    UNREGISTERLOGGER_REQUEST = 101,
    ACKAREA_REQUEST = 105,
    ACKPROCESS_REQUEST = 107,
    ACKALL_REQUEST = 109,
    UNREGISTERAREA_REQUEST = 113,
    SNAPSHOT_REQUEST = 119,
    SNAPSHOT_REPLY = 120,
    DELETEALARMS_REQUEST = 155,
    DELETEALARMS_REPLY = 156,
    ARCHIVEALARMS_REQUEST = 157,
    ARCHIVEALARMS_REPLY = 158,
};

constexpr u32 ALE_ID_OFFSET = 9;                            // after id, code 87, server handle
constexpr u32 ALE_MESSAGE_HEADER_SIZE = ALE_ID_OFFSET + 4;  // and the ALE id
// The most area paths one entry may carry: a record file reads no record with more, so an
// entry with more could be stored but never read back.
constexpr u32 ALE_MAX_AREAS = 4096;
constexpr u32 ALE_REPLY_HEADER_SIZE = 14;
constexpr u32 ALE_BLOB_COUNT_OFFSET = ALE_REPLY_HEADER_SIZE;

// A bounded little-endian reader over one message or payload. A read that would pass the
// end reads nothing and fails; every later read fails too.
class WireReader {
public:
    WireReader(const u8* p, u64 size) : p_(p), left_(p ? size : 0) {}

    bool ok() const { return ok_; }
    u64 remaining() const { return ok_ ? left_ : 0; }
    const u8* position() const { return p_; }

    bool u8v(u8& v);
    bool u32v(u32& v);
    bool u64v(u64& v);
    bool skip(u64 n);
    // One PackedString block: its text (empty for 00 00). An invalid header or a block
    // that runs past the end fails.
    bool text(std::u16string& out);
    // The same, as an owned wide string for an AleEntry (an empty text gives "").
    bool ownedText(wchar16*& out);

private:
    bool fail() {
        ok_ = false;
        return false;
    }
    const u8* p_;
    u64 left_;
    bool ok_ = true;
};

// The transition kind of a client entry: the last of 0x4, 0x8, 0x10 present decides,
// ALE_EVT when none is.
u8 AleLogCodeOf(u32 flags);

// Reads one AleWireEntry into entry (a zeroed entry; it owns what was read, also after a
// failure, and the caller releases it). withIds: a logging batch, whose SET and RESET
// entries carry the client alarm ids; otherwise both come back 0. False when the entry
// runs past the end or holds an invalid text; a count of areas above ALE_MAX_AREAS, or
// one that cannot fit in what is left, is refused before anything is allocated for it.
bool DecodeAleWireEntry(WireReader& in, AleEntry& entry, u32& id1, u32& id2, u8& logCode, bool withIds);
// Writes entry as an AleWireEntry (the ids only when withIds and 0x4 or 0x8 is set).
void AppendAleWireEntry(std::string& out, const AleEntry& entry, bool withIds = false, u32 id1 = 0, u32 id2 = 0);

// Appends the EventBlob of entry under its log code.
void AppendEventBlob(std::string& out, u8 logCode, const AleEntry& entry);
// The handle of a blob (the u64 after code and flags), 0 when it has none.
AleHandle EventBlobHandle(const u8* blob, u64 size);
// Reads one EventBlob (the client side and the tests); false when it runs past the end.
bool DecodeEventBlob(WireReader& in, u8& logCode, AleEntry& entry);

// The filter of queries, subscriptions and snapshots.
struct EventFilterSpec {
    static constexpr u32 PATTERN_FLAGS[8] = {0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000};
    u32 flags = 0;
    u32 low = 0;
    u32 high = 0;
    // The pattern of PATTERN_FLAGS[i]; meaningful only while that flag is set.
    std::array<std::u16string, 8> patterns;
};

// Reads a filter spec; false when it runs past the end (the filter spec is then not to be used).
bool ReadEventFilterSpec(WireReader& in, EventFilterSpec& spec);
// The same in the shape the store's callers use: a new spec, or null when it cannot be read.
std::unique_ptr<EventFilterSpec> ReadEventFilterSpec(WireReader& in);
inline void FreeEventFilterSpec(EventFilterSpec* spec) { delete spec; }
void AppendEventFilterSpec(std::string& out, const EventFilterSpec& spec);
// Equal flags, equal priorities under 0x20, every present pattern equal ignoring case.
bool SameEventFilterSpec(const EventFilterSpec& a, const EventFilterSpec& b);
// Whether the entry passes the filter.
bool MatchEventFilterSpec(const EventFilterSpec& spec, const AleEntry& entry);

// Reply builders. Each starts a fresh message in out.
void StartAleReply(SerialBuffer& out, u32 aleId, u8 code, u32 a, u32 b);
void BuildAleMessageReply(SerialBuffer& out, u32 messageId);
void BuildAleStatusReply(SerialBuffer& out, u32 aleId, u8 code, u32 a, u32 b, HRESULT status);
void BuildAcknowledgedNotice(SerialBuffer& out, u32 aleId, u32 id1, u32 id2);

// Little-endian appends to a byte string.
void AppendLE32(std::string& out, u32 v);
void AppendLE64(std::string& out, u64 v);
// A text as one PackedString block (00 00 for null or empty).
void AppendPackedText(std::string& out, const wchar16* text);
