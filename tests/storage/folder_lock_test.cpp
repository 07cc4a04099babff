/*
 * Checks the sharing rules of FolderLock on temporary folders: a writer keeps everyone else out,
 * while readers share with each other. The second argument of acquire asks for read-only access,
 * and after a refusal error() gives the reason. The fork test uses pipes to fix the order of
 * events between the two processes.
 */
#include "storage/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

using quorlan::FolderLock;

TEST(FolderLock, OneWriterPerFolderInsideAProcess) {
    wxtest::TempDir dir;
    // The objects live in one process and must still exclude each other, which a lock owned by the
    // process as a whole would not do.
    FolderLock a, b, reader;
    ASSERT_TRUE(a.acquire(dir.path(), false)) << a.error();
    EXPECT_FALSE(b.acquire(dir.path(), false));
    EXPECT_NE(b.error().find("in use by another process"), std::string::npos) << b.error();
    EXPECT_FALSE(reader.acquire(dir.path(), true));
    a.release();
    EXPECT_TRUE(b.acquire(dir.path(), false)) << b.error();
}

TEST(FolderLock, ReadersShareAndKeepWritersOut) {
    wxtest::TempDir dir;
    FolderLock r1, r2, w;
    EXPECT_TRUE(r1.acquire(dir.path(), true));  // no lock file yet: nothing to lock
    EXPECT_FALSE(r1.held());
    ASSERT_TRUE(w.acquire(dir.path(), false));
    w.release();
    // The writer left its lock file behind on release, so this time the reader has something to
    // lock.
    ASSERT_TRUE(r1.acquire(dir.path(), true));
    EXPECT_TRUE(r1.held());
    EXPECT_TRUE(r2.acquire(dir.path(), true));
    EXPECT_FALSE(w.acquire(dir.path(), false));
}

TEST(FolderLock, AnotherProcessIsRefusedUntilTheOwnerDies) {
    wxtest::TempDir dir;
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FolderLock lock;
        char c = lock.acquire(dir.path(), false) ? 'y' : 'n';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);  // hold the lock until told to die
        // _exit ends the child without running the destructor of dir, which belongs to the parent.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    FolderLock mine;
    EXPECT_FALSE(mine.acquire(dir.path(), false));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure it is gone, and its lock with it, before the next attempt.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(mine.acquire(dir.path(), false)) << mine.error();
    close(toChild[0]);
    close(toChild[1]);
    close(toParent[0]);
    close(toParent[1]);
}

TEST(FolderLock, MissingFolderIsAClearError) {
    FolderLock lock;
    EXPECT_FALSE(lock.acquire("/nonexistent-folder-for-lock-test", false));
    EXPECT_NE(lock.error().find("cannot open the lock file"), std::string::npos);
}

}  // namespace
