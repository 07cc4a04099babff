// Stored traces: a new trace's first run, metablock containers and keys, trace information,
// the last value, recovery placement and the index form.
#include <gtest/gtest.h>

#include "core/stdio_file.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;

namespace {

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        ASSERT_TRUE(pm->open());
    }
    // The trace is registered but not opened, so a test can add runs first. The catalogue holds a
    // bare pointer, and a second trace made with the same key takes over the entry of the first.
    std::unique_ptr<Thread> make(u32 key, u32 nextMetablockKey = 1) {
        auto point = std::make_unique<DBPoint>();
        point->name = u"\\\\M\\P.T";
        point->key = key;
        point->nextMetablockKey = nextMetablockKey;
        auto t = std::make_unique<Thread>(&cat, pm.get(), std::move(point));
        cat.threads[key] = t.get();
        return t;
    }
    // Times are set before the run is handed over because the trace orders its runs by first time.
    // The result is the metablock the trace holds under the key, which is an older one if the key
    // was taken.
    Metablock* add(Thread& t, i32 key, i64 first) {
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        auto m = std::make_unique<Metablock>(pm.get(), key, id);
        m->setFirstTime(first);
        m->setLastTime(first + 10);
        return t.addMetablock(std::move(m));
    }
    // Run key with one page holding one record, from time 100 * key to 100 * key + 1.
    void addRunWithOnePage(Thread& t, i32 key) {
        MetablockIdentity id;
        auto m = std::make_unique<Metablock>(pm.get(), key, id);
        ASSERT_TRUE(m->newPage(t));
        Bytes f;
        // These 20 bytes carry the first time at +2 and the last time at +12. For key 2 they are
        // 200 and 201, and the run takes its own times from them.
        f.u16_(0).i64_(100 * key).u16_(0).i64_(100 * key + 1);
        ASSERT_EQ(m->append(f.v.data(), 34, static_cast<u16>(f.v.size())), S_OK);
        t.addMetablock(std::move(m));
    }

    // Members are destroyed in reverse order, so the page manager goes before the catalogue it
    // points to and before the folder that holds its files.
    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::unique_ptr<PageManager> pm;
};

}  // namespace

// Opening with create takes key 1 from the counter, which moves to 2, and starts a page. The run
// is reachable only through currentMetablock until addMetablock enters it, so the count, both
// lookups and the trace's times ignore a run that has no record yet.
TEST_F(ThreadTest, NewTraceStartsMetablockOneHeldApartWithItsFirstPage) {
    auto t = make(5);
    ASSERT_TRUE(t->open(true));
    CurrentMetablock c = t->currentMetablock();
    ASSERT_TRUE(c.current);
    EXPECT_EQ(c.key, 1u);
    EXPECT_EQ(c.isNew, 1);
    EXPECT_EQ(c.current->key(), 1);
    EXPECT_TRUE(c.current->newPagePending());
    EXPECT_EQ(t->dbPoint().nextMetablockKey, 2u);
    EXPECT_EQ(t->metablockCount(), 0u);
    EXPECT_EQ(t->findMetablock(1), nullptr);
    EXPECT_EQ(t->firstTime(), 0);
    EXPECT_EQ(t->lastTime(), 0);
    // The server enters the metablock after the first write that gives it a first time.
    t->addMetablock(c.current);
    EXPECT_EQ(t->findMetablock(1), c.current);
    EXPECT_EQ(t->findMetablockByGuid(c.current->identity().guid), c.current);
    EXPECT_FALSE(t->isNew());
}

// The current run is the one under nextMetablockKey - 1. With a counter of 4 that is run 3,
// whatever the order of adding. The second trace has only run 2, so it gets no current run instead
// of an older one.
TEST_F(ThreadTest, OpeningAnExistingTraceFindsItsCurrentRun) {
    auto t = make(5, 4);
    add(*t, 3, 300);
    add(*t, 1, 100);
    ASSERT_TRUE(t->open(true)) << "create does nothing for a trace that has runs";
    EXPECT_EQ(t->currentMetablock().current, t->findMetablock(3));
    auto none = make(6, 4);
    add(*none, 2, 100);
    none->open(false);
    EXPECT_EQ(none->currentMetablock().current, nullptr);
}

TEST_F(ThreadTest, MetablockOrderAndTimes) {
    auto t = make(5, 9);
    add(*t, 2, 500);
    add(*t, 7, 100);
    add(*t, 4, 100);
    std::vector<i32> keys;
    for (Metablock* m : t->metablocks()) keys.push_back(m->key());
    // Runs are ordered by first time and then by key: 4 and 7 both start at 100, so 4 comes first
    // although 7 was added before it, and 2 follows with 500.
    EXPECT_EQ(keys, (std::vector<i32>{4, 7, 2}));
    EXPECT_EQ(t->firstTime(), 100);
    EXPECT_EQ(t->lastTime(), 510);
    EXPECT_EQ(add(*t, 7, 900), t->findMetablock(7)) << "a key already present keeps its metablock";
    EXPECT_EQ(t->findMetablock(7)->firstTime(), 100);
    // The removed metablock is handed to the caller and stays alive here, so its GUID can still be
    // used to show that both lookups have forgotten it.
    auto removed = t->removeMetablock(t->findMetablock(4));
    ASSERT_TRUE(removed);
    EXPECT_EQ(t->findMetablock(4), nullptr);
    EXPECT_EQ(t->findMetablockByGuid(removed->identity().guid), nullptr);
}

TEST_F(ThreadTest, SetCurrentMetablockSwapsKeys) {
    auto t = make(5, 6);
    Metablock* m3 = add(*t, 3, 100);
    Metablock* m5 = add(*t, 5, 200);
    // The counter is 6, so the current run has to carry key 5. Making m3 current therefore
    // exchanges its key with that of m5, and the lookups follow. The catalogue is marked dirty
    // once for the exchange; the call with a null run below adds no mark.
    t->setCurrentMetablock(CurrentMetablock{m3, 3, 0});
    EXPECT_EQ(m3->key(), 5);
    EXPECT_EQ(m5->key(), 3);
    EXPECT_EQ(t->findMetablock(5), m3);
    EXPECT_EQ(t->findMetablock(3), m5);
    EXPECT_EQ(t->currentMetablock().current, m3);
    EXPECT_EQ(cat.dirtyMarks, 1);
    t->setCurrentMetablock(CurrentMetablock{nullptr, 1, 0});
    EXPECT_EQ(cat.dirtyMarks, 1);
}

// Key 0xFFFFFFFF is still handed out, but the counter after it would wrap to 0, so it restarts at
// 1. Both ways of raising the counter must do this: newMetablock, and insertPage when a recovered
// page carries the highest key.
TEST_F(ThreadTest, NewMetablockNeverGetsKeyZero) {
    auto t = make(5, 0xFFFFFFFFu);
    MetablockIdentity id;
    EXPECT_EQ(t->newMetablock(id), 0xFFFFFFFFu);
    EXPECT_EQ(t->dbPoint().nextMetablockKey, 1u);
    PageHeader h;
    h.metablockKey = 0xFFFFFFFFu;
    auto t2 = make(6, 3);
    auto page = pm->allocate(false);
    t2->insertPage(h, std::move(page));
    EXPECT_EQ(t2->dbPoint().nextMetablockKey, 1u);
}

TEST_F(ThreadTest, TraceInformation) {
    auto t = make(5);
    t->dbPoint().attribute = 77;
    t->dbPoint().lifespan = 88;
    TraceInfo info;
    // The flags are request and answer in one: getInfo leaves set what it has filled in. Attribute
    // and lifespan are answered even though the point's own flags are still 0.
    info.flags = 0x10 | 0x20 | 0x40 | 0x02 | 0x04 | 0x80 | 0x100 | 0x200;
    t->getInfo(info);
    EXPECT_EQ(info.flags, 0x20u | 0x40 | 0x02 | 0x04 | 0x80 | 0x100) << "0x10 and 0x200 are not answered";
    EXPECT_EQ(info.attribute, 77u);
    EXPECT_EQ(info.lifespan, 88u);
    EXPECT_EQ(info.traceKey, 5u);
    EXPECT_EQ(info.name, u"\\\\M\\P.T");

    TraceInfo set;
    set.flags = 0x100 | 0x02 | 0x04;
    set.name = u"\\\\M\\P.U";
    set.attribute = 1;
    set.lifespan = 2;
    cat.acceptRename = false;
    // A refused rename must leave the whole request undone, so setInfo has to settle the name
    // before it touches the attribute or the lifespan.
    EXPECT_EQ(t->setInfo(set), QUORLAN_E_RENAME_REFUSED);
    EXPECT_EQ(t->dbPoint().attribute, 77u) << "nothing else changes";
    EXPECT_EQ(t->dbPoint().flags, 0);
    cat.acceptRename = true;
    EXPECT_EQ(t->setInfo(set), S_OK);
    EXPECT_EQ(t->dbPoint().name, u"\\\\M\\P.U");
    EXPECT_EQ(t->dbPoint().flags, DBPOINT_FLAG_ATTRIBUTE | DBPOINT_FLAG_LIFESPAN);
    // The catalogue would now refuse a rename, so success shows that the case-only change does not
    // depend on its answer.
    cat.acceptRename = false;
    set.name = u"\\\\m\\p.u";
    EXPECT_EQ(t->setInfo(set), S_OK) << "a name that differs only in case is no rename";
}

TEST_F(ThreadTest, LastValue) {
    auto t = make(5);
    InitialPageInfo info;
    info.flags = 0x200;
    t->getLogEntry(info);
    EXPECT_EQ(info.flags, 0u);
    const u8 num[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        int kind;
        u8 logical;
        u8 type;
        u32 flags;
    };
    // Each answer combines 0x200, there is a value, with one bit for its form: 0x800 for kind 0,
    // 0x400 for kind 1 and 0x1000 for kind 2. The logical argument picks between types 0x20 and
    // 0x30 within kind 0. The answer replaces the 0x1C00 asked for.
    for (Case c : {Case{0, 1, 0x20, 0xA00}, Case{0, 0, 0x30, 0xA00}, Case{1, 0, 0x58, 0x600}, Case{2, 0, 0x80, 0x1200}}) {
        t->setLogEntry(c.kind, 0xC0, 1234, 0xABCD, c.logical, num);
        EXPECT_EQ(t->dbPoint().lastValue->type, c.type);
        InitialPageInfo i;
        i.flags = 0x1C00;
        t->getLogEntry(i);
        EXPECT_EQ(i.flags, c.flags);
        EXPECT_EQ(i.quality, 0xC0);
        EXPECT_EQ(i.time, 1234);
        EXPECT_EQ(i.auxWord, 0xABCDu);
    }
    // Only the type is changed here; the eight bytes are those left by the loop. The old numeric
    // type must give the same flags as 0x58, the type stored for kind 1.
    t->dbPoint().lastValue->type = LOG_TYPE_NUMERIC_OLD;
    InitialPageInfo old;
    t->getLogEntry(old);
    EXPECT_EQ(old.flags, 0x600u);
    EXPECT_EQ(old.numeric[7], 8);
    t->dbPoint().lastValue->type = 0x44;
    InitialPageInfo odd;
    t->getLogEntry(odd);
    EXPECT_EQ(odd.flags, 0u);
    EXPECT_FALSE(t->dbPoint().lastValue) << "an unknown type is dropped";
}

// Each run gets three pages of one record, with times 10 to 12 and 20 to 22, all long expired. The
// forced pass frees one page and returns 1. The unforced pass frees three more but returns 0, so
// its result is no page count. Two pages freed in each of two runs make 4.
TEST_F(ThreadTest, AgeingOnlyWithForceStopsAtTheFirstPage) {
    auto t = make(5);
    t->dbPoint().lifespan = 100;
    t->dbPoint().flags = DBPOINT_FLAG_LIFESPAN;
    for (i32 key : {1, 2}) {
        MetablockIdentity id;
        auto m = std::make_unique<Metablock>(pm.get(), key, id);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(m->newPage(*t));
            Bytes f;
            f.u16_(0).i64_(10 * key + i).u16_(0).i64_(10 * key + i);
            ASSERT_EQ(m->append(f.v.data(), 34, static_cast<u16>(f.v.size())), S_OK);
        }
        t->addMetablock(std::move(m));
    }
    EXPECT_EQ(t->deallocateOldPages(100000, true), 1);
    EXPECT_EQ(pm->freePageCount(), 1u);
    EXPECT_EQ(t->deallocateOldPages(100000, false), 0);
    EXPECT_EQ(pm->freePageCount(), 4u) << "every expired page but the highest of each run";
}

TEST_F(ThreadTest, RecoveredPagesBuildTheirRuns) {
    auto t = make(5, 2);
    MetablockIdentity stored;
    stored.assign(newGuid(), 0, 9);
    t->dbPoint().metablockIndex = std::make_unique<MetablockIndex>();
    (*t->dbPoint().metablockIndex)[4] = stored;
    // The later page comes first, as pages may be found in any order. The first insert creates run
    // 4 with the identity kept in metablockIndex and raises the counter from 2 to 5, which makes
    // the run current. The second widens its start from 300 to 100, while the end stays 305.
    for (i64 first : {300, 100}) {
        auto page = pm->allocate(false);
        PageHeader h;
        h.traceKey = 5;
        h.metablockKey = 4;
        h.pageNumber = first == 100 ? 1 : 2;
        h.first = first;
        h.last = first + 5;
        page->initialize(h);
        page->initFromHeader(h);
        t->insertPage(h, std::move(page));
    }
    EXPECT_EQ(t->dbPoint().nextMetablockKey, 5u);
    Metablock* m = t->findMetablock(4);
    ASSERT_TRUE(m);
    EXPECT_EQ(t->currentMetablock().current, m);
    EXPECT_EQ(m->identity().guid, stored.guid);
    EXPECT_EQ(m->firstTime(), 100);
    EXPECT_EQ(m->lastTime(), 305);
    m->numberPages();
    EXPECT_EQ(m->pages().size(), 2u);
}

TEST_F(ThreadTest, IndexFormRoundTrip) {
    auto t = make(5, 3);
    // An ASSERT inside the helper leaves only the helper, so the wrapper is needed to stop the
    // test itself.
    for (i32 key : {2, 1}) ASSERT_NO_FATAL_FAILURE(addRunWithOnePage(*t, key));
    std::vector<u8> bytes;
    t->encodeIndexForm(bytes);
    // The head has 8 bytes, trace key and run count. A run takes 40, of which 16 are its GUID, and
    // each page 32.
    ASSERT_EQ(bytes.size(), 8u + 2 * (40 + 32));
    EXPECT_EQ(le::get32(&bytes[0]), 5u);
    EXPECT_EQ(le::get32(&bytes[4]), 2u);
    EXPECT_EQ(le::get32(&bytes[8]), 1u) << "runs in time order";
    auto back = make(5, 3);  // the slots' headers name trace 5
    // The caller consumes the head and passes the run count itself. The decoder moves the pointer
    // past what it read, so a following trace could start there; one byte less is refused.
    const u8* p = bytes.data() + 8;
    ASSERT_TRUE(back->decodeIndexForm(2, p, bytes.data() + bytes.size()));
    EXPECT_EQ(p, bytes.data() + bytes.size());
    EXPECT_EQ(back->metablockCount(), 2u);
    EXPECT_EQ(back->currentMetablock().current, back->findMetablock(2));
    const u8* q = bytes.data() + 8;
    EXPECT_FALSE(back->decodeIndexForm(2, q, bytes.data() + bytes.size() - 1));
}

TEST_F(ThreadTest, IndexFormThroughAFile) {
    auto t = make(5, 2);
    ASSERT_NO_FATAL_FAILURE(addRunWithOnePage(*t, 1));
    pm->addFreePage(1, 256);  // a listing the reader must not take twice
    const std::string path = dir.file("index");
    {
        StdioFile out(path.c_str(), "wb");
        ASSERT_TRUE(t->serialize(out));
        ASSERT_TRUE(pm->serializeFreePages(out));
    }
    std::vector<u8> direct;
    t->encodeIndexForm(direct);
    // One free slot as file key 1 and offset 256, both little-endian. It follows the runs
    // directly, without a count.
    direct.insert(direct.end(), {1, 0, 0, 0, 0, 1, 0, 0});
    const std::string bytes = wxtest::readFile(path);
    EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.end()), direct);

    PageManager other(dir.path(), &cat, false);
    ASSERT_TRUE(other.open());
    // Only the run count is passed on from the head, so a trace with key 6 can take runs written
    // by trace 5.
    auto back = make(6, 2);
    StdioFile in(path.c_str(), "rb");
    u8 head[8];
    ASSERT_TRUE(in.readBytes(head, 8));
    ASSERT_TRUE(back->deserialize(le::get32(head + 4), in));
    EXPECT_EQ(back->metablockCount(), 1u);
    EXPECT_EQ(back->findMetablock(1)->lastTime(), 101);
    ASSERT_TRUE(other.deserializeFreePages(in));
    EXPECT_TRUE(other.isFree(1, 256));
    in.rewind();
    in.seek(static_cast<i32>(direct.size() - 8));
    EXPECT_FALSE(other.deserializeFreePages(in)) << "a slot listed twice";
}

TEST_F(ThreadTest, IndexRecordCountBeyondTheFileIsRefused) {
    auto t = make(5, 2);
    Bytes b;
    // A complete 40-byte run header with no page record behind it, so the page count is the one
    // thing left to refuse.
    b.u32_(1).u32_(0x7FFFFFFF).i64_(0).i64_(0).zeros(16);
    wxtest::writeFile(dir.file("index"), b.s());
    StdioFile in(dir.file("index").c_str(), "rb");
    EXPECT_FALSE(t->deserialize(1, in));
}

TEST_F(ThreadTest, UnwrittenStartedPagesGoBackToTheFreeSlots) {
    auto t = make(5);
    ASSERT_TRUE(t->open(true));
    Page* p = t->currentMetablock().current->currentPage();
    ASSERT_TRUE(p);
    // The offset is read first because the run lets go of the page in freePendingPages.
    const u32 off = p->offset();
    t->freePendingPages();
    EXPECT_TRUE(pm->isFree(1, off));
    EXPECT_EQ(t->currentMetablock().current->currentPage(), nullptr);
    std::string all = wxtest::readFile(dir.file("thd00001.thd"));
    // The owner's trace key sits at +18 in the slot, after the 16-byte chunk and 2 bytes of flags.
    EXPECT_EQ(le::get32(reinterpret_cast<const u8*>(all.data()) + off + 18), 0u) << "owner cleared on disk";
}

TEST_F(ThreadTest, IndexReadLeavesTheWriterOnTheRunOfTheLastKey) {
    // Runs 1 and 2 have pages; run 3 was started and never written, so it is not listed.
    // The writer's run after the index read is the same as after a rebuild from the pages:
    // the one under nextMetablockKey - 1, here none, never the older run 2.
    auto t = make(5, 4);
    for (i32 key : {1, 2}) ASSERT_NO_FATAL_FAILURE(addRunWithOnePage(*t, key));
    std::vector<u8> bytes;
    t->encodeIndexForm(bytes);
    // With a counter of 4 the lookup of run 3 yields null, and with 3 it yields run 2. The later
    // open must not change either result.
    for (u32 next : {4u, 3u}) {
        auto back = make(5, next);
        const u8* p = bytes.data() + 8;
        ASSERT_TRUE(back->decodeIndexForm(2, p, bytes.data() + bytes.size()));
        EXPECT_EQ(back->currentMetablock().current, back->findMetablock(next - 1)) << next;
        back->open(false);
        EXPECT_EQ(back->currentMetablock().current, back->findMetablock(next - 1)) << next;
    }
}
