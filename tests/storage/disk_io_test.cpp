// The I/O seam's helpers: whole writes and reads, and atomic replacement of small files.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>

#include "storage/disk_io.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;

// Each round makes one step of the replacement fail and demands three things: the negated error
// number, the previous contents, and no temporary file left behind.
TEST(DiskIoTest, AtomicReplaceKeepsTheOldFileOnEveryFailure) {
    wxtest::TempDir dir;
    wxtest::writeFile(dir.file("f"), "old contents");
    ASSERT_EQ(replaceFileAtomically(dir.path(), "f", "new", 3), 0);
    EXPECT_EQ(wxtest::readFile(dir.file("f")), "new");
    struct Case {
        FaultyDiskIo::Op op;
        int error;
    };
    for (Case c : {Case{FaultyDiskIo::OPEN, EACCES}, Case{FaultyDiskIo::PWRITE, ENOSPC}, Case{FaultyDiskIo::PWRITE, EIO},
                   Case{FaultyDiskIo::FSYNC, EIO}, Case{FaultyDiskIo::RENAME, EXDEV}}) {
        FaultyDiskIo io;
        io.failNext(c.op, c.error);
        ScopedDiskIo scoped(io);
        EXPECT_EQ(replaceFileAtomically(dir.path(), "f", "newer", 5), -c.error);
        EXPECT_EQ(wxtest::readFile(dir.file("f")), "new");
        EXPECT_FALSE(std::filesystem::exists(dir.file("f.tmp")));
    }
    FaultyDiskIo io;
    // Two of the five bytes get through before the error. A partly written temporary file must not
    // replace the good one.
    io.shortWrite(2, ENOSPC);
    ScopedDiskIo scoped(io);
    EXPECT_EQ(replaceFileAtomically(dir.path(), "f", "newer", 5), -ENOSPC);
    EXPECT_EQ(wxtest::readFile(dir.file("f")), "new");
}

TEST(DiskIoTest, WholeReadsAndWrites) {
    wxtest::TempDir dir;
    int fd = diskIo().open(dir.file("g"), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    FaultyDiskIo io;
    {
        ScopedDiskIo scoped(io);
        io.shortWrite(3, EIO);
        EXPECT_EQ(writeFully(fd, "abcdef", 6, 0), -EIO);
        // The earlier attempt left three bytes in the file. Writing all six again from offset 0
        // covers them.
        io.clear();
        EXPECT_EQ(writeFully(fd, "abcdef", 6, 0), 0);
    }
    char buf[8];
    EXPECT_EQ(readFully(fd, buf, 6, 0), 0);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    // The file holds six bytes, so a request for eight reports -ENODATA instead of a short count.
    EXPECT_EQ(readFully(fd, buf, 8, 0), -ENODATA);
    diskIo().close(fd);
    // One slash separates the parts whether or not the folder already ends with one.
    EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a", "b"), "/a/b");
}
