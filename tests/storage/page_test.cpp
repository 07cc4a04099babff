// Pages: the slot head written at start, the record walk, the write path and its checks,
// and the owner and gap fields on disk.
#include <gtest/gtest.h>

#include "storage/page.h"
#include "storage/page_manager.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;

namespace {

// Drives Page against real page files in a temporary folder and compares its answers with the
// bytes on disk. Some tests let Page fill a slot through initialize() and writeToPage() and read
// it back with slot(); others plant a slot with pageWith() and check what Page makes of it,
// damaged contents included. The fixture's manager opens the folder before each test, and the
// pages point into that manager, so they must not outlive it. The index record encoding and the
// page order are checked in memory alone.
class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm = std::make_unique<PageManager>(dir.path(), &catalogue, false);
        ASSERT_TRUE(pm->open());
    }
    // Reads the file by its path instead of asking Page, so a comparison sees what reached the
    // disk and not what the engine holds in memory. The range must lie inside the file, since
    // nothing here checks it.
    std::vector<u8> slot(u32 offset, size_t n = PAGE_SIZE) {
        std::string all = wxtest::readFile(dir.file("thd00001.thd"));
        return std::vector<u8>(all.begin() + offset, all.begin() + offset + n);
    }
    // A page whose slot holds the given head and records, written behind the engine's back.
    std::unique_ptr<Page> pageWith(const std::vector<u8>& head, const std::vector<std::vector<u8>>& records) {
        // Allocation reserves the slot and gives its offset. The returned Page is a second object
        // for the same slot, so it starts without anything the first one may have remembered.
        auto page = pm->allocate(false);
        std::vector<u8> bytes = head;
        for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
        // Pads a short slot with zeros and cuts a long one. Records of 2000, 2000 and 100 bytes
        // after a 64-byte head make 4164 bytes, and without the cut to 4096 the write would spill
        // into the next slot.
        bytes.resize(PAGE_SIZE, 0);
        pm->findFile(1)->writePartialPage(bytes.data(), page->offset(), PAGE_SIZE);
        return std::make_unique<Page>(pm.get(), pm->findFile(1), page->offset());
    }
    PageHeader header(u32 traceKey = 7, u32 number = 1) {
        PageHeader h;
        h.traceKey = traceKey;
        h.nameCrc = 0xA1B2C3D4u;
        h.pageNumber = number;
        h.metablockKey = 2;
        h.traceFlags = 4;
        h.lifespan = 864000000000ull;
        return h;
    }

    // Members are destroyed in reverse order, so the manager goes before the catalogue it was
    // given a pointer to and before the folder that holds its files.
    wxtest::TempDir dir;
    FakeCatalogue catalogue;
    std::unique_ptr<PageManager> pm;
};

}  // namespace

TEST_F(PageTest, InitializeWritesTheEmptyPageHead) {
    auto page = pm->allocate(false);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->initialize(header()));
    ASSERT_TRUE(page->initFromHeader(header()));
    EXPECT_EQ(slot(page->offset(), 64), slotHeadFixture(64, 0, 7, 0xA1B2C3D4u, 1, 2, 0, 0, 0, 0, 4, 864000000000ull));
    EXPECT_EQ(page->storedUsedLength(), 64);
    bool error = true;
    EXPECT_EQ(page->lastRecordOffset(error), 64);
    EXPECT_FALSE(error);
}

// Each case plants a head with a record count and checks three walks over the same bytes. The
// stored chunk length stays 64 in each case, so the results can only come from the count and the
// records' own lengths.
TEST_F(PageTest, RecordWalk) {
    struct Case {
        const char* what;
        std::vector<u16> lengths;
        u16 recordCount;
        u16 used;      // usedLength()
        u16 salvaged;  // salvagedLength()
        u16 lastOffset;
        bool lastError;
    };
    // The last-record walk steps over the records before the last one and does not check where
    // that one ends. With 2000, 2000 and 100 it stops at 64 + 2000 + 2000 = 4064 without an error,
    // although the third record would end at 4164. With 23, 3 and 23 it has to step over the bad
    // length at 87, so it fails and gives 0.
    const Case cases[] = {
        {"no records", {}, 0, 64, 64, 64, false},
        {"two records", {23, 23}, 2, 110, 110, 87, false},
        {"one record of 15", {15}, 1, 79, 79, 64, false},
        {"count below the records", {23, 23, 23}, 1, 87, 87, 64, false},
        {"a record past the slot", {2000, 2000, 100}, 3, PAGE_LENGTH_DAMAGED, 4064, 4064, false},
        {"a length below the header", {23, 3, 23}, 3, PAGE_LENGTH_DAMAGED, 87, 0, true},
        {"records filling the slot", {2016, 2016}, 2, 4096, 4096, 2080, false},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<u8>> records;
        for (u16 l : c.lengths) records.push_back(recordFixture(l, 0x5A));
        auto page = pageWith(slotHeadFixture(64, 0, 7, 1, 1, 2, c.recordCount, 10, 0, 20, 0, 0), records);
        std::vector<u8> before = slot(page->offset());
        EXPECT_EQ(page->usedLength(), c.used) << c.what;
        bool damaged = false;
        EXPECT_EQ(page->salvagedLength(damaged), c.salvaged) << c.what;
        EXPECT_EQ(damaged, c.used == PAGE_LENGTH_DAMAGED) << c.what;
        bool error = false;
        EXPECT_EQ(page->lastRecordOffset(error), c.lastOffset) << c.what;
        EXPECT_EQ(error, c.lastError) << c.what;
        EXPECT_EQ(slot(page->offset()), before) << c.what << ": the walk never writes";
    }
}

// The third record starts at 64 + 23 + 23 = 110 and its length of 0x7FFF runs far past the slot.
// Loading still succeeds: the page is marked damaged and its used length ends at 110 instead of
// the 4096 stored in the head, which stays as it was on disk.
TEST_F(PageTest, DamagedPageKeepsItsWholeRecordsOnDiskAndInMemory) {
    auto page = pageWith(slotHeadFixture(4096, 0, 7, 1, 1, 2, 3, 10, 0, 20, 0, 0),
                         {recordFixture(23, 1), recordFixture(23, 2), recordFixture(0x7FFF, 3)});
    std::vector<u8> before = slot(page->offset());
    PageHeader h = PageHeader::decode(before.data() + 16);
    ASSERT_TRUE(page->initFromHeader(h));
    EXPECT_TRUE(page->damaged());
    EXPECT_EQ(page->storedUsedLength(), 110);
    EXPECT_EQ(slot(page->offset()), before);
}

// A wrong tag makes the load fail as a whole, unlike a damaged record: the page is invalid, has a
// used length of 0 and gives no info.
TEST_F(PageTest, UnreadableOrForeignSlotIsInvalid) {
    std::vector<u8> head = slotHeadFixture(64, 0, 7, 1, 1, 2, 0, 0, 0, 0, 0, 0);
    head[4] = 0x01;  // tag 0x301
    auto page = pageWith(head, {});
    PageHeader h;
    EXPECT_FALSE(page->initFromHeader(h));
    EXPECT_FALSE(page->valid());
    EXPECT_EQ(page->storedUsedLength(), 0);
    InitialPageInfo info;
    EXPECT_FALSE(page->getInfo(info));
}

TEST_F(PageTest, WriteToPageChecksBeforeWriting) {
    auto page = pm->allocate(false);
    ASSERT_TRUE(page->initialize(header()));
    ASSERT_TRUE(page->initFromHeader(header()));
    std::vector<u8> before = slot(page->offset());

    // The refused writes differ in kind. The first would end at 4000 + 100 = 4100, beyond the
    // 4096-byte slot; the other two fit, but would leave a head with an impossible chunk length or
    // a foreign tag.
    std::vector<u8> big(100, 0xEE);
    EXPECT_FALSE(page->writeToPage(big.data(), 4000, 100)) << "past the end of the slot";
    u8 badLength[4] = {0x01, 0x10, 0, 0};  // chunk length 4097
    EXPECT_FALSE(page->writeToPage(badLength, 8, 4));
    u8 badTag[4] = {0x01, 0x03, 0, 0};
    EXPECT_FALSE(page->writeToPage(badTag, 4, 4));
    EXPECT_EQ(slot(page->offset()), before) << "nothing was written";
    EXPECT_EQ(slot(page->offset() + PAGE_SIZE, 16), std::vector<u8>(16, 0)) << "the next slot is untouched";
}

// Plays a writer that puts down the record first, then the count and times, then the chunk length.
// The used length is already 64 + 23 = 87 after the first step, while the head on disk still says
// 64.
TEST_F(PageTest, WriteToPageFollowsTheHeaderTheWriterLeaves) {
    auto page = pm->allocate(false);
    ASSERT_TRUE(page->initialize(header(7, 3)));
    ASSERT_TRUE(page->initFromHeader(header(7, 3)));
    std::vector<u8> rec = recordFixture(23, 0x11);
    ASSERT_TRUE(page->writeToPage(rec.data(), 64, 23));
    EXPECT_EQ(page->storedUsedLength(), 87);
    // The four fields lie next to each other from offset 34 and take 2 + 8 + 2 + 8 = 20 bytes, so
    // one write changes them together and leaves the page number before them alone.
    Bytes fields;
    fields.u16_(1).i64_(1000).u16_(9).i64_(2000);  // recordCount, first, firstTie, last
    ASSERT_TRUE(page->writeToPage(fields.v.data(), 34, static_cast<u16>(fields.v.size())));
    u8 length[4] = {87, 0, 0, 0};
    ASSERT_TRUE(page->writeToPage(length, 8, 4));
    EXPECT_EQ(page->first(), 1000);
    EXPECT_EQ(page->last(), 2000);
    EXPECT_EQ(page->firstTie(), 9);
    EXPECT_EQ(page->pageNumber(), 3u);
    std::vector<u8> expected = slotHeadFixture(87, 0, 7, 0xA1B2C3D4u, 3, 2, 1, 1000, 9, 2000, 4, 864000000000ull);
    expected.insert(expected.end(), rec.begin(), rec.end());
    EXPECT_EQ(slot(page->offset(), 87), expected);
    InitialPageInfo info;
    ASSERT_TRUE(page->getInfo(info));
    EXPECT_EQ(info.endOfRecords, 87);
    EXPECT_EQ(info.recordCount, 1);
    EXPECT_EQ(info.first, 1000);
    EXPECT_EQ(info.firstTie, 9);
}

TEST_F(PageTest, FailedWriteIsReportedAndTheNextWriteReadsTheSlotAgain) {
    auto page = pm->allocate(false);
    ASSERT_TRUE(page->initialize(header()));
    std::vector<u8> rec = recordFixture(23, 0x11);
    {
        // The seam is declared after the disk it refers to, so it is taken down first when the
        // block ends. The second block has its own disk, which keeps its read count apart from
        // this one.
        FaultyDiskIo io;
        io.failNext(FaultyDiskIo::PWRITE, EIO);
        ScopedDiskIo scoped(io);
        EXPECT_FALSE(page->writeToPage(rec.data(), 64, 23));
    }
    {
        FaultyDiskIo io;
        // The write stops after two of the four length bytes, so the slot may hold a half-written
        // field. That is why a failed write must not leave the page trusting its remembered head.
        io.shortWrite(2, ENOSPC);
        ScopedDiskIo scoped(io);
        u8 length[4] = {87, 0, 0, 0};
        EXPECT_FALSE(page->writeToPage(length, 8, 4));
        EXPECT_EQ(io.calls(FaultyDiskIo::PREAD), 1) << "the head is read again after a failure";
    }
    // Behind the engine's back the slot's head changes; after a failure the page reads it.
    ASSERT_TRUE(page->writeToPage(rec.data(), 64, 23));
    EXPECT_EQ(slot(page->offset() + 64, 23), rec);
}

// The expected heads differ only in the fields that were changed: markGap() sets the second
// argument to 1, and clearOwner() zeroes the trace key and the metablock key but keeps the gap
// flag, the name CRC and the page number.
TEST_F(PageTest, GapFlagAndOwnerAreChangedOnDisk) {
    auto page = pm->allocate(false);
    ASSERT_TRUE(page->initialize(header()));
    ASSERT_TRUE(page->markGap());
    EXPECT_EQ(slot(page->offset(), 64), slotHeadFixture(64, 1, 7, 0xA1B2C3D4u, 1, 2, 0, 0, 0, 0, 4, 864000000000ull));
    ASSERT_TRUE(page->clearOwner());
    EXPECT_EQ(slot(page->offset(), 64), slotHeadFixture(64, 1, 0, 0xA1B2C3D4u, 1, 0, 0, 0, 0, 0, 4, 864000000000ull));
    ASSERT_TRUE(page->markGap(false));
    EXPECT_EQ(slot(page->offset() + 16, 2), (std::vector<u8>{0, 0}));
}

TEST_F(PageTest, IndexRecordBytes) {
    PageRecord r{3, 4352, -5, 9, 0x1234, 77, 110};
    u8 b[32];
    r.encode(b);
    Bytes expected;
    // The widths add up to 4 + 4 + 8 + 4 + 2 + 8 + 2 = 32 bytes with no padding between fields.
    // The negative time checks that the sign survives the round trip.
    expected.u32_(3).u32_(4352).i64_(-5).u32_(9).u16_(0x1234).i64_(77).u16_(110);
    EXPECT_EQ(std::vector<u8>(b, b + 32), expected.v);
    PageRecord back = PageRecord::decode(b);
    EXPECT_EQ(back.offset, 4352u);
    EXPECT_EQ(back.first, -5);
    EXPECT_EQ(back.usedLength, 110);
}

TEST(PageOrderTest, FirstAscendingThenTieDescending) {
    // Null manager and file are enough here because the order is taken from the values loaded by
    // initFromRecord(). Both pages start at 10, so the ties 5 and 6 decide, and the higher one
    // comes first.
    Page a(nullptr, nullptr, 0), b(nullptr, nullptr, 0);
    PageRecord ra{1, 256, 10, 1, 5, 10, 64}, rb{1, 256, 10, 1, 6, 10, 64};
    a.initFromRecord(ra);
    b.initFromRecord(rb);
    EXPECT_TRUE(pageOrderLess(&b, &a));
    EXPECT_FALSE(pageOrderLess(&a, &b));
}
