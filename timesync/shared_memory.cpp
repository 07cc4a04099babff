#include "timesync/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/state_root.h"

namespace nuvra {

namespace {

u32 WinCode(int err) {
    switch (err) {
    case ENOENT: return winerr::FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return winerr::ACCESS_DENIED;
    case ENOMEM: return winerr::NOT_ENOUGH_MEMORY;
    default: return winerr::INVALID_HANDLE;
    }
}

std::string StripPrefix(const char* name) {
    std::string n = name != nullptr ? name : "";
    for (const char* prefix : {"Global\\", "Local\\"}) {
        const size_t len = std::strlen(prefix);
        if (n.size() >= len && n.compare(0, len, prefix) == 0) return n.substr(len);
    }
    return n;
}

struct flock WholeArea(short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;  // to the end and beyond, so a resize cannot slip past it
    return l;
}

}  // namespace

std::string SharedMemory::PathOf(const char* name) {
    return wxos::StatePath("clock", true) + "/" + wxos::EscapeFileName(StripPrefix(name));
}

SharedMemory::SharedMemory(u32 size, const char* name) : size_(size) {
    if (size == 0) throw SharedMemoryError{87};
    path_ = PathOf(name);
    bool canWrite = true;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        canWrite = false;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) throw SharedMemoryError{WinCode(errno)};
    struct stat st{};
    if (canWrite) {
        Lock();
        int err = 0;
        if (::fstat(fd_, &st) != 0) err = errno;
        else if (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd_, size) != 0) err = errno;
        Unlock();
        if (err != 0) {
            Close();
            throw SharedMemoryError{WinCode(err)};
        }
    } else if (::fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
        // Not sized yet and not ours to size: mapping it would fault on the first read.
        Close();
        throw SharedMemoryError{winerr::ACCESS_DENIED};
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        Close();
        throw SharedMemoryError{WinCode(err)};
    }
    view_ = static_cast<u8*>(p);
}

void SharedMemory::Close() {
    DropWriterRole();
    {
        std::lock_guard<std::mutex> g(roleLock_);
        if (writerMap_ != nullptr) ::munmap(writerMap_, size_);
        writerMap_ = nullptr;
    }
    if (view_ != nullptr) ::munmap(view_, size_);
    view_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SharedMemory::Lock() {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void SharedMemory::Unlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

bool SharedMemory::TakeWriterRole() {
    std::lock_guard<std::mutex> g(roleLock_);
    if (writer_.load() != nullptr) return true;
    if (fd_ < 0) return false;
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock l = WholeArea(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        ::close(fd);
        return false;
    }
    if (writerMap_ == nullptr) {
        // Mapped through an open file of its own: a mapping keeps its open file alive, and
        // the lock must go when the role is dropped, not when the view is unmapped.
        int mapFd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        void* p = mapFd < 0 ? MAP_FAILED : ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
        if (mapFd >= 0) ::close(mapFd);
        if (p == MAP_FAILED) {
            ::close(fd);  // drops the lock with it
            return false;
        }
        writerMap_ = static_cast<u8*>(p);
    }
    writerFd_ = fd;
    writer_.store(writerMap_, std::memory_order_release);
    return true;
}

void SharedMemory::DropWriterRole() {
    std::lock_guard<std::mutex> g(roleLock_);
    // A writer on another thread may still hold the view: it stays mapped (until Close),
    // so a late store from it lands in the shared bytes, never in unmapped memory.
    writer_.store(nullptr, std::memory_order_release);
    if (writerFd_ >= 0) ::close(writerFd_);
    writerFd_ = -1;
}

bool SharedMemory::WriterActive() const {
    if (writer_.load(std::memory_order_acquire) != nullptr) return true;
    if (fd_ < 0) return false;
    struct flock l = WholeArea(F_WRLCK);
    if (::fcntl(fd_, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

}  // namespace nuvra
