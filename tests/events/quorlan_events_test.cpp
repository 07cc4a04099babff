/*
 * Runs the event store on real temporary folders: a test logs events and alarm transitions through
 * the fixture, closes or drops the store, often changes the files behind its back, and opens it
 * again. startBranch() tells which way a start went: 3 for a new folder, 1 when the master index
 * mdx.mdx was believed, 2 when the indexes were rebuilt from the record files. What must hold
 * afterwards is checked through walks of the chronological chain, the priority counters (statistic
 * 1 to 10 for active, 11 to 20 for unacknowledged alarms) and expectConsistent(). Files are
 * damaged after close(), since closing writes the state that the next start judges.
 */
#include <zlib.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "events/ale_folder.h"
#include "tests/events/store_fixture.h"

namespace {

using aletest::Bytes;
using aletest::Entry;
using aletest::Exists;
using aletest::StoreTest;
using aletest::T0;
using aletest::Walked;

using EventsStore = StoreTest;

// Works out with zlib the checksum the master index keeps over a group of files. Each file adds 28
// bytes: its name in 20, then write time and size as u32. The running value is passed on from file
// to file, so the order of the names counts.
u32 ZlibCrcOf(const std::string& dir, const std::vector<std::string>& names) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const auto& n : names) {
        // A name shorter than 20 bytes keeps zeros behind it and a longer one is cut:
        // "AleIdx00000.adx" fills 15 bytes and leaves 5 zeros.
        std::string rec(20, '\0');
        rec.replace(0, std::min<size_t>(20, n.size()), n.substr(0, 20));
        struct stat st {};
        ::stat((dir + "/" + n).c_str(), &st);
        rec += Bytes().u32v(u32(st.st_mtime)).u32v(u32(st.st_size)).b;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(rec.data()), uInt(rec.size()));
    }
    return u32(crc);
}

TEST_F(EventsStore, ANewFolderGetsEmptyChainsAndItsMasterIndex) {
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 3);
    EXPECT_TRUE(s.threadsRunning());
    for (const char* f : {"AleIdx00000.adx", "Aleack00000.adx", "Aleset00000.adx"})
        EXPECT_EQ(aletest::FileSize(dir_.file(f)), 59555) << f;
    EXPECT_FALSE(Exists(dir_.file("Ale00000.ale")));
    const std::string mdx = wxtest::readFile(dir_.file("mdx.mdx"));
    const u32 indexCrc = ZlibCrcOf(dir_.path(), {"Aleack00000.adx", "AleIdx00000.adx", "Aleset00000.adx"});
    Bytes want;
    // The header takes 40 bytes and each of the three file entries after it 20. Tests that patch
    // this file rely on these offsets: the version 4 lies at 16, the first entry at 40 and the
    // second at 60.
    want.u32v(0xEABADABA).u32v(0x502).u32v(40).u32v(0).u16v(4).u16v(3).u32v(0xFACEFEED);
    want.u32v(3).u32v(0).u32v(indexCrc).u32v(0);
    for (u16 type : {1, 2, 3}) want.u16v(0).u16v(type).u64v(0).u64v(0);
    EXPECT_EQ(aletest::Hex(mdx), aletest::Hex(want.b));
    EXPECT_EQ(aletest::Hex(wxtest::readFile(dir_.file("areas.dat"))),
              aletest::Hex(Bytes().u32v(0xBEE0FEE0).zeros(80).b));
    close();
    EXPECT_EQ(open().startBranch(), 1);  // nothing changed: the master index is trusted
}

// Follows one event and two alarms through all places that must agree: the record, the
// chronological chain, the chains of active and of unacknowledged alarms, the area counters and
// the priority counters.
TEST_F(EventsStore, AnEventAndAnAlarmCycleGoThroughFilesChainsAndCounters) {
    QuorlanEvents& s = open();
    AleHandle ev = 0;
    ASSERT_EQ(event(T0 + 77, {u"A"}, &ev), S_OK);
    // A handle is the time with its low 16 bits replaced by a cookie, so T0 + 77 gives T0 itself,
    // and the 77 survives in the record's time alone.
    EXPECT_EQ(ev, T0);  // first of its grain: cookie 0
    ASSERT_TRUE(s.findAleFile(0));
    u16 file = 9;
    u32 record = 9;
    ASSERT_TRUE(s.findAleEntry(ev, file, record));
    EXPECT_EQ(file, 0);
    EXPECT_EQ(record, 0u);

    AleHandle a1 = 0, a2 = 0;
    ASSERT_EQ(set(T0 + 0x10000, 150, &a1, {u"A\\B"}), S_OK);
    ASSERT_EQ(set(T0 + 0x10001, 150, &a2, {u"a\\C"}), S_OK);
    EXPECT_EQ(a2, a1 + 1);  // same grain: the next cookie
    EXPECT_EQ(s.statistic(1), 2u);
    EXPECT_EQ(s.statistic(11), 2u);
    EventArea* A = s.rootArea().FindArea(u"A");
    ASSERT_TRUE(A);
    // Both alarms lie in children, A\B and a\C, so A has none of its own and two below. That they
    // meet in one A shows that area names are compared without case.
    EXPECT_EQ(A->activeOwn(), 0u);
    EXPECT_EQ(A->activeBelow(), 2u);
    EXPECT_EQ(s.rootArea().activeBelow(), 2u);
    EXPECT_EQ(chainCount(s.setChain()), 2u);
    EXPECT_EQ(chainCount(s.ackChain()), 2u);
    // The text describes the alarm set last and keeps the area as it was spelled there, a\C,
    // although the tree files it under A.
    EXPECT_EQ(s.lastAlarmText(), u"133419139266314241\n150\ntag\n\n\na\\C\n\n");

    ASSERT_EQ(reset(a1, T0 + 0x20000), S_OK);
    EXPECT_EQ(A->active(), 1u);
    EXPECT_EQ(s.statistic(1), 1u);
    EXPECT_EQ(chainCount(s.setChain()), 1u);
    // The refusal has to come before any counter is touched: counted twice, this reset would take
    // the active count down to 0 while a2 is still active.
    EXPECT_EQ(reset(a1, T0 + 0x20001), E_FAIL);  // a second reset changes nothing
    EXPECT_EQ(s.statistic(1), 1u);
    ASSERT_EQ(ack(a1, T0 + 0x30000), S_OK);
    EXPECT_EQ(s.statistic(11), 1u);
    EXPECT_EQ(chainCount(s.ackChain()), 1u);
    // Five entries by now: the event, two sets, one reset and one acknowledgement. The refused
    // second acknowledgement must not add a sixth.
    const u32 before = chainCount(s.indexChain());
    EXPECT_EQ(ack(a1, T0 + 0x30001), E_FAIL);
    EXPECT_EQ(chainCount(s.indexChain()), before);
    EXPECT_EQ(before, 5u);

    AleEntry stored;
    // On a read, flags asks for the fields wanted, here all of them. The entry then holds data
    // that ReleaseAleEntry gives back.
    stored.flags = 0xFFFFFFFF;
    ASSERT_TRUE(s.findAleEntry(a1, file, record));
    ASSERT_TRUE(s.findAleFile(file)->getEventPrivate(stored, record, false, nullptr));
    // All three times sit in the alarm's single record, while the chronological chain has an entry
    // of its own for each transition.
    EXPECT_EQ(stored.time, T0 + 0x10000);
    EXPECT_EQ(stored.resetTime, T0 + 0x20000);
    EXPECT_EQ(stored.ackTime, T0 + 0x30000);
    ReleaseAleEntry(stored);

    const std::vector<Walked> forward = walk();
    ASSERT_EQ(forward.size(), 5u);
    const u8 codes[] = {ALE_EVT, ALE_AL_SET, ALE_AL_SET, ALE_AL_RESET, ALE_AL_ACKED};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(forward[i].code, codes[i]);
    // The entry of a reset leads to the record of the alarm it belongs to, so the handle found
    // there is a1 and not a new one.
    EXPECT_EQ(forward[3].recordHandle, a1);
    std::vector<Walked> backward = walk(true);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    expectConsistent();
}

TEST_F(EventsStore, TransitionsThatDoNotFitAreRefusedAndWriteNothing) {
    QuorlanEvents& s = open();
    struct Case {
        const char* name;
        u8 code;
        u32 flags;
        bool areas;
        HRESULT hr;
    };
    // Misfits between code and flags give E_INVALIDARG; a code that is not known, or a handle that
    // is not found, gives E_FAIL.
    const Case cases[] = {
        {"event without areas", ALE_EVT, ALE_F_EVENT_TIME, false, E_INVALIDARG},
        {"event carrying the alarm bit", ALE_EVT, ALE_F_EVENT_TIME | ALE_F_ALARM, true, E_INVALIDARG},
        {"event without its time", ALE_EVT, 0, true, E_INVALIDARG},
        {"set of an event", ALE_AL_SET, ALE_F_SET_TIME, true, E_INVALIDARG},
        {"set with an event time", ALE_AL_SET, ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_EVENT_TIME, true, E_INVALIDARG},
        {"unknown log code", 7, ALE_F_EVENT_TIME, true, E_FAIL},
        {"reset of an unknown handle", ALE_AL_RESET, ALE_F_HANDLE | ALE_F_RESET_TIME, false, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entry x;
        x.flags(c.flags);
        if (c.areas) x.areas({u"A"});
        x.e.time = x.e.resetTime = T0;
        // No alarm was logged under this handle, so the reset in the last case finds nothing to
        // change.
        x.e.handle = T0 | 5;
        EXPECT_EQ(s.logEvent(c.code, x.e, nullptr, false), c.hr);
    }
    Entry deep;
    std::u16string path;
    // A path of 65 levels is refused as a whole; it is not cut to a depth that would fit.
    for (int i = 0; i < 65; ++i) path += u"\\L";
    Entry::event(deep, T0, {path});
    EXPECT_EQ(s.logEvent(ALE_EVT, deep.e, nullptr, false), E_INVALIDARG);
    // One check after all the refusals is enough: a single one that had written something would
    // have left a chain entry or created the record file.
    EXPECT_EQ(chainCount(s.indexChain()), 0u);
    EXPECT_FALSE(Exists(dir_.file("Ale00000.ale")));
}

// The slot is the priority divided by 100, if that gives 1 to 10: 150 counts in slot 1 and 1099 in
// slot 10, while 99 gives 0 and 1100 gives 11, which have no band. The same slot plus 10 counts
// the unacknowledged.
TEST_F(EventsStore, PrioritiesCountInTheirBandOnly) {
    struct Case {
        u32 priority;
        int slot;  // 0: no band
    };
    for (const Case& c : {Case{150, 1}, Case{99, 0}, Case{0, 0}, Case{1099, 10}, Case{1100, 0}, Case{1000, 10}}) {
        SCOPED_TRACE(c.priority);
        wxtest::TempDir d;
        QuorlanEvents& s = open(false, d.path());
        AleHandle h;
        ASSERT_EQ(set(T0, c.priority, &h), S_OK);
        for (u32 k = 1; k <= 20; ++k) {
            const bool counted = c.slot != 0 && (k == u32(c.slot) || k == u32(c.slot) + 10);
            EXPECT_EQ(s.statistic(k), counted ? 1u : 0u) << k;
        }
        ASSERT_EQ(ack(h, T0 + 1), S_OK);
        ASSERT_EQ(ack(h, T0 + 2), E_FAIL);
        // Also holds for priorities without a band: their acknowledgement must not lower a counter
        // that was never raised, which would wrap an unsigned 0 to a huge number.
        for (u32 k = 11; k <= 20; ++k) EXPECT_EQ(s.statistic(k), 0u);
        close();
    }
}

TEST_F(EventsStore, AreasDatHoldsTheRegisteredTreeAndTheCounters) {
    open();
    AleHandle h;
    ASSERT_EQ(set(T0, 150, &h, {u"A\\B"}), S_OK);
    ASSERT_TRUE(store_->RegisterArea(u"Q", false));  // made but never registered: not kept
    store_->flush();
    // The literals "\x08" and "A" are kept apart because A and B are hex digits: written as one,
    // \x08A would be read as a single escape. The file ends with the 20 priority counters, where
    // 36 zero bytes are nine empty slots, so the ones stand in slots 1 and 11.
    const std::string want = Bytes()
                                 .u32v(0xACE0BEEF)
                                 .u32v(1)
                                 .u32v(0)
                                 .u32v(0)
                                 .u32v(1)
                                 .u32v(1)
                                 .u8v(0)
                                 .u8v(0)
                                 .u32v(1)
                                 .raw(std::string("\x08" "A", 2))
                                 .u8v(0)
                                 .u32v(1)
                                 .u32v(0)
                                 .u32v(0)
                                 .u32v(1)
                                 .u32v(1)
                                 .u8v(0)
                                 .u8v(0)
                                 .u32v(1)
                                 .raw(std::string("\x08" "B", 2))
                                 .u8v(0)
                                 .u32v(1)
                                 .u32v(1)
                                 .u32v(1)
                                 .u32v(0)
                                 .u32v(0)
                                 .u8v(0)
                                 .u8v(0)
                                 .u32v(0)
                                 .u32v(0xBEE0FEE0)
                                 .u32v(1)
                                 .zeros(36)
                                 .u32v(1)
                                 .zeros(36)
                                 .b;
    EXPECT_EQ(aletest::Hex(wxtest::readFile(dir_.file("areas.dat"))), aletest::Hex(want));
    close();
    QuorlanEvents& s = open();
    // On this branch the counters come from areas.dat instead of being counted again, so the
    // checks below prove what was read from the file. The lower-case path finds the area as well.
    EXPECT_EQ(s.startBranch(), 1);
    EventArea* b = s.rootArea().FindArea(u"a\\b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->unacked(), 1u);
    EXPECT_EQ(s.statistic(11), 1u);
    EXPECT_EQ(s.statistic(1), 0u);  // the alarm was reset at start-up
    expectConsistent();
}

TEST_F(EventsStore, ActiveAlarmsAreResetAtTheNextStart) {
    open();
    std::vector<AleHandle> handles(12);
    // The steps of 3 keep all twelve in one grain, so their handles differ by cookie alone and the
    // start-up pass has to tell them apart by it.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(set(T0 + u64(i) * 3, 200, &handles[i]), S_OK);
    ASSERT_EQ(reset(handles[0], T0 + 100), S_OK);
    close();
    // Read between the two stores, so a reset time at or after it can only have been given by the
    // second start.
    const u64 startedAt = now_.load();
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 1);
    const auto entries = walk();
    // Twelve sets and twelve resets. One reset was logged by the test, and the other eleven were
    // added by this start.
    ASSERT_EQ(entries.size(), 24u);
    int startResets = 0;
    for (const Walked& w : entries)
        if (w.code == ALE_AL_RESET && (w.flags & 0x4000B) == 0x4000B) ++startResets;
    EXPECT_EQ(startResets, 11);
    EXPECT_EQ(s.statistic(2), 0u);
    // A reset at start-up does not acknowledge anything, so all twelve still wait for an operator.
    EXPECT_EQ(s.statistic(12), 12u);
    ASSERT_EQ(s.setChain().files.size(), 1u);
    // With its last alarm gone, the chain of active alarms is back to one empty file with number
    // 0.
    EXPECT_EQ(s.setChain().files.begin()->second->count(), 0u);
    EXPECT_EQ(s.setChain().files.begin()->second->number(), 0);
    AleEntry e;
    e.flags = 0xFFFFFFFF;
    u16 f;
    u32 r;
    ASSERT_TRUE(s.findAleEntry(handles[5], f, r));
    ASSERT_TRUE(s.findAleFile(f)->getEventPrivate(e, r, false, nullptr));
    EXPECT_GE(e.resetTime, startedAt);
    ReleaseAleEntry(e);
    expectConsistent();
}

TEST_F(EventsStore, TheChronologicalChainRollsOverAndWalksAcrossFiles) {
    QuorlanEvents& s = open();
    // One step is one grain, so each event has cookie 0 and its handle equals its time.
    const u64 step = 0x10000;
    for (u32 i = 0; i < 3500; ++i) ASSERT_EQ(event(T0 + i * step), S_OK);
    const u64 last = T0 + 3499 * step;
    // The 3500th entry still fits. A new file is begun by the next entry, not by the one that
    // fills the old file.
    ASSERT_EQ(s.indexChain().files.size(), 1u);
    ASSERT_EQ(event(last), S_OK);  // at lastTime: a new file chained at it
    ASSERT_EQ(s.indexChain().files.size(), 2u);
    AleIndexFile* second = s.indexChain().current;
    EXPECT_EQ(second->number(), 1);
    EXPECT_EQ(second->header().chainTime, last);
    EXPECT_TRUE(Exists(dir_.file("AleIdx00001.adx")));
    ASSERT_EQ(event(last - 1), S_OK);  // earlier: forced into the full file
    // A file may go past 3500 entries. An entry older than the next file's chain time has to stay
    // in front of it, or a walk from file to file would no longer be in order.
    EXPECT_EQ(s.indexChain().files.begin()->second->count(), 3501u);
    EXPECT_EQ(second->count(), 1u);

    const auto forward = walk();
    ASSERT_EQ(forward.size(), 3502u);
    // Strictly rising also across the file boundary: the second event at last shares its grain
    // with the first and got the next cookie in the new file.
    for (size_t i = 1; i < forward.size(); ++i) ASSERT_LT(forward[i - 1].entryHandle, forward[i].entryHandle) << i;
    auto backward = walk(true);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);

    // A walk holds its place while transitions land before and after it.
    AleCursor cursor;
    AleEntry e;
    u8 code;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.GetNextEvent(e, cursor, code, false), S_OK);
        ReleaseAleEntry(e);
    }
    const AleHandle third = cursor.entryHandle;
    ASSERT_EQ(event(T0 + 1), S_OK);  // lands before the cursor
    ASSERT_EQ(s.GetNextEvent(e, cursor, code, false), S_OK);
    ReleaseAleEntry(e);
    // The entry that landed in front moved all later ones by one place. Going on by position would
    // hand out the third entry again; going on by handle gives the fourth, T0 + 3 * step.
    EXPECT_EQ(cursor.entryHandle, T0 + 3 * step);
    EXPECT_GT(cursor.entryHandle, third);
    cursor = AleCursor{};
    // A backward walk starts from the highest handle possible; the default cursor stands at the
    // beginning.
    cursor.entryHandle = ~u64(0);
    int n = 0;
    while (s.GetNextEvent(e, cursor, code, true) == S_OK) {
        ReleaseAleEntry(e);
        ++n;
    }
    // 3500 from the loop, two near the end and the one put in at T0 + 1 during the walk.
    EXPECT_EQ(n, 3503);
    expectConsistent();
}

// Events, alarms and their transitions, several in one grain.
void LogMix(StoreTest& t, std::vector<AleHandle>& alarms) {
    for (int i = 0; i < 40; ++i) {
        const u64 grain = T0 + u64(i / 4) * 0x10000;
        AleHandle h;
        if (i % 3 == 0) {
            ASSERT_EQ(t.event(grain + u64(i)), S_OK);
        } else {
            // The priority runs from 0 to 1000 in steps of 100, so alarms without a band are in
            // the mix too.
            ASSERT_EQ(t.set(grain + u64(i), 100 * (i % 11), &h, {u"Plant\\Line" + std::u16string(1, u'0' + i % 3)}),
                      S_OK);
            alarms.push_back(h);
        }
    }
    for (size_t k = 0; k < alarms.size(); ++k) {
        if (k % 2 == 0) {
            ASSERT_EQ(t.reset(alarms[k], T0 + 0x100000 + k), S_OK);
        }
        if (k % 3 == 0) {
            ASSERT_EQ(t.ack(alarms[k], T0 + 0x100000 + k), S_OK);
        }
    }
}

TEST_F(EventsStore, ARebuildKeepsEveryEntryAndEveryHandle) {
    open();
    std::vector<AleHandle> alarms;
    LogMix(*this, alarms);
    const auto before = walk();
    const u32 s1 = store_->statistic(1), s12 = store_->statistic(12);
    store_->flush();
    const auto cleanAreas = wxtest::readFile(dir_.file("areas.dat"));
    // Without the master index the next start rebuilds from the record files.
    ::unlink(dir_.file("mdx.mdx").c_str());
    store_.reset();  // no flush: what a killed process leaves
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 2);
    std::vector<Walked> after;
    int system = 0;
    // The second start adds entries of its own: two system events from the rebuild and resets for
    // alarms still active. They are taken out here so that the rest can be compared one to one
    // with the earlier walk.
    for (const Walked& w : walk()) {
        if (w.flags & ALE_F_SYSTEM_EVENT) ++system;
        else if (!(w.code == ALE_AL_RESET && (w.flags & ALE_F_RESET_AT_START))) after.push_back(w);
    }
    EXPECT_EQ(system, 2);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].code, before[i].code) << i;
        EXPECT_EQ(after[i].recordHandle, before[i].recordHandle) << i;
        // Events and sets must keep the very handle they were logged under. For resets and
        // acknowledgements the order and the record they lead to are compared, not the handle of
        // the entry.
        if (before[i].code <= ALE_AL_SET) {
            EXPECT_EQ(after[i].entryHandle, before[i].entryHandle) << i;
        }
    }
    (void)s1;
    // The unacknowledged count can be compared as it was, because resets at start-up leave it
    // alone; an active count could not.
    EXPECT_EQ(s.statistic(12), s12);
    expectConsistent();
    // The handles clients hold still reach their alarms.
    for (size_t k = 0; k < alarms.size(); ++k)
        if (k % 3 != 0) {
            // These are the alarms LogMix did not acknowledge, so S_OK means that the old handle
            // was found and led to the right state.
            EXPECT_EQ(ack(alarms[k], T0 + 0x200000 + k), S_OK) << k;
        }
    expectConsistent();
    (void)cleanAreas;
}

TEST_F(EventsStore, ARebuildRenumbersOnlyAnExactDuplicate) {
    {
        // Writes a record file with no index beside it. The block ends before the store opens, so
        // the file object is gone by then.
        AleFile f;
        ASSERT_TRUE(f.initialize(dir_.path(), 0));
        for (int i = 0; i < 3; ++i) {
            Entry x;
            Entry::event(x, T0 + 10 + i);
            x.flags(ALE_F_HANDLE);
            x.e.handle = T0 | (i == 2 ? 1 : 4 - i * 3);  // cookies 4, 1, 1
            ASSERT_GE(f.addEvent(x.e), 0);
        }
    }
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 2);
    std::vector<u16> cookies;
    for (const Walked& w : walk())
        if (!(w.flags & ALE_F_SYSTEM_EVENT)) cookies.push_back(u16(w.recordHandle & 0xFFFF));
    // The second record with cookie 1 gets 5, one above the highest in use in the grain, and not
    // the free 2. The first holder of a cookie keeps it, also when a later record has the same.
    EXPECT_EQ(cookies, (std::vector<u16>{1, 4, 5}));
    AleEntry e;
    e.flags = ALE_F_HANDLE;
    ASSERT_TRUE(s.findAleFile(0)->getEventPrivate(e, 0, false, nullptr));
    EXPECT_EQ(e.handle, T0 | 4);  // unique: untouched
    e.flags = ALE_F_HANDLE;
    ASSERT_TRUE(s.findAleFile(0)->getEventPrivate(e, 2, false, nullptr));
    EXPECT_EQ(e.handle, T0 | 5);  // the later duplicate, in its record too
    expectConsistent();
}

TEST_F(EventsStore, AStaleMasterIndexIsNeverTrusted) {
    open();
    AleHandle h;
    ASSERT_EQ(set(T0, 150, &h), S_OK);
    store_->flush();
    EXPECT_TRUE(Exists(dir_.file("mdx.mdx")));
    ASSERT_EQ(event(T0 + 5), S_OK);
    // The first change after the flush took the master index away.
    EXPECT_FALSE(Exists(dir_.file("mdx.mdx")));
    // Taken while the store is open, so it holds what a kill at this moment would leave. It is
    // opened from a second folder because close() puts the first one in order.
    const auto atCrash = snapshot(dir_.path());
    wxtest::TempDir copy;
    restore(copy.path(), atCrash);
    close();
    QuorlanEvents& s = open(false, copy.path());
    EXPECT_EQ(s.startBranch(), 2);
    expectConsistent();
}

// Each case makes one thing disagree, in the master index itself or in the files it speaks for.
// The start must then rebuild, and not refuse to open or go on with half of the old index.
TEST_F(EventsStore, AMasterIndexThatDoesNotMatchTheFolderLeadsToARebuild) {
    struct Case {
        const char* name;
        void (*damage)(const std::string& dir);
    };
    auto patch = [](const std::string& file, size_t at, const std::string& bytes) {
        std::string b = wxtest::readFile(file);
        b.replace(at, bytes.size(), bytes);
        wxtest::writeFile(file, b);
    };
    // The damage functions are plain pointers, so their lambdas may not capture. A static variable
    // can be used in them without a capture; patch itself could not.
    static auto patchS = patch;
    const Case cases[] = {
        {"version 3", [](const std::string& d) { patchS(d + "/mdx.mdx", 16, Bytes().u16v(3).b); }},
        {"chunk magic", [](const std::string& d) { patchS(d + "/mdx.mdx", 0, "x"); }},
        {"chunk tag", [](const std::string& d) { patchS(d + "/mdx.mdx", 4, Bytes().u32v(0x501).b); }},
        {"truncated", [](const std::string& d) {
             std::string b = wxtest::readFile(d + "/mdx.mdx");
             wxtest::writeFile(d + "/mdx.mdx", b.substr(0, b.size() - 1));
         }},
        {"an index file copied in",
         [](const std::string& d) { wxtest::writeFile(d + "/AleIdx00007.adx", wxtest::readFile(d + "/AleIdx00000.adx")); }},
        {"a record file of another size", [](const std::string& d) {
             std::string b = wxtest::readFile(d + "/Ale00000.ale");
             wxtest::writeFile(d + "/Ale00000.ale", b + "x");
         }},
        {"areas.dat missing", [](const std::string& d) { ::unlink((d + "/areas.dat").c_str()); }},
        {"areas.dat cut short", [](const std::string& d) {
             std::string b = wxtest::readFile(d + "/areas.dat");
             wxtest::writeFile(d + "/areas.dat", b.substr(0, b.size() - 4));
         }},
        {"aleChron times", [](const std::string& d) { patchS(d + "/mdx.mdx", 40 + 4, Bytes().u64v(1).b); }},
        {"a temporary file listed", [](const std::string& d) { patchS(d + "/mdx.mdx", 40 + 2, Bytes().u16v(5).b); }},
        {"one file listed twice", [](const std::string& d) {
             // Entry 2 is overwritten with entry 1, 20 bytes each, so the number of files still
             // looks right while one file is named twice and another is not named.
             std::string b = wxtest::readFile(d + "/mdx.mdx");
             b.replace(40 + 20, 20, b.substr(40, 20));
             wxtest::writeFile(d + "/mdx.mdx", b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir d;
        open(false, d.path());
        AleHandle h;
        ASSERT_EQ(set(T0, 150, &h), S_OK);
        ASSERT_EQ(event(T0 + 0x10000), S_OK);
        close();
        c.damage(d.path());
        QuorlanEvents& s = open(false, d.path());
        EXPECT_EQ(s.startBranch(), 2);
        // The alarm's unacknowledged state is counted again from its record, also where areas.dat
        // is missing or cut short.
        EXPECT_EQ(s.statistic(11), 1u);
        expectConsistent();
        close();
    }
}

TEST_F(EventsStore, AReadOnlyOpenChangesNothingOnDisk) {
    open();
    std::vector<AleHandle> alarms;
    LogMix(*this, alarms);
    close();
    // The order matters: the first pass needs the master index, the second removes it. As a
    // read-only open writes nothing, it is not put back, and the rebuild of the second pass lives
    // in memory.
    for (bool withMdx : {true, false}) {
        SCOPED_TRACE(withMdx);
        if (!withMdx) ::unlink(dir_.file("mdx.mdx").c_str());
        const auto before = snapshot(dir_.path());
        QuorlanEvents& s = open(true);
        EXPECT_EQ(s.startBranch(), withMdx ? 1 : 2);
        const auto entries = walk();
        // LogMix logs 40 entries and adds resets and acknowledgements on top, so a result above 40
        // shows that these transitions are readable as well.
        EXPECT_GT(entries.size(), 40u);
        AleHandle h;
        EXPECT_EQ(set(T0 + 0x900000, 100, &h), E_FAIL);
        s.flush();
        close();
        // Compared after close(), so that a write on the way out would be caught too.
        EXPECT_EQ(snapshot(dir_.path()), before);
    }
}

TEST_F(EventsStore, ANewRecordFileNeverTakesAnExistingName) {
    // A damaged record file is set aside; a name held by something else is passed over.
    wxtest::writeFile(dir_.file("Ale00001.ale"), "not a record file");
    // A directory holds the name of number 0, so it can neither be read as a record file nor be
    // replaced by one.
    ASSERT_EQ(::mkdir(dir_.file("Ale00000.ale").c_str(), 0755), 0);
    QuorlanEvents& s = open();
    // The damaged file had number 1 but is set aside as number 0, since .cor files are numbered on
    // their own. Its bytes are kept.
    EXPECT_EQ(wxtest::readFile(dir_.file("Ale00000.cor")), "not a record file");
    ASSERT_EQ(event(T0), S_OK);
    // Number 0 is still taken by the directory and 1 became free when the damaged file was
    // renamed, so the new file is number 1. It gets its full size at once.
    EXPECT_EQ(aletest::FileSize(dir_.file("Ale00001.ale")), 1000000);
    EXPECT_TRUE(s.findAleFile(1));
    expectConsistent();
    close();
    EXPECT_EQ(open().startBranch(), 1);
}

TEST_F(EventsStore, DestroyWithDeleteRemovesTheFilesAndTheFolder) {
    wxtest::TempDir parent;
    // The store's folder lies one level below the temporary one, so the test can ask for its
    // removal without taking the fixture's own directory away.
    const std::string d = parent.file("db");
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    open(false, d);
    ASSERT_EQ(event(T0), S_OK);
    store_->destroy(true);
    store_.reset();
    EXPECT_FALSE(Exists(d));
}

}  // namespace

namespace {

TEST_F(EventsStore, SwitchingModeKeepsAlarmsAndWritesNothingWhileReadOnly) {
    QuorlanEvents& s = open();
    AleHandle h;
    ASSERT_EQ(set(T0, 150, &h), S_OK);
    ASSERT_TRUE(s.setReadOnly(true));
    EXPECT_TRUE(s.readOnly());
    // Taken after the switch, so whatever the change of mode itself writes is not counted; from
    // here on nothing may change until the store is writable again.
    const auto before = snapshot(dir_.path());
    EXPECT_EQ(ack(h, T0 + 1), E_FAIL);
    s.flush();
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(s.statistic(1), 1u);  // still active: a change of mode is no restart
    ASSERT_TRUE(s.setReadOnly(false));
    EXPECT_EQ(s.statistic(1), 1u);
    // The same acknowledgement that was refused before now succeeds, so the refusal left no trace
    // in the alarm.
    EXPECT_EQ(ack(h, T0 + 1), S_OK);
    EXPECT_EQ(reset(h, T0 + 2), S_OK);
    EXPECT_EQ(s.statistic(1), 0u);
    expectConsistent();
}

}  // namespace

namespace {

TEST_F(EventsStore, NewRecordsGoToTheFileWithTheMostRoom) {
    // Two files, both nearly full, with 30 more free places in number 5. Picking the lowest number
    // or the first file with room would give 2.
    for (auto [number, used] : {std::pair<u16, int>{2, 6990}, std::pair<u16, int>{5, 6960}}) {
        AleFile f;
        ASSERT_TRUE(f.initialize(dir_.path(), number));
        Entry x;
        Entry::event(x, T0 + number);
        x.flags(ALE_F_HANDLE);
        for (int i = 0; i < used; ++i) {
            // Each record gets a grain of its own. 6990 grains stay far below the 0x100000000
            // between two file numbers, so no handle occurs twice and the rebuild has nothing to
            // renumber.
            x.e.handle = (T0 + u64(number) * 0x100000000ull + u64(i) * 0x10000) & ~u64(0xFFFF);
            x.e.time = x.e.handle + 1;
            ASSERT_EQ(f.addEvent(x.e), i);
        }
    }
    QuorlanEvents& s = open();
    // The counter is the next free number, one above the highest found; the gaps at 0, 1, 3 and 4
    // are not filled.
    EXPECT_EQ(s.aleFileCounter(), 6u);
    u16 number = 0;
    ASSERT_TRUE(s.getWritableAleFile(number));
    EXPECT_EQ(number, 5);
    expectConsistent();
}

TEST_F(EventsStore, AWalkPassesOverAnEntryWhoseRecordIsGone) {
    QuorlanEvents& s = open();
    AleHandle a, b, c;
    ASSERT_EQ(event(T0, {u"A"}, &a), S_OK);
    ASSERT_EQ(event(T0 + 0x10000, {u"A"}, &b), S_OK);
    ASSERT_EQ(event(T0 + 0x20000, {u"A"}, &c), S_OK);
    u16 file;
    u32 record;
    ASSERT_TRUE(s.findAleEntry(b, file, record));
    // Goes to the record file directly and past the chains, to leave an entry that leads nowhere.
    // The walk must step over it in both directions and not end there.
    ASSERT_TRUE(s.findAleFile(file)->removeEvent(record, b));  // the record goes, its entry stays
    for (bool back : {false, true}) {
        std::vector<AleHandle> seen;
        for (const Walked& w : walk(back)) seen.push_back(w.recordHandle);
        if (back) std::reverse(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<AleHandle>{a, c}));
    }
}

TEST_F(EventsStore, AnAreaFileNestedBeyondTheCapLoadsWithoutHarm) {
    open();
    ASSERT_EQ(event(T0), S_OK);
    close();
    // 5000 levels of "\x\x\...", each with one child and registrations.
    Bytes b;
    b.u32v(0xACE0BEEF).u32v(1).zeros(16).u8v(0).u8v(0).u32v(1);
    // Each level names one child, so a reader that calls itself per level without a cap would go
    // 5000 calls deep and could run out of stack.
    for (int i = 0; i < 5000; ++i) b.raw(std::string("\x08x", 2)).u8v(0).u32v(1).zeros(16).u8v(0).u8v(0).u32v(1);
    b.u32v(0).u32v(0xBEE0FEE0).zeros(80);
    wxtest::writeFile(dir_.file("areas.dat"), b.b);
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 2);  // not read to its end: the counters are made again
    // The file names no A, so this area was made again from the record of the event.
    EXPECT_TRUE(s.rootArea().FindArea(u"A"));
    expectConsistent();
}

TEST_F(EventsStore, AnAreaFileOfThePriorityBlockAloneGivesItsCounters) {
    open();
    close();
    Bytes b;
    b.u32v(0xBEE0FEE0);
    // Each slot gets a different value, so a shifted or swapped slot would show. No alarm was
    // logged, hence the values can come from the file alone.
    for (u32 k = 1; k <= 20; ++k) b.u32v(k);
    wxtest::writeFile(dir_.file("areas.dat"), b.b);
    // The master index still matches the record and index files, so it is trusted.
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 1);
    for (u32 k = 1; k <= 20; ++k) EXPECT_EQ(s.statistic(k), k);
}

}  // namespace

namespace {

TEST_F(EventsStore, RemovingAnAlarmTakesItsTransitionsAndRecordButNeverASystemEvent) {
    QuorlanEvents& s = open();
    AleHandle keep, gone;
    ASSERT_EQ(set(T0, 150, &keep), S_OK);
    ASSERT_EQ(set(T0 + 0x10000, 150, &gone), S_OK);
    ASSERT_EQ(reset(gone, T0 + 0x20000), S_OK);
    // Same time as the reset, so two entries of one alarm share a grain and differ by cookie; the
    // removal has to find both.
    ASSERT_EQ(ack(gone, T0 + 0x20000), S_OK);
    ASSERT_EQ(chainCount(s.indexChain()), 4u);
    // Called with the alarm's handle, it takes its set, reset and acknowledgement out of the
    // chain, three of the four entries, and then the record. What remains is the one entry of
    // keep.
    ASSERT_TRUE(s.removeFromIndexSet(s.indexChain(), gone, true));
    ASSERT_EQ(walk().size(), 1u);
    EXPECT_EQ(walk()[0].recordHandle, keep);
    u16 f;
    u32 r;
    EXPECT_FALSE(s.findAleEntry(gone, f, r));
    EXPECT_EQ(s.findAleFile(0)->inUse(), 1u);
    expectConsistent();
    close();

    // The rebuild's own events stay.
    ::unlink(dir_.file("mdx.mdx").c_str());
    QuorlanEvents& again = open();
    ASSERT_EQ(again.startBranch(), 2);
    // walk() returns a finished list, so the attempts to remove entries inside the loop do not
    // disturb the iteration.
    for (const Walked& w : walk()) {
        if (w.flags & ALE_F_SYSTEM_EVENT) {
            EXPECT_FALSE(again.removeFromIndexSet(again.indexChain(), w.recordHandle, true));
        }
    }
    size_t system = 0;
    for (const Walked& w : walk()) system += (w.flags & ALE_F_SYSTEM_EVENT) ? 1 : 0;
    EXPECT_EQ(system, 2u);
}

}  // namespace

namespace {

TEST_F(EventsStore, AChainWithoutAFileNumberLeftRefusesInsteadOfWrapping) {
    QuorlanEvents& s = open();
    for (u32 i = 0; i < 3500; ++i) ASSERT_EQ(event(T0 + i * 0x10000ull), S_OK);
    // File numbers are 16 bits wide, so 0x10000 would wrap to 0, the name of the file in use, and
    // a new file would overwrite it.
    s.indexChain().counter = 0x10000;  // every number used
    EXPECT_EQ(event(T0 + 3500 * 0x10000ull), E_FAIL);
    EXPECT_EQ(s.indexChain().files.size(), 1u);
    // The event is not squeezed into the full file either: it is refused and the chain stays as it
    // was.
    EXPECT_EQ(s.indexChain().current->count(), 3500u);
    EXPECT_EQ(s.indexChain().current->number(), 0);
}

}  // namespace

namespace {

TEST_F(EventsStore, FilesNamedInAnotherCaseAreFound) {
    open();
    AleHandle h;
    ASSERT_EQ(set(T0, 150, &h), S_OK);
    ASSERT_EQ(event(T0 + 0x10000), S_OK);
    close();
    // On a file system that tells upper from lower case these are different names, so a search for
    // the exact spelling would miss the records and start an empty store.
    ASSERT_EQ(::rename(dir_.file("Ale00000.ale").c_str(), dir_.file("ALE00000.ALE").c_str()), 0);
    ASSERT_EQ(::rename(dir_.file("AleIdx00000.adx").c_str(), dir_.file("ALEIDX00000.ADX").c_str()), 0);
    QuorlanEvents& s = open();
    EXPECT_EQ(s.startBranch(), 2);  // other names: the master index no longer matches
    u16 f;
    u32 r;
    EXPECT_TRUE(s.findAleEntry(h, f, r));
    EXPECT_EQ(s.statistic(11), 1u);
    // The rebuild writes its index under the usual name, and the old one has to go, or the next
    // start would find two files with number 0.
    EXPECT_FALSE(Exists(dir_.file("ALEIDX00000.ADX")));
    expectConsistent();
    close();
    EXPECT_EQ(open().startBranch(), 1);
}

}  // namespace

namespace {

// Bytes of one file changed at random places: the store opens, reads what it can and
// stays consistent, whichever file it was.
TEST_F(EventsStore, RandomDamageToAnyFileIsSurvived) {
    open();
    std::vector<AleHandle> alarms;
    LogMix(*this, alarms);
    close();
    const auto clean = snapshot(dir_.path());
    // The master index trusts the folder by the names, sizes and write times (seconds) of the
    // record and index files: every round puts the clean files back with their own times, so
    // what is seen does not hang on whether a second went by.
    std::map<std::string, timespec> cleanTimes;
    for (const auto& [n, b] : clean) {
        struct stat st {};
        ::stat(dir_.file(n).c_str(), &st);
        cleanTimes[n] = st.st_mtim;
    }
    // Gives back the write times along with the bytes. With fresh times the master index would no
    // longer match, and each round would test a rebuild whatever was damaged.
    const auto restoreWithTimes = [&] {
        restore(dir_.path(), clean);
        for (const auto& [n, t] : cleanTimes) {
            const timespec times[2] = {t, t};
            ::utimensat(AT_FDCWD, dir_.file(n).c_str(), times, 0);
        }
    };
    // A fixed seed makes a failure repeatable, and ALE_SEED tries other damage. All rounds draw
    // from one generator, so a failing round is reached again by running the loop from its start.
    const unsigned seed = std::getenv("ALE_SEED") ? unsigned(std::atoi(std::getenv("ALE_SEED"))) : 20261219u;
    std::mt19937 rng(seed);
    for (const char* name : {"Ale00000.ale", "AleIdx00000.adx", "Aleset00000.adx", "Aleack00000.adx", "mdx.mdx",
                             "areas.dat"}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(round));
            restoreWithTimes();
            std::string bytes = clean.at(name);
            // Damage where it matters most: the headers and the first records or entries.
            const size_t span = std::min<size_t>(bytes.size(), round < 3 ? 120 : 476200);
            // Rounds 0 to 2 hit the first 120 bytes, the later ones up to the first 476200 or the
            // whole file if it is shorter. The bytes are replaced and none added, so the size
            // stays the same.
            for (int k = 0; k < 8; ++k) bytes[rng() % span] = char(rng());
            wxtest::writeFile(dir_.file(name), bytes);
            // A change the folder shows: a later write time. (Damage that keeps the size and
            // the second of the last write goes unseen by the master index's check.)
            struct stat st {};
            ::stat(dir_.file(name).c_str(), &st);
            timespec times[2] = {st.st_atim, st.st_mtim};
            // Two seconds, because the master index keeps whole seconds; a smaller step might not
            // show.
            times[1].tv_sec += 2;
            ::utimensat(AT_FDCWD, dir_.file(name).c_str(), times, 0);
            open();
            // The results are not compared, as nobody can say which entries survive. Both walks
            // just have to come to an end without a crash.
            walk();
            walk(true);
            if (std::string(name) != "areas.dat") {
                expectConsistent();
                close();
                continue;
            }
            // "areas.dat" carries no check of its own and is not among the files the master
            // index vouches for: damage that still reads as an area file is taken at its word
            // for the counters (everything else must hold), and the next rebuild counts again.
            for (const auto& p : ale::CheckStoreInvariants(*store_))
                if (p.rfind("priority counter ", 0) != 0 && p.rfind("the counters of area ", 0) != 0)
                    ADD_FAILURE() << p;
            close();
            // With the master index gone, the next start has to rebuild. That replaces the
            // counters believed from the damaged file, so the full check can hold again.
            std::remove(dir_.file("mdx.mdx").c_str());
            open();
            expectConsistent();
            close();
        }
    }
}

}  // namespace
