/*
 * Checks a file class built on C stdio against real files in a temporary directory: opening modes,
 * fixed-width little-endian values, positions limited to 31 bits, and error reporting. A
 * FileFaultPlan takes effect by being constructed, without being handed to the file, and can watch
 * the calls underneath or make chosen ones fail. Most tests write through a StdioFile and read the
 * result back independently of it, after a flush or at the end of the file's scope, because
 * buffered bytes are not on disk before that.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/file_faults.h"
#include "core/stdio_file.h"
#include "tests/support/temp_dir.h"

namespace {

using Op = FileFaultPlan::Op;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class StdioFileTest : public ::testing::Test {
protected:
    wxtest::TempDir dir_;
    // The default name matters to the fault test, whose plan picks out calls by "f.bin".
    std::string path(const char* name = "f.bin") const { return dir_.file(name); }
};

TEST_F(StdioFileTest, NullModeOpensReadWriteAndCreatesWhenMissing) {
    wxtest::writeFile(path(), "old!");
    {
        StdioFile f(path().c_str(), nullptr);
        ASSERT_TRUE(f.isOpen());
        char buf[4];
        ASSERT_TRUE(f.readBytes(buf, 4));  // existing contents kept: "rb+"
        EXPECT_EQ(std::string(buf, 4), "old!");
        // C stdio requires a repositioning between reading and writing on the same stream. The
        // three characters written then replace "old", and no terminating zero follows, so the '!'
        // survives.
        ASSERT_TRUE(f.rewind());
        EXPECT_TRUE(f.writeCString("new"));
    }
    EXPECT_EQ(wxtest::readFile(path()), "new!");

    // With a null mode "rb+" is tried first, and it fails for a missing file.
    StdioFile created(path("missing.bin").c_str(), nullptr);  // falls back to "wb+"
    EXPECT_TRUE(created.isOpen());
    EXPECT_TRUE(exists(path("missing.bin")));

    StdioFile given(path("absent.bin").c_str(), "rb");  // a given mode has no fallback
    EXPECT_FALSE(given.isOpen());
    EXPECT_EQ(given.lastError(), ENOENT);
    EXPECT_FALSE(exists(path("absent.bin")));

    // Such a mode is refused although the file exists, and so is an empty path.
    StdioFile tooLong(path().c_str(), "rb+cccccccccccccccccc");  // 20 characters
    EXPECT_FALSE(tooLong.isOpen());
    StdioFile noPath("", "rb");
    EXPECT_FALSE(noPath.isOpen());
}

TEST_F(StdioFileTest, EveryModeOfTheSystemOpensAndCommitModesSyncOnFlush) {
    struct Row {
        const char* mode;
        const char* passed;  // what fopen receives
        bool writable;
        bool commit;
    };
    // The 'c' is taken out before fopen sees the mode, wherever it stands: "r+bc" is passed as
    // "r+b". It then decides whether a flush also syncs.
    const Row rows[] = {
        {"rb", "rb", false, false},     {"rbc", "rb", false, true},     {"wbc", "wb", true, true},
        {"r+bc", "r+b", true, true},    {"rb+c", "rb+", true, true},    {"wb+c", "wb+", true, true},
        {"w+bc", "w+b", true, true},    {"rb+", "rb+", true, false},    {"wb+", "wb+", true, false},
    };
    struct Spy : FileFaultPlan {
        std::string lastMode;
        std::FILE* open(const char* p, const char* mode) override {
            lastMode = mode;
            return FileFaultPlan::open(p, mode);
        }
    };
    for (const Row& r : rows) {
        wxtest::writeFile(path(), "data");
        // Built before the file so that it sees the opening call, and destroyed after it.
        Spy spy;
        StdioFile f(path().c_str(), r.mode);
        ASSERT_TRUE(f.isOpen()) << r.mode;
        EXPECT_EQ(spy.lastMode, r.passed) << r.mode;
        EXPECT_EQ(f.write8('x'), r.writable) << r.mode;
        EXPECT_EQ(f.flush(), true) << r.mode;
        EXPECT_EQ(spy.calls(Op::Sync), r.commit ? 1 : 0) << r.mode;
    }
}

TEST_F(StdioFileTest, FixedWidthValuesAreLittleEndian) {
    {
        StdioFile f(path().c_str(), "wb+c");
        ASSERT_TRUE(f.isOpen());
        EXPECT_TRUE(f.write8(0xA5));
        EXPECT_TRUE(f.write16(0x1234));
        EXPECT_TRUE(f.write32(0x12345678));
        EXPECT_TRUE(f.write64(0x0102030405060708ull));
        EXPECT_TRUE(f.writeBytes("xy", 2));
        EXPECT_TRUE(f.writeBytes(nullptr, 0));
        EXPECT_TRUE(f.writeCString("ab"));
        // 1 + 2 + 4 + 8 bytes of numbers, 2 of text, none for the empty write and 2 for the string
        // without its zero, 19 in all.
        EXPECT_EQ(f.tell(), 19);
        EXPECT_TRUE(f.flush());
        // a second file sees what was flushed
        EXPECT_EQ(wxtest::readFile(path()).size(), 19u);
    }
    const std::string expect("\xA5\x34\x12\x78\x56\x34\x12\x08\x07\x06\x05\x04\x03\x02\x01xyab", 19);
    EXPECT_EQ(wxtest::readFile(path()), expect);

    StdioFile f(path().c_str(), "rb");
    u8 b;
    u16 h;
    u32 w;
    u64 q;
    ASSERT_TRUE(f.read8(&b) && f.read16(&h) && f.read32(&w) && f.read64(&q));
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(h, 0x1234);
    EXPECT_EQ(w, 0x12345678u);
    EXPECT_EQ(q, 0x0102030405060708ull);
    char rest[4];
    EXPECT_TRUE(f.readBytes(rest, 0));
    // From offset 16 of 19 three bytes remain, one too few for a 32-bit value.
    EXPECT_TRUE(f.seek(16));
    EXPECT_FALSE(f.read32(&w)) << "3 bytes left";
    EXPECT_EQ(f.lastError(), 0) << "end of file is not an error";
    EXPECT_EQ(f.tell(), 19) << "a short read leaves the position where the stream left it";
    EXPECT_FALSE(f.readBytes(rest, 1));
    EXPECT_FALSE(f.seek(-1));
}

TEST_F(StdioFileTest, IsEmptyProbesOnlyAtTheStart) {
    wxtest::writeFile(path("empty"), "");
    StdioFile e(path("empty").c_str(), nullptr);
    EXPECT_TRUE(e.isEmpty());
    EXPECT_EQ(e.tell(), 0);

    wxtest::writeFile(path(), "abcdef");
    StdioFile d(path().c_str(), nullptr);
    EXPECT_FALSE(d.isEmpty());
    EXPECT_EQ(d.tell(), 0);
    // Away from the start the answer is no without a probe, and the position must stay at 3.
    ASSERT_TRUE(d.seek(3));
    EXPECT_FALSE(d.isEmpty());
    EXPECT_EQ(d.tell(), 3);
    ASSERT_TRUE(d.seekEnd());
    EXPECT_EQ(d.tell(), 6);
}

TEST_F(StdioFileTest, ClosedFilesRefuseEverything) {
    StdioFile f(path().c_str(), "wb+");
    ASSERT_TRUE(f.isOpen());
    f.close();
    u32 v;
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.tell(), -1) << "failure is not offset 0";
    EXPECT_FALSE(f.seek(0));
    EXPECT_FALSE(f.seekEnd());
    EXPECT_FALSE(f.flush());
    EXPECT_FALSE(f.read32(&v));
    EXPECT_FALSE(f.write32(1));
    // Even an empty write is refused here, while an open file accepts one.
    EXPECT_FALSE(f.writeBytes("a", 0));
    EXPECT_FALSE(f.reopen("rb"));
    EXPECT_TRUE(f.isEmpty());
    f.close();  // twice is harmless
}

TEST_F(StdioFileTest, ReopenChangesTheModeAndAFailureLeavesItClosed) {
    wxtest::writeFile(path(), "1234");
    StdioFile f(path().c_str(), "rbc");
    ASSERT_TRUE(f.isOpen());
    EXPECT_FALSE(f.write8('x'));
    ASSERT_TRUE(f.reopen("r+bc"));
    EXPECT_TRUE(f.write8('x'));
    EXPECT_TRUE(f.flush());
    EXPECT_EQ(wxtest::readFile(path()), "x234");

    ::unlink(path().c_str());
    // The old stream is given up before the new one is opened, so a failure leaves nothing to fall
    // back on.
    EXPECT_FALSE(f.reopen("rb"));
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.write8('y'));
    EXPECT_EQ(f.tell(), -1);
}

TEST_F(StdioFileTest, PositionsBeyondTwoGibibytesAreRefusedNotWrapped) {
    // A sparse file of 3 GiB: its end does not fit a 32-bit signed offset.
    int fd = ::open(path("big").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);
    ::close(fd);
    StdioFile f(path("big").c_str(), "rb+");
    ASSERT_TRUE(f.isOpen());
    EXPECT_FALSE(f.isEmpty());
    EXPECT_EQ(f.tell(), 0);
    EXPECT_FALSE(f.seekEnd());
    EXPECT_EQ(f.tell(), -1);

    // Two bytes from here would end at INT32_MAX + 1 and are refused before anything is written;
    // one byte ends exactly at the limit and still fits.
    ASSERT_TRUE(f.seek(INT32_MAX - 1));
    EXPECT_FALSE(f.write16(0xFFFF)) << "would end past 2 GiB - 1";
    EXPECT_EQ(f.lastError(), EFBIG);
    EXPECT_TRUE(f.write8(0x11));
    EXPECT_EQ(f.tell(), INT32_MAX);
    EXPECT_FALSE(f.write8(0x22));
}

TEST_F(StdioFileTest, InjectedFaultsReachTheCaller) {
    FileFaultPlan plan;
    // Four bytes from the first write and three kept from the second give the position 7 checked
    // below.
    plan.failAt(Op::Write, 2, ENOSPC, "f.bin", 3);  // the second write keeps 3 bytes
    plan.failAt(Op::Flush, 1, EIO, "f.bin");
    plan.failAt(Op::Open, 1, EACCES, "locked.bin");
    StdioFile f(path().c_str(), "wb+c");
    ASSERT_TRUE(f.isOpen());
    EXPECT_TRUE(f.write32(0x01010101));
    EXPECT_FALSE(f.write64(0x0202020202020202ull));
    EXPECT_EQ(f.lastError(), ENOSPC);
    EXPECT_EQ(f.tell(), 7) << "the bytes of the short write count";
    EXPECT_FALSE(f.flush());
    EXPECT_EQ(f.lastError(), EIO);
    EXPECT_EQ(plan.calls(Op::Sync), 0) << "no sync after a failed flush";
    // The injected fault is spent after one failure, so this flush succeeds and the sync follows.
    EXPECT_TRUE(f.flush());
    EXPECT_EQ(plan.calls(Op::Sync), 1);
    EXPECT_EQ(wxtest::readFile(path()), std::string("\x01\x01\x01\x01\x02\x02\x02", 7));

    StdioFile locked(path("locked.bin").c_str(), nullptr);
    EXPECT_TRUE(locked.isOpen()) << "only the first open fails; the fallback creates it";
    // A sync has already run, yet number 1 hits the next one: counting starts when the fault is
    // added.
    plan.failAt(Op::Sync, 1, EIO);
    EXPECT_FALSE(f.flush());
    plan.failAt(Op::Read, 1, EIO);
    ASSERT_TRUE(f.rewind());
    u32 v;
    EXPECT_FALSE(f.read32(&v));
    EXPECT_EQ(f.lastError(), EIO);
}

}  // namespace
