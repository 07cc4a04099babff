// Syncing page files: data written through a descriptor that was closed since is still made
// durable, and a failed sync is reported, so a full flush never claims data it left behind.
#include <gtest/gtest.h>

#include <cerrno>

#include "db_fixture.h"

using namespace quorlan;
using namespace storagetest;

namespace {

TEST(PageSync, DataWrittenBeforeTheDescriptorClosedIsSynced) {
    wxtest::TempDir dir;
    FaultyDiskIo io;
    ScopedDiskIo seam(io);
    PageFile file(dir.path(), pageFileName(1), false, 1);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.sync());  // what creation wrote
    const int before = io.calls(FaultyDiskIo::FDATASYNC);
    const u8 data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(file.writePartialPage(data, PAGE_FILE_HEADER_AREA + 100, sizeof data));
    file.close();
    EXPECT_TRUE(file.sync());
    EXPECT_EQ(io.calls(FaultyDiskIo::FDATASYNC), before + 1);
    EXPECT_FALSE(file.isOpen()) << "the descriptor opened for the sync is closed again";
    EXPECT_TRUE(file.sync());
    EXPECT_EQ(io.calls(FaultyDiskIo::FDATASYNC), before + 1) << "nothing new to sync";

    ASSERT_TRUE(file.writePartialPage(data, PAGE_FILE_HEADER_AREA + 200, sizeof data));
    file.close();
    io.failNext(FaultyDiskIo::FDATASYNC, EIO);
    EXPECT_FALSE(file.sync());
    EXPECT_TRUE(file.sync()) << "the data is still owed a sync, and gets it";
}

TEST(PageSync, AFullFlushSyncsWhatTheTracesWrote) {
    wxtest::TempDir dir;
    FaultyDiskIo io;
    ScopedDiskIo seam(io);
    TDB db(dir.file("db"), false);
    ASSERT_EQ(db.open(), 1) << db.lastError();
    u8 created = 0;
    Thread* t = db.openThread(u"\\\\M\\P\\A", true, created);
    ASSERT_TRUE(t);
    RecordWriter writer;
    writer.append(*t, 100);
    const int before = io.calls(FaultyDiskIo::FDATASYNC);
    db.flush(true);
    EXPECT_GT(io.calls(FaultyDiskIo::FDATASYNC), before);
    db.close(false);
}

}  // namespace
