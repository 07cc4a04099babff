// Metablocks: starting and filling pages, ageing, removal with gap flags, the page table,
// identities, numbering after recovery and the page-index form.
#include <gtest/gtest.h>

#include <limits>

#include "storage/metablock.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;

namespace {

// Provides a page manager on a temporary folder and one trace with key 9, registered in a fake
// catalogue. Some tests call SetUp again to start a round with a new manager and trace, but the
// folder and the files in it stay, so slots used by earlier rounds remain used.
class MetablockTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        ASSERT_TRUE(pm->open());
        auto point = std::make_unique<DBPoint>();
        point->name = u"\\\\M\\P.T";
        point->nameCrc = 0x11223344u;
        point->key = 9;
        point->flags = DBPOINT_FLAG_LIFESPAN;
        point->lifespan = 500;
        point->nextMetablockKey = 4;
        trace = std::make_unique<Thread>(&cat, pm.get(), std::move(point));
        cat.threads[9] = trace.get();
    }
    // Writes one 23-byte record and the header fields a writer maintains.
    void writeRecord(Metablock& m, i64 first, i64 last, u16 count) {
        Page* p = m.currentPage();
        // Records follow the 64-byte head without gaps: the first starts at 64 and the second at
        // 87.
        u16 end = static_cast<u16>(64 + 23 * (count - 1));
        std::vector<u8> rec = recordFixture(23, 0x42);
        ASSERT_EQ(m.append(rec.data(), end, 23), S_OK);
        // These 20 bytes cover offsets 34 to 53: the record count, the first time, a 16-bit field
        // and the last time. They go out after the record, so that the count on disk does not
        // announce a record that is not there yet.
        Bytes f;
        f.u16_(count).i64_(first).u16_(0).i64_(last);
        ASSERT_EQ(m.append(f.v.data(), 34, static_cast<u16>(f.v.size())), S_OK);
        u8 len[4];
        // The length stored at offset 8 is the end of the records, 87 after the first one. It is
        // the last of the three writes.
        le::put32(len, end + 23u);
        ASSERT_EQ(m.append(len, 8, 4), S_OK);
        // No setter was called for the time. The page object picks it up from the header bytes
        // that pass through append.
        ASSERT_EQ(p->last(), last);
    }
    // Metablock 3 with pages 1..n, page i covering [100i, 100i + 50].
    Metablock& filled(int n) {
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        auto m = std::make_unique<Metablock>(pm.get(), 3, id);
        for (int i = 1; i <= n; ++i) {
            // The function returns a reference, so the ASSERT macros, which need a void function,
            // cannot be used here.
            EXPECT_TRUE(m->newPage(*trace));
            writeRecord(*m, 100 * i, 100 * i + 50, 1);
        }
        return *trace->addMetablock(std::move(m));
    }
    std::vector<u8> head(const Page& p) {
        // The bytes come from the file, so checks on them show what reached the disk and not what
        // the Page object holds.
        std::string all = wxtest::readFile(dir.file(pageFileName(p.fileKey())));
        return std::vector<u8>(all.begin() + p.offset(), all.begin() + p.offset() + 64);
    }

    // Members are destroyed in reverse order, so trace goes before the page manager and catalogue
    // it points to, and the folder goes last. Keep this order when adding members.
    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::unique_ptr<PageManager> pm;
    std::unique_ptr<Thread> trace;
};

}  // namespace

// newPage writes a complete head to disk at once, but the page stays pending and out of the page
// list until something is appended to it. The tested head has page number 1, metablock key 3, no
// records, and the lifespan of the trace.
TEST_F(MetablockTest, NewPageCarriesTheTraceAndJoinsAtTheFirstAppend) {
    MetablockIdentity id;
    auto m = std::make_unique<Metablock>(pm.get(), 3, id);
    EXPECT_EQ(m->append("x", 64, 1), E_FAIL) << "no page yet";
    ASSERT_TRUE(m->newPage(*trace));
    EXPECT_TRUE(m->newPagePending());
    EXPECT_TRUE(m->pages().empty());
    Page* p = m->currentPage();
    EXPECT_EQ(head(*p), slotHeadFixture(64, 0, 9, 0x11223344u, 1, 3, 0, 0, 0, 0, DBPOINT_FLAG_LIFESPAN, 500));
    writeRecord(*m, 1000, 1200, 1);
    EXPECT_FALSE(m->newPagePending());
    EXPECT_EQ(m->findPage(1), p);
    EXPECT_EQ(m->firstTime(), 1000) << "taken from the first page even when its time came with a later write";
    EXPECT_EQ(m->lastTime(), 1200);
    ASSERT_TRUE(m->newPage(*trace));
    // The number comes from the page counter of the identity, which goes up with each page started
    // here.
    EXPECT_EQ(PageHeader::decode(head(*m->currentPage()).data() + 16).pageNumber, 2u);
    EXPECT_EQ(m->identity().pageCounter, 2u);
}

TEST_F(MetablockTest, AStartedPageThatIsNeverWrittenGoesBackToTheFreeSlots) {
    MetablockIdentity id;
    Metablock m(pm.get(), 3, id);
    ASSERT_TRUE(m.newPage(*trace));
    u32 off = m.currentPage()->offset();
    ASSERT_TRUE(m.newPage(*trace));
    // Starting another page gives up the pending one first, so its slot is free by the time the
    // new page needs one. The free count of zero below shows that it was not left over.
    EXPECT_EQ(m.currentPage()->offset(), off) << "the freed slot is handed out again";
    EXPECT_EQ(pm->freePageCount(), 0u);
}

TEST_F(MetablockTest, Ageing) {
    // The expected result is 1 when something was freed, not the number of pages: the first row
    // loses four pages and still expects 1. The pages end at 150, 250, 350, 450 and 550. With now
    // 350 and lifespan 100 the limit is 250, so page 2 goes as well, because reaching the limit
    // exactly counts as expired.
    struct Case {
        const char* what;
        // In the last row, now minus lifespan would fall below the smallest signed 64-bit value.
        // Wrapping around would give a huge limit and expire everything; instead nothing may be
        // freed.
        i64 now;
        i64 lifespan;
        bool onlyOne;
        bool archived;
        int freed;
        std::vector<u32> left;
    };
    const Case cases[] = {
        {"all expired: the highest stays", 10000, 100, false, false, 1, {5}},
        {"only one", 10000, 100, true, false, 1, {2, 3, 4, 5}},
        {"expired at exactly now - lifespan", 350, 100, false, false, 1, {3, 4, 5}},
        {"nothing expired", 200, 100, false, false, 0, {1, 2, 3, 4, 5}},
        {"lifespan 0 keeps for ever", 10000, 0, false, false, 0, {1, 2, 3, 4, 5}},
        {"archived is never aged", 10000, 100, false, true, 0, {1, 2, 3, 4, 5}},
        {"a lifespan beyond signed time keeps for ever", 10000, std::numeric_limits<i64>::min(), false, false, 0,
         {1, 2, 3, 4, 5}},
        {"a clock before any limit", std::numeric_limits<i64>::min() + 5, 100, false, false, 0, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        // A new page manager starts the row with no free slots, so the free count at the end
        // belongs to this row alone.
        SetUp();
        Metablock& m = filled(5);
        m.identity().archived = c.archived ? 1 : 0;
        EXPECT_EQ(m.deallocateOldPages(c.now, c.lifespan, c.onlyOne), c.freed) << c.what;
        std::vector<u32> left;
        for (const auto& [n, p] : m.pages()) left.push_back(n);
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(m.firstTime(), m.findPage(0)->first()) << c.what;
        EXPECT_EQ(pm->freePageCount(), 5 - left.size()) << c.what;
    }
}

// After a removal the next higher page must carry a mark on disk that something below it is
// missing. Removing the highest or the lowest page also moves the last or first time of the
// metablock: to 450 when page 5 goes, and to 200 when page 1 goes.
TEST_F(MetablockTest, RemovingPagesMarksTheGapOnDiskAndMovesTheTimes) {
    Metablock& m = filled(5);
    Page* p4 = m.findPage(4);
    auto removed = m.removePage(m.findPage(3));
    ASSERT_TRUE(removed);
    EXPECT_EQ(head(*p4)[16] & PAGE_GAP_FLAG, PAGE_GAP_FLAG);
    EXPECT_EQ(m.findPage(3), nullptr);
    auto top = m.removePage(m.findPage(5));
    EXPECT_EQ(m.lastTime(), p4->last());
    m.removePage(m.findPage(1));
    EXPECT_EQ(m.firstTime(), 200);
}

TEST_F(MetablockTest, RemovalDuringAllocationMarksTheNextPage) {
    Metablock& m = filled(2);
    // The lifespan pass of the next allocation frees this metablock's highest page.
    cat.ageing = [&](bool) {
        // The hook runs inside newPage, after the metablock has decided to start a page. The page
        // just below the new one disappears in between, so the gap has to be noticed when the new
        // head is written.
        m.freePage(m.findPage(2));
        return 0;
    };
    // Two slots are taken already, so 254 more make 256 and fill the file. The next allocation
    // then has to look for room, which brings in the ageing hook.
    for (int i = 0; i < 254; ++i) pm->allocate(false);  // fill the current file
    ASSERT_TRUE(m.newPage(*trace));
    EXPECT_EQ(head(*m.currentPage())[16] & PAGE_GAP_FLAG, PAGE_GAP_FLAG);
    // The counter does not go back when the highest page is removed, so number 2 is not given out
    // a second time.
    EXPECT_EQ(PageHeader::decode(head(*m.currentPage()).data() + 16).pageNumber, 3u);
}

TEST_F(MetablockTest, TheGapMarkSurvivesAFailedPageStart) {
    Metablock& m = filled(2);
    FaultyDiskIo io;
    cat.ageing = [&](bool) {
        m.freePage(m.findPage(2));
        // Armed after freePage, the fault leaves the writes of the removal alone and hits the next
        // one.
        io.failNext(FaultyDiskIo::PWRITE, EIO);  // the head of the page being started
        return 0;
    };
    for (int i = 0; i < 254; ++i) pm->allocate(false);  // fill the current file
    {
        ScopedDiskIo scoped(io);
        EXPECT_FALSE(m.newPage(*trace));
    }
    EXPECT_EQ(io.failures(), 1);
    // Page 2 is gone by now, so the hook would have nothing to free if it ran again.
    cat.ageing = {};
    ASSERT_TRUE(m.newPage(*trace));
    PageHeader h = PageHeader::decode(head(*m.currentPage()).data() + 16);
    EXPECT_EQ(h.flags & PAGE_GAP_FLAG, PAGE_GAP_FLAG);
    // The failed start used up no page number, so the retry gets 3, and it still remembers the
    // gap.
    EXPECT_EQ(h.pageNumber, 3u);
}

// Pages 2, 3 and 5 are left. The table runs from the lowest existing page to the highest, so it
// has four entries: page 1 is not listed, while the missing page 4 is. Its entry takes the last
// time of page 5, 550, as both first and last time.
TEST_F(MetablockTest, PageTableFillsMissingNumbersFromThePageAbove) {
    Metablock& m = filled(5);
    m.removePage(m.findPage(1));
    m.removePage(m.findPage(4));
    ASSERT_EQ(m.pageTableSize(), 4u);
    PageTableEntry t[4];
    m.getPageTable(t);
    const i64 expected[4][3] = {{2, 200, 250}, {3, 300, 350}, {4, 550, 550}, {5, 500, 550}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].version, 7u);
        EXPECT_EQ(t[i].pageNumber, static_cast<u32>(expected[i][0]));
        EXPECT_EQ(t[i].first, expected[i][1]);
        EXPECT_EQ(t[i].last, expected[i][2]);
    }
}

TEST(MetablockIdentityTest, Forms) {
    Guid g;
    for (int i = 0; i < 16; ++i) g[i] = static_cast<u8>(i + 1);
    MetablockIdentity id;
    id.assign(g, 1, 0x01020304);
    // The encoded form takes 2 bytes for the version, 16 for the GUID, 1 for the archived mark and
    // 4 for the page counter.
    u8 b[23];
    id.encode(b);
    Bytes expected;
    expected.u16_(7).raw(g.data(), 16).u8_(1).u32_(0x01020304);
    EXPECT_EQ(std::vector<u8>(b, b + 23), expected.v);

    struct Case {
        u16 version;
        u32 available;
        u32 taken;
        bool withoutCounter;
    };
    // Version 3 lacks the counter and takes 2 + 16 + 1 = 19 bytes. A return value of 0 means
    // refused, which happens for versions 5 and 6 and when the buffer is one byte too short for
    // its version.
    const Case cases[] = {{7, 23, 23, false}, {3, 23, 19, true}, {5, 23, 0, false}, {6, 23, 0, false},
                          {7, 22, 0, false}, {3, 18, 0, false}};
    for (const Case& c : cases) {
        le::put16(b, c.version);
        MetablockIdentity r;
        bool without = false;
        EXPECT_EQ(r.decode(b, c.available, without), c.taken) << c.version;
        if (c.taken) {
            EXPECT_EQ(without, c.withoutCounter);
            EXPECT_EQ(r.guid, g);
            // Without a stored counter the result is 0, not whatever bytes follow in the buffer.
            EXPECT_EQ(r.pageCounter, c.withoutCounter ? 0u : 0x01020304u);
        }
    }
}

TEST_F(MetablockTest, RecoveredPagesAreNumberedInTimeOrder) {
    MetablockIdentity id;  // read without a page counter
    auto m = std::make_unique<Metablock>(pm.get(), 3, id);
    struct P {
        u32 number;
        i64 first;
    };
    std::vector<u32> offsets;
    // Number 0 marks a page without a number. Pages 2 and 4 keep theirs, and the other two are
    // numbered after the highest one in order of time: the page starting at 100 becomes 5 and the
    // one starting at 500 becomes 6.
    for (P p : {P{0, 500}, P{4, 300}, P{0, 100}, P{2, 200}}) {
        auto page = pm->allocate(false);
        PageHeader h;
        h.traceKey = 9;
        h.metablockKey = 3;
        h.pageNumber = p.number;
        h.recordCount = 0;
        h.first = p.first;
        h.last = p.first + 10;
        page->initialize(h);
        page->initFromHeader(h);
        // The offset has to be saved before the move, since updateTimes takes over the page.
        offsets.push_back(page->offset());
        m->updateTimes(std::move(page));
    }
    EXPECT_EQ(m->firstTime(), 100);
    EXPECT_EQ(m->lastTime(), 510);
    m->numberPages();
    EXPECT_EQ(m->identity().pageCounter, 6u);
    std::map<u32, i64> byNumber;
    for (const auto& [n, p] : m->pages()) byNumber[n] = p->first();
    EXPECT_EQ(byNumber, (std::map<u32, i64>{{2, 200}, {4, 300}, {5, 100}, {6, 500}}));
    std::string all = wxtest::readFile(dir.file("thd00001.thd"));
    // The third page handed in is the one starting at 100. Its new number must be in the file too,
    // at byte 10 of the page header.
    EXPECT_EQ(le::get32(reinterpret_cast<const u8*>(all.data()) + offsets[2] + 26), 5u) << "number written on disk";
}

TEST_F(MetablockTest, TwoSlotsWithOnePageNumberKeepTheLongerAndFreeTheOther) {
    MetablockIdentity id;
    id.pageCounter = 1;
    auto m = std::make_unique<Metablock>(pm.get(), 3, id);
    std::vector<u32> offsets;
    // The two pages have the same number and the same times, so the used length alone decides: 110
    // bytes, room for two records, wins over 87 with one.
    for (u16 used : {87, 110}) {
        auto page = pm->allocate(false);
        PageHeader h;
        h.traceKey = 9;
        h.metablockKey = 3;
        h.pageNumber = 1;
        h.first = 10;
        h.last = 20;
        page->initialize(h);
        page->initFromHeader(h);
        page->setUsedLength(used);
        offsets.push_back(page->offset());
        m->updateTimes(std::move(page));
    }
    m->numberPages();
    ASSERT_EQ(m->pages().size(), 1u);
    EXPECT_EQ(m->findPage(1)->offset(), offsets[1]);
    EXPECT_TRUE(pm->isFree(1, offsets[0]));
}

TEST_F(MetablockTest, IndexFormRoundTripAndRejectedRecords) {
    Metablock& m = filled(3);
    std::vector<u8> bytes;
    m.encodeIndexForm(bytes);
    // The form is a header of 40 bytes followed by 32 bytes for each page.
    ASSERT_EQ(bytes.size(), 40u + 3 * 32);
    MetablockHeader h = MetablockHeader::decode(bytes.data());
    EXPECT_EQ(h.metablockKey, 3);
    EXPECT_EQ(h.pageCount, 3);
    EXPECT_EQ(h.firstTime, 100);
    EXPECT_EQ(h.lastTime, 350);
    EXPECT_EQ(h.guid, m.identity().guid);
    PageRecord r0 = PageRecord::decode(bytes.data() + 40);
    EXPECT_EQ(r0.fileKey, 1u);
    EXPECT_EQ(r0.pageNumber, 1u);
    EXPECT_EQ(r0.usedLength, 87);

    {
        Metablock back(pm.get(), h, nullptr);
        ASSERT_TRUE(back.decodeIndexForm(h, bytes.data() + 40, bytes.size() - 40));
        EXPECT_EQ(back.pages().size(), 3u);
        EXPECT_EQ(back.firstTime(), 100);
        EXPECT_EQ(back.lastTime(), 350);
        EXPECT_EQ(back.currentPage(), back.findPage(3));
    }
    {
        std::vector<u8> inverted = bytes;
        // The third record starts at 40 + 2 * 32, and its last time lies 22 bytes in. A last time
        // of 1 against a first time of 300 drops this page alone: decoding still succeeds, and
        // page 2 becomes the current page.
        le::put64(&inverted[40 + 64 + 22], 1);  // page 3: last before first
        Metablock back(pm.get(), h, nullptr);
        ASSERT_TRUE(back.decodeIndexForm(h, inverted.data() + 40, inverted.size() - 40));
        EXPECT_EQ(back.pages().size(), 2u);
        EXPECT_EQ(back.currentPage(), back.findPage(2));
    }
    struct Bad {
        const char* what;
        size_t at;
        u32 value;
    };
    // These errors refuse the whole form, unlike the inverted times above. The file key is the
    // first field of a page record and the slot offset the second. Slots start at 256 plus a
    // multiple of 4096, so 300 falls between them, while the last value is a proper slot start
    // beyond the used part of the file.
    const Bad bad[] = {{"unknown file", 40, 7}, {"offset between slots", 44, 300}, {"slot past pagesUsed", 44, 256 + 100 * 4096}};
    for (const Bad& b : bad) {
        std::vector<u8> broken = bytes;
        le::put32(&broken[b.at], b.value);
        Metablock back(pm.get(), h, nullptr);
        EXPECT_FALSE(back.decodeIndexForm(h, broken.data() + 40, broken.size() - 40)) << b.what;
    }
    Metablock shortRead(pm.get(), h, nullptr);
    // The header promises three pages but the bytes hold two, so decoding must fail rather than
    // read on.
    EXPECT_FALSE(shortRead.decodeIndexForm(h, bytes.data() + 40, 2 * 32));
}

// A metablock rebuilt from a page header knows just its key. The catalogue index supplies the rest
// of the identity; a key that is not listed gets a different GUID and a page counter of 0.
TEST_F(MetablockTest, IdentityComesFromTheCatalogueIndex) {
    MetablockIndex index;
    MetablockIdentity stored;
    stored.assign(newGuid(), 1, 17);
    index[3] = stored;
    PageHeader h;
    h.metablockKey = 3;
    Metablock known(pm.get(), h, &index);
    EXPECT_EQ(known.identity().guid, stored.guid);
    EXPECT_EQ(known.identity().pageCounter, 17u);
    EXPECT_EQ(known.identity().archived, 1);
    h.metablockKey = 4;
    Metablock fresh(pm.get(), h, &index);
    EXPECT_NE(fresh.identity().guid, stored.guid);
    EXPECT_EQ(fresh.identity().pageCounter, 0u);
}

TEST_F(MetablockTest, InfoForTheWriter) {
    Metablock& m = filled(2);
    InitialPageInfo info;
    ASSERT_EQ(m.getInfo(info), S_OK);
    EXPECT_EQ(info.flags, 0x3Fu);
    EXPECT_EQ(info.lastTime, 250);
    EXPECT_EQ(info.metablockKey, 3u);
    EXPECT_EQ(info.first, 200);
    EXPECT_EQ(info.endOfRecords, 87);
    EXPECT_EQ(info.recordCount, 1);
    MetablockIdentity id;
    Metablock empty(pm.get(), 8, id);
    InitialPageInfo none;
    // Having no page is not an error for getInfo. The result is S_OK in both cases, so the caller
    // has to look at the flags.
    ASSERT_EQ(empty.getInfo(none), S_OK);
    EXPECT_EQ(none.flags, 0x1C3u);
}

TEST_F(MetablockTest, CopyPageForArchiving) {
    Metablock& source = filled(3);
    MetablockIdentity id;
    Metablock dest(pm.get(), 1, id);
    bool done = false;
    Page* p2 = source.findPage(2);
    // The copy keeps its page number, so the counter of the destination rises to 2 although it
    // holds a single page. Pages may arrive out of order, which is why the gap mark has to be
    // settled on each copy.
    ASSERT_TRUE(dest.copyPage(*trace, *p2, false, done));
    EXPECT_TRUE(done);
    Page* copy = dest.findPage(2);
    ASSERT_TRUE(copy);
    PageHeader h = PageHeader::decode(head(*copy).data() + 16);
    EXPECT_EQ(h.metablockKey, 1u);
    EXPECT_EQ(h.pageNumber, 2u);
    EXPECT_EQ(h.flags & PAGE_GAP_FLAG, PAGE_GAP_FLAG) << "page 1 is missing in the destination";
    EXPECT_EQ(dest.identity().pageCounter, 2u);
    EXPECT_EQ(dest.firstTime(), 200);
    ASSERT_TRUE(dest.copyPage(*trace, *source.findPage(1), false, done));
    // The arrival of page 1 rewrites the head of page 2 on disk, since nothing is missing below it
    // any more.
    EXPECT_EQ(head(*copy)[16] & PAGE_GAP_FLAG, 0) << "the gap above the copied page is closed";
    // Repeating a copy succeeds and adds no second page, so an interrupted run can be started
    // over.
    ASSERT_TRUE(dest.copyPage(*trace, *source.findPage(1), false, done));
    EXPECT_TRUE(done) << "copied before";
    EXPECT_EQ(dest.pages().size(), 2u);
}

TEST_F(MetablockTest, FailedWritesThroughTheSeamLeaveTheSlotReadable) {
    // The second record of page 1 meets a failure at its first, second or third write (the
    // record, the header fields, the chunk length): the append fails, and the slot on disk
    // still opens with every record whose header fields reached it.
    struct Case {
        const char* what;
        // skip is the number of writes let through before the fault. A shortBytes of -1 stands for
        // a plain failure; other values are the bytes written before the error.
        int skip;
        int error;
        long shortBytes;
        i64 lastAfter;
        // The length follows from the record count on disk. If three bytes of the header fields
        // get through, the count of 2 is among them, so the length is 64 + 2 * 23 = 110, while the
        // last time is still the old 150. When the chunk length alone fails, count and times are
        // already complete.
        u16 usedOnDisk;
    };
    const Case cases[] = {
        {"EIO on the record", 0, EIO, -1, 150, 87},
        {"ENOSPC on the record", 0, ENOSPC, -1, 150, 87},
        {"short record write", 0, ENOSPC, 5, 150, 87},
        {"EIO on the header fields", 1, EIO, -1, 150, 87},
        {"short header write (the count reached the disk)", 1, EIO, 3, 150, 110},
        {"ENOSPC on the chunk length", 2, ENOSPC, -1, 250, 110},
    };
    for (const Case& c : cases) {
        SetUp();
        Metablock& m = filled(1);
        Page* p = m.currentPage();
        const u32 offset = p->offset();
        std::vector<u8> rec = recordFixture(23, 0x43);
        Bytes fields;
        fields.u16_(2).i64_(100).u16_(0).i64_(250);
        u8 len[4];
        le::put32(len, 110);
        HRESULT r = S_OK;
        {
            FaultyDiskIo io;
            if (c.shortBytes >= 0)
                io.shortWrite(static_cast<size_t>(c.shortBytes), c.error, c.skip);
            else
                io.failNext(FaultyDiskIo::PWRITE, c.error, c.skip);
            ScopedDiskIo scoped(io);
            // A failed append stops the later ones, so the header fields are not written for a
            // record that did not reach the disk.
            if (r == S_OK) r = m.append(rec.data(), 87, 23);
            if (r == S_OK) r = m.append(fields.v.data(), 34, static_cast<u16>(fields.v.size()));
            if (r == S_OK) r = m.append(len, 8, 4);
            EXPECT_GE(io.failures(), 1) << c.what;
        }
        EXPECT_EQ(r, E_FAIL) << c.what;
        EXPECT_EQ(m.lastTime(), c.lastAfter) << c.what;
        EXPECT_EQ(m.pages().size(), 1u) << c.what;

        // A second page manager opens the same folder, so the checks below depend on the file
        // contents and not on what the metablock still holds in memory.
        PageManager reopened(dir.path(), &cat, false);
        ASSERT_TRUE(reopened.open());
        Page again(&reopened, reopened.findFile(1), offset);
        PageHeader h;
        ASSERT_TRUE(again.readHeader(h)) << c.what;
        ASSERT_TRUE(again.initFromHeader(h)) << c.what;
        EXPECT_FALSE(again.damaged()) << c.what;
        EXPECT_EQ(again.storedUsedLength(), c.usedOnDisk) << c.what;
        EXPECT_EQ(again.last(), c.lastAfter) << c.what;
        std::vector<u8> first(23);
        ASSERT_TRUE(again.read(first.data(), 64, 23));
        EXPECT_EQ(first, recordFixture(23, 0x42)) << c.what << ": the record written before is intact";
        // The next write after the failure goes through.
        EXPECT_EQ(m.append(len, 8, 4), S_OK) << c.what;
    }
}

TEST_F(MetablockTest, FailedPageStartLosesNoSlot) {
    // A failure while the slot is handed out (the page-file header rewrite) or while the new
    // page head is written: no current page, appends fail, and the slot is not lost.
    for (int skip : {0, 1}) {
        for (int error : {EIO, ENOSPC}) {
            SetUp();
            MetablockIdentity id;
            Metablock m(pm.get(), 3, id);
            PageFile* f = pm->current() ? pm->current() : pm->spare();
            ASSERT_TRUE(f);
            // Earlier rounds have used slots in the same folder, so the offset of the next slot is
            // worked out from pagesUsed instead of being a fixed number.
            const u32 expected = f->pagesUsed() * PAGE_SIZE + PAGE_FILE_HEADER_AREA;
            {
                FaultyDiskIo io;
                io.failNext(FaultyDiskIo::PWRITE, error, skip);
                ScopedDiskIo scoped(io);
                EXPECT_FALSE(m.newPage(*trace)) << skip << " " << error;
            }
            EXPECT_EQ(m.currentPage(), nullptr);
            EXPECT_EQ(m.append("x", 64, 1), E_FAIL);
            // The retry runs with ordinary disk access. Getting the expected offset, no free slot
            // left over and page number 1 shows that the failed start was undone completely.
            ASSERT_TRUE(m.newPage(*trace));
            EXPECT_EQ(m.currentPage()->offset(), expected) << "the slot is handed out again";
            EXPECT_EQ(pm->freePageCount(), 0u);
            EXPECT_EQ(head(*m.currentPage()),
                      slotHeadFixture(64, 0, 9, 0x11223344u, 1, 3, 0, 0, 0, 0, DBPOINT_FLAG_LIFESPAN, 500))
                << "the failed start took no page number";
        }
    }
}
