// The wire forms of the alarm-and-event protocol against hand-built bytes.
#include <gtest/gtest.h>

#include "core/serial_buffer.h"
#include "events/ale_index_file.h"
#include "events/ale_wire.h"
#include "tests/events/ale_test_util.h"

namespace {

using aletest::Bytes;
using aletest::Entry;
using aletest::Hex;

// Takes the size from the buffer, so zero bytes inside a reply are kept.
std::string Str(const SerialBuffer& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

// Every byte differs, so a wrong byte order shows up in the comparison.
constexpr u64 H = 0x0102030405060708ull;
constexpr u64 TS = 0x01DA000000010000ull;

// An entry with every field but the event time: texts narrow, empty and wide, two areas.
void FullEntry(Entry& x) {
    // The flags set here and by the calls below add up to 0x7FDF: all bits from 0x1 to 0x4000
    // except 0x20, the event time.
    x.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_RESET_TIME | ALE_F_ACK_TIME | ALE_F_PRIORITY);
    x.e.handle = H;
    x.e.time = TS;
    x.e.resetTime = TS + 1;
    x.e.ackTime = TS + 2;
    x.e.priority = 500;
    // The empty text still sets its flag, so it must appear on the wire as an empty block and not
    // be left out.
    x.text(ALE_F_TEXT80, u"T8").text(ALE_F_TEXT100, u"").text(ALE_F_TEXT200, u"\u4E2D");
    x.text(ALE_F_TEXT400, u"A").text(ALE_F_TEXT800, u"B").areas({u"P\\Q", u"R"});
    x.text(ALE_F_MESSAGE, u"M").text(ALE_F_TEXT4000, u"Z");
}

// The header byte is the text's byte count times eight, without the terminator: two characters
// give 0x10. The explicit length keeps the final zero, at which the constructor would otherwise
// stop.
const std::string kT80 = std::string("\x10T8\0", 4);
const std::string kEmpty = std::string("\0\0", 2);
// One wide character is two bytes, so the header is 2 * 8 plus 2 for the wide form, 0x12. The low
// byte comes first and the terminator takes two bytes.
const std::string kWide = std::string("\x12\x2D\x4E\0\0", 5);
std::string Narrow1(char c) { return std::string("\x08", 1) + c + std::string("\0", 1); }

TEST(AleWire, EventBlobOfEveryFieldIsByteExact) {
    Entry x;
    FullEntry(x);
    std::string blob;
    AppendEventBlob(blob, ALE_AL_SET, x.e);
    Bytes want;
    // In a blob the handle, times and priority come first and the texts follow in flag order. The
    // wire entry further down places the priority differently.
    want.u8v(2).u32v(0x7FDF).u64v(H).u64v(TS).u64v(TS + 1).u64v(TS + 2).u32v(500);
    want.raw(kT80).raw(kEmpty).raw(kWide).raw(Narrow1('A')).raw(Narrow1('B'));
    // The area count comes before the paths. The first path has three characters, the backslash
    // being one, hence the header 0x18.
    want.u32v(2).raw(std::string("\x18P\\Q\0", 5)).raw(Narrow1('R'));
    want.raw(Narrow1('M')).raw(Narrow1('Z'));
    EXPECT_EQ(Hex(blob), Hex(want.b));
    // The handle can be read straight from the blob's bytes, without decoding the whole entry.
    EXPECT_EQ(EventBlobHandle(reinterpret_cast<const u8*>(blob.data()), blob.size()), H);
}

TEST(AleWire, EventBlobWritesTheEventTimeAfterTheAckTime) {
    Entry x;
    x.flags(ALE_F_ACK_TIME | ALE_F_EVENT_TIME | ALE_F_PRIORITY | ALE_F_TEXT80);
    x.e.ackTime = 7;
    x.e.time = 9;
    x.e.priority = 3;
    x.text(ALE_F_TEXT80, u"T8");
    std::string blob;
    AppendEventBlob(blob, ALE_EVT, x.e);
    Bytes want;
    // 0xF0 is ack time 0x10, event time 0x20, priority 0x40 and text80 0x80. The distinct values 7
    // and 9 show which time comes first.
    want.u8v(1).u32v(0xF0).u64v(7).u64v(9).u32v(3).raw(kT80);
    EXPECT_EQ(Hex(blob), Hex(want.b));
    // Without the handle flag the lookup must give 0 and not take the ack time, which stands in
    // the same place, for a handle.
    EXPECT_EQ(EventBlobHandle(reinterpret_cast<const u8*>(blob.data()), blob.size()), 0u);
}

// The same content as a client sends it: the texts 80..200 come before the event time.
Bytes FullWireEntry(bool withIds) {
    Bytes b;
    b.u32v(0x7FDF).u64v(H).u64v(TS).u64v(TS + 1).u64v(TS + 2);
    // Here the priority stands between text400 and text800, while the blob has it before all
    // texts. The two layouts cannot share one fixture.
    b.raw(kT80).raw(kEmpty).raw(kWide).raw(Narrow1('A')).u32v(500).raw(Narrow1('B'));
    b.u32v(2).raw(std::string("\x18P\\Q\0", 5)).raw(Narrow1('R')).raw(Narrow1('M')).raw(Narrow1('Z'));
    if (withIds) b.u32v(5).u32v(6);
    return b;
}

TEST(AleWire, WireEntryDecodesAndEncodesByteExact) {
    const Bytes in = FullWireEntry(true);
    WireReader r(reinterpret_cast<const u8*>(in.b.data()), in.b.size());
    Entry x;
    u32 id1 = 0, id2 = 0;
    u8 code = 0;
    ASSERT_TRUE(DecodeAleWireEntry(r, x.e, id1, id2, code, true));
    EXPECT_EQ(r.remaining(), 0u);
    // Set, reset and ack times are all present; the ack time decides the code.
    EXPECT_EQ(code, ALE_AL_ACKED);
    EXPECT_EQ(id1, 5u);
    EXPECT_EQ(id2, 6u);
    EXPECT_EQ(x.e.flags, 0x7FDFu);
    EXPECT_EQ(x.e.handle, H);
    EXPECT_EQ(x.e.time, TS);
    EXPECT_EQ(x.e.resetTime, TS + 1);
    EXPECT_EQ(x.e.ackTime, TS + 2);
    EXPECT_EQ(x.e.priority, 500u);
    EXPECT_EQ(std::u16string(x.e.text80), u"T8");
    EXPECT_EQ(std::u16string(x.e.text100), u"");
    EXPECT_EQ(std::u16string(x.e.text200), u"\u4E2D");
    ASSERT_EQ(x.e.areaCount, 2u);
    EXPECT_EQ(std::u16string(x.e.areas[0]), u"P\\Q");
    EXPECT_EQ(std::u16string(x.e.areas[1]), u"R");
    EXPECT_EQ(std::u16string(x.e.text4000), u"Z");

    std::string out;
    // The ids are passed in again because the decoder returned them beside the entry, not inside
    // it.
    AppendAleWireEntry(out, x.e, true, 5, 6);
    EXPECT_EQ(Hex(out), Hex(in.b));
    // An archive entry carries no ids.
    WireReader r2(reinterpret_cast<const u8*>(in.b.data()), in.b.size());
    Entry y;
    // With the last argument false the ids are not read, so their eight bytes stay in the reader.
    ASSERT_TRUE(DecodeAleWireEntry(r2, y.e, id1, id2, code, false));
    EXPECT_EQ(r2.remaining(), 8u);
    // Both variables still held 5 and 6 from the first decode, so this also proves that the
    // decoder sets them to 0.
    EXPECT_EQ(id1 | id2, 0u);
}

TEST(AleWire, EventTimeOverwritesTheSetTime) {
    Bytes b;
    // 0x24 is set time 0x4 plus event time 0x20. Both values are stored in the same field, so the
    // later one, 222, remains. The empty string adds no bytes and only marks where the texts would
    // stand.
    b.u32v(0x24).u64v(111).raw(std::string()).u64v(222);
    WireReader r(reinterpret_cast<const u8*>(b.b.data()), b.b.size());
    Entry x;
    u32 id1, id2;
    u8 code;
    ASSERT_TRUE(DecodeAleWireEntry(r, x.e, id1, id2, code, false));
    EXPECT_EQ(x.e.time, 222u);
    // The code is still that of a set alarm: an event time does not outrank a set time.
    EXPECT_EQ(code, ALE_AL_SET);
}

TEST(AleWire, LogCodeAndClientIdsFollowTheTimes) {
    // An ack time outranks a reset time, which outranks a set time; an entry with none of these is
    // an event. Ids are expected only with a set or reset time, so 0x12 has none and 0x1C has
    // them. The alarm bit 0x2 changes neither result, as 0x22 and 0x0C show.
    struct Case {
        u32 flags;
        u8 code;
        bool ids;
    } cases[] = {
        {0x20, ALE_EVT, false},        {0x22, ALE_EVT, false},         {0x6, ALE_AL_SET, true},
        {0xA, ALE_AL_RESET, true},     {0x12, ALE_AL_ACKED, false},    {0x1E, ALE_AL_ACKED, true},
        {0x1C, ALE_AL_ACKED, true},    {0x0C, ALE_AL_RESET, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AleLogCodeOf(c.flags), c.code) << std::hex << c.flags;
        Bytes b;
        b.u32v(c.flags);
        // Each time flag present needs its eight bytes, in this order, or the decoder would take
        // the ids for a time.
        for (u32 bit : {0x4u, 0x8u, 0x10u, 0x20u})
            if (c.flags & bit) b.u64v(1);
        // The ids are written for every case. Where the decoder should not expect them, these
        // eight bytes must be left over.
        b.u32v(77).u32v(88);
        WireReader r(reinterpret_cast<const u8*>(b.b.data()), b.b.size());
        Entry x;
        u32 id1 = 0, id2 = 0;
        u8 code = 0;
        ASSERT_TRUE(DecodeAleWireEntry(r, x.e, id1, id2, code, true));
        EXPECT_EQ(id1 == 77, c.ids) << std::hex << c.flags;
        EXPECT_EQ(r.remaining(), c.ids ? 0u : 8u);
    }
}

TEST(AleWire, MalformedEntriesFailWithoutReadingPastTheEnd) {
    const std::string full = FullWireEntry(true).b;
    // Every cut of a valid entry fails; nothing after the cut is read.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        // The vector has exactly the size of the cut, so a read beyond it leaves the allocation
        // and a memory checker can report it.
        std::vector<u8> part(full.begin(), full.begin() + cut);
        WireReader r(part.data(), part.size());
        Entry x;
        u32 id1, id2;
        u8 code;
        EXPECT_FALSE(DecodeAleWireEntry(r, x.e, id1, id2, code, true)) << cut;
    }
    // An area count that cannot fit is refused before anything is allocated.
    Bytes huge;
    // The count claims over four billion areas, but only two bytes follow it.
    huge.u32v(0x1000).u32v(0xFFFFFFFF).raw(kEmpty);
    WireReader r(reinterpret_cast<const u8*>(huge.b.data()), huge.b.size());
    Entry x;
    u32 id1, id2;
    u8 code;
    EXPECT_FALSE(DecodeAleWireEntry(r, x.e, id1, id2, code, false));
    // A null list shows that the refusal came before the array was set up.
    EXPECT_EQ(x.e.areas, nullptr);
    // More areas than a record can hold back, though they would fit in the message.
    Bytes many;
    many.u32v(0x1000).u32v(ALE_MAX_AREAS + 1);
    // The loop includes the limit, so it writes ALE_MAX_AREAS + 1 empty paths and matches the
    // count. Only the limit itself can make this decode fail.
    for (u32 k = 0; k <= ALE_MAX_AREAS; ++k) many.raw(kEmpty);
    WireReader rm(reinterpret_cast<const u8*>(many.b.data()), many.b.size());
    Entry z;
    EXPECT_FALSE(DecodeAleWireEntry(rm, z.e, id1, id2, code, false));
    Bytes most;
    // The same entry with one area fewer must pass, which pins the limit as inclusive.
    most.u32v(0x1000).u32v(ALE_MAX_AREAS);
    for (u32 k = 0; k < ALE_MAX_AREAS; ++k) most.raw(kEmpty);
    WireReader ro(reinterpret_cast<const u8*>(most.b.data()), most.b.size());
    Entry w;
    EXPECT_TRUE(DecodeAleWireEntry(ro, w.e, id1, id2, code, false));
    // An invalid text header (class 14).
    Bytes bad;
    // 0x80 announces a text80, so the next byte is read as its header. The two zeros follow so
    // that the header, not a lack of bytes, is the reason for failing.
    bad.u32v(0x80).u8v(0x1C).u8v(0).u8v(0);
    WireReader r2(reinterpret_cast<const u8*>(bad.b.data()), bad.b.size());
    Entry y;
    EXPECT_FALSE(DecodeAleWireEntry(r2, y.e, id1, id2, code, false));
}

TEST(AleWire, BlobDecodesBackToTheEntry) {
    Entry x;
    FullEntry(x);
    std::string blob;
    AppendEventBlob(blob, ALE_AL_SET, x.e);
    WireReader r(reinterpret_cast<const u8*>(blob.data()), blob.size());
    Entry y;
    u8 code = 0;
    ASSERT_TRUE(DecodeEventBlob(r, code, y.e));
    EXPECT_EQ(code, ALE_AL_SET);
    // Flags must survive unchanged, as they alone tell which fields of the entry are present.
    EXPECT_EQ(y.e.flags, x.e.flags);
    EXPECT_EQ(std::u16string(y.e.areas[0]), u"P\\Q");
    EXPECT_EQ(std::u16string(y.e.text200), u"\u4E2D");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(AleWire, FilterSpecReadsAndWritesByteExact) {
    Bytes b;
    // 0x48A0 is 0x4000 + 0x800 + 0x80 + 0x20. The priority bounds belong to 0x20, the two patterns
    // to 0x80 and 0x800, and 0x4000 adds no bytes. The first literal is split because "\x10a"
    // would be read as one longer hex escape.
    b.u32v(0x48A0).u32v(100).u32v(200).raw(std::string("\x10" "a*\0", 4)).raw(std::string("\x10P*\0", 4));
    WireReader r(reinterpret_cast<const u8*>(b.b.data()), b.b.size());
    auto spec = ReadEventFilterSpec(r);
    ASSERT_TRUE(spec);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(spec->flags, 0x48A0u);
    EXPECT_EQ(spec->low, 100u);
    EXPECT_EQ(spec->high, 200u);
    // The index counts flag bits from 0x40 up: 0x40 is 0, 0x80 is 1 and 0x800 is 5.
    EXPECT_EQ(spec->patterns[1], u"a*");  // 0x80
    EXPECT_EQ(spec->patterns[5], u"P*");  // 0x800
    std::string out;
    AppendEventFilterSpec(out, *spec);
    EXPECT_EQ(Hex(out), Hex(b.b));
    // release() gives up the pointer first, so the spec is not freed a second time when the
    // variable goes out of scope.
    FreeEventFilterSpec(spec.release());
    for (size_t cut = 0; cut < b.b.size(); ++cut) {
        WireReader c(reinterpret_cast<const u8*>(b.b.data()), cut);
        EXPECT_EQ(ReadEventFilterSpec(c), nullptr) << cut;
    }
}

TEST(AleWire, FilterSpecEqualityIgnoresOnlyPatternCase) {
    EventFilterSpec a;
    // 0x80 makes the pattern at index 1 count and 0x20 the two bounds, so each change below
    // touches something that is compared.
    a.flags = 0xA0;
    a.low = 1;
    a.high = 9;
    a.patterns[1] = u"Pump*";
    EventFilterSpec b = a;
    b.patterns[1] = u"pUMP*";
    EXPECT_TRUE(SameEventFilterSpec(a, b));
    b.patterns[1] = u"Pumps*";
    EXPECT_FALSE(SameEventFilterSpec(a, b));
    // Starting again from a keeps every check down to a single difference.
    b = a;
    b.high = 10;
    EXPECT_FALSE(SameEventFilterSpec(a, b));
    b = a;
    b.flags = 0x80;
    EXPECT_FALSE(SameEventFilterSpec(a, b));
    // Priorities count only under 0x20, patterns only under their flag.
    EventFilterSpec c, d;
    // With only 0x2 set, neither the bound nor the pattern given to c is in use, so c still equals
    // the untouched d.
    c.flags = d.flags = 0x2;
    c.low = 5;
    c.patterns[0] = u"x";
    EXPECT_TRUE(SameEventFilterSpec(c, d));
}

TEST(AleWire, FilterMatchesByFlag) {
    auto alarm = [](Entry& x) {
        // Neither a reset time nor an ack time is set, which is what the cases 0x4, 0x8 and 0x10
        // depend on.
        x.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY);
        x.e.priority = 150;
        x.text(ALE_F_TEXT80, u"Pump1").text(ALE_F_TEXT400, u"high").areas({u"Plant\\Line1"});
        x.text(ALE_F_MESSAGE, u"Overload");
    };
    // Each case sets one condition at most, so a failure points to a single flag. Patterns ignore
    // case: "pump#" passes for "Pump1". A pattern on an absent text fails even when it is "*".
    struct Case {
        u32 flags;
        int pattern;  // index into patterns, -1 none
        std::u16string text;
        u32 low, high;
        bool passes;
        const char* what;
    } cases[] = {
        {0, -1, u"", 0, 0, true, "no flag"},
        {0x1, -1, u"", 0, 0, false, "not an alarm"},
        {0x2, -1, u"", 0, 0, true, "an alarm"},
        {0x4, -1, u"", 0, 0, true, "no reset time"},
        {0x8, -1, u"", 0, 0, true, "no ack time"},
        {0x10, -1, u"", 0, 0, false, "has ack time"},
        {0x20, -1, u"", 100, 200, true, "priority in range"},
        {0x20, -1, u"", 151, 200, false, "priority below"},
        {0x40, 0, u"pump#", 0, 0, true, "text80 pattern"},
        {0x40, 0, u"Valve*", 0, 0, false, "text80 other"},
        {0x80, 1, u"*", 0, 0, false, "text100 absent"},
        {0x200, 3, u"H?GH", 0, 0, true, "text400 pattern"},
        {0x800, 5, u"plant\\*", 0, 0, true, "first area"},
        {0x1000, 6, u"*load", 0, 0, true, "message"},
        {0x2000, 7, u"*", 0, 0, false, "text4000 absent"},
        {0x4000, -1, u"", 0, 0, false, "no system event"},
        {0x40, 0, u"[p", 0, 0, false, "open set never matches"},
    };
    for (const Case& c : cases) {
        Entry x;
        // The entry is built anew for every case and released at the end of the pass.
        alarm(x);
        EventFilterSpec s;
        s.flags = c.flags;
        s.low = c.low;
        s.high = c.high;
        if (c.pattern >= 0) s.patterns[c.pattern] = c.text;
        EXPECT_EQ(MatchEventFilterSpec(s, x.e), c.passes) << c.what;
    }
    // 0x800 needs an area; 0x20 lets an entry without a priority pass.
    Entry noArea;
    noArea.flags(ALE_F_EVENT_TIME);
    EventFilterSpec areaSpec;
    areaSpec.flags = 0x800;
    // Even "*" fails here, because there is no area to compare it with.
    areaSpec.patterns[5] = u"*";
    EXPECT_FALSE(MatchEventFilterSpec(areaSpec, noArea.e));
    EventFilterSpec prio;
    prio.flags = 0x20;
    prio.low = 5;
    prio.high = 6;
    // The priority test differs from the patterns: a missing priority passes, though the range is
    // only 5 to 6.
    EXPECT_TRUE(MatchEventFilterSpec(prio, noArea.e));
    Entry system;
    // 0x100000 is the bit that filter flag 0x4000 looks for; the alarm in the table lacks it and
    // fails.
    system.flags(ALE_F_EVENT_TIME | 0x100000);
    EventFilterSpec sys;
    sys.flags = 0x4000;
    EXPECT_TRUE(MatchEventFilterSpec(sys, system.e));
}

TEST(AleWire, AdversarialPatternStaysLinear) {
    // Exponential for a naive matcher; must finish at once here.
    std::u16string text(4000, u'a');
    EventFilterSpec s;
    s.flags = 0x40;
    // The text has no b, so the match must fail, and a matcher that backtracks would first try the
    // many ways to spread the stars. No time is measured; a slow matcher shows as a test that
    // hangs.
    s.patterns[0] = u"*a*a*a*a*a*a*a*a*a*a*a*a*b";
    Entry x;
    x.text(ALE_F_TEXT80, text);
    EXPECT_FALSE(MatchEventFilterSpec(s, x.e));
}

TEST(AleWire, RepliesAreByteExact) {
    // One buffer serves all four replies and is not cleared in between, so each builder has to
    // start it afresh for the comparisons to hold.
    SerialBuffer b;
    BuildAleMessageReply(b, 0x11223344);
    EXPECT_EQ(Hex(Str(b)), Hex(Bytes().u32v(0x11223344).u8v(88).u8v(0).b));
    // The arguments 5 and 6 appear on the wire as 6, then 5. ParseAleReply in the request builder
    // relies on this order.
    BuildAcknowledgedNotice(b, 7, 5, 6);
    EXPECT_EQ(Hex(Str(b)), Hex(Bytes().u32v(7).u8v(89).u8v(0).u32v(6).u32v(5).b));
    // The status follows the two ids as a plain u32, the last field of the reply.
    BuildAleStatusReply(b, 9, QUERYEVENTS_REPLY, 1, 2, WxCode(0x8ABC001Bu));
    EXPECT_EQ(Hex(Str(b)), Hex(Bytes().u32v(9).u8v(64).u8v(0).u32v(1).u32v(2).u32v(0x8ABC001B).b));
    // Only the 14-byte head is written: ale id, code, a zero byte and the two ids. Content such as
    // a count would be appended after it.
    StartAleReply(b, 9, DELETEALARMS_REPLY, 3, 4);
    EXPECT_EQ(Hex(Str(b)), Hex(Bytes().u32v(9).u8v(156).u8v(0).u32v(3).u32v(4).b));
}

}  // namespace
