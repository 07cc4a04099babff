/*
 * Checks AleFile against the bytes it leaves on disk: a 36-byte header, 7000 fixed-size records
 * and a text area behind them. The tests work in temporary folders, change a file through adds,
 * removals and transitions, then compare raw bytes, the header held in memory and entries read
 * back. Calling initialize with two arguments creates a file; a third argument opens an existing
 * one, and true makes that read-only. Older, damaged and half-written files are made by writing
 * bytes directly before an AleFile opens them.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/file_faults.h"
#include "events/ale_file.h"
#include "tests/events/ale_test_util.h"

namespace {

using aletest::Bytes;
using aletest::Entry;
using aletest::LE16;
using aletest::LE32;
using aletest::LE64;

// The low 16 bits are zero, which leaves room for a cookie: T0 | 0x1234 is the handle of an event
// in this grain with cookie 0x1234.
constexpr u64 T0 = 0x01DA000012340000ull;  // a FILETIME on a grain boundary

// Builds the header field by field in little-endian order. The tests below patch bytes by the
// resulting offsets: reader version at 2, magic at 4, file number at 8, free head at 14, free tail
// at 18, string end at 22, records in use at 30 and record size at 34.
std::string HeaderBytes(u16 version, u16 reader, u16 number, u32 head, u32 tail, u32 stringEnd, u32 inUse,
                        u16 recordSize) {
    return Bytes()
        .u16v(version)
        .u16v(reader)
        .u32v(0xFEED0ACE)
        .u16v(number)
        .u32v(36)
        .u32v(head)
        .u32v(tail)
        .u32v(stringEnd)
        .u32v(7000)
        .u32v(inUse)
        .u16v(recordSize)
        .b;
}

TEST(AleFile, NewFileIsPresizedWithEveryRecordOnTheFreeChain) {
    wxtest::TempDir dir;
    AleFile f;
    ASSERT_TRUE(f.initialize(dir.path(), 7));
    const std::string bytes = wxtest::readFile(dir.file("Ale00007.ale"));
    ASSERT_EQ(bytes.size(), 1000000u);
    // The free head is the first record, right after the header. The tail is record 6999 at 36 +
    // 6999 * 68 = 475968, and texts begin after it at 36 + 7000 * 68 = 476036.
    EXPECT_EQ(aletest::Hex(bytes.substr(0, 36)),
              aletest::Hex(HeaderBytes(3, 2, 7, 36, 475968, 476036, 0, 68)));
    // Each free record is zero but for its next-free offset at 6.
    for (u32 off = 36; off < 476036; off += 68) {
        // Zero flags are what marks a record as free. The link shares offset 6 with the event time
        // of a used record, and a link of 0 ends the chain.
        ASSERT_EQ(LE32(bytes, off), 0u) << off;
        ASSERT_EQ(LE64(bytes, off + 6), off == 475968 ? 0u : off + 68) << off;
    }
    EXPECT_EQ(bytes.find_first_not_of('\0', 476036), std::string::npos);
}

// Creating a file whose name is taken must fail, even when the content there is not a valid event
// file, because that content may be all that is left of older events.
TEST(AleFile, CreationNeverReplacesAFile) {
    wxtest::TempDir dir;
    wxtest::writeFile(dir.file("Ale00003.ale"), "keep");
    AleFile f;
    EXPECT_FALSE(f.initialize(dir.path(), 3));
    EXPECT_EQ(wxtest::readFile(dir.file("Ale00003.ale")), "keep");
}

TEST(AleFile, RecordAndTextsAreLaidOutByteForByte) {
    wxtest::TempDir dir;
    AleFile f;
    ASSERT_TRUE(f.initialize(dir.path(), 0));
    Entry x;
    // The time is 5 past the grain boundary on purpose: the record keeps the full time, while the
    // handle combines only the grain with the cookie.
    Entry::alarm(x, T0 + 5, 250, {u"A\\B", u"C"});
    x.flags(ALE_F_HANDLE).text(ALE_F_TEXT80, u"abc").text(ALE_F_TEXT400, u"x").text(ALE_F_MESSAGE, u"\u03A9");
    x.e.handle = T0 | 0x1234;
    ASSERT_EQ(f.addEvent(x.e), 0);
    const std::string bytes = wxtest::readFile(dir.file("Ale00000.ale"));
    // Texts are stored as absolute file offsets, with 0 for a text that is absent. Several areas
    // need just the offset of the first one and the count, because their blocks lie back to back.
    const std::string record = Bytes()
                                   .u32v(0x34C7)
                                   .u16v(0x1234)
                                   .u64v(T0 + 5)
                                   .u64v(0)
                                   .u64v(0)
                                   .u16v(250)
                                   .u32v(2)
                                   .u32v(476041)  // text400
                                   .u32v(476036)  // text80
                                   .u32v(476044)  // first area
                                   .u32v(0)       // text800
                                   .u32v(476052)  // message
                                   .u32v(0)
                                   .u32v(0)
                                   .u32v(0)
                                   .b;
    EXPECT_EQ(aletest::Hex(bytes.substr(36, 68)), aletest::Hex(record));
    // "abc", "x", "A\B", "C", then the wide omega.
    EXPECT_EQ(aletest::Hex(bytes.substr(476036, 21)),
              "18 61 62 63 00 08 78 00 18 41 5c 42 00 08 43 00 12 a9 03 00 00 ");
    // After one add the free head moves by one record, 36 + 68 = 104, and the string end moves by
    // the 21 text bytes, 476036 + 21 = 476057. The tail stays where it was.
    EXPECT_EQ(aletest::Hex(bytes.substr(0, 36)), aletest::Hex(HeaderBytes(3, 2, 0, 104, 475968, 476057, 1, 68)));

    AleEntry back;
    // The flags work in both directions: on entry they select the fields wanted, on return they
    // tell which ones were filled. They must be set again before each read.
    back.flags = 0xFFFFFFFF;
    u16 cookie = 0;
    ASSERT_TRUE(f.getEventPrivate(back, 0, true, &cookie));
    EXPECT_EQ(cookie, 0x1234);
    // The record holds no handle, only the time T0 + 5 and the cookie. The handle is rebuilt by
    // dropping the low 16 bits of the time and putting the cookie in their place.
    EXPECT_EQ(back.handle, T0 | 0x1234);
    EXPECT_EQ(std::u16string(back.text80), u"abc");
    EXPECT_EQ(std::u16string(back.message), u"\u03A9");
    ASSERT_EQ(back.areaCount, 2u);
    EXPECT_EQ(std::u16string(back.areas[0]), u"A\\B");
    EXPECT_EQ(std::u16string(back.areas[1]), u"C");
    // The texts and areas read back belong to the caller, so they are released before the entry is
    // used for another read.
    ReleaseAleEntry(back);

    back.flags = ALE_F_HANDLE;  // the mask: only the handle comes back
    ASSERT_TRUE(f.getEventPrivate(back, 0, true, nullptr));
    EXPECT_EQ(back.flags, ALE_F_HANDLE);
    EXPECT_EQ(back.handle, T0 | 0x1234);
    EXPECT_EQ(back.text80, nullptr);
}

TEST(AleFile, EmptyTextsAreStoredAsEmptyBlocksAndReadBackEmpty) {
    wxtest::TempDir dir;
    AleFile f;
    ASSERT_TRUE(f.initialize(dir.path(), 0));
    Entry x;
    Entry::event(x, T0, {u"", u"B"});
    x.text(ALE_F_TEXT80, u"");
    ASSERT_EQ(f.addEvent(x.e), 0);
    const std::string bytes = wxtest::readFile(dir.file("Ale00000.ale"));
    // An empty text takes two bytes, a zero length and a terminator. Here come the empty text80,
    // the empty first area and then "B". A real block is needed because an offset of 0 would not
    // tell an empty text from an absent one, and the areas are found by walking the blocks in
    // order.
    EXPECT_EQ(aletest::Hex(bytes.substr(476036, 7)), "00 00 00 00 08 42 00 ");
    AleEntry back;
    back.flags = 0xFFFFFFFF;
    ASSERT_TRUE(f.getEventPrivate(back, 0, true, nullptr));
    EXPECT_EQ(std::u16string(back.text80), u"");
    EXPECT_EQ(std::u16string(back.areas[0]), u"");
    EXPECT_EQ(std::u16string(back.areas[1]), u"B");
    ReleaseAleEntry(back);
}

TEST(AleFile, FreeListTakesFromTheHeadAndFreesToTheTail) {
    wxtest::TempDir dir;
    AleFile f;
    ASSERT_TRUE(f.initialize(dir.path(), 1));
    Entry x;
    Entry::event(x, T0);
    // On a fresh file the free chain runs in file order, so the returned position equals the loop
    // counter until all 7000 records are taken.
    for (int i = 0; i < 7000; ++i) ASSERT_EQ(f.addEvent(x.e), i);
    EXPECT_EQ(f.addEvent(x.e), -1);
    // A full file has no free record to point to, so both ends of the chain are 0. The next
    // removal has to set both of them.
    EXPECT_EQ(f.header().freeHead, 0u);
    EXPECT_EQ(f.header().freeTail, 0u);
    EXPECT_TRUE(f.isFull());

    const AleHandle h = T0;  // cookie 0
    EXPECT_FALSE(f.removeEvent(5, h + 1));  // wrong handle
    EXPECT_FALSE(f.removeEvent(7000, h));   // past the capacity
    ASSERT_TRUE(f.removeEvent(5, h));
    // Record 5 lies at 36 + 5 * 68 = 376. It is the only free record, so it is head and tail at
    // once.
    EXPECT_EQ(f.header().freeHead, 376u);
    EXPECT_EQ(f.header().freeTail, 376u);
    // Clearing the low 16 bits changes nothing here since the cookie is 0; this is the same handle
    // that succeeded above.
    EXPECT_FALSE(f.removeEvent(5, h & ~u64(0xFFFF)));  // a free record is not removed twice
    ASSERT_TRUE(f.removeEvent(9, h));                  // the old tail now links to it
    EXPECT_EQ(f.header().freeTail, 36u + 9 * 68);
    EXPECT_EQ(f.inUse(), 6998u);
    const std::string bytes = wxtest::readFile(dir.file("Ale00001.ale"));
    // Record 5 now links to record 9 at 36 + 9 * 68 = 648, and record 9 ends the chain. Reuse is
    // therefore first in, first out: the adds below return 5 and then 9.
    EXPECT_EQ(LE64(bytes, 376 + 6), 36u + 9 * 68);
    EXPECT_EQ(LE64(bytes, 36 + 9 * 68 + 6), 0u);
    EXPECT_EQ(f.addEvent(x.e), 5);
    EXPECT_EQ(f.addEvent(x.e), 9);

    u8 raw[68];
    EXPECT_FALSE(f.readAleRecord(raw, 7000));
    EXPECT_FALSE(f.writeAleRecord(raw, 7000));
}

// Codes 3 and 4 are the reset and the acknowledgement. Each may set its own time once, and only on
// an alarm. Bits of the other transition that come along in the entry are ignored without failing
// the call.
TEST(AleFile, ModifyEventAppliesOnlyWhatTheTransitionMayChange) {
    struct Case {
        const char* name;
        u8 code;
        u32 firstFlags;  // a transition applied first (0: none)
        u32 flags;       // the transition's entry flags
        bool event;      // the record is an event
        bool ok;
        u32 storedFlags;
    };
    const u32 base = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY | ALE_F_AREAS;
    const Case cases[] = {
        {"reset", 3, 0, ALE_F_HANDLE | ALE_F_RESET_TIME, false, true, base | ALE_F_RESET_TIME},
        {"reset carrying an ack bit", 3, 0, ALE_F_HANDLE | ALE_F_RESET_TIME | ALE_F_ACK_TIME | ALE_F_EVENT_TIME, false,
         true, base | ALE_F_RESET_TIME},
        {"second reset", 3, ALE_F_HANDLE | ALE_F_RESET_TIME, ALE_F_HANDLE | ALE_F_RESET_TIME, false, false,
         base | ALE_F_RESET_TIME},
        {"ack with texts", 4, 0, ALE_F_HANDLE | ALE_F_ACK_TIME | ALE_F_TEXT100 | ALE_F_TEXT200, false, true,
         base | ALE_F_ACK_TIME | ALE_F_TEXT100 | ALE_F_TEXT200},
        {"ack carrying a reset bit", 4, 0, ALE_F_HANDLE | ALE_F_ACK_TIME | ALE_F_RESET_TIME, false, true,
         base | ALE_F_ACK_TIME},
        {"second ack", 4, ALE_F_HANDLE | ALE_F_ACK_TIME, ALE_F_HANDLE | ALE_F_ACK_TIME, false, false,
         base | ALE_F_ACK_TIME},
        {"reset of an event", 3, 0, ALE_F_HANDLE | ALE_F_RESET_TIME, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir dir;
        AleFile f;
        ASSERT_TRUE(f.initialize(dir.path(), 0));
        Entry x;
        if (c.event) Entry::event(x, T0);
        else Entry::alarm(x, T0, 100);
        x.flags(ALE_F_HANDLE);
        x.e.handle = T0 | 3;
        ASSERT_EQ(f.addEvent(x.e), 0);
        const u32 stored = x.e.flags;
        if (c.firstFlags) {
            Entry first;
            first.flags(c.firstFlags);
            first.e.handle = T0 | 3;
            // The first transition uses T0 + 100 and the tested one T0 + 200, so a repeat that
            // wrongly overwrote the stored time would change the file.
            first.e.resetTime = first.e.ackTime = T0 + 100;
            ASSERT_TRUE(f.modifyEvent(c.code, first.e, 0));
        }
        // The snapshot is taken after the optional first transition, so a refused call is measured
        // against the state it found, not against the fresh record.
        const std::string before = wxtest::readFile(dir.file("Ale00000.ale"));
        Entry m;
        m.flags(c.flags);
        if (c.flags & ALE_F_TEXT100) m.text(ALE_F_TEXT100, u"operator");
        if (c.flags & ALE_F_TEXT200) m.text(ALE_F_TEXT200, u"note");
        m.e.handle = T0 | 3;
        // Both times are filled whatever the code is, so the method has to choose by the code and
        // not by which value is present.
        m.e.resetTime = m.e.ackTime = T0 + 200;
        EXPECT_EQ(f.modifyEvent(c.code, m.e, 0), c.ok);
        if (!c.ok) {
            // A refusal must leave the whole file alone, including the text area and the header,
            // not just the record.
            EXPECT_EQ(wxtest::readFile(dir.file("Ale00000.ale")), before);
            continue;
        }
        const std::string after = wxtest::readFile(dir.file("Ale00000.ale"));
        EXPECT_EQ(LE32(after, 36), c.storedFlags);
        // The reset time is at offset 14 of the record and the acknowledgement time at 22, after
        // the 4-byte flags, the 2-byte cookie and the 8-byte set time.
        EXPECT_EQ(LE64(after, 36 + (c.code == 3 ? 14 : 22)), T0 + 200);
        AleEntry back;
        back.flags = 0xFFFFFFFF;
        ASSERT_TRUE(f.getEventPrivate(back, 0, true, nullptr));
        if (c.flags & ALE_F_TEXT100) {
            EXPECT_EQ(std::u16string(back.text100), u"operator");
        }
        if (c.flags & ALE_F_TEXT200) {
            EXPECT_EQ(std::u16string(back.text200), u"note");
        }
        ReleaseAleEntry(back);
        (void)stored;
    }
    // A wrong handle is refused.
    wxtest::TempDir dir;
    AleFile f;
    ASSERT_TRUE(f.initialize(dir.path(), 0));
    Entry x;
    Entry::alarm(x, T0, 100);
    x.flags(ALE_F_HANDLE);
    x.e.handle = T0 | 3;
    ASSERT_EQ(f.addEvent(x.e), 0);
    Entry m;
    m.flags(ALE_F_HANDLE | ALE_F_RESET_TIME);
    // Only the cookie differs, 4 against the stored 3. The position alone must not be enough,
    // because a record can be freed and reused for another event.
    m.e.handle = T0 | 4;
    EXPECT_FALSE(f.modifyEvent(3, m.e, 0));
}

// A version-2 file built by hand: records 3 and 10 in use.
std::string OldFormatFile(u16 number) {
    // Version 2 keeps its flags in 16 bits, so a record is 66 bytes instead of 68, and every field
    // after the flags sits two bytes earlier.
    const u32 recEnd = 36 + 7000 * 66;  // 462036
    // Strings: "ev" (text80 of record 3), "Z" (its area), "Y" (area of record 10).
    const std::string strings = Bytes().raw("\x10" "ev").u8v(0).raw("\x08Z").u8v(0).raw("\x08Y").u8v(0).b;
    const u32 stringEnd = recEnd + u32(strings.size());
    // The free head and tail are 0 here, so the conversion has to build the free chain itself.
    std::string file = HeaderBytes(2, 2, number, 0, 0, stringEnd, 2, 66);
    file.resize(1000000, '\0');
    auto record = [&](u32 i, u32 flags, u16 cookie, u64 time, u32 text80, u32 areas) {
        const std::string r = Bytes()
                                  .u16v(flags)
                                  .u16v(cookie)
                                  .u64v(time)
                                  .u64v(0)
                                  .u64v(0)
                                  .u16v(7)
                                  .u32v(1)
                                  .u32v(0)  // text400
                                  .u32v(text80)
                                  .u32v(areas)
                                  .u32v(0)
                                  .u32v(0)
                                  .u32v(0)
                                  .u32v(0)
                                  .u32v(0)
                                  .b;
        file.replace(36 + i * 66, 66, r);
    };
    // The areas offset skips the 4-byte block of "ev": a length byte, two characters and a
    // terminator. The "Y" of record 10 follows 3 bytes later, at recEnd + 7.
    record(3, 0x10A1, 1, T0, recEnd, recEnd + 4);              // event with text80 and an area
    record(10, 0x1007, 2, T0 + 0x10000, 0x5555, recEnd + 7);   // alarm; text80 offset unflagged
    file.replace(recEnd, strings.size(), strings);
    return file;
}

TEST(AleFile, OlderFormatIsConvertedWithItsRecordsPacked) {
    wxtest::TempDir dir;
    wxtest::writeFile(dir.file("Ale00004.ale"), OldFormatFile(4));
    // A leftover conversion file must neither block the new conversion nor survive it.
    wxtest::writeFile(dir.file("Ale00004.cvt"), "left by a crash");
    AleFile f;
    ASSERT_TRUE(f.initialize(dir.path(), 4, false));
    EXPECT_TRUE(f.repaired());
    const std::string bytes = wxtest::readFile(dir.file("Ale00004.ale"));
    // Widening 7000 records by 2 bytes each pushes the text area back by 14000. With its 10 bytes
    // of text the string end becomes 476046.
    const u32 stringEnd = 462036 + 10 + 14000;
    // Records 3 and 10 become 0 and 1, so the free chain starts at 36 + 2 * 68 = 172. The reader
    // version is 3 here, while a newly created file carries 2.
    EXPECT_EQ(aletest::Hex(bytes.substr(0, 36)), aletest::Hex(HeaderBytes(3, 3, 4, 172, 475968, stringEnd, 2, 68)));
    const std::string r0 = Bytes()
                               .u32v(0x10A1)
                               .u16v(1)
                               .u64v(T0)
                               .u64v(0)
                               .u64v(0)
                               .u16v(7)
                               .u32v(1)
                               .u32v(14000)           // text400: always moved
                               .u32v(462036 + 14000)  // text80: flagged, moved
                               .u32v(462040 + 14000)  // areas: always moved
                               .u32v(0)
                               .u32v(0)
                               .u32v(0)
                               .u32v(0)
                               .u32v(0)
                               .b;
    EXPECT_EQ(aletest::Hex(bytes.substr(36, 68)), aletest::Hex(r0));
    // Only flagged text80 offsets are moved, so a meaningless value under a clear flag passes
    // through as it was. Record 1 starts at 104 and its text80 offset is at 40 within it.
    EXPECT_EQ(LE32(bytes, 104 + 40), 0x5555u);  // unflagged text80 of record 1 unchanged
    for (u32 off = 172; off < 476036; off += 68) ASSERT_EQ(LE64(bytes, off + 6), off == 475968 ? 0u : off + 68);
    EXPECT_FALSE(aletest::Exists(dir.file("Ale00004.cvt")));
    AleEntry back;
    back.flags = 0xFFFFFFFF;
    ASSERT_TRUE(f.getEventPrivate(back, 0, true, nullptr));
    EXPECT_EQ(std::u16string(back.text80), u"ev");
    EXPECT_EQ(std::u16string(back.areas[0]), u"Z");
    ReleaseAleEntry(back);
    back.flags = 0xFFFFFFFF;
    ASSERT_TRUE(f.getEventPrivate(back, 1, true, nullptr));
    EXPECT_EQ(std::u16string(back.areas[0]), u"Y");
    ReleaseAleEntry(back);
    EXPECT_EQ(f.addEvent(back), -1);  // an entry without flags would read as a free record
    Entry x;
    Entry::event(x, T0);
    // Position 2 is the first record after the two packed ones, which shows that the rebuilt chain
    // can be used at once.
    EXPECT_EQ(f.addEvent(x.e), 2);
}

TEST(AleFile, OlderFormatInAReadOnlyStoreIsNeitherUsedNorMoved) {
    wxtest::TempDir dir;
    const std::string old = OldFormatFile(4);
    wxtest::writeFile(dir.file("Ale00004.ale"), old);
    AleFile f;
    // Conversion means rewriting the file, which a read-only store may not do. The open fails
    // instead and leaves the old bytes in place.
    EXPECT_FALSE(f.initialize(dir.path(), 4, true));
    EXPECT_EQ(wxtest::readFile(dir.file("Ale00004.ale")), old);
}

TEST(AleFile, DamagedFilesAreSetAsideUnderTheNextCorName) {
    struct Case {
        const char* name;
        size_t at;  // byte to change, or npos to cut the file short
        u8 value;
        const char* existingCor;
        const char* expectedCor;
    };
    // The offsets are those of the header fields. Without an earlier .cor file the name starts at
    // number 0; otherwise it is one past the number found, so 7 leads to 8. The lower-case
    // "ale00002.COR" counts too, so names are matched without regard to case.
    const Case cases[] = {
        {"magic", 4, 0x00, nullptr, "Ale00000.cor"},
        {"reader version 4", 2, 4, nullptr, "Ale00000.cor"},
        {"number differs from the name", 8, 9, "Ale00007.cor", "Ale00008.cor"},
        {"short file", std::string::npos, 0, "ale00002.COR", "Ale00003.cor"},
        {"record size", 34, 70, nullptr, "Ale00000.cor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir dir;
        {
            // The inner scope destroys the object before its file is read and patched.
            AleFile made;
            ASSERT_TRUE(made.initialize(dir.path(), 5));
        }
        std::string bytes = wxtest::readFile(dir.file("Ale00005.ale"));
        if (c.at == std::string::npos) bytes.resize(4000);
        else bytes[c.at] = char(c.value);
        wxtest::writeFile(dir.file("Ale00005.ale"), bytes);
        if (c.existingCor) wxtest::writeFile(dir.file(c.existingCor), "older");
        {
            AleFile ro;  // a read-only store moves nothing
            EXPECT_FALSE(ro.initialize(dir.path(), 5, true));
            EXPECT_TRUE(aletest::Exists(dir.file("Ale00005.ale")));
        }
        AleFile f;
        // The open fails for a writable store as well, but this time the file is moved out of the
        // way. The comparison below shows that it was kept byte for byte under the new name.
        EXPECT_FALSE(f.initialize(dir.path(), 5, false));
        EXPECT_FALSE(aletest::Exists(dir.file("Ale00005.ale")));
        EXPECT_EQ(wxtest::readFile(dir.file(c.expectedCor)), bytes);
        if (c.existingCor) {
            EXPECT_EQ(wxtest::readFile(dir.file(c.existingCor)), "older");
        }
    }
}

// States a process killed inside an operation leaves behind; each opens repaired, in place.
TEST(AleFile, InterruptedOperationsAreRepairedOnOpen) {
    struct Case {
        const char* name;
        int adds;
        // Turns the file after the adds into the interrupted state.
        void (*damage)(std::string& bytes);
        u32 inUse;
        u32 freeHead;
    };
    // The second case links the chain's last record to record 0, which is still in use: a removal
    // writes that link before it frees the record. In the fourth, 105 is no record start, since
    // those are 36 plus multiples of 68. The expected head is the first unused record, so three
    // adds give 36 + 3 * 68 = 240.
    const Case cases[] = {
        {"header not written after an add", 1,
         [](std::string& b) { b.replace(0, 36, HeaderBytes(3, 2, 0, 36, 475968, 476036, 0, 68)); }, 1, 104},
        {"tail relinked, record not yet freed", 2,
         [](std::string& b) { b.replace(475968 + 6, 8, Bytes().u64v(36).b); }, 2, 172},
        {"inUse counted wrong", 3, [](std::string& b) { b.replace(30, 4, Bytes().u32v(9).b); }, 3, 240},
        {"head out of line", 1, [](std::string& b) { b.replace(14, 4, Bytes().u32v(105).b); }, 1, 104},
        {"string end past the file", 2, [](std::string& b) { b.replace(22, 4, Bytes().u32v(0x5A000000).b); }, 2, 172},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir dir;
        {
            AleFile f;
            ASSERT_TRUE(f.initialize(dir.path(), 0));
            for (int i = 0; i < c.adds; ++i) {
                Entry x;
                Entry::event(x, T0 + i);
                x.text(ALE_F_MESSAGE, u"message " + std::u16string(1, char16_t('0' + i)));
                ASSERT_EQ(f.addEvent(x.e), i);
            }
        }
        std::string bytes = wxtest::readFile(dir.file("Ale00000.ale"));
        // Read before the damage, this is the true end of the texts. The repair must arrive at it
        // from the records alone, because two of the cases destroy the value in the header.
        const u32 textEnd = LE32(bytes, 22);
        c.damage(bytes);
        wxtest::writeFile(dir.file("Ale00000.ale"), bytes);

        AleFile f;
        ASSERT_TRUE(f.initialize(dir.path(), 0, false));
        EXPECT_TRUE(f.repaired());
        EXPECT_FALSE(aletest::Exists(dir.file("Ale00000.cor")));
        EXPECT_EQ(f.inUse(), c.inUse);
        EXPECT_EQ(f.header().freeHead, c.freeHead);
        EXPECT_EQ(f.header().freeTail, 475968u);
        EXPECT_EQ(f.header().stringEnd, textEnd);  // past every text a record names
        Entry x;
        Entry::event(x, T0 + 100);
        x.text(ALE_F_MESSAGE, u"after");
        // The free head lies just after the used records, so the new position equals the old
        // count. The loop below then shows that this add did not write over any earlier text.
        EXPECT_EQ(f.addEvent(x.e), i32(c.inUse));
        for (int i = 0; i < c.adds; ++i) {
            AleEntry back;
            back.flags = 0xFFFFFFFF;
            ASSERT_TRUE(f.getEventPrivate(back, u32(i), true, nullptr));
            EXPECT_EQ(std::u16string(back.message), u"message " + std::u16string(1, char16_t('0' + i)));
            ReleaseAleEntry(back);
        }
        // A second open finds nothing to repair, so the first one wrote its corrections to disk
        // and did not just hold them in memory.
        AleFile again;
        ASSERT_TRUE(again.initialize(dir.path(), 0, false));
        EXPECT_FALSE(again.repaired());
    }
}

TEST(AleFile, AFailedWriteFailsTheAddAndLeavesTheFileAsItWas) {
    // Writes of one add: the texts, the record, the header.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        wxtest::TempDir dir;
        AleFile f;
        ASSERT_TRUE(f.initialize(dir.path(), 0));
        const AleFileHeader before = f.header();
        Entry x;
        Entry::event(x, T0, {u"A", u"B"});
        x.text(ALE_F_TEXT80, u"t80").text(ALE_F_TEXT400, u"t400").text(ALE_F_MESSAGE, u"msg");
        {
            // The fault ends with this block, so the retry below writes normally. Inside it the
            // k-th write fails as if the disk were full.
            FileFaultPlan plan;
            plan.failAt(FileFaultPlan::Op::Write, k, ENOSPC, "Ale00000");
            EXPECT_EQ(f.addEvent(x.e), -1);
        }
        // The header in memory must be put back too, even when the last of the three writes fails.
        // Otherwise the retry would skip a record or leave a gap in the text area.
        EXPECT_EQ(f.header().freeHead, before.freeHead);
        EXPECT_EQ(f.header().inUse, 0u);
        EXPECT_EQ(f.header().stringEnd, before.stringEnd);
        ASSERT_EQ(f.addEvent(x.e), 0);
        AleEntry back;
        back.flags = 0xFFFFFFFF;
        ASSERT_TRUE(f.getEventPrivate(back, 0, true, nullptr));
        EXPECT_EQ(std::u16string(back.text400), u"t400");
        EXPECT_EQ(std::u16string(back.areas[1]), u"B");
        ReleaseAleEntry(back);
        AleFile again;
        ASSERT_TRUE(again.initialize(dir.path(), 0, false));
        // Whatever the failed attempt left on disk, the successful retry has covered it, and a
        // fresh open sees one record and a consistent header.
        EXPECT_FALSE(again.repaired());
        EXPECT_EQ(again.inUse(), 1u);
    }
}

TEST(AleFile, RecordsNamingTextsOutsideTheFileAreRefused) {
    wxtest::TempDir dir;
    {
        AleFile f;
        ASSERT_TRUE(f.initialize(dir.path(), 0));
        Entry x;
        Entry::event(x, T0);
        x.text(ALE_F_TEXT80, u"abc");
        ASSERT_EQ(f.addEvent(x.e), 0);
        ASSERT_EQ(f.addEvent(x.e), 1);
    }
    std::string bytes = wxtest::readFile(dir.file("Ale00000.ale"));
    bytes.replace(36 + 40, 4, Bytes().u32v(0x7FFFFFF0).b);        // text80 beyond the end
    bytes.replace(104 + 32, 4, Bytes().u32v(0xFFFFFFFF).b);       // an absurd area count
    wxtest::writeFile(dir.file("Ale00000.ale"), bytes);
    AleFile f;
    // The open succeeds because the header is intact; such damage is found only when the record
    // itself is read.
    ASSERT_TRUE(f.initialize(dir.path(), 0, true));
    for (u32 i = 0; i < 2; ++i) {
        AleEntry back;
        back.flags = 0xFFFFFFFF;
        EXPECT_FALSE(f.getEventPrivate(back, i, true, nullptr));
        // A failed read clears the flags, so a caller does not take any field of the entry as
        // filled.
        EXPECT_EQ(back.flags, 0u);
    }
}

}  // namespace
