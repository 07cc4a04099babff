// The write path between requests: page-file descriptors kept in a bounded cache and checked
// against their files, a request's page writes staged and put into the file together before
// the reply, the bounded slot images, and recovery reading each page file once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "db_fixture.h"

using namespace quorlan;
using namespace storagetest;
namespace fs = std::filesystem;

namespace {

// Records every pwrite (file offset and length) and counts the other calls.
class WriteLog : public FaultyDiskIo {
public:
    ssize_t pwrite(int fd, const void* d, size_t n, i64 off) override {
        // Logged before the call is passed on, so a write that fails is in the list too.
        writes.push_back({off, n});
        return FaultyDiskIo::pwrite(fd, d, n, off);
    }
    struct Write {
        i64 offset;
        size_t length;
    };
    // Counted apart from the FSTAT calls of the base class, which lets a test tell the check of a
    // descriptor already open from the one made while opening.
    int fstatLinksAndSize(int fd, DiskStat& out) override {
        ++checks;
        return FaultyDiskIo::fstatLinksAndSize(fd, out);
    }
    std::vector<Write> writes;
    int checks = 0;
};

// Page files of the folder open in this process.
int openPageFileDescriptors(const std::string& folder) {
    // Asks the kernel through /proc instead of the cache, so a descriptor the cache lost count of
    // would still show up here.
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        // Entries that vanish during the listing give an error and are skipped. A deleted file's
        // link target ends in " (deleted)", so its extension no longer matches and it is not
        // counted. The folder must be spelled as the kernel resolves it.
        if (!ec && target.parent_path() == fs::path(folder) && target.extension() == ".thd") ++n;
    }
    return n;
}

std::string slotBytes(const std::string& path, u32 offset, size_t n) {
    return readBytes(path).substr(offset, n);
}

// A page manager with `files` page files and one started page in each, written by hand.
struct ManyFiles {
    // The order matters for destruction: the pages go first, then the manager they point to, then
    // the catalogue and the folder.
    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::unique_ptr<PageManager> pm;
    std::vector<std::unique_ptr<Page>> pages;

    // Failures are reported with EXPECT because the ASSERT macros return from the function, which
    // a constructor does not allow.
    explicit ManyFiles(u32 files) {
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        pm->open();
        // Starts at 2 because open() already leaves the manager with file 1.
        for (u32 k = 2; k <= files; ++k) pm->createSparePageFile();
        for (u32 k = 1; k <= files; ++k) {
            u32 offset = 0;
            PageFile* f = pm->findFile(k);
            // The slot is taken from the chosen file directly, so page k - 1 in the list is sure
            // to lie in file k. Letting the manager choose could put several pages into one file.
            EXPECT_TRUE(f && f->allocatePage(offset));
            auto page = pm->allocate(k, offset);
            PageHeader h;
            h.traceKey = 1;
            h.metablockKey = k;
            h.pageNumber = 1;
            EXPECT_TRUE(page && page->initialize(h));
            pages.push_back(std::move(page));
        }
        // Leaves no descriptor open, so a test that counts opens or descriptors starts from zero.
        pm->closeFiles();
    }
    std::string path(u32 key) const { return dir.file(pageFileName(key)); }
};

// One record at `used` and the record count and chunk length that count it.
void writeRecord(Page& page, u16 used, u16 count, u8 fill) {
    // The record goes in before the count and the length that cover it, so a writer stopped
    // halfway leaves a head that does not count missing bytes. A failed ASSERT returns only from
    // this helper, and the calling test goes on.
    std::vector<u8> rec = recordFixture(23, fill);
    ASSERT_TRUE(page.writeToPage(rec.data(), used, 23));
    u8 n[2];
    le::put16(n, count);
    ASSERT_TRUE(page.writeToPage(n, RECORD_COUNT_OFFSET, 2));
    u8 len[4];
    le::put32(len, used + 23u);
    ASSERT_TRUE(page.writeToPage(len, 8, 4));
}

}  // namespace

// Five files share two descriptors, so in each round files are closed and opened again between
// writes. Each record must still land in its own file.
TEST(DescriptorCacheTest, WritersRoundRobinOverMoreFilesThanDescriptors) {
    ManyFiles w(5);
    w.pm->descriptors().setLimit(2);
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < w.pages.size(); ++i) {
            w.pm->beginRequest();
            PageWriteBatch batch(w.pm.get());
            writeRecord(*w.pages[i], static_cast<u16>(64 + 23 * round), static_cast<u16>(round + 1),
                        static_cast<u8>(0x10 * (i + 1) + round));
            ASSERT_TRUE(batch.commit());
            EXPECT_LE(w.pm->descriptors().openCount(), 2u);
            // The cache's own counter and the kernel's list are both held to the limit, since
            // either could be right while the other is not.
            EXPECT_LE(openPageFileDescriptors(w.dir.path()), 2) << "round " << round << " file " << i + 1;
        }
    }
    for (u32 k = 1; k <= 5; ++k) {
        // After four rounds the length is 64 + 4 * 23 = 156 and the count 4. Byte 10 of a record
        // is a fill byte that names file and round: file 3 in round 2 holds 0x32, so a record in
        // the wrong file or place is noticed.
        const std::string slot = slotBytes(w.path(k), 256, 64 + 4 * 23);
        EXPECT_EQ(le::get32(reinterpret_cast<const u8*>(slot.data()) + 8), 64u + 4 * 23) << "file " << k;
        EXPECT_EQ(le::get16(reinterpret_cast<const u8*>(slot.data()) + RECORD_COUNT_OFFSET), 4u);
        for (int round = 0; round < 4; ++round)
            EXPECT_EQ(static_cast<u8>(slot[64 + 23 * round + 10]), 0x10 * k + round) << "file " << k;
    }
}

TEST(DescriptorCacheTest, DatabasesTogetherKeepNoMoreThanTheProcessLimit) {
    // The limit is shared by the whole process, so it must be given back even when an ASSERT
    // leaves the test early. Declared first, the guard runs last, after both databases are gone.
    struct Restore {
        ~Restore() { DescriptorCache::setProcessLimitForTesting(0); }
    } restore;
    ManyFiles a(4), b(4);
    // Ten is more than the four files of each database, so only the process limit can hold the
    // descriptors down.
    a.pm->descriptors().setLimit(10);
    b.pm->descriptors().setLimit(10);
    // Taken as a base because descriptors kept elsewhere in the process count too. The two
    // databases then have three descriptors between them for eight files.
    const size_t before = DescriptorCache::processOpenCount();
    DescriptorCache::setProcessLimitForTesting(before + 3);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 4; ++i) {
            for (ManyFiles* w : {&a, &b}) {
                w->pm->beginRequest();
                PageWriteBatch batch(w->pm.get());
                writeRecord(*w->pages[i], static_cast<u16>(64 + 23 * round), static_cast<u16>(round + 1), 0x20);
                ASSERT_TRUE(batch.commit());
                EXPECT_LE(DescriptorCache::processOpenCount(), before + 3);
                EXPECT_GE(w->pm->descriptors().openCount(), 1u) << "the file in use stays open";
            }
        }
    }
    for (ManyFiles* w : {&a, &b})
        for (u32 k = 1; k <= 4; ++k)
            EXPECT_EQ(le::get16(reinterpret_cast<const u8*>(slotBytes(w->path(k), 256, 64).data()) + RECORD_COUNT_OFFSET),
                      3u);
}

// The first of three requests opens the file and checks its length there; the second and third
// each check the kept descriptor once, however many writes they make. That gives one open, one
// FSTAT and two checks.
TEST(DescriptorCacheTest, DescriptorsStayOpenBetweenRequestsAndAreCheckedOncePerRequest) {
    ManyFiles w(1);
    WriteLog io;
    ScopedDiskIo seam(io);
    for (int r = 0; r < 3; ++r) {
        w.pm->beginRequest();
        PageWriteBatch batch(w.pm.get());
        writeRecord(*w.pages[0], static_cast<u16>(64 + 23 * r), static_cast<u16>(r + 1), 0x30);
        ASSERT_TRUE(batch.commit());
    }
    EXPECT_EQ(io.calls(FaultyDiskIo::OPEN), 1) << "opened once, kept between requests";
    EXPECT_EQ(io.calls(FaultyDiskIo::FSTAT), 1) << "the open's length check";
    EXPECT_EQ(io.checks, 2) << "one check in each later request";
}

// Another copy of the file, with a different record byte, renamed over the one in use:
// while its descriptor is cached, or after another file's request took the only cached
// descriptor (the page's image outlives its descriptor). Either way the file is found to be
// another one, so neither a read nor a write goes by the old file's image.
TEST(DescriptorCacheTest, APageFileReplacedUnderneathIsReadFromTheNewFile) {
    for (const bool closedByTheCache : {false, true}) {
        SCOPED_TRACE(closedByTheCache ? "descriptor closed by the cache" : "descriptor kept open");
        ManyFiles w(2);
        if (closedByTheCache) w.pm->descriptors().setLimit(1);
        Page& page = *w.pages[0];
        w.pm->beginRequest();
        writeRecord(page, 64, 1, 0x41);
        if (closedByTheCache) {
            w.pm->beginRequest();
            writeRecord(*w.pages[1], 64, 1, 0x51);  // file 2 takes the descriptor
            // Makes sure the case is really the one meant: file 1 has lost its descriptor while
            // its page image may still be in memory.
            ASSERT_FALSE(w.pm->findFile(1)->isOpen());
        }
        const std::string other = w.dir.file("replacement");
        std::string bytes = readBytes(w.path(1));
        // Slot 0 starts at 256, its head takes 64 bytes, and byte 10 of the first record is a fill
        // byte, so only the record's content changes and the copy remains a valid page file of the
        // same length.
        bytes[256 + 64 + 10] = 0x77;
        wxtest::writeFile(other, bytes);
        // After a rename the path leads to a new file, while a descriptor opened earlier still
        // refers to the old one. Reading through it would succeed and give 0x41.
        ASSERT_EQ(::rename(other.c_str(), w.path(1).c_str()), 0);

        // Files are checked once per request, so the replacement is noticed only after a new
        // request begins.
        w.pm->beginRequest();
        u8 b = 0;
        ASSERT_TRUE(page.read(&b, 64 + 10, 1));
        EXPECT_EQ(b, 0x77) << "not the stale image of the replaced file";
        writeRecord(page, 64 + 23, 2, 0x42);
        w.pm->beginRequest();
        const std::string now = readBytes(w.path(1));
        EXPECT_EQ(static_cast<u8>(now[256 + 64 + 23 + 10]), 0x42) << "written into the new file";
        EXPECT_EQ(static_cast<u8>(now[256 + 64 + 10]), 0x77) << "the new file's own record kept";
    }
}

TEST(DescriptorCacheTest, APageFileDeletedUnderneathFailsInsteadOfServingItsOldBytes) {
    ManyFiles w(1);
    Page& page = *w.pages[0];
    w.pm->beginRequest();
    writeRecord(page, 64, 1, 0x41);
    // An unlinked file stays readable through a descriptor that is still open, so without the
    // check the read below would succeed and writes would go into a file nobody can open again.
    ASSERT_EQ(::unlink(w.path(1).c_str()), 0);
    w.pm->beginRequest();
    u8 b = 0;
    EXPECT_FALSE(page.read(&b, 64 + 10, 1));
    std::vector<u8> rec = recordFixture(23, 0x43);
    EXPECT_FALSE(page.writeToPage(rec.data(), 64 + 23, 23));
}

TEST(DescriptorCacheTest, APageFileCutShortUnderneathIsSetAsideNotWrittenInto) {
    ManyFiles w(1);
    Page& page = *w.pages[0];
    w.pm->beginRequest();
    writeRecord(page, 64, 1, 0x41);
    // The slot's bytes lie far below 500000 and survive the cut, so the read would work by itself.
    // Only the file's length shows that something is wrong.
    ASSERT_EQ(::truncate(w.path(1).c_str(), 500000), 0);
    w.pm->beginRequest();
    u8 b = 0;
    EXPECT_FALSE(page.read(&b, 64 + 10, 1));
    EXPECT_TRUE(fs::exists(w.dir.file("thd00000.cor"))) << "a file of the wrong length is set aside, as at open";
}

TEST(PageWriteBatchTest, ARequestsWritesIntoOnePageReachTheFileAsOnePwriteAtCommit) {
    ManyFiles w(1);
    Page& page = *w.pages[0];
    WriteLog io;
    ScopedDiskIo seam(io);
    const std::string before = slotBytes(w.path(1), 256, 200);
    w.pm->beginRequest();
    PageWriteBatch batch(w.pm.get());
    writeRecord(page, 64, 1, 0x51);
    writeRecord(page, 64 + 23, 2, 0x52);
    EXPECT_TRUE(io.writes.empty()) << "staged, not yet written";
    EXPECT_EQ(slotBytes(w.path(1), 256, 200), before);
    u8 b = 0;
    ASSERT_TRUE(page.read(&b, 64 + 23 + 10, 1));
    EXPECT_EQ(b, 0x52) << "the page reads what it staged";
    ASSERT_TRUE(batch.commit());
    ASSERT_EQ(io.writes.size(), 1u);
    // The staged range runs from the lowest changed byte, the chunk length at slot offset 8, to
    // the end of the second record at 64 + 46 = 110. It is written as one piece of 102 bytes,
    // including the unchanged bytes in between.
    EXPECT_EQ(io.writes[0].offset, 256 + 8);
    EXPECT_EQ(io.writes[0].length, 64u + 46 - 8);
    const std::string after = slotBytes(w.path(1), 256, 200);
    EXPECT_EQ(le::get32(reinterpret_cast<const u8*>(after.data()) + 8), 64u + 46);
    EXPECT_EQ(static_cast<u8>(after[64 + 23 + 10]), 0x52);
}

TEST(PageWriteBatchTest, ARangeOverAFilePageBoundaryWritesTheRecordsBeforeTheHeader) {
    // Slot 0 lies at 256..4351; its bytes from 3840 on lie in the file's second 4 KiB page.
    ManyFiles w(1);
    Page& page = *w.pages[0];
    WriteLog io;
    ScopedDiskIo seam(io);
    w.pm->beginRequest();
    PageWriteBatch batch(w.pm.get());
    // The offset is chosen for its place in the file: the record covers 256 + 3900 = 4156 to 4178,
    // while the head lies below 4096. The staged range 264 to 4178 is therefore split at 4096 into
    // 83 and 3832 bytes. With the higher part first, a stop between the two writes leaves the old
    // head, which does not count the new record.
    writeRecord(page, 3900, 1, 0x61);
    ASSERT_TRUE(batch.commit());
    ASSERT_EQ(io.writes.size(), 2u);
    EXPECT_EQ(io.writes[0].offset, 4096) << "the part in the higher file page first";
    EXPECT_EQ(io.writes[0].length, 256u + 3900 + 23 - 4096);
    EXPECT_EQ(io.writes[1].offset, 256 + 8);
    EXPECT_EQ(io.writes[1].length, 4096u - 256 - 8);
    EXPECT_EQ(static_cast<u8>(readBytes(w.path(1))[256 + 3900 + 10]), 0x61);
}

TEST(PageWriteBatchTest, WritesOutsideABatchGoStraightToTheFile) {
    ManyFiles w(1);
    WriteLog io;
    ScopedDiskIo seam(io);
    writeRecord(*w.pages[0], 64, 1, 0x71);
    // One write each for the record, the count and the chunk length, with nothing held back for a
    // commit.
    EXPECT_EQ(io.writes.size(), 3u);
    EXPECT_EQ(static_cast<u8>(readBytes(w.path(1))[256 + 64 + 10]), 0x71);
}

TEST(PageWriteBatchTest, AFailedCommitIsReportedAndTheFileStaysAuthoritative) {
    ManyFiles w(1);
    Page& page = *w.pages[0];
    FaultyDiskIo io;
    ScopedDiskIo seam(io);
    w.pm->beginRequest();
    PageWriteBatch batch(w.pm.get());
    writeRecord(page, 64, 1, 0x72);
    // Set after the record was staged, so the error hits the commit's own write.
    io.failNext(FaultyDiskIo::PWRITE, EIO);
    EXPECT_FALSE(batch.commit());
    u8 b = 0;
    // The staged image held 0x72. The read must come from the file again, where the byte is still
    // zero because nothing arrived.
    ASSERT_TRUE(page.read(&b, 64 + 10, 1));
    EXPECT_EQ(b, 0) << "what did not reach the file is not shown as written";
}

TEST(PageWriteBatchTest, TheImageBoundCommitsWhatItDrops) {
    ManyFiles w(3);
    w.pm->setImageLimit(2);
    w.pm->beginRequest();
    PageWriteBatch batch(w.pm.get());
    // Two images are allowed, so bringing in the third page pushes out the first. Its staged bytes
    // must go to the file at that moment, since dropping them would lose a write the request
    // believes it made.
    for (size_t i = 0; i < 3; ++i) writeRecord(*w.pages[i], 64, 1, static_cast<u8>(0x80 + i));
    EXPECT_LE(w.pm->imageCount(), 2u);
    EXPECT_EQ(static_cast<u8>(readBytes(w.path(1))[256 + 64 + 10]), 0x80) << "dropped first, so committed";
    ASSERT_TRUE(batch.commit());
    for (u32 k = 1; k <= 3; ++k) EXPECT_EQ(static_cast<u8>(readBytes(w.path(k))[256 + 64 + 10]), 0x80 + k - 1);
}

class RecoveryReadTest : public DbTest {};

TEST_F(RecoveryReadTest, RecoveryReadsEachPageFileOnceAndBuildsTheSamePages) {
    std::string fromIndex;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        db->setWriteThrough(false);
        u8 created;
        std::vector<Thread*> traces;
        for (char16_t c = u'A'; c <= u'E'; ++c) {
            std::u16string url = u"\\\\M\\P.";
            url += c;
            traces.push_back(db->openThread(url.c_str(), true, created));
        }
        RecordWriter few(3);
        // 900 records over five traces are 180 each, and three to a page make 60 pages per trace,
        // 300 in all.
        for (int r = 0; r < 900; ++r) few.append(*traces[r % traces.size()], 1000 + r);
        db->close(false);
    }
    {
        // Opened from the index first, to get the dump that the recovered database has to match.
        auto db = openDb(true);
        ASSERT_TRUE(db && db->openReport().fromIndex);
        fromIndex = dumpDatabase(*db);
    }
    // Without the index file the next open has to rebuild everything from the page files.
    fs::remove(fs::path(folder()) / "tdx.tdx");
    // Put in place only now, so the read count covers the recovery and the dump but not the
    // writing. Reading page by page would take at least 300 reads, well beyond the bound of 20.
    FaultyDiskIo io;
    ScopedDiskIo seam(io);
    auto db = openDb(true);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->openReport().fromPages);
    EXPECT_EQ(dumpDatabase(*db), fromIndex);
    ASSERT_GE(db->pageManager()->pageFileCount(), 2u);
    // 300 pages in 2 files: one read per file, beside the few reads of the catalogue and the
    // page-file headers.
    EXPECT_LT(io.calls(FaultyDiskIo::PREAD), 20);
}

TEST_F(RecoveryReadTest, TracesWrittenRoundRobinOverMorePageFilesThanDescriptorsKeepEveryRecord) {
    std::string written;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        db->setWriteThrough(false);
        // One descriptor for at least three page files, so moving from one trace to the next can
        // mean closing one file and opening another.
        db->pageManager()->descriptors().setLimit(1);
        u8 created;
        std::vector<Thread*> traces;
        for (char16_t c = u'A'; c <= u'F'; ++c) {
            std::u16string url = u"\\\\M\\Q.";
            url += c;
            traces.push_back(db->openThread(url.c_str(), true, created));
        }
        // 2 records to a page: 600 pages over 3 page files, each request a record of the next trace.
        RecordWriter two(2);
        for (int r = 0; r < 1200; ++r) {
            db->flush(false);
            PageWriteBatch batch(db->pageManager());
            two.append(*traces[r % traces.size()], 5000 + r);
            ASSERT_TRUE(batch.commit());
            ASSERT_LE(db->pageManager()->descriptors().openCount(), 1u);
        }
        ASSERT_GE(db->pageManager()->pageFileCount(), 3u);
        // Dumped while the writing database is still open, so both later opens are compared with
        // what the writer itself saw, not just with each other.
        written = dumpDatabase(*db);
        db->close(false);
    }
    {
        auto db = openDb(true);
        ASSERT_TRUE(db && db->openReport().fromIndex);
        EXPECT_EQ(dumpDatabase(*db), written);
    }
    fs::remove(fs::path(folder()) / "tdx.tdx");
    auto db = openDb(true);
    ASSERT_TRUE(db && db->openReport().fromPages);
    EXPECT_EQ(dumpDatabase(*db), written);
    // Equal dumps would not show a record missing from all of them, so the records are counted as
    // well. Each is 23 bytes after a 64-byte head: a page with a used length of 110 holds (110 -
    // 64) / 23 = 2.
    size_t records = 0;
    for (const auto& [key, t] : db->threadsByKey())
        for (Metablock* m : t->metablocks())
            for (const auto& [n, p] : m->pages()) records += (p->storedUsedLength() - 64u) / 23u;
    EXPECT_EQ(records, 1200u);
}
