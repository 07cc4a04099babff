// Builds requests 87 and their sub-records byte by byte, and reads back the store's
// replies and pushes, for tests in process and end to end.
#pragma once

#include <string>
#include <vector>

#include "core/ale_entry.h"
#include "events/ale_wire.h"
#include "tests/events/ale_test_util.h"

namespace aletest {

// A text as a PackedString block.
inline std::string Text(const std::u16string& s) {
    std::string out;
    // Only the pointer is passed on, so the text's length has to be found from its terminator.
    AppendPackedText(out, s.c_str());
    return out;
}

inline std::string Spec(const EventFilterSpec& s) {
    std::string out;
    AppendEventFilterSpec(out, s);
    return out;
}

// The constructor writes a 13-byte head (4 + 1 + 4 + 4), and each later call appends one
// sub-record after it. Calls return the builder, so the order of chaining is the order on the
// wire.
struct AleRequestBuilder {
    Bytes b;
    explicit AleRequestBuilder(u32 aleId, u32 messageId = 1, u32 serverHandle = 1) {
        b.u32v(messageId).u8v(87).u32v(serverHandle).u32v(aleId);
    }
    // A logging batch of wire entries (each already with its ids).
    AleRequestBuilder& logEvents(const std::vector<std::string>& entries) {
        // The payload is built apart because its byte length goes in front of it. Two entries of
        // 10 bytes give 4 + 20, so 24 is written after the code.
        Bytes p;
        p.u32v(u32(entries.size()));
        for (auto& e : entries) p.raw(e);
        b.u8v(61).u32v(u32(p.b.size())).raw(p.b);
        return *this;
    }
    AleRequestBuilder& subscribe(u32 a, u32 bb, u32 batch, u32 period, const EventFilterSpec& spec = {}) {
        // The u32 after the code is 0 here, where logEvents and snapshot put a payload length.
        b.u8v(65).u32v(0).u32v(a).u32v(bb).u32v(batch).u32v(period).raw(Spec(spec));
        return *this;
    }
    AleRequestBuilder& unsubscribe(u32 a, u32 bb) {
        b.u8v(85).u32v(0).u32v(a).u32v(bb);
        return *this;
    }
    AleRequestBuilder& snapshot(u32 a, u32 bb, const EventFilterSpec& spec = {}) {
        Bytes p;
        // The two zeros stand where subscribe writes batch and period, so the ids and the filter
        // keep the same places in both layouts.
        p.u32v(a).u32v(bb).u32v(0).u32v(0).raw(Spec(spec));
        b.u8v(119).u32v(u32(p.b.size())).raw(p.b);
        return *this;
    }
    AleRequestBuilder& deleteAlarms(u32 a, u32 bb, const std::vector<u64>& handles) {
        Bytes p;
        // An empty handle list still gives a payload of 12 bytes: a, bb and a count of 0.
        p.u32v(a).u32v(bb).u32v(u32(handles.size()));
        for (u64 h : handles) p.u64v(h);
        b.u8v(155).u32v(u32(p.b.size())).raw(p.b);
        return *this;
    }
    AleRequestBuilder& archiveAlarms(u32 a, u32 bb, const std::vector<std::string>& entries) {
        Bytes p;
        p.u32v(a).u32v(bb).u32v(u32(entries.size()));
        // Entries are joined without separators, so each must be a complete wire entry for the
        // next one to be found.
        for (auto& e : entries) p.raw(e);
        b.u8v(157).u32v(u32(p.b.size())).raw(p.b);
        return *this;
    }
    AleRequestBuilder& area(u8 code, const std::u16string& path) {
        b.u8v(code).u32v(0).raw(Text(path));
        return *this;
    }
    // Appends a bare code byte. Together with raw it lets a test put together a sub-record by
    // hand, including a cut or malformed one.
    AleRequestBuilder& code(u8 c) {
        b.u8v(c);
        return *this;
    }
    AleRequestBuilder& raw(const std::string& s) {
        b.raw(s);
        return *this;
    }
    // Refers to the builder's own buffer, so copy the string if it must outlive a temporary
    // builder.
    const std::string& bytes() const { return b.b; }
};

// Wire entries of the common transitions.
inline std::string SetEntry(u64 t, u32 priority, const std::u16string& area, u32 id1, u32 id2, u32 extraFlags = 0,
                            const std::u16string& tag = u"tag") {
    // extraFlags only adds bits and fills no field, so a bit that stands for a value is sent with
    // whatever the entry holds by default.
    Entry x;
    x.flags(ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY | extraFlags).areas({area}).text(ALE_F_TEXT80, tag);
    x.e.time = t;
    x.e.priority = priority;
    std::string out;
    AppendAleWireEntry(out, x.e, true, id1, id2);
    return out;
}
inline std::string ResetEntry(u64 t, u32 id1, u32 id2) {
    Entry x;
    // No handle, area or priority is sent, so apart from the time the two ids are all that can
    // tell which alarm is reset.
    x.flags(ALE_F_ALARM | ALE_F_RESET_TIME);
    x.e.resetTime = t;
    std::string out;
    AppendAleWireEntry(out, x.e, true, id1, id2);
    return out;
}
inline std::string AckEntry(AleHandle h, u64 t) {
    Entry x;
    // The alarm is named by its handle. No ids are passed, as an entry with only an ack time
    // carries none.
    x.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME);
    x.e.handle = h;
    x.e.ackTime = t;
    std::string out;
    AppendAleWireEntry(out, x.e, true);
    return out;
}
inline std::string EventEntry(u64 t, const std::u16string& area, const std::u16string& message = u"event") {
    Entry x;
    x.flags(ALE_F_EVENT_TIME).areas({area}).text(ALE_F_MESSAGE, message);
    // The event time shares the field of the set time; the flag decides which of the two it means.
    x.e.time = t;
    std::string out;
    AppendAleWireEntry(out, x.e, true);
    return out;
}

// One reply or push of the store, read back.
struct AleReply {
    u32 aleId = 0;
    u8 code = 0;
    u32 a = 0, b = 0;
    u32 count = 0;   // pushes and snapshot
    u32 status = 0;  // final replies
    // Owns copies of the texts, because the decoded Entry frees its own at the end of each loop
    // pass. An absent text and an empty one look alike here; flags tells them apart.
    struct Blob {
        u8 code;
        u32 flags;
        AleHandle handle;
        u64 time, resetTime, ackTime;
        std::u16string text80, area0, message;
    };
    std::vector<Blob> blobs;
};

// Blobs are appended and out is not cleared, so pass a fresh AleReply. After a false return it may
// be partly filled.
inline bool ParseAleReply(const std::string& bytes, AleReply& out) {
    WireReader r(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
    u8 zero = 0;
    if (!r.u32v(out.aleId) || !r.u8v(out.code) || !r.u8v(zero)) return false;
    // This notice carries b before a, the reverse of the other replies: the words 6, 5 on the wire
    // give b = 6 and a = 5.
    if (out.code == ACKNOWLEDGED_NOTICE) return r.u32v(out.b) && r.u32v(out.a) && r.remaining() == 0;
    if (!r.u32v(out.a) || !r.u32v(out.b)) return false;
    switch (out.code) {
        case SUBSCRIBEEVENTS_PUSH:
        case QUERYEVENTS_PUSH:
        case SUBSCRIBEHISTORY_PUSH:
        case SUBSCRIBEHISTORY_LIVE_PUSH:
        case SNAPSHOT_REPLY: {
            if (!r.u32v(out.count)) return false;
            // The loop ends at the first blob that does not decode, so a count larger than the
            // content makes the parse fail.
            for (u32 i = 0; i < out.count; ++i) {
                Entry x;
                u8 code = 0;
                if (!DecodeEventBlob(r, code, x.e)) return false;
                AleReply::Blob bl{code, x.e.flags, x.e.handle, x.e.time, x.e.resetTime, x.e.ackTime, {}, {}, {}};
                if (x.e.text80) bl.text80 = x.e.text80;
                if (x.e.areas && x.e.areaCount) bl.area0 = x.e.areas[0];
                if (x.e.message) bl.message = x.e.message;
                out.blobs.push_back(bl);
            }
            // Leftover bytes fail the parse too, which catches a count that is too small.
            return r.remaining() == 0;
        }
        case QUERYEVENTS_REPLY:
        case SUBSCRIBEHISTORY_REPLY:
            return r.u32v(out.status) && r.remaining() == 0;
        default:
            return r.remaining() == 0;
    }
}

}  // namespace aletest
