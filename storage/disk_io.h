// The one place where the storage engine's page-file and folder I/O reaches the operating
// system. Every call goes through the current DiskIo object, so a test can install one that
// fails a chosen call with EIO or ENOSPC, cuts a write short, or counts calls.
//
// Convention: every operation returns 0 (or a byte count) on success and -errno on failure;
// no operation sets or relies on errno for its caller.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "platform/os/wintypes.h"

namespace quorlan {

struct DiskStat {
    i64 size = 0;
    i64 mtimeSeconds = 0;  // last write, seconds since 1970
    i64 blocks512 = 0;     // allocated space in 512-byte units
    u64 links = 0;         // names of the file; 0 once it was deleted or replaced by a rename
    bool isDirectory = false;
    u64 device = 0;  // with inode, which file this is: another file at the same path differs
    u64 inode = 0;
};

class DiskIo {
public:
    virtual ~DiskIo() = default;

    virtual int open(const std::string& path, int flags, mode_t mode);  // fd or -errno
    virtual int close(int fd);
    virtual ssize_t pread(int fd, void* buffer, size_t length, i64 offset);
    virtual ssize_t pwrite(int fd, const void* data, size_t length, i64 offset);
    // Scattered read of consecutive file bytes (at most IOV_MAX pieces).
    virtual ssize_t preadv(int fd, const iovec* pieces, int count, i64 offset);
    virtual int fdatasync(int fd);
    virtual int fsync(int fd);
    virtual int fallocate(int fd, i64 offset, i64 length);  // space really allocated, not sparse
    virtual int fstat(int fd, DiskStat& out);
    // Only the size and the link count (the other fields 0). Cheaper than fstat on file
    // systems with fine-grained timestamps: a call that asks for the times makes the next
    // write take a fine-grained time and update the inode.
    virtual int fstatLinksAndSize(int fd, DiskStat& out);
    virtual int stat(const std::string& path, DiskStat& out);
    // noReplace: fail with -EEXIST instead of replacing an existing target.
    virtual int rename(const std::string& from, const std::string& to, bool noReplace);
    virtual int unlink(const std::string& path);
    virtual int mkdir(const std::string& path);
    virtual int rmdir(const std::string& path);
    // Names of the folder's entries (without "." and ".."), in no particular order.
    virtual int listFolder(const std::string& folder, std::vector<std::string>& names);
    // Makes the folder's entries (created, renamed, removed files) durable.
    virtual int syncFolder(const std::string& folder);
};

// The DiskIo in use (the real one unless a test installed another).
DiskIo& diskIo();

// Installs a DiskIo for the lifetime of the object. For tests and benchmarks.
class ScopedDiskIo {
public:
    explicit ScopedDiskIo(DiskIo& io);
    ~ScopedDiskIo();
    ScopedDiskIo(const ScopedDiskIo&) = delete;
    ScopedDiskIo& operator=(const ScopedDiskIo&) = delete;

private:
    DiskIo* previous_;
};

// Writes all bytes at offset, continuing after short writes. 0 or -errno; a short write
// that cannot be continued gives the error of the continuation (-EIO when it wrote 0).
int writeFully(int fd, const void* data, size_t length, i64 offset);
// Reads exactly length bytes at offset. 0, -errno, or -ENODATA at end of file.
int readFully(int fd, void* buffer, size_t length, i64 offset);

// folder + "/" + name (one trailing "/" of folder is not doubled).
std::string joinPath(const std::string& folder, const std::string& name);
// Text of a -errno value.
std::string errorText(int negativeErrno);

// Replaces a whole small file atomically: writes path + ".tmp", syncs it, renames it over
// path and syncs the folder. On failure the old file is untouched and the temporary file is
// removed. 0 or -errno.
int replaceFileAtomically(const std::string& folder, const std::string& name, const void* data, size_t length);

}  // namespace quorlan
