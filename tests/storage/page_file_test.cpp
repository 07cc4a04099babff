// Page files: creation at full length, the header bytes, validation on open, setting
// damaged files aside, slot hand-out, and I/O failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/os/debug_output.h"
#include "storage/page_file.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;

namespace {

// Collects debug output for as long as it lives, so it has to be declared before the open() whose
// messages are checked. The sink holds this object's address, so it must not be copied or moved.
// The destructor sets an empty sink, not the previous one, so two captures must not overlap.
struct DebugCapture {
    std::string text;
    DebugCapture() {
        wxos::SetDebugOutputSink([this](const std::string& t) { text += t; });
    }
    ~DebugCapture() { wxos::SetDebugOutputSink({}); }
};

// A file that is too short gives an empty vector, so the comparison with the expected bytes fails
// instead of reading past the end.
std::vector<u8> fileBytes(const std::string& path, size_t from, size_t n) {
    std::string all = wxtest::readFile(path);
    if (all.size() < from + n) return {};
    return std::vector<u8>(all.begin() + from, all.begin() + from + n);
}

// A nonzero key asks PageFile to create the file, while key 0, as used further down, opens an
// existing one. Failure comes back as null, so callers assert the pointer before using it.
std::unique_ptr<PageFile> createFile(const wxtest::TempDir& dir, u32 key) {
    auto f = std::make_unique<PageFile>(dir.path(), pageFileName(key), false, key);
    if (!f->open()) return nullptr;
    return f;
}

// Pads the header with zeros to the wanted length, which lets a test pair a valid header with a
// wrong file length.
void writeImage(const std::string& path, std::vector<u8> head, size_t length) {
    head.resize(length, 0);
    wxtest::writeFile(path, std::string(head.begin(), head.end()));
}

}  // namespace

TEST(PageFileTest, NameIsFiveDigitsOfTheKey) {
    EXPECT_EQ(pageFileName(7), "thd00007.thd");
    EXPECT_EQ(pageFileName(12345), "thd12345.thd");
    // Five digits are a minimum, not a limit: a longer key is written out whole, so that two keys
    // do not share a name.
    EXPECT_EQ(pageFileName(123456), "thd123456.thd");
}

TEST(PageFileTest, NewFileHasFullLengthReallyAllocatedAndTheHeaderBytes) {
    wxtest::TempDir dir;
    auto f = createFile(dir, 1);
    ASSERT_TRUE(f);
    f->close();
    struct stat st;
    ASSERT_EQ(::stat(dir.file("thd00001.thd").c_str(), &st), 0);
    // 256 header bytes plus 256 slots of 4096 bytes: 256 + 1048576 = 1048832.
    EXPECT_EQ(st.st_size, 1048832);
    // st_blocks counts units of 512 bytes. A file merely extended to its length would have few
    // blocks behind it, and a later page write could then run out of disk space.
    EXPECT_GE(static_cast<i64>(st.st_blocks) * 512, 1048832) << "the file must not be sparse";
    EXPECT_EQ(fileBytes(dir.file("thd00001.thd"), 0, 256), pageFileHeaderFixture(1, 0));
    EXPECT_EQ(fileBytes(dir.file("thd00001.thd"), 256, 256 * 4096), std::vector<u8>(256 * 4096, 0))
        << "every slot starts zero";
    EXPECT_EQ(f->pagesUsed(), 0);
    EXPECT_EQ(f->fileKey(), 1u);
}

TEST(PageFileTest, SlotsAreHandedOutUpTo256) {
    wxtest::TempDir dir;
    auto f = createFile(dir, 3);
    ASSERT_TRUE(f);
    u32 off = 0;
    ASSERT_TRUE(f->allocatePage(off));
    EXPECT_EQ(off, 256u);
    // Jumps to the last slot without 254 more allocations. Slot n starts at 256 + n * 4096, so
    // slot 255 is at 1044736; after it the count is 256 and the file is full.
    f->setPagesUsed(255);
    ASSERT_TRUE(f->allocatePage(off));
    EXPECT_EQ(off, 1044736u);
    EXPECT_EQ(f->pagesUsed(), 256);
    EXPECT_FALSE(f->allocatePage(off));
    f->close();
    EXPECT_EQ(fileBytes(dir.file("thd00003.thd"), 0, 256), pageFileHeaderFixture(3, 256));
}

TEST(PageFileTest, ExistingFileOpensWithTheKeyOfItsHeader) {
    wxtest::TempDir dir;
    writeImage(dir.file("thd00009.thd"), pageFileHeaderFixture(42, 17), PAGE_FILE_LENGTH);
    // The name says 9 and the header 42; the header decides, so a renamed file keeps its key.
    PageFile f(dir.path(), "thd00009.thd", false, 0);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.fileKey(), 42u);
    EXPECT_EQ(f.pagesUsed(), 17);
}

// Which slots still hold the zeros of the file's creation (those a copy may fill whole,
// without reading them first): the first slot of that kind, before and after learning.
TEST(PageFileTest, SlotsThatStillHoldZerosAreKnown) {
    struct Case {
        const char* what;
        bool created;     // made by this object, else an existing file with 2 slots used
        int oldByteSlot;  // an existing file's slot whose last byte is not zero, -1: none
        int writtenSlot;  // a slot written through the object afterwards, -1: none
        u32 firstBefore, firstAfterLearning;  // the lowest slot counted as holding zeros
    };
    // A write also ends the count for the slots below it: after slot 3 is written the lowest
    // counted slot is 4, although 0 to 2 were not touched. An opened file counts none until
    // learnUntouchedSlots() has looked; with two slots used it then starts at 2, or at 6 when slot
    // 5 holds an old byte.
    const std::vector<Case> cases = {
        {"a new file", true, -1, -1, 0, 0},
        {"a new file after a write into slot 3", true, -1, 3, 4, 4},
        {"an opened file of zeros above its used slots", false, -1, -1, PAGES_PER_FILE, 2},
        {"an opened file with old bytes in slot 5", false, 5, -1, PAGES_PER_FILE, 6},
        {"an opened file with old bytes in its last slot", false, 255, -1, PAGES_PER_FILE, PAGES_PER_FILE},
        {"an opened file, learnt, then a write into slot 9", false, -1, 9, PAGES_PER_FILE, 10},
    };
    for (const Case& c : cases) {
        wxtest::TempDir dir;
        std::vector<u8> image = pageFileHeaderFixture(1, 2);
        image.resize(PAGE_FILE_LENGTH, 0);
        // The stray byte is the last one of its slot, so a check that stops short of the slot's
        // end would miss it.
        if (c.oldByteSlot >= 0) image[PAGE_FILE_HEADER_AREA + (c.oldByteSlot + 1) * PAGE_SIZE - 1] = 0x5A;
        if (!c.created) wxtest::writeFile(dir.file("thd00001.thd"), std::string(image.begin(), image.end()));
        PageFile f(dir.path(), "thd00001.thd", false, c.created ? 1 : 0);
        ASSERT_TRUE(f.open()) << c.what;
        // Returns PAGES_PER_FILE when no slot counts, and one more than that when a slot above the
        // first counted one does not. No case expects the latter, so a gap fails the test.
        auto first = [&f] {
            u32 n = 0;
            while (n < PAGES_PER_FILE && !f.slotUntouched(PAGE_FILE_HEADER_AREA + n * PAGE_SIZE)) ++n;
            // Every slot above the first one counted is counted too.
            for (u32 m = n; m < PAGES_PER_FILE; ++m)
                if (!f.slotUntouched(PAGE_FILE_HEADER_AREA + m * PAGE_SIZE)) return PAGES_PER_FILE + 1;
            return n;
        };
        if (c.created && c.writtenSlot >= 0) {
            const u8 b = 1;
            ASSERT_TRUE(f.writePartialPage(&b, PAGE_FILE_HEADER_AREA + c.writtenSlot * PAGE_SIZE + 100, 1));
        }
        EXPECT_EQ(first(), c.firstBefore) << c.what;
        f.learnUntouchedSlots();
        // For an opened file the write has to come after learning, to show that a learnt result is
        // also moved up: from 2 to 10 once slot 9 is written.
        if (!c.created && c.writtenSlot >= 0) {
            const u8 b = 1;
            ASSERT_TRUE(f.writePartialPage(&b, PAGE_FILE_HEADER_AREA + c.writtenSlot * PAGE_SIZE + 100, 1));
        }
        EXPECT_EQ(first(), c.firstAfterLearning) << c.what;
    }
}

TEST(PageFileTest, DamagedHeadersAreRefusedAndKeepTheirName) {
    struct Case {
        const char* what;
        size_t at;
        std::vector<u8> bytes;
        const char* text;
    };
    // Each case changes one field and keeps the right length, so the refusal comes from the header
    // check. The limit for used pages is tested just past its edge: 01 01 is 257, while a file has
    // 256 slots.
    const Case cases[] = {
        {"chunk magic", 0, {0, 0, 0, 0}, "chunk header ERROR"},
        {"chunk tag", 4, {0x03, 0x03, 0, 0}, "chunk header ERROR"},
        {"chunk length", 8, {0xFF, 0, 0, 0}, "chunk header ERROR"},
        {"file magic", 88, {1, 2, 3, 4}, "page file header ERROR"},
        {"first page offset", 96, {0, 2}, "page file header ERROR"},
        {"page size", 100, {0, 2}, "page file header ERROR"},
        {"pages used past the file", 98, {0x01, 0x01}, "page file header ERROR"},
        {"file key 0", 92, {0, 0, 0, 0}, "page file header ERROR"},
    };
    for (const Case& c : cases) {
        wxtest::TempDir dir;
        std::vector<u8> img = pageFileHeaderFixture(5, 1);
        std::copy(c.bytes.begin(), c.bytes.end(), img.begin() + c.at);
        writeImage(dir.file("thd00005.thd"), img, PAGE_FILE_LENGTH);
        DebugCapture debug;
        PageFile f(dir.path(), "thd00005.thd", false, 0);
        EXPECT_FALSE(f.open()) << c.what;
        EXPECT_NE(debug.text.find(c.text), std::string::npos) << c.what << ": " << debug.text;
        EXPECT_TRUE(std::filesystem::exists(dir.file("thd00005.thd"))) << c.what;
    }
}

TEST(PageFileTest, LaterVersionIsRefusedWithTheThreeTexts) {
    wxtest::TempDir dir;
    std::vector<u8> img = pageFileHeaderFixture(5, 0);
    // The version stands in the header both as a number and as text, so both are raised together.
    img[54] = 4;
    std::memcpy(&img[56], "4.00", 4);
    writeImage(dir.file("thd00005.thd"), img, PAGE_FILE_LENGTH);
    DebugCapture debug;
    PageFile f(dir.path(), "thd00005.thd", false, 0);
    EXPECT_FALSE(f.open());
    EXPECT_EQ(debug.text,
              "Database files require Quorlan version 4.00 or better.  Current version is 3.00.\n"
              "PageFile::open(): file versions don't match for file " +
                  dir.file("thd00005.thd") + ".\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("thd00005.thd")));
}

TEST(PageFileTest, WrongLengthIsSetAsideUnderTheNextCorName) {
    struct Case {
        std::vector<std::string> existing;
        const char* expected;
    };
    // The new number is one above the highest in use, not the first gap: with 1 and 7 present it
    // is 8. Upper-case names count, names without a number do not, and an empty directory starts
    // at 0.
    const Case cases[] = {
        {{}, "thd00000.cor"},
        {{"thd00003.cor"}, "thd00004.cor"},
        {{"thd00001.cor", "THD00007.COR", "thdxyz.cor"}, "thd00008.cor"},
    };
    for (const Case& c : cases) {
        wxtest::TempDir dir;
        for (const auto& n : c.existing) wxtest::writeFile(dir.file(n), "x");
        writeImage(dir.file("thd00002.thd"), pageFileHeaderFixture(2, 1), 500000);
        PageFile f(dir.path(), "thd00002.thd", false, 0);
        EXPECT_FALSE(f.open());
        EXPECT_FALSE(std::filesystem::exists(dir.file("thd00002.thd")));
        EXPECT_EQ(std::filesystem::file_size(dir.file(c.expected)), 500000u) << c.expected;
    }
}

TEST(PageFileTest, ReadOnlyNeverRenamesOrWrites) {
    wxtest::TempDir dir;
    writeImage(dir.file("thd00002.thd"), pageFileHeaderFixture(2, 1), 500000);
    // The same wrong length gets a writable file renamed, so the unchanged name here is due to the
    // read-only flag.
    PageFile bad(dir.path(), "thd00002.thd", true, 0);
    EXPECT_FALSE(bad.open());
    EXPECT_TRUE(std::filesystem::exists(dir.file("thd00002.thd")));

    writeImage(dir.file("thd00003.thd"), pageFileHeaderFixture(3, 1), PAGE_FILE_LENGTH);
    PageFile f(dir.path(), "thd00003.thd", true, 0);
    ASSERT_TRUE(f.open());
    u32 off;
    EXPECT_FALSE(f.allocatePage(off));
    EXPECT_FALSE(f.writePartialPage("x", 256, 1));
    EXPECT_FALSE(f.remove());
    EXPECT_TRUE(std::filesystem::exists(dir.file("thd00003.thd")));
    PageFile create(dir.path(), "thd00004.thd", true, 4);
    EXPECT_FALSE(create.open());
}

// Fails one system call of the creation at a time and expects the message of the step it belongs
// to. Once the file exists, a later failure has to remove it again, or the next start would find a
// half-made page file.
TEST(PageFileTest, CreationFailuresLeaveNoFileBehind) {
    struct Case {
        FaultyDiskIo::Op op;
        int error;
        const char* text;
    };
    const Case cases[] = {
        {FaultyDiskIo::OPEN, EACCES, "unable to create file"},
        {FaultyDiskIo::FALLOCATE, ENOSPC, "unable to create full-length file"},
        {FaultyDiskIo::PWRITE, EIO, "unable to write header"},
        {FaultyDiskIo::FSYNC, EIO, "unable to write header"},
        {FaultyDiskIo::FSTAT, EIO, "unable to create full-length file"},
    };
    for (const Case& c : cases) {
        wxtest::TempDir dir;
        FaultyDiskIo io;
        io.failNext(c.op, c.error);
        // Declared after io and so destroyed before it, while the object it refers to still
        // exists.
        ScopedDiskIo scoped(io);
        DebugCapture debug;
        PageFile f(dir.path(), "thd00001.thd", false, 1);
        EXPECT_FALSE(f.open()) << c.text;
        EXPECT_NE(debug.text.find(c.text), std::string::npos) << debug.text;
        EXPECT_FALSE(std::filesystem::exists(dir.file("thd00001.thd"))) << c.text;
    }
}

TEST(PageFileTest, ReadFailuresOnOpenLeaveTheFileUnusedUnderItsName) {
    // A failing disk is not a damaged file: nothing is renamed, written or removed, and the
    // file opens once the disk answers again.
    struct Case {
        FaultyDiskIo::Op op;
        // Calls of the same kind let through before the failing one. open() reads the chunk header
        // and the file header separately, so skipping one PREAD makes the second read fail.
        int skip;
        const char* what;
    };
    const Case cases[] = {
        {FaultyDiskIo::OPEN, 0, "open"},
        {FaultyDiskIo::FSTAT, 0, "length"},
        {FaultyDiskIo::PREAD, 0, "chunk"},
        {FaultyDiskIo::PREAD, 1, "header"},
    };
    for (const Case& c : cases) {
        wxtest::TempDir dir;
        writeImage(dir.file("thd00006.thd"), pageFileHeaderFixture(6, 3), PAGE_FILE_LENGTH);
        const std::string before = wxtest::readFile(dir.file("thd00006.thd"));
        {
            FaultyDiskIo io;
            io.failNext(c.op, EIO, c.skip);
            ScopedDiskIo scoped(io);
            DebugCapture debug;
            PageFile f(dir.path(), "thd00006.thd", false, 0);
            EXPECT_FALSE(f.open()) << c.what;
            // Ties the refusal to the planned fault; without it a file refused for another reason
            // would pass too.
            EXPECT_EQ(io.failures(), 1) << c.what;
        }
        EXPECT_EQ(wxtest::readFile(dir.file("thd00006.thd")), before) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.file("thd00000.cor"))) << c.what;
        PageFile again(dir.path(), "thd00006.thd", false, 0);
        EXPECT_TRUE(again.open()) << c.what;
        EXPECT_EQ(again.pagesUsed(), 3) << c.what;
    }
}

TEST(PageFileTest, ExistingFileIsNeverTruncatedByCreation) {
    wxtest::TempDir dir;
    writeImage(dir.file("thd00001.thd"), pageFileHeaderFixture(1, 9), 1000);
    // Key 1 asks for creation, but the name is taken. The open must fail and leave the 1000 bytes
    // as they are, even though their length is wrong for a page file.
    PageFile f(dir.path(), "thd00001.thd", false, 1);
    EXPECT_FALSE(f.open());
    EXPECT_EQ(std::filesystem::file_size(dir.file("thd00001.thd")), 1000u);
}

// A slot may be given out after the raised count has reached the header on disk. Otherwise a
// reopened file would show the slot as free and hand it out a second time, over the page already
// in it.
TEST(PageFileTest, FailedHeaderRewriteDoesNotHandOutTheSlot) {
    wxtest::TempDir dir;
    auto f = createFile(dir, 1);
    ASSERT_TRUE(f);
    for (int e : {EIO, ENOSPC}) {
        FaultyDiskIo io;
        io.failNext(FaultyDiskIo::PWRITE, e);
        ScopedDiskIo scoped(io);
        u32 off = 0;
        EXPECT_FALSE(f->allocatePage(off));
        EXPECT_EQ(f->pagesUsed(), 0);
    }
    FaultyDiskIo io;
    io.shortWrite(100, ENOSPC);
    {
        ScopedDiskIo scoped(io);
        u32 off = 0;
        EXPECT_FALSE(f->allocatePage(off));
        EXPECT_EQ(f->pagesUsed(), 0);
    }
    u32 off = 0;
    // The failed tries used up no slot: the same object now gives out the first one, and the
    // header on disk is whole again with a count of 1.
    ASSERT_TRUE(f->allocatePage(off));
    EXPECT_EQ(off, 256u);
    f->close();
    EXPECT_EQ(fileBytes(dir.file("thd00001.thd"), 0, 256), pageFileHeaderFixture(1, 1));
}

TEST(PageFileTest, ReadsAndWritesStayInsideTheFile) {
    wxtest::TempDir dir;
    auto f = createFile(dir, 1);
    ASSERT_TRUE(f);
    u8 buf[16] = {};
    // The range starts 8 bytes before the end and runs 8 past it. It is refused as a whole, not
    // cut short, and a write there must not lengthen the file.
    EXPECT_FALSE(f->readPage(buf, PAGE_FILE_LENGTH - 8, 16));
    EXPECT_FALSE(f->writePartialPage(buf, PAGE_FILE_LENGTH - 8, 16));
    EXPECT_FALSE(f->writePartialPage(buf, 0, 16)) << "the file header is written only by writeHeader";
    // Offset 300 lies in slot 0, which has not been allocated: the check concerns the file's
    // bounds and header, not the used count.
    EXPECT_TRUE(f->writePartialPage("abc", 300, 3));
    EXPECT_TRUE(f->readPage(buf, 300, 3));
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
    f->close();
    EXPECT_EQ(std::filesystem::file_size(dir.file("thd00001.thd")), PAGE_FILE_LENGTH);
}
