// Page numbers after a crash: a run's counter follows the pages that are placed, a new page
// never takes a number its run holds, two slots with one number lose no records, pages are
// filed and removed under the number they were given, and a header left ahead of its
// records by a write cut short is taken back to the whole records.
#include <gtest/gtest.h>

#include <map>

#include "db_fixture.h"
#include "storage/metablock.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;

namespace {

constexpr u32 TRACE_KEY = 9;
constexpr i32 RUN = 3;

class PageNumberTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        ASSERT_TRUE(pm->open());
        auto point = std::make_unique<DBPoint>();
        point->name = u"\\\\M\\P.T";
        point->key = TRACE_KEY;
        point->nextMetablockKey = RUN + 1;
        trace = std::make_unique<Thread>(&cat, pm.get(), std::move(point));
        cat.threads[TRACE_KEY] = trace.get();
    }
    // A slot of the run as a page file holds it: page `number`, `records` 23-byte records,
    // times [first, first + 10].
    std::unique_ptr<Page> slot(u32 number, i64 first, u16 records = 1) {
        auto page = pm->allocate(false);
        EXPECT_TRUE(page);
        PageHeader h;
        h.traceKey = TRACE_KEY;
        h.metablockKey = RUN;
        h.pageNumber = number;
        h.recordCount = records;
        h.first = first;
        h.last = first + 10;
        EXPECT_TRUE(page->initialize(h));
        for (u16 i = 0; i < records; ++i) {
            std::vector<u8> rec = recordFixture(23, static_cast<u8>(first));
            EXPECT_TRUE(page->write(rec.data(), static_cast<u16>(64 + 23 * i), 23));
        }
        u8 len[4];
        le::put32(len, 64u + 23u * records);
        EXPECT_TRUE(page->write(len, 8, 4));
        EXPECT_TRUE(page->initFromHeader(h));
        return page;
    }
    std::vector<u8> headOnDisk(u32 fileKey, u32 offset) {
        const std::string all = wxtest::readFile(dir.file(pageFileName(fileKey)));
        return std::vector<u8>(all.begin() + offset, all.begin() + offset + 64);
    }
    std::map<u32, u32> numbersToOffsets(const Metablock& m) {
        std::map<u32, u32> out;
        for (const auto& [n, p] : m.pages()) out[n] = p->offset();
        return out;
    }

    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::unique_ptr<PageManager> pm;
    std::unique_ptr<Thread> trace;
};

}  // namespace

// Whatever the catalogue's counter says (none, one that trails the pages, one ahead of
// them), placing the pages leaves it at least at the highest number, marks the catalogue
// when it had to move, and the next page takes a number above it. Both roads: the pages
// recovery found, and the pages the index lists.
TEST_F(PageNumberTest, PlacedPagesRaiseTheCounterOnBothRoads) {
    struct Case {
        const char* what;
        u32 stored;
        u32 after;
        bool marked;
    };
    const Case cases[] = {
        {"identity without counter", 0, 7, true},
        {"counter trailing the pages", 2, 7, true},
        {"counter at the highest page", 7, 7, false},
        {"counter ahead of the pages", 9, 9, false},
    };
    for (const Case& c : cases) {
        for (bool fromIndex : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (fromIndex ? ", from the index" : ", from the page files"));
            MetablockIdentity id;
            id.assign(newGuid(), 0, c.stored);
            Metablock m(pm.get(), RUN, id);
            std::vector<PageRecord> records;
            for (u32 n : {3u, 7u, 5u}) {
                std::unique_ptr<Page> p = slot(n, 100 * n);
                if (fromIndex) {
                    records.push_back(p->record());
                } else {
                    m.updateTimes(std::move(p));
                }
            }
            const int marksBefore = cat.dirtyMarks;
            if (fromIndex)
                ASSERT_TRUE(m.loadIndexRecords(records.data(), records.size()));
            else
                m.numberPages();
            EXPECT_EQ(m.identity().pageCounter, c.after);
            EXPECT_EQ(cat.dirtyMarks > marksBefore, c.marked);
            ASSERT_TRUE(m.newPage(*trace));
            EXPECT_EQ(m.currentPage()->pageNumber(), c.after + 1);
            EXPECT_EQ(le::get32(headOnDisk(m.currentPage()->fileKey(), m.currentPage()->offset()).data() + 26),
                      c.after + 1);
        }
    }
}

TEST_F(PageNumberTest, ANewPageNeverTakesANumberTheRunHolds) {
    MetablockIdentity id;
    id.assign(newGuid(), 0, 0);
    Metablock m(pm.get(), RUN, id);
    for (u32 n : {1u, 2u, 4u}) {
        std::unique_ptr<Page> p = slot(n, 100 * n);
        ASSERT_TRUE(m.addPage(p));
    }
    m.identity().pageCounter = 1;  // a counter that trails the pages, however it came about
    EXPECT_EQ(m.nextPageNumber(), 3u);
    ASSERT_TRUE(m.newPage(*trace));
    EXPECT_EQ(m.currentPage()->pageNumber(), 3u);
    std::vector<u8> rec = recordFixture(23, 1);
    ASSERT_EQ(m.append(rec.data(), 64, 23), S_OK);
    ASSERT_TRUE(m.newPage(*trace));
    EXPECT_EQ(m.currentPage()->pageNumber(), 5u) << "4 is held";
    ASSERT_EQ(m.append(rec.data(), 64, 23), S_OK);
    EXPECT_EQ(m.pages().size(), 5u) << "every written page is filed";
    for (const auto& [n, p] : m.pages()) EXPECT_EQ(p->pageNumber(), n);
}

// A started page whose number was filed meanwhile is not written to and not kept as the
// current page: its slot goes back to the free slots and the writer must start another.
TEST_F(PageNumberTest, AStartedPageThatCannotBeFiledIsGivenBack) {
    MetablockIdentity id;
    id.assign(newGuid(), 0, 0);
    Metablock m(pm.get(), RUN, id);
    ASSERT_TRUE(m.newPage(*trace));
    Page* started = m.currentPage();
    const u32 startedOffset = started->offset();
    std::unique_ptr<Page> other = slot(started->pageNumber(), 500);
    const u32 otherOffset = other->offset();
    ASSERT_TRUE(m.addPage(other));
    auto recordArea = [&] {
        const std::string all = wxtest::readFile(dir.file(pageFileName(1)));
        return all.substr(startedOffset + 64, 23);
    };
    const std::string before = recordArea();
    std::vector<u8> rec = recordFixture(23, 1);
    EXPECT_EQ(m.append(rec.data(), 64, 23), E_FAIL);
    EXPECT_EQ(m.currentPage(), nullptr);
    EXPECT_TRUE(pm->isFree(1, startedOffset));
    EXPECT_EQ(m.findPage(1)->offset(), otherOffset) << "the filed page keeps its number";
    EXPECT_EQ(recordArea(), before) << "no record bytes reached the slot";
    ASSERT_TRUE(m.newPage(*trace));
    EXPECT_EQ(m.currentPage()->pageNumber(), 2u);
}

// Two slots of one run that carry one page number, as recovery meets them.
TEST_F(PageNumberTest, TwoSlotsWithOneNumberLoseNoRecords) {
    struct Case {
        const char* what;
        i64 firstA, firstB;  // A is the earlier slot in time order
        u16 recordsA, recordsB;
        // Outcome: which slots stay (and under which number) and which are freed.
        bool keepA, keepB;
        u32 numberB;
    };
    const Case cases[] = {
        {"the later slot was started and never written", 100, 200, 3, 0, true, false, 2},
        {"the earlier slot was started and never written", 0, 200, 0, 3, false, true, 2},
        {"one page copied by compaction, the copy longer", 100, 100, 2, 3, false, true, 2},
        {"one page copied by compaction, the copy shorter", 100, 100, 3, 2, true, false, 2},
        {"the number was handed out twice", 100, 200, 3, 3, true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MetablockIdentity id;
        id.assign(newGuid(), 0, 1);  // the stale counter of the catalogue
        Metablock m(pm.get(), RUN, id);
        std::unique_ptr<Page> a = slot(2, c.firstA, c.recordsA);
        std::unique_ptr<Page> b = slot(2, c.firstB, c.recordsB);
        std::unique_ptr<Page> three = slot(3, 50 + c.firstB);
        const u32 offA = a->offset(), offB = b->offset();
        m.updateTimes(std::move(a));
        m.updateTimes(std::move(b));
        m.updateTimes(std::move(three));
        m.numberPages();
        std::map<u32, u32> expected;
        if (c.keepA) expected[2] = offA;
        if (c.keepB) expected[c.numberB] = offB;
        expected[3] = m.findPage(3)->offset();
        EXPECT_EQ(numbersToOffsets(m), expected);
        EXPECT_EQ(pm->isFree(1, offA), !c.keepA);
        EXPECT_EQ(pm->isFree(1, offB), !c.keepB);
        if (c.keepB) {
            EXPECT_EQ(le::get32(headOnDisk(1, offB).data() + 26), c.numberB) << "the number is on disk";
        }
        EXPECT_GE(m.identity().pageCounter, m.pages().rbegin()->first);
        ASSERT_TRUE(m.newPage(*trace));
        EXPECT_EQ(m.pages().count(m.currentPage()->pageNumber()), 0u);
    }
}

// A page written through the WRITE path keeps the number it was given: a write that would
// change it is refused before anything reaches the slot.
TEST_F(PageNumberTest, WritesThatWouldChangeThePageNumberAreRefused) {
    MetablockIdentity id;
    id.assign(newGuid(), 0, 0);
    Metablock m(pm.get(), RUN, id);
    ASSERT_TRUE(m.newPage(*trace));
    Page* page = m.currentPage();
    ASSERT_EQ(page->pageNumber(), 1u);
    struct Case {
        const char* what;
        u16 offset;
        std::vector<u8> bytes;
        bool accepted;
    };
    const std::vector<u8> wholeHead = slotHeadFixture(64, 0, TRACE_KEY, 0, 1, RUN, 0, 5, 0, 6, 0, 0);
    std::vector<u8> otherNumber = wholeHead;
    otherNumber[26] = 77;
    const Case cases[] = {
        {"the whole head with its own number", 0, wholeHead, true},
        {"the whole head with another number", 0, otherNumber, false},
        {"the number field alone, another number", 26, {77, 0, 0, 0}, false},
        {"the high byte of the number alone", 29, {1}, false},
        {"the fields around the number", 22, {1, 2, 3, 4}, true},
        {"the number field alone, the same number", 26, {1, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<u8> before = headOnDisk(page->fileKey(), page->offset());
        const HRESULT r = m.append(c.bytes.data(), c.offset, static_cast<u16>(c.bytes.size()));
        const std::vector<u8> after = headOnDisk(page->fileKey(), page->offset());
        if (c.accepted) {
            EXPECT_EQ(r, S_OK);
        } else {
            EXPECT_EQ(r, E_FAIL);
            EXPECT_EQ(after, before) << "nothing was written";
        }
        EXPECT_EQ(page->pageNumber(), 1u);
        EXPECT_EQ(m.findPage(1), page);
    }
}

// Ageing and removal go by the page object, so a loop over the lowest page always moves
// on, even for a page whose object carries another number than the one it is filed under.
TEST_F(PageNumberTest, AgeingEndsAndRemovesByThePageItself) {
    MetablockIdentity id;
    id.assign(newGuid(), 0, 0);
    Metablock m(pm.get(), RUN, id);
    for (u32 n = 1; n <= 4; ++n) {
        std::unique_ptr<Page> p = slot(n, 100 * n);
        ASSERT_TRUE(m.addPage(p));
    }
    m.findPage(1)->setPageNumber(77);
    m.findPage(2)->setPageNumber(0);
    EXPECT_EQ(m.deallocateOldPages(1000000, 1, false), 1);
    EXPECT_EQ(numbersToOffsets(m).size(), 1u) << "every page but the highest aged out";
    ASSERT_TRUE(m.findPage(4));
    EXPECT_EQ(pm->freePageCount(), 3u);
    Page stranger(pm.get(), m.findPage(4)->file(), m.findPage(4)->offset());
    EXPECT_FALSE(m.freePage(&stranger)) << "a page the run does not hold is not freed";
    EXPECT_EQ(pm->freePageCount(), 3u);
}

// The header of the page being written can be ahead of its records after a crash (the
// count, or the used length, written before the record). The writer is told the whole
// records, and the slot says the same before it continues.
TEST_F(PageNumberTest, AHeaderAheadOfItsRecordsIsRepairedForTheWriter) {
    struct Case {
        const char* what;
        u16 count;   // in the header
        u32 length;  // chunk length in the header
    };
    const Case cases[] = {
        {"the count one ahead", 3, 64 + 2 * 23},
        {"the count and the length one ahead", 3, 64 + 3 * 23},
        {"the length one ahead", 2, 64 + 3 * 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        Metablock m(pm.get(), RUN, id);
        ASSERT_TRUE(m.newPage(*trace));
        Page* page = m.currentPage();
        for (u16 i = 0; i < 2; ++i) {
            std::vector<u8> rec = recordFixture(23, 0x42);
            ASSERT_EQ(m.append(rec.data(), static_cast<u16>(64 + 23 * i), 23), S_OK);
        }
        Bytes fields;
        fields.u16_(c.count).i64_(1000).u16_(0).i64_(1030);
        ASSERT_EQ(m.append(fields.v.data(), 34, static_cast<u16>(fields.v.size())), S_OK);
        u8 len[4];
        le::put32(len, c.length);
        ASSERT_EQ(m.append(len, 8, 4), S_OK);

        InitialPageInfo info;
        ASSERT_EQ(m.getInfo(info), S_OK);
        EXPECT_EQ(info.recordCount, 2);
        EXPECT_EQ(info.endOfRecords, 64 + 2 * 23);
        EXPECT_EQ(headOnDisk(page->fileKey(), page->offset()),
                  slotHeadFixture(64 + 2 * 23, 0, TRACE_KEY, 0, 1, RUN, 2, 1000, 0, 1030, 0, 0));
        EXPECT_EQ(page->storedUsedLength(), 64 + 2 * 23);
    }
}

// ---------------------------------------------------------------------------------------
// Through the catalogue: a flush between writes, a crash, and a writer that continues.

namespace {

class CrashNumberingTest : public DbTest {
protected:
    // (run, page) -> slot of every page the trace holds.
    std::map<std::pair<i32, u32>, std::pair<u32, u32>> pagesOf(Thread& t) {
        std::map<std::pair<i32, u32>, std::pair<u32, u32>> out;
        for (Metablock* m : t.metablocks())
            for (const auto& [n, p] : m->pages()) out[{m->key(), n}] = {p->fileKey(), p->offset()};
        return out;
    }
};

}  // namespace

TEST_F(CrashNumberingTest, AWriterThatContinuesAfterACrashLosesNoPage) {
    RecordWriter small(4);
    size_t pagesBeforeCrash = 0;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        Thread* t = makeTrace(*db, u"\\\\M\\P.T");
        for (int i = 0; i < 20; ++i) small.append(*t, 1000 + i);
        db->flush(true);  // the catalogue now holds the counter of page 5
        for (int i = 20; i < 40; ++i) small.append(*t, 1000 + i);
        pagesBeforeCrash = pagesOf(*t).size();
        ASSERT_EQ(pagesBeforeCrash, 10u);
        db->abandon();  // killed: no close, no index
    }
    std::map<std::pair<i32, u32>, std::pair<u32, u32>> afterFirst;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->openReport().fromPages);
        Thread* t = db->findThread(u"\\\\M\\P.T");
        ASSERT_TRUE(t);
        ASSERT_EQ(pagesOf(*t).size(), pagesBeforeCrash);
        Metablock* m = t->currentMetablock().current;
        ASSERT_TRUE(m);
        EXPECT_EQ(m->identity().pageCounter, 10u);
        // The writer continues its run, then the server is killed again.
        RecordWriter again(4);
        for (int i = 40; i < 60; ++i) again.append(*t, 1000 + i);
        afterFirst = pagesOf(*t);
        ASSERT_EQ(afterFirst.size(), 15u);
        db->abandon();
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    Thread* t = db->findThread(u"\\\\M\\P.T");
    ASSERT_TRUE(t);
    EXPECT_EQ(pagesOf(*t), afterFirst) << "every page, under its own number, in its slot";
    EXPECT_EQ(db->pageManager()->freePageCount(), 0u) << "no slot with records was freed";
    db->close(false);
    // The raised counter reached the catalogue: a clean reopen from the index agrees.
    auto clean = openDb();
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->openReport().fromIndex);
    EXPECT_EQ(clean->findThread(u"\\\\M\\P.T")->currentMetablock().current->identity().pageCounter, 15u);
}

// A used length of 16 to 63 still names a page: recovery reads the header bytes it covers
// (the rest as zero) and goes on by the usual rules, instead of freeing the slot as damaged.
TEST_F(CrashNumberingTest, RecoveryReadsThePageHeaderAShortUsedLengthCovers) {
    constexpr i64 T0 = 133000000000000000LL;  // FILETIME: the last time needs all 8 bytes
    enum Outcome { FREED_AS_DAMAGED, FREE_WITHOUT_OWNER, LEFT_UNOWNED, ADOPTED };
    struct Case {
        u32 length;
        Outcome expected;
        const char* why;
    };
    const Case cases[] = {
        {15, FREED_AS_DAMAGED, "shorter than the chunk itself"},
        {16, FREE_WITHOUT_OWNER, "no header bytes: no owner"},
        {48, LEFT_UNOWNED, "the last time is cut short, so the times are out of order"},
        {62, ADOPTED, "the header up to the lifespan"},
        {64, ADOPTED, "the whole header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + ": " + c.why);
        dbName = "db" + std::to_string(c.length);
        RecordWriter small(4);
        u32 fileKey = 0, offset = 0;
        {
            auto db = openDb();
            ASSERT_TRUE(db);
            Thread* t = makeTrace(*db, u"\\\\M\\P.T");
            for (int i = 0; i < 12; ++i) small.append(*t, T0 + 1000 * i);
            Page* first = t->metablocks().front()->findPage(1);
            fileKey = first->fileKey();
            offset = first->offset();
            db->close(false);
        }
        const std::string path = folder() + "/" + pageFileName(fileKey);
        std::string bytes = readBytes(path);
        le::put32(reinterpret_cast<u8*>(bytes.data()) + offset + 8, c.length);
        wxtest::writeFile(path, bytes);
        std::string index = readBytes(folder() + "/tdx.tdx");
        le::put32(reinterpret_cast<u8*>(index.data()) + 88, 0);  // as after a crash
        wxtest::writeFile(folder() + "/tdx.tdx", index);

        auto db = openDb();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->openReport().fromPages);
        Thread* t = db->findThread(u"\\\\M\\P.T");
        ASSERT_TRUE(t);
        Page* page1 = t->metablocks().front()->findPage(1);
        const bool free = db->pageManager()->isFree(fileKey, offset);
        const u32 keyOnDisk = le::get32(reinterpret_cast<const u8*>(readBytes(path).data()) + offset + 18);
        switch (c.expected) {
        case FREED_AS_DAMAGED:
            EXPECT_TRUE(free);
            EXPECT_EQ(keyOnDisk, 0u);
            EXPECT_FALSE(page1);
            break;
        case FREE_WITHOUT_OWNER:
            EXPECT_TRUE(free);
            EXPECT_FALSE(page1);
            break;
        case LEFT_UNOWNED:
            EXPECT_FALSE(free);
            EXPECT_NE(keyOnDisk, 0u) << "its records stay for a later look";
            EXPECT_FALSE(page1);
            break;
        case ADOPTED:
            ASSERT_TRUE(page1);
            EXPECT_EQ(page1->offset(), offset);
            EXPECT_EQ(page1->storedUsedLength(), 64 + 4 * 23) << "the length comes from the record walk";
            EXPECT_FALSE(free);
            break;
        }
        EXPECT_EQ(t->metablocks().front()->findPage(3)->storedUsedLength(), 64 + 4 * 23);
    }
}

// The page being written when the process died may carry the count of a record whose bytes
// never came. A writable open by recovery takes its header back to the whole records; a
// read-only open writes nothing.
TEST_F(CrashNumberingTest, RecoveryTakesThePageBeingWrittenBackToItsWholeRecords) {
    RecordWriter w(100);
    u32 fileKey = 0, offset = 0;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        Thread* t = makeTrace(*db, u"\\\\M\\P.T");
        for (int i = 0; i < 3; ++i) w.append(*t, 1000 + i);
        Page* live = t->currentMetablock().current->currentPage();
        fileKey = live->fileKey();
        offset = live->offset();
        const u8 four[2] = {4, 0};
        ASSERT_TRUE(live->write(four, 34, 2));  // the header of a fourth record, and no record
        db->abandon();
    }
    const std::string path = folder() + "/" + pageFileName(fileKey);
    auto headAt = [&] {
        const std::string all = readBytes(path);
        return std::vector<u8>(all.begin() + offset, all.begin() + offset + 64);
    };
    const std::vector<u8> torn = headAt();
    ASSERT_EQ(le::get16(torn.data() + 34), 4);
    {
        auto db = openDb(true);
        ASSERT_TRUE(db);
        Metablock* current = db->findThread(u"\\\\M\\P.T")->currentMetablock().current;
        ASSERT_TRUE(current && current->lastPage());
        EXPECT_EQ(current->lastPage()->storedUsedLength(), 64 + 3 * 23);
        EXPECT_EQ(headAt(), torn) << "read-only: nothing written";
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    std::vector<u8> repaired = torn;
    le::put32(repaired.data() + 8, 64 + 3 * 23);
    le::put16(repaired.data() + 34, 3);
    EXPECT_EQ(headAt(), repaired);
}
