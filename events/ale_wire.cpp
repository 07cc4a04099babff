/*
 * Converts entries, filters and replies between memory and little-endian bytes, and tests entries
 * against filters. Reading goes through a bounds-checked cursor whose calls return false on short
 * or malformed input, and the decoders pass that failure straight up. Flags say which fields
 * follow, so a reader and its writer must test the same bits in the same order. Texts decoded into
 * an entry are allocated here and left for the entry's owner to free.
 */
#include "events/ale_wire.h"

#include <cstring>

#include "core/like_pattern.h"
#include "core/little_endian.h"
#include "core/packed_string.h"
#include "core/serial_buffer.h"
#include "events/ale_file.h"
#include "events/ale_index_file.h"
#include "platform/os/nocase.h"

// ---- WireReader ----

bool WireReader::u8v(u8& v) {
    // A reader that is no longer ok_ refuses the read even when bytes remain.
    if (!ok_ || left_ < 1) return fail();
    v = *p_++;
    --left_;
    return true;
}

bool WireReader::u32v(u32& v) {
    if (!ok_ || left_ < 4) return fail();
    // Assembled byte by byte, so host byte order and alignment do not matter: 01 02 00 00 gives 1
    // + 2 * 256 = 513. Each byte is widened to u32 first, which keeps the shift by 24 out of
    // signed arithmetic.
    v = u32(p_[0]) | u32(p_[1]) << 8 | u32(p_[2]) << 16 | u32(p_[3]) << 24;
    p_ += 4;
    left_ -= 4;
    return true;
}

bool WireReader::u64v(u64& v) {
    // The low half comes first. v is written only when both halves were read, but a failure in the
    // second leaves the first consumed.
    u32 lo = 0, hi = 0;
    if (!u32v(lo) || !u32v(hi)) return false;
    v = u64(lo) | u64(hi) << 32;
    return true;
}

bool WireReader::skip(u64 n) {
    if (!ok_ || left_ < n) return fail();
    p_ += n;
    left_ -= n;
    return true;
}

bool WireReader::text(std::u16string& out) {
    if (!ok_ || left_ < 1) return fail();
    // The header must fit before the block's size is taken from it, and the whole block must fit
    // before its text is read. A size of 0 from either call counts as malformed.
    const u32 hs = PackedString::headerSize(p_);
    if (hs == 0 || hs > left_) return fail();
    const u64 size = PackedString::byteSizeOf(p_);
    if (size == 0 || size > left_) return fail();
    const u32 len = PackedString::lengthOf(p_);
    const u8* t = p_ + hs;
    out.clear();
    if (PackedString::isWide(p_)) {
        // The length is in bytes, so a wide text of 10 bytes gives 5 units. memcpy also copes with
        // a text that starts at an odd address.
        out.resize(len / 2);
        if (!out.empty()) std::memcpy(out.data(), t, out.size() * 2);
    } else {
        // Narrow bytes widen one to one, with no code page, up to the first zero.
        for (u32 i = 0; i < len && t[i]; ++i) out.push_back(wchar16(t[i]));
    }
    // A wide text ends at its first zero unit, as every reader of the stored form does.
    const size_t nul = out.find(u'\0');
    if (nul != std::u16string::npos) out.resize(nul);
    // The whole block is consumed even when the text was cut at an earlier zero, so the reader
    // stands at the next field.
    p_ += size;
    left_ -= size;
    return true;
}

// Reads a text into a new[] array with a closing zero, owned by the caller. An empty text still
// gives an array of one unit; when the text cannot be read, out stays as it was.
bool WireReader::ownedText(wchar16*& out) {
    std::u16string s;
    if (!text(s)) return false;
    out = new wchar16[s.size() + 1];
    std::memcpy(out, s.data(), s.size() * 2);
    out[s.size()] = 0;
    return true;
}

// ---- little-endian appends ----

void AppendLE32(std::string& out, u32 v) {
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

void AppendLE64(std::string& out, u64 v) {
    AppendLE32(out, u32(v));
    AppendLE32(out, u32(v >> 32));
}

void AppendPackedText(std::string& out, const wchar16* text) {
    PackedString s(text);
    // A null text is still written, as two zero bytes, because its flag or the area count has
    // already announced it.
    if (s.isNull()) {
        out.append(2, '\0');
        return;
    }
    out.append(reinterpret_cast<const char*>(s.block()), s.byteSize());
}

// ---- AleWireEntry ----

u8 AleLogCodeOf(u32 flags) {
    // Several of these flags can be set at once, so the order of the tests decides: set and
    // acknowledged together give ALE_AL_ACKED.
    if (flags & ALE_F_ACK_TIME) return ALE_AL_ACKED;
    if (flags & ALE_F_RESET_TIME) return ALE_AL_RESET;
    if (flags & ALE_F_SET_TIME) return ALE_AL_SET;
    return ALE_EVT;
}

namespace {

// Reads the text of a flagged field; the field's bit goes into the entry's flags only once
// the text is owned, so a release after a failure frees exactly what was read.
bool readField(WireReader& in, AleEntry& e, u32 bit, wchar16*& slot) {
    if (!in.ownedText(slot)) return false;
    e.flags |= bit;
    return true;
}

}  // namespace

// Reads one entry in the order AppendAleWireEntry writes it. e must arrive empty, since its
// pointers are overwritten without being freed. After a false return it may already own some
// texts, which its flags and areaCount describe, and the caller still has to release them.
bool DecodeAleWireEntry(WireReader& in, AleEntry& e, u32& id1, u32& id2, u8& logCode, bool withIds) {
    id1 = id2 = 0;
    u32 f = 0;
    if (!in.u32v(f)) return false;
    logCode = AleLogCodeOf(f);
    // Value fields are kept as read; text fields join the flags as they are read.
    e.flags = f & ~u32(ALE_F_TEXT80 | ALE_F_TEXT100 | ALE_F_TEXT200 | ALE_F_TEXT400 | ALE_F_TEXT800 | ALE_F_AREAS |
                       ALE_F_MESSAGE | ALE_F_TEXT4000);
    if ((f & ALE_F_HANDLE) && !in.u64v(e.handle)) return false;
    if ((f & ALE_F_SET_TIME) && !in.u64v(e.time)) return false;
    if ((f & ALE_F_RESET_TIME) && !in.u64v(e.resetTime)) return false;
    if ((f & ALE_F_ACK_TIME) && !in.u64v(e.ackTime)) return false;
    if ((f & ALE_F_TEXT80) && !readField(in, e, ALE_F_TEXT80, e.text80)) return false;
    if ((f & ALE_F_TEXT100) && !readField(in, e, ALE_F_TEXT100, e.text100)) return false;
    if ((f & ALE_F_TEXT200) && !readField(in, e, ALE_F_TEXT200, e.text200)) return false;
    // This shares e.time with ALE_F_SET_TIME: when both flags are set, both values are consumed
    // and this later one stays.
    if ((f & ALE_F_EVENT_TIME) && !in.u64v(e.time)) return false;
    if ((f & ALE_F_TEXT400) && !readField(in, e, ALE_F_TEXT400, e.text400)) return false;
    if ((f & ALE_F_PRIORITY) && !in.u32v(e.priority)) return false;
    if ((f & ALE_F_TEXT800) && !readField(in, e, ALE_F_TEXT800, e.text800)) return false;
    if (f & ALE_F_AREAS) {
        u32 n = 0;
        if (!in.u32v(n)) return false;
        // Every text takes at least two bytes: a count that cannot fit is refused before
        // anything is allocated for it.
        if (n > ALE_MAX_AREAS || n > in.remaining() / 2) return false;
        // The () fills the array with nulls, and areaCount grows only once a text is owned: a
        // failure at i = 2 leaves a count of 2 and two texts to free. The flag is set before the
        // loop so that the array itself is on record by then.
        e.areas = new wchar16*[n]();
        e.areaCount = 0;
        e.flags |= ALE_F_AREAS;
        for (u32 i = 0; i < n; ++i) {
            if (!in.ownedText(e.areas[i])) return false;
            e.areaCount = i + 1;
        }
    }
    if ((f & ALE_F_MESSAGE) && !readField(in, e, ALE_F_MESSAGE, e.message)) return false;
    if ((f & ALE_F_TEXT4000) && !readField(in, e, ALE_F_TEXT4000, e.text4000)) return false;
    // Only entries with a set or reset time carry ids; for others no bytes are read and both stay
    // 0.
    if (withIds && (f & (ALE_F_SET_TIME | ALE_F_RESET_TIME))) {
        if (!in.u32v(id1) || !in.u32v(id2)) return false;
    }
    return true;
}

// Must mirror DecodeAleWireEntry field by field. Both sides need the same withIds, or the reader
// loses its place after the first entry that carries ids.
void AppendAleWireEntry(std::string& out, const AleEntry& e, bool withIds, u32 id1, u32 id2) {
    const u32 f = e.flags;
    AppendLE32(out, f);
    if (f & ALE_F_HANDLE) AppendLE64(out, e.handle);
    if (f & ALE_F_SET_TIME) AppendLE64(out, e.time);
    if (f & ALE_F_RESET_TIME) AppendLE64(out, e.resetTime);
    if (f & ALE_F_ACK_TIME) AppendLE64(out, e.ackTime);
    if (f & ALE_F_TEXT80) AppendPackedText(out, e.text80);
    if (f & ALE_F_TEXT100) AppendPackedText(out, e.text100);
    if (f & ALE_F_TEXT200) AppendPackedText(out, e.text200);
    if (f & ALE_F_EVENT_TIME) AppendLE64(out, e.time);
    if (f & ALE_F_TEXT400) AppendPackedText(out, e.text400);
    if (f & ALE_F_PRIORITY) AppendLE32(out, e.priority);
    if (f & ALE_F_TEXT800) AppendPackedText(out, e.text800);
    if (f & ALE_F_AREAS) {
        // A missing array is written as count 0, because the flag has already promised a count.
        AppendLE32(out, e.areas ? e.areaCount : 0);
        for (u32 i = 0; e.areas && i < e.areaCount; ++i) AppendPackedText(out, e.areas[i]);
    }
    if (f & ALE_F_MESSAGE) AppendPackedText(out, e.message);
    if (f & ALE_F_TEXT4000) AppendPackedText(out, e.text4000);
    if (withIds && (f & (ALE_F_SET_TIME | ALE_F_RESET_TIME))) {
        AppendLE32(out, id1);
        AppendLE32(out, id2);
    }
}

// ---- EventBlob ----

void AppendEventBlob(std::string& out, u8 logCode, const AleEntry& e) {
    // Unlike the wire form, the fixed-size fields all precede the texts, and no ids are stored. A
    // handle, when present, comes right after the flags, where EventBlobHandle looks for it.
    const u32 f = e.flags;
    out.push_back(char(logCode));
    AppendLE32(out, f);
    if (f & ALE_F_HANDLE) AppendLE64(out, e.handle);
    if (f & ALE_F_SET_TIME) AppendLE64(out, e.time);
    if (f & ALE_F_RESET_TIME) AppendLE64(out, e.resetTime);
    if (f & ALE_F_ACK_TIME) AppendLE64(out, e.ackTime);
    if (f & ALE_F_EVENT_TIME) AppendLE64(out, e.time);
    if (f & ALE_F_PRIORITY) AppendLE32(out, e.priority);
    if (f & ALE_F_TEXT80) AppendPackedText(out, e.text80);
    if (f & ALE_F_TEXT100) AppendPackedText(out, e.text100);
    if (f & ALE_F_TEXT200) AppendPackedText(out, e.text200);
    if (f & ALE_F_TEXT400) AppendPackedText(out, e.text400);
    if (f & ALE_F_TEXT800) AppendPackedText(out, e.text800);
    if (f & ALE_F_AREAS) {
        AppendLE32(out, e.areas ? e.areaCount : 0);
        for (u32 i = 0; e.areas && i < e.areaCount; ++i) AppendPackedText(out, e.areas[i]);
    }
    if (f & ALE_F_MESSAGE) AppendPackedText(out, e.message);
    if (f & ALE_F_TEXT4000) AppendPackedText(out, e.text4000);
}

AleHandle EventBlobHandle(const u8* blob, u64 size) {
    // One code byte, four flag bytes and eight handle bytes make 13, with the flags at offset 1
    // and the handle at 5. The result is 0 for a shorter blob and for one whose handle flag is
    // clear.
    if (!blob || size < 13) return 0;
    if ((LoadLE<u32>(blob + 1) & ALE_F_HANDLE) == 0) return 0;
    return LoadLE<u64>(blob + 5);
}

// Reads what AppendEventBlob writes. e must arrive empty, with areaCount 0, because the count is
// only raised as areas are read; after a failure the caller releases what was read so far.
bool DecodeEventBlob(WireReader& in, u8& logCode, AleEntry& e) {
    u32 f = 0;
    if (!in.u8v(logCode) || !in.u32v(f)) return false;
    e.flags = f & ~u32(ALE_F_TEXT80 | ALE_F_TEXT100 | ALE_F_TEXT200 | ALE_F_TEXT400 | ALE_F_TEXT800 | ALE_F_AREAS |
                       ALE_F_MESSAGE | ALE_F_TEXT4000);
    if ((f & ALE_F_HANDLE) && !in.u64v(e.handle)) return false;
    if ((f & ALE_F_SET_TIME) && !in.u64v(e.time)) return false;
    if ((f & ALE_F_RESET_TIME) && !in.u64v(e.resetTime)) return false;
    if ((f & ALE_F_ACK_TIME) && !in.u64v(e.ackTime)) return false;
    if ((f & ALE_F_EVENT_TIME) && !in.u64v(e.time)) return false;
    if ((f & ALE_F_PRIORITY) && !in.u32v(e.priority)) return false;
    if ((f & ALE_F_TEXT80) && !readField(in, e, ALE_F_TEXT80, e.text80)) return false;
    if ((f & ALE_F_TEXT100) && !readField(in, e, ALE_F_TEXT100, e.text100)) return false;
    if ((f & ALE_F_TEXT200) && !readField(in, e, ALE_F_TEXT200, e.text200)) return false;
    if ((f & ALE_F_TEXT400) && !readField(in, e, ALE_F_TEXT400, e.text400)) return false;
    if ((f & ALE_F_TEXT800) && !readField(in, e, ALE_F_TEXT800, e.text800)) return false;
    if (f & ALE_F_AREAS) {
        u32 n = 0;
        if (!in.u32v(n)) return false;
        // An area text takes at least two bytes, so with 10 bytes left a count of 6 is refused
        // before the allocation, while 5 goes on to the reads.
        if (n > in.remaining() / 2) return false;
        e.areas = new wchar16*[n]();
        e.flags |= ALE_F_AREAS;
        for (u32 i = 0; i < n; ++i) {
            if (!in.ownedText(e.areas[i])) return false;
            e.areaCount = i + 1;
        }
    }
    if ((f & ALE_F_MESSAGE) && !readField(in, e, ALE_F_MESSAGE, e.message)) return false;
    if ((f & ALE_F_TEXT4000) && !readField(in, e, ALE_F_TEXT4000, e.text4000)) return false;
    return true;
}

// ---- EventFilterSpec ----

bool ReadEventFilterSpec(WireReader& in, EventFilterSpec& spec) {
    // Starting from defaults keeps a reused spec from retaining an earlier range or pattern. After
    // a failure the spec may be partly filled.
    spec = EventFilterSpec();
    if (!in.u32v(spec.flags)) return false;
    if ((spec.flags & 0x20) && (!in.u32v(spec.low) || !in.u32v(spec.high))) return false;
    for (size_t i = 0; i < 8; ++i)
        if ((spec.flags & EventFilterSpec::PATTERN_FLAGS[i]) && !in.text(spec.patterns[i])) return false;
    return true;
}

std::unique_ptr<EventFilterSpec> ReadEventFilterSpec(WireReader& in) {
    auto spec = std::make_unique<EventFilterSpec>();
    // A half-read spec is dropped here, so callers get a complete one or null.
    if (!ReadEventFilterSpec(in, *spec)) return nullptr;
    return spec;
}

void AppendEventFilterSpec(std::string& out, const EventFilterSpec& spec) {
    AppendLE32(out, spec.flags);
    if (spec.flags & 0x20) {
        AppendLE32(out, spec.low);
        AppendLE32(out, spec.high);
    }
    for (size_t i = 0; i < 8; ++i)
        if (spec.flags & EventFilterSpec::PATTERN_FLAGS[i]) AppendPackedText(out, spec.patterns[i].c_str());
}

// Compares only what the flags make active: without 0x20, differing low and high values do not
// matter.
bool SameEventFilterSpec(const EventFilterSpec& a, const EventFilterSpec& b) {
    if (&a == &b) return true;
    if (a.flags != b.flags) return false;
    if ((a.flags & 0x20) && (a.low != b.low || a.high != b.high)) return false;
    for (size_t i = 0; i < 8; ++i) {
        if ((a.flags & EventFilterSpec::PATTERN_FLAGS[i]) == 0) continue;
        const std::u16string& x = a.patterns[i];
        const std::u16string& y = b.patterns[i];
        // Patterns read from the wire end at their first zero unit, so hold none.
        if (x.size() != y.size() || nocase::compareN(x.data(), y.data(), x.size()) != 0) return false;
    }
    return true;
}

namespace {

// The text a pattern flag tests, or null when the entry lacks it.
const wchar16* patternSubject(const AleEntry& e, size_t i) {
    // Case i belongs to PATTERN_FLAGS[i], so that array and this switch must change together.
    switch (i) {
        case 0: return (e.flags & ALE_F_TEXT80) ? e.text80 : nullptr;
        case 1: return (e.flags & ALE_F_TEXT100) ? e.text100 : nullptr;
        case 2: return (e.flags & ALE_F_TEXT200) ? e.text200 : nullptr;
        case 3: return (e.flags & ALE_F_TEXT400) ? e.text400 : nullptr;
        case 4: return (e.flags & ALE_F_TEXT800) ? e.text800 : nullptr;
        // Only the first area is tested, however many the entry has.
        case 5: return (e.flags & ALE_F_AREAS) && e.areas && e.areaCount > 0 ? e.areas[0] : nullptr;
        case 6: return (e.flags & ALE_F_MESSAGE) ? e.message : nullptr;
        default: return (e.flags & ALE_F_TEXT4000) ? e.text4000 : nullptr;
    }
}

}  // namespace

// Every active condition must hold. Opposites set together, such as 0x1 and 0x2, match nothing,
// since one refuses alarms and the other refuses everything else.
bool MatchEventFilterSpec(const EventFilterSpec& spec, const AleEntry& e) {
    const u32 s = spec.flags;
    if (s == 0) return true;
    if ((s & 0x1) && (e.flags & ALE_F_ALARM)) return false;
    if ((s & 0x2) && !(e.flags & ALE_F_ALARM)) return false;
    if ((s & 0x4) && (e.flags & ALE_F_RESET_TIME)) return false;
    if ((s & 0x8) && (e.flags & ALE_F_ACK_TIME)) return false;
    if ((s & 0x10) && !(e.flags & ALE_F_ACK_TIME)) return false;
    // The range includes both ends, and an entry without a priority passes: for 100 to 500, a
    // priority of 500 passes and 501 fails.
    if ((s & 0x20) && (e.flags & ALE_F_PRIORITY) && (e.priority < spec.low || e.priority > spec.high)) return false;
    for (size_t i = 0; i < 8; ++i) {
        if ((s & EventFilterSpec::PATTERN_FLAGS[i]) == 0) continue;
        // A field the entry lacks fails its pattern, unlike a missing priority above.
        const wchar16* subject = patternSubject(e, i);
        if (!subject || !MatchLikePattern(spec.patterns[i].c_str(), subject)) return false;
    }
    if ((s & 0x4000) && !(e.flags & ALE_F_SYSTEM_EVENT)) return false;
    return true;
}

// ---- replies ----

void StartAleReply(SerialBuffer& out, u32 aleId, u8 code, u32 a, u32 b) {
    // Reset drops whatever the buffer held. The fields then take 4 + 1 + 1 + 4 + 4 = 14 bytes, and
    // callers append their own data after them.
    out.Reset();
    out.AppendLE<u32>(aleId);
    out.AppendLE<u8>(code);
    out.AppendLE<u8>(0);
    out.AppendLE<u32>(a);
    out.AppendLE<u32>(b);
}

void BuildAleMessageReply(SerialBuffer& out, u32 messageId) {
    out.Reset();
    out.AppendLE<u32>(messageId);
    out.AppendLE<u8>(ALE_MESSAGE_REPLY);
    out.AppendLE<u8>(0);
}

void BuildAleStatusReply(SerialBuffer& out, u32 aleId, u8 code, u32 a, u32 b, HRESULT status) {
    // This has to come first because it resets the buffer; the status then lands at offset 14,
    // making 18 bytes in all.
    StartAleReply(out, aleId, code, a, b);
    out.AppendLE<u32>(static_cast<u32>(status));
}

// The ids go out in reverse order: with id1 = 3 and id2 = 9, the 9 is at offset 6 and the 3 at
// offset 10.
void BuildAcknowledgedNotice(SerialBuffer& out, u32 aleId, u32 id1, u32 id2) {
    out.Reset();
    out.AppendLE<u32>(aleId);
    out.AppendLE<u8>(ACKNOWLEDGED_NOTICE);
    out.AppendLE<u8>(0);
    out.AppendLE<u32>(id2);
    out.AppendLE<u32>(id1);
}
