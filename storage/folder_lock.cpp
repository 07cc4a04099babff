/*
 * Takes and drops a non-blocking flock on a file inside the folder; the open descriptor in fd_ is
 * the lock itself, so it stays open while the lock is held.
 */
#include "storage/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorlan {

bool FolderLock::acquire(const std::string& folder, bool readOnly) {
    // Any lock already held is dropped first, even if the new attempt then fails.
    release();
    error_.clear();
    path_ = folder + "/" + FILE_NAME;
    int fd = readOnly ? ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)
                      : ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Succeeds with fd_ still -1, so held() is false afterwards.
        if (readOnly && errno == ENOENT) return true;
        error_ = "cannot open the lock file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB reports a conflict as EWOULDBLOCK instead of waiting.
    int op = (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            error_ = "the database folder " + folder + " is in use by another process";
        else
            error_ = "cannot lock " + path_ + ": " + std::strerror(e);
        return false;
    }
    fd_ = fd;
    return true;
}

void FolderLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the only descriptor of the file drops the flock
        fd_ = -1;
    }
}

}  // namespace quorlan
