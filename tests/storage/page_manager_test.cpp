// Page manager: the folder scan and the roles of the files, the slot allocation order, the
// spare-file back-off, freeing, compaction and the stamp of the page files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <filesystem>

#include "platform/os/filetime.h"
#include "storage/metablock.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;
namespace fs = std::filesystem;

namespace {

// The buffer is resized to exactly `length`: a longer head is cut and a shorter one is padded with
// zeros. An image of 300 bytes thus keeps its header but has no room for a slot.
void writeImage(const std::string& path, std::vector<u8> head, size_t length) {
    head.resize(length, 0);
    wxtest::writeFile(path, std::string(head.begin(), head.end()));
}

// The clock stands still until a test moves `now`, which counts FILETIME units of 100 ns. The
// installed lambda captures `this`, so the object must stay where it was built. The destructor
// installs an empty source so that later tests do not call into a dead object.
struct ClockOverride {
    FILETIME now = 133000000000000000ull;
    ClockOverride() {
        wxos::SetFileTimeSourceForTesting([this] { return now; });
    }
    ~ClockOverride() { wxos::SetFileTimeSourceForTesting({}); }
};

// Reads the 64 head bytes from the file itself, not from the manager, so a check sees what was
// really written. The file must reach at least to offset + 64.
std::vector<u8> slotHead(const std::string& path, u32 offset) {
    std::string all = wxtest::readFile(path);
    return std::vector<u8>(all.begin() + offset, all.begin() + offset + 64);
}

}  // namespace

TEST(PageManagerTest, NewFolderGetsASpareThatTheFirstAllocationMakesCurrent) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    ASSERT_TRUE(fs::exists(dir.file("thd00001.thd")));
    // open() on an empty folder creates file 1 but gives it only the spare role. It becomes
    // current when an allocation needs it, which empties the spare role.
    EXPECT_EQ(pm.spare(), pm.findFile(1));
    EXPECT_EQ(pm.current(), nullptr);
    PageFile* f = nullptr;
    u32 off = 0;
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(f, pm.findFile(1));
    EXPECT_EQ(off, 256u);
    EXPECT_EQ(pm.current(), f);
    EXPECT_EQ(pm.spare(), nullptr);
    EXPECT_EQ(cat.passes[0], 1) << "the lifespan pass runs before the spare is taken";
}

TEST(PageManagerTest, TheSlotThatPasses128UsedMakesTheNextSpare) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    PageFile* f;
    u32 off;
    // After 128 allocations the file has exactly 128 used slots, which is not yet above the limit.
    // The 129th makes it 129, and that call creates file 2 as the spare.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_FALSE(fs::exists(dir.file("thd00002.thd")));
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_TRUE(fs::exists(dir.file("thd00002.thd")));
    EXPECT_EQ(pm.spare(), pm.findFile(2));
    // These 127 allocations bring file 1 to 256 used slots. The last index is 255, at 256 + 255 *
    // 4096 = 1044736. The next call finds the file full and moves on to the spare.
    for (int i = 129; i < 256; ++i) ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(off, 1044736u);
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(f, pm.findFile(2));
    EXPECT_EQ(off, 256u);
}

TEST(PageManagerTest, FreeSlotsComeFirstLowestFileThenOffset) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 256), PAGE_FILE_LENGTH);
    writeImage(dir.file("thd00002.thd"), pageFileHeaderFixture(2, 10), PAGE_FILE_LENGTH);
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    EXPECT_EQ(pm.current(), pm.findFile(2));
    // The slot of file 2 is freed first although file 1 must be served first, so the result shows
    // sorting by file and offset and not the order of freeing.
    ASSERT_TRUE(pm.addFreePage(2, 256));
    ASSERT_TRUE(pm.addFreePage(1, 1044736));
    EXPECT_FALSE(pm.addFreePage(3, 256)) << "no such file";
    // With 10 used slots the valid indexes are 0 to 9, so index 10 is the first one refused.
    // Offset 300 fails because 300 - 256 = 44 is not a multiple of 4096.
    EXPECT_FALSE(pm.addFreePage(2, 256 + 10 * 4096)) << "beyond the used slots";
    EXPECT_FALSE(pm.addFreePage(2, 300)) << "not a slot offset";
    PageFile* f;
    u32 off;
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(f->fileKey(), 1u);
    EXPECT_EQ(off, 1044736u);
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(f->fileKey(), 2u);
    EXPECT_EQ(off, 256u);
    // The refused slots left nothing in the free list, so this call extends file 2 at index 10.
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(off, 256u + 10 * 4096) << "then the current file";
}

TEST(PageManagerTest, FreeingClearsTheOwnerOnDisk) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    auto page = pm.allocate(false);
    PageHeader h;
    h.traceKey = 5;
    h.metablockKey = 1;
    h.pageNumber = 1;
    ASSERT_TRUE(page->initialize(h));
    // The offset has to be read before freePage, which resets the caller's pointer when it
    // succeeds.
    u32 off = page->offset();
    ASSERT_TRUE(pm.freePage(page));
    EXPECT_FALSE(page);
    EXPECT_TRUE(pm.isFree(1, off));
    // Trace key and metablock key are zero on disk, while page number 1 stays in the head. A slot
    // without an owner is therefore known by its keys and not by its page number.
    EXPECT_EQ(slotHead(dir.file("thd00001.thd"), off), slotHeadFixture(64, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));
}

TEST(PageManagerTest, SpareFailureBacksOffFor12000Seconds) {
    wxtest::TempDir dir;
    ClockOverride clock;
    FakeCatalogue cat;
    // With 255 used slots there is one left, so the first allocation can succeed while the attempt
    // to make a spare fails.
    writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 255), PAGE_FILE_LENGTH);
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    FaultyDiskIo io;
    // The faulty I/O is installed after open(), so the scan runs without injected errors and the
    // call counts cover the allocations alone.
    ScopedDiskIo scoped(io);
    PageFile* f;
    u32 off;
    io.failNext(FaultyDiskIo::FALLOCATE, ENOSPC, 0, 100);
    // A failed spare does not fail the allocation that triggered it; it only starts the back-off.
    ASSERT_TRUE(pm.allocateDiskPage(f, off, true)) << "the last slot of current";
    EXPECT_EQ(io.calls(FaultyDiskIo::FALLOCATE), 1) << "a spare was tried (current above 128)";
    EXPECT_FALSE(pm.allocateDiskPage(f, off, true));
    EXPECT_EQ(io.calls(FaultyDiskIo::FALLOCATE), 1) << "no retry within 12,000 s";
    EXPECT_EQ(cat.passes[1], 0) << "no forced pass with noDealloc";
    // 11999 s * 10,000,000 units is one second short of the back-off. This call allows
    // deallocation, so the forced pass runs, but it frees nothing and no new file is tried.
    clock.now += 11999ull * 10000000;
    EXPECT_FALSE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(io.calls(FaultyDiskIo::FALLOCATE), 1);
    EXPECT_EQ(cat.passes[1], 1) << "the forced pass ran";
    // Two more seconds make 12,001 s since the failure, so a file may be tried again. The fault is
    // cleared first, otherwise the new attempt would fail too.
    clock.now += 2ull * 10000000;
    io.clear();
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(f->fileKey(), 2u);
    EXPECT_FALSE(fs::exists(dir.file("thd00002.thd.tmp")));
}

TEST(PageManagerTest, ForcedPassSlotsAreUsed) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    // File 1 is full and new files cannot be created, so a slot freed by an ageing pass is the
    // only way an allocation can succeed.
    writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 256), PAGE_FILE_LENGTH);
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    FaultyDiskIo io;
    io.failNext(FaultyDiskIo::FALLOCATE, ENOSPC, 0, 100);
    ScopedDiskIo scoped(io);
    // The callback stands in for ageing: it returns slot 7 to the manager from inside
    // allocateDiskPage, and only in the forced pass. The allocation must look at the free list
    // again after that pass.
    cat.ageing = [&](bool force) {
        if (force) pm.addFreePage(1, 256 + 7 * 4096);
        return force ? 1 : 0;
    };
    PageFile* f;
    u32 off;
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(off, 256u + 7 * 4096);
    // Slots the lifespan pass freed are taken without a forced pass.
    cat.passes[1] = 0;
    // Now the ordinary pass frees slot 9 yet reports 0. The allocation still finds the slot, so it
    // goes by the free list and not by the reported count.
    cat.ageing = [&](bool force) {
        if (!force) pm.addFreePage(1, 256 + 9 * 4096);
        return 0;
    };
    ASSERT_TRUE(pm.allocateDiskPage(f, off, false));
    EXPECT_EQ(off, 256u + 9 * 4096);
    EXPECT_EQ(cat.passes[1], 0);
}

TEST(PageManagerTest, FolderScanRoles) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    // Two files too short to use: 200 bytes do not even hold the 256-byte header, and the 300-byte
    // one claims a used slot that its length cannot contain.
    wxtest::writeFile(dir.file("thd00009.thd"), std::string(200, 'x'));
    writeImage(dir.file("thd00008.thd"), pageFileHeaderFixture(8, 1), 300);
    writeImage(dir.file("thd00002.thd"), pageFileHeaderFixture(2, 200), PAGE_FILE_LENGTH);
    writeImage(dir.file("thd00003.thd"), pageFileHeaderFixture(3, 50), PAGE_FILE_LENGTH);
    writeImage(dir.file("thd00004.thd"), pageFileHeaderFixture(4, 50), PAGE_FILE_LENGTH);
    writeImage(dir.file("thd00005.thd"), pageFileHeaderFixture(5, 256), PAGE_FILE_LENGTH);
    writeImage(dir.file("thd00006.thd"), pageFileHeaderFixture(6, 0), PAGE_FILE_LENGTH);
    // The upper-case name must be accepted as a page file. It also settles the order, since
    // upper-case letters sort before lower-case ones.
    writeImage(dir.file("THD00007.THD"), pageFileHeaderFixture(7, 0), PAGE_FILE_LENGTH);
    wxtest::writeFile(dir.file("notes.txt"), "x");
    {
        // The read-only manager goes first, while the damaged files still exist. The writable open
        // after it removes them.
        PageManager ro(dir.path(), &cat, true);
        ASSERT_TRUE(ro.open());
        EXPECT_TRUE(fs::exists(dir.file("thd00009.thd"))) << "a read-only scan deletes nothing";
        EXPECT_TRUE(fs::exists(dir.file("thd00008.thd")));
    }
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    EXPECT_FALSE(fs::exists(dir.file("thd00009.thd")));
    EXPECT_FALSE(fs::exists(dir.file("thd00008.thd")));
    EXPECT_TRUE(fs::exists(dir.file("thd00000.cor")));
    // Keys 2 to 7 are loaded. The text file and the two damaged files do not count.
    EXPECT_EQ(pm.pageFileCount(), 6u);
    EXPECT_EQ(pm.current(), pm.findFile(3)) << "fewest used, the first of equals";
    // Files 6 and 7 are both empty. The spare is the last one met in name order, whereas among
    // equal candidates for current the first one wins.
    EXPECT_EQ(pm.spare(), pm.findFile(6)) << "in name order THD00007.THD comes first";
    // One above the highest loaded key, 7. The removed files 8 and 9 do not raise it.
    EXPECT_EQ(pm.nextFileKey(), 8u);
}

TEST(PageManagerTest, NewFileSkipsANameTakenByAFileThatDidNotLoad) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::vector<u8> later = pageFileHeaderFixture(1, 0);
    // This byte keeps the file from loading, although its name and length fit.
    later[54] = 9;
    writeImage(dir.file("thd00001.thd"), later, PAGE_FILE_LENGTH);
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    // Key 1 is not in use by a loaded file, but its name is taken on disk. Creation moves on to
    // key 2 instead of overwriting the file, whose changed byte is checked next.
    EXPECT_EQ(pm.spare(), pm.findFile(2));
    EXPECT_EQ(wxtest::readFile(dir.file("thd00001.thd"))[54], 9);
}

TEST(PageManagerTest, RecoveryFeedVisitsEveryUsedSlotInOrder) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    // File 2 is written before file 1, so the expected order cannot come from the order of
    // creation.
    writeImage(dir.file("thd00002.thd"), pageFileHeaderFixture(2, 1), PAGE_FILE_LENGTH);
    writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 2), PAGE_FILE_LENGTH);
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    pm.readPageFiles();
    // File 1 has two used slots, at 256 and 256 + 4096 = 4352, and file 2 has one. Slots beyond
    // the used count are not visited.
    EXPECT_EQ(cat.pagesRead, (std::vector<std::pair<u32, u32>>{{1, 256}, {1, 4352}, {2, 256}}));
}

TEST(PageManagerTest, StampFollowsSizeAndTime) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    {
        PageManager empty(dir.path(), &cat, true);
        EXPECT_EQ(empty.dbStamp(), 0u);
    }
    writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 2), PAGE_FILE_LENGTH);
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    // The time is set after open(), so nothing open() does to the file can change it again.
    struct utimbuf t{1000000000, 1000000000};
    ASSERT_EQ(utime(dir.file("thd00001.thd").c_str(), &t), 0);
    const u32 a = pm.dbStamp();
    EXPECT_EQ(pm.dbStamp(), a);
    // The stamp of one file is the chained CRC of {u32 mtime, u32 size, 13-byte name}.
    Bytes rec;
    // The name is 12 characters plus the terminating zero, 13 bytes, which makes a record of 4 + 4
    // + 13 = 21 bytes.
    rec.u32_(1000000000).u32_(PAGE_FILE_LENGTH).str("thd00001.thd").u8_(0);
    EXPECT_EQ(a, static_cast<u32>(crc32(0, rec.v.data(), static_cast<uInt>(rec.v.size()))));
    // One second more changes a single bit of the record (1000000000 is even), and a CRC-32 always
    // differs after a single-bit change, so the comparison cannot fail by collision.
    t.modtime += 1;
    ASSERT_EQ(utime(dir.file("thd00001.thd").c_str(), &t), 0);
    EXPECT_NE(pm.dbStamp(), a);
}

namespace {

// Two files: file 1 full with three free slots, file 2 with ten used slots of which 3 and 7
// are free; the other slots of file 2 hold pages 1.. of trace 5, metablock 1.
class CompactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 256), PAGE_FILE_LENGTH);
        writeImage(dir.file("thd00002.thd"), pageFileHeaderFixture(2, 10), PAGE_FILE_LENGTH);
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        ASSERT_TRUE(pm->open());
        auto point = std::make_unique<DBPoint>();
        point->key = 5;
        point->nextMetablockKey = 2;
        thread = std::make_unique<Thread>(&cat, pm.get(), std::move(point));
        // Compaction finds the owner of a slot by the trace key in its head, so the trace must be
        // registered here for its pages to be movable.
        cat.threads[5] = thread.get();
        MetablockIdentity id;
        Metablock* m = thread->addMetablock(std::make_unique<Metablock>(pm.get(), 1, id));
        u32 number = 1;
        // Page numbers skip the free slots: slots 0-2 hold pages 1-3, slots 4-6 pages 4-6, slot 8
        // page 7 and slot 9 page 8.
        for (u32 slot = 0; slot < 10; ++slot) {
            if (slot == 3 || slot == 7) {
                pm->addFreePage(2, 256 + slot * 4096);
                continue;
            }
            auto page = pm->allocate(2, 256 + slot * 4096);
            PageHeader h;
            h.traceKey = 5;
            h.metablockKey = 1;
            h.pageNumber = number;
            h.first = h.last = 1000 + number;
            ASSERT_TRUE(page->initialize(h));
            std::vector<u8> rec = recordFixture(23, static_cast<u8>(number));
            page->write(rec.data(), 64, 23);
            page->initFromHeader(h);
            ASSERT_TRUE(m->addPage(page));
            ++number;
        }
        // The order is deliberately unsorted, so the tests show that compaction fills the lowest
        // offset first. With slots 3 and 7 of file 2 there are five free slots.
        for (u32 off : {256u + 20 * 4096, 256u + 5 * 4096, 256u + 200 * 4096}) pm->addFreePage(1, off);
        metablock = m;
    }
    // 87 bytes are the 64-byte head and the one 23-byte record, so a comparison covers all that
    // SetUp wrote to a page.
    std::vector<u8> slotBytes(u32 file, u32 off) {
        std::string all = wxtest::readFile(dir.file(pageFileName(file)));
        return std::vector<u8>(all.begin() + off, all.begin() + off + 87);
    }

    // Members are destroyed in reverse order, so the thread goes before the manager and the
    // catalogue it points to. Keep this order. `metablock` is a plain pointer to an object the
    // thread owns.
    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::unique_ptr<PageManager> pm;
    std::unique_ptr<Thread> thread;
    Metablock* metablock = nullptr;
};

}  // namespace

TEST_F(CompactionTest, LivePagesMoveDownIntoFreeSlotsUntilNoneIsLeft) {
    // Saved before the compaction, which clears the owner in the old slot.
    std::vector<u8> page8 = slotBytes(2, 256 + 9 * 4096);
    // Slot 9 (page 8) -> (1, slot 5), slot 8 (page 7) -> (1, slot 20), slot 7 free,
    // slot 6 (page 6) -> (1, slot 200), slot 5 (page 5) -> (2, slot 3); no free slot is left.
    u32 moves = pm->compact(1000);
    EXPECT_EQ(moves, 5u) << "four copies, free slot 7 dropped";
    PageFile* f2 = pm->findFile(2);
    ASSERT_TRUE(f2);
    // Slots 9 to 5 are cut from the end, leaving 0 to 4, with page 5 now in slot 3.
    EXPECT_EQ(f2->pagesUsed(), 5);
    EXPECT_EQ(metablock->findPage(5)->offset(), 256u + 3 * 4096);
    EXPECT_EQ(pm->freePageCount(), 0u);
    Page* p8 = metablock->findPage(8);
    EXPECT_EQ(p8->fileKey(), 1u);
    EXPECT_EQ(p8->offset(), 256u + 5 * 4096);
    EXPECT_EQ(slotBytes(1, 256 + 5 * 4096), page8);
    std::vector<u8> old = slotBytes(2, 256 + 9 * 4096);
    // Offsets 18 and 30 hold the trace key and the metablock key. Both must be zero, or recovery
    // could take the old slot for a second copy of the page.
    EXPECT_EQ(le::get32(&old[18]), 0u) << "the old slot has no owner";
    EXPECT_EQ(le::get32(&old[30]), 0u);
    EXPECT_EQ(wxtest::readFile(dir.file("thd00002.thd"))[98], 5) << "pagesUsed on disk";
    EXPECT_EQ(pm->current(), f2);
}

TEST_F(CompactionTest, ZeroMovesStillChoosesCurrentAgain) {
    EXPECT_EQ(pm->compact(0), 0u);
    EXPECT_EQ(pm->pageFileCount(), 2u);
    EXPECT_EQ(pm->findFile(2)->pagesUsed(), 10);
    // File 1 counts as full by its used slots even though three are free, so file 2 is the only
    // candidate for current.
    EXPECT_EQ(pm->current(), pm->findFile(2));
    EXPECT_EQ(pm->spare(), nullptr);
}

TEST_F(CompactionTest, AnEmptiedFileIsRemoved) {
    // File 1 now has 23 free slots for the 8 live pages of file 2, so every page fits and the
    // emptied file is deleted, not kept as a spare.
    for (u32 i = 0; i < 20; ++i) pm->addFreePage(1, 256 + (30 + i) * 4096);
    pm->compact(1000);
    EXPECT_EQ(pm->findFile(2), nullptr);
    EXPECT_FALSE(fs::exists(dir.file("thd00002.thd")));
    for (const auto& [n, p] : metablock->pages()) EXPECT_EQ(p->fileKey(), 1u);
}

TEST_F(CompactionTest, ASlotNoTraceHoldsStopsTheCompaction) {
    // Slot 9 holds a page of a trace the catalogue does not know (kept by recovery).
    auto stray = pm->allocate(2, 256 + 9 * 4096);
    PageHeader h;
    h.traceKey = 99;
    h.metablockKey = 1;
    h.pageNumber = 1;
    stray->initialize(h);
    // Page 8 gives up its claim on slot 9, which now belongs to trace 99. `held` keeps the object
    // alive during the compaction.
    std::unique_ptr<Page> held = metablock->removePage(metablock->findPage(8));
    // Compaction works from the last used slot down and cannot cut the file below a slot it may
    // not move, so it stops at slot 9 before any move.
    EXPECT_EQ(pm->compact(1000), 0u);
    EXPECT_EQ(pm->findFile(2)->pagesUsed(), 10);
    EXPECT_EQ(le::get32(&slotBytes(2, 256 + 9 * 4096)[18]), 99u);
}

TEST_F(CompactionTest, AFailedCopyLosesNothing) {
    FaultyDiskIo io;
    // The failure hits the sync of the first copy, page 8 into slot 5 of file 1. The old slot may
    // lose its owner only once the copy is on disk.
    io.failNext(FaultyDiskIo::FDATASYNC, EIO);
    ScopedDiskIo scoped(io);
    std::vector<u8> page8 = slotBytes(2, 256 + 9 * 4096);
    EXPECT_EQ(pm->compact(1000), 0u);
    Page* p8 = metablock->findPage(8);
    EXPECT_EQ(p8->fileKey(), 2u) << "the page stays where it was";
    EXPECT_EQ(slotBytes(2, 256 + 9 * 4096), page8) << "and keeps its owner";
    // Three free slots in file 1 and two in file 2, as SetUp left them.
    EXPECT_EQ(pm->freePageCount(), 5u) << "the slot taken for the copy is free again";
    EXPECT_EQ(pm->findFile(2)->pagesUsed(), 10);
}
