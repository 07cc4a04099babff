/*
 * Wraps the system calls so that each result becomes a count, a descriptor, 0 or a negative error
 * number, and builds the larger file operations on top. The free functions reach the disk through
 * diskIo(), which returns whatever object g_current points to, so an installed replacement sees
 * their calls too. Single transfers may be short; writeFully and readFully loop until the whole
 * range is done. replaceFileAtomically combines these pieces, and its order of write, sync, rename
 * and folder sync is what makes the result durable.
 */
#include "storage/disk_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorlan {

namespace {
DiskIo g_realIo;
// Neither atomic nor locked, so swap it only while no other thread is doing I/O.
DiskIo* g_current = &g_realIo;

// Must run directly after the failed call, before anything else can change errno. An errno of 0
// becomes -EIO, so a failure is never returned as 0.
int neg() { return errno ? -errno : -EIO; }
}  // namespace

int DiskIo::open(const std::string& path, int flags, mode_t mode) {
    int fd;
    // O_CLOEXEC is added to every open so that a program started by this process does not inherit
    // the descriptor.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? neg() : fd;
}
// EINTR counts as closed and is not retried: Linux has already released the descriptor, and a
// second close could hit one that another thread has just opened.
int DiskIo::close(int fd) { return ::close(fd) < 0 && errno != EINTR ? neg() : 0; }
ssize_t DiskIo::pread(int fd, void* buffer, size_t length, i64 offset) {
    ssize_t n;
    // Only an interrupted call is repeated. A short count goes back to the caller as it is.
    do n = ::pread(fd, buffer, length, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? neg() : n;
}
ssize_t DiskIo::pwrite(int fd, const void* data, size_t length, i64 offset) {
    ssize_t n;
    do n = ::pwrite(fd, data, length, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? neg() : n;
}
ssize_t DiskIo::preadv(int fd, const iovec* pieces, int count, i64 offset) {
    ssize_t n;
    do n = ::preadv(fd, pieces, count, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? neg() : n;
}
int DiskIo::fdatasync(int fd) { return ::fdatasync(fd) < 0 ? neg() : 0; }
int DiskIo::fsync(int fd) { return ::fsync(fd) < 0 ? neg() : 0; }
int DiskIo::fallocate(int fd, i64 offset, i64 length) {
    int r = ::posix_fallocate(fd, offset, length);  // returns the error number itself
    return r == 0 ? 0 : -r;
}
static void fillStat(const struct stat& st, DiskStat& out) {
    out.size = st.st_size;
    out.mtimeSeconds = st.st_mtim.tv_sec;
    out.blocks512 = st.st_blocks;
    out.links = st.st_nlink;
    out.isDirectory = S_ISDIR(st.st_mode);
    out.device = st.st_dev;
    out.inode = st.st_ino;
}
int DiskIo::fstat(int fd, DiskStat& out) {
    struct stat st;
    if (::fstat(fd, &st) < 0) return neg();
    fillStat(st, out);
    return 0;
}
int DiskIo::fstatLinksAndSize(int fd, DiskStat& out) {
    struct statx st;
    // AT_STATX_DONT_SYNC accepts cached attributes, so on a network file system the values may lag
    // behind the server.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK | STATX_SIZE, &st) < 0) return neg();
    // Clears whatever an earlier use left in out, since only two fields are filled below.
    out = DiskStat{};
    out.size = static_cast<i64>(st.stx_size);
    out.links = st.stx_nlink;
    return 0;
}
int DiskIo::stat(const std::string& path, DiskStat& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return neg();
    fillStat(st, out);
    return 0;
}
int DiskIo::rename(const std::string& from, const std::string& to, bool noReplace) {
    if (noReplace) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // Other errors, such as EEXIST for a target that is already there, are final. Only a
        // missing feature leads to the fallback.
        if (errno != EINVAL && errno != ENOSYS) return neg();
        // A file system without RENAME_NOREPLACE: a hard link refuses an existing target too.
        if (::link(from.c_str(), to.c_str()) < 0) return neg();
        ::unlink(from.c_str());
        return 0;
    }
    return ::rename(from.c_str(), to.c_str()) < 0 ? neg() : 0;
}
int DiskIo::unlink(const std::string& path) { return ::unlink(path.c_str()) < 0 ? neg() : 0; }
int DiskIo::mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0777) < 0 ? neg() : 0; }
int DiskIo::rmdir(const std::string& path) { return ::rmdir(path.c_str()) < 0 ? neg() : 0; }
int DiskIo::listFolder(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return neg();
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return 0;
}
int DiskIo::syncFolder(const std::string& folder) {
    // Folders can be opened only for reading, which is enough for fsync. Open, sync and close are
    // virtual calls, so an override of them takes effect here.
    int fd = open(folder, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fd;
    int r = fsync(fd);
    close(fd);
    return r;
}

DiskIo& diskIo() { return *g_current; }

// Remembers the object it displaces, so nested scopes must end in reverse order, and io must
// outlive this one.
ScopedDiskIo::ScopedDiskIo(DiskIo& io) : previous_(g_current) { g_current = &io; }
ScopedDiskIo::~ScopedDiskIo() { g_current = previous_; }

int writeFully(int fd, const void* data, size_t length, i64 offset) {
    const u8* p = static_cast<const u8*>(data);
    while (length > 0) {
        // If 60 of 100 bytes at offset 4096 are written, the next round writes 40 bytes at offset
        // 4156.
        ssize_t n = diskIo().pwrite(fd, p, length, offset);
        if (n < 0) return static_cast<int>(n);
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return -EIO;
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return 0;
}

int readFully(int fd, void* buffer, size_t length, i64 offset) {
    u8* p = static_cast<u8*>(buffer);
    while (length > 0) {
        ssize_t n = diskIo().pread(fd, p, length, offset);
        if (n < 0) return static_cast<int>(n);
        // The file ended early; the bytes read so far are already in the buffer.
        if (n == 0) return -ENODATA;
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return 0;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string errorText(int negativeErrno) {
    char buf[128];
    // This is the GNU strerror_r, which may return a static text and leave buf unused, so the
    // returned pointer is what counts.
    return std::string(strerror_r(-negativeErrno, buf, sizeof buf));
}

int replaceFileAtomically(const std::string& folder, const std::string& name, const void* data, size_t length) {
    DiskIo& io = diskIo();
    const std::string path = joinPath(folder, name);
    // The temporary name is fixed, so two replacements of the same file must not run at once.
    const std::string tmp = path + ".tmp";
    int fd = io.open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return fd;
    int r = writeFully(fd, data, length, 0);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (r == 0) r = io.fsync(fd);
    // Closes after a failed write or sync too, but the first error is the one kept.
    int c = io.close(fd);
    if (r == 0) r = c;
    if (r == 0) r = io.rename(tmp, path, false);
    if (r != 0) {
        io.unlink(tmp);
        return r;
    }
    // An error from this step comes after the rename, when the new contents are already in place
    // under path.
    return io.syncFolder(folder);
}

}  // namespace quorlan
