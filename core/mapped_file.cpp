/*
 * map() opens and locks the file, lengthens it if needed and maps it shared, with the descriptor
 * stored in file_ as soon as the lock is held. Each failure after that goes through unmap(), so a
 * failed map() keeps neither descriptor nor lock. setPath() and remap() release a present mapping
 * before they change size_, because unmap() passes that size to munmap.
 */
#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os/last_error.h"

MappedFile::~MappedFile() {
    unmap();
    std::free(path_);
}

void* MappedFile::map() {
    if (size_ == 0) return nullptr;
    if (mapped_) return view_;
    if (path_ == nullptr) {
        wxos::SetLastError(winerr::INVALID_PARAMETER);
        return nullptr;
    }
    // The size has to fit size_t for mmap and a signed 64-bit file length. With a 32-bit size_t, a
    // size of 4 GiB (high 1, low 0) would otherwise wrap to 0 in the casts below.
    if (size_ > static_cast<u64>(SIZE_MAX) || size_ > static_cast<u64>(INT64_MAX)) {
        wxos::SetLastError(winerr::NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int fd = ::open(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        wxos::SetLastErrorFromErrno();
        return nullptr;
    }
    // The file is opened without sharing: a second holder is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        wxos::SetLastError(winerr::SHARING_VIOLATION);
        return nullptr;
    }
    file_ = fd;

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is recorded before unmap(), whose munmap and close calls may overwrite errno.
        wxos::SetLastErrorFromErrno();
        unmap();
        return nullptr;
    }
    if (static_cast<u64>(st.st_size) < size_) {
        // posix_fallocate returns its error number instead of setting errno, so rc is what gets
        // tested and translated.
        int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size_));
        if (rc == EOPNOTSUPP || rc == EINVAL) {
            // File systems without real allocation: grow the length at least.
            rc = ::ftruncate(fd, static_cast<off_t>(size_)) == 0 ? 0 : errno;
        }
        if (rc != 0) {
            wxos::SetLastError(wxos::ErrnoToWinError(rc));
            unmap();
            return nullptr;
        }
    }
    void* v = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) {
        wxos::SetLastErrorFromErrno();
        unmap();
        return nullptr;
    }
    view_ = v;
    mapped_ = true;
    return view_;
}

void MappedFile::unmap() {
    mapped_ = false;
    if (view_ != nullptr) {
        ::munmap(view_, static_cast<size_t>(size_));
        view_ = nullptr;
    }
    if (file_ >= 0) {
        ::close(file_);  // also drops the flock
        file_ = -1;
    }
}

void MappedFile::setPath(const char* path, u32 sizeLow, u32 sizeHigh) {
    if (mapped_) unmap();
    std::free(path_);
    path_ = path != nullptr ? ::strdup(path) : nullptr;
    size_ = (static_cast<u64>(sizeHigh) << 32) | sizeLow;
}

void* MappedFile::remap(u32 sizeLow, u32 sizeHigh) {
    unmap();
    size_ = (static_cast<u64>(sizeHigh) << 32) | sizeLow;
    return map();
}
