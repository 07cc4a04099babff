/*
 * Wraps a C stream with a cached position, a size limit on writes and a record of the last errno.
 * Opening strips the commit letter from the mode and sets the state that the other operations test
 * before they touch the stream. Complete reads and writes advance the cached position; a partial
 * one marks it unknown, so the next query asks the C library. A caller that switches between
 * reading and writing must seek in between, as C update streams require.
 */
#include "core/stdio_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr std::size_t kMaxMode = 19;
constexpr i64 kMaxPosition = INT32_MAX;

FileIo g_defaultIo;
std::atomic<FileIo*> g_io{nullptr};

FileIo& io() {
    FileIo* p = g_io.load(std::memory_order_acquire);
    return p ? *p : g_defaultIo;
}

// Copies mode without the commit letter 'c'; false when it is longer than a mode may be.
bool translateMode(const char* mode, char (&out)[kMaxMode + 1], bool& commit) {
    std::size_t len = std::strlen(mode);
    // The limit counts the letter 'c' too, and it guarantees that out has room for the text and
    // its terminator. For example, "rb+c" yields "rb+" with commit set.
    if (len > kMaxMode) return false;
    std::size_t k = 0;
    commit = false;
    for (std::size_t i = 0; i < len; ++i) {
        if (mode[i] == 'c') {
            commit = true;
        } else {
            out[k++] = mode[i];
        }
    }
    out[k] = 0;
    return true;
}

}  // namespace

std::FILE* FileIo::open(const char* path, const char* mode) { return std::fopen(path, mode); }

// Close, then open: what freopen does, without the stream object that glibc's freopen
// leaves behind when the second step fails.
std::FILE* FileIo::reopen(const char* path, const char* mode, std::FILE* stream) {
    std::fclose(stream);
    return std::fopen(path, mode);
}

std::size_t FileIo::read(const char*, std::FILE* stream, void* out, std::size_t n) {
    return std::fread(out, 1, n, stream);
}

std::size_t FileIo::write(const char*, std::FILE* stream, const void* p, std::size_t n) {
    return std::fwrite(p, 1, n, stream);
}

int FileIo::flush(const char*, std::FILE* stream) { return std::fflush(stream); }

// fdatasync sees what the kernel holds, not the stream's own buffer, so a flush must come first.
int FileIo::sync(const char*, std::FILE* stream) { return ::fdatasync(fileno(stream)); }

FileIo* SetFileIo(FileIo* p) { return g_io.exchange(p, std::memory_order_acq_rel); }

StdioFile::StdioFile(const char* path, const char* mode) : path_(path) {
    if (path_.empty()) {
        lastError_ = ENOENT;
        return;
    }
    if (openStream(mode ? mode : "rb+")) return;
    if (!mode) openStream("wb+");
}

StdioFile::~StdioFile() { close(); }

bool StdioFile::fail(int err) {
    // A failure without an errno is stored as EIO, because readBytes uses 0 to report the end of
    // the file.
    lastError_ = err ? err : EIO;
    return false;
}

bool StdioFile::openStream(const char* mode) {
    char m[kMaxMode + 1];
    bool commit = false;
    if (!translateMode(mode, m, commit)) return fail(EINVAL);
    errno = 0;
    stream_ = io().open(path_.c_str(), m);
    if (!stream_) return fail(errno);
    isOpen_ = true;
    commit_ = commit;
    append_ = std::strchr(m, 'a') != nullptr;
    position_ = append_ ? -1 : 0;
    lastError_ = 0;
    return true;
}

i64 StdioFile::position() {
    if (position_ < 0 || append_) position_ = ftello(stream_);
    return position_;
}

void StdioFile::close() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    isOpen_ = false;
    position_ = -1;
}

bool StdioFile::flush() {
    if (!isOpen_) return false;
    errno = 0;
    if (io().flush(path_.c_str(), stream_) != 0) return fail(errno);
    if (commit_ && io().sync(path_.c_str(), stream_) != 0) return fail(errno);
    return true;
}

bool StdioFile::sync() {
    if (!isOpen_) return false;
    errno = 0;
    if (io().flush(path_.c_str(), stream_) != 0) return fail(errno);
    if (io().sync(path_.c_str(), stream_) != 0) return fail(errno);
    return true;
}

i32 StdioFile::tell() {
    if (!isOpen_) return -1;
    i64 pos = position();
    if (pos < 0) {
        fail(errno);
        return -1;
    }
    if (pos > kMaxPosition) {
        fail(EOVERFLOW);
        return -1;
    }
    return static_cast<i32>(pos);
}

bool StdioFile::seek(i32 pos) {
    if (!isOpen_) return false;
    if (fseeko(stream_, static_cast<off_t>(pos), SEEK_SET) != 0) {
        position_ = -1;
        return fail(errno);
    }
    position_ = pos;
    return true;
}

bool StdioFile::seekEnd() {
    if (!isOpen_) return false;
    // Forgotten first, so that position() below asks the library for the real end, and a failed
    // seek leaves no stale value.
    position_ = -1;
    if (fseeko(stream_, 0, SEEK_END) != 0) return fail(errno);
    if (position() > kMaxPosition) return fail(EOVERFLOW);
    return true;
}

// A position other than 0 answers false without moving. From 0, an end that is also at 0 means no
// bytes; otherwise the position goes back to the start.
bool StdioFile::isEmpty() {
    if (!isOpen_) return true;
    if (tell() != 0) return false;
    if (seekEnd() && tell() == 0) return true;
    rewind();
    return false;
}

bool StdioFile::readBytes(void* out, u32 n) {
    if (!isOpen_) return false;
    if (n == 0) return true;
    errno = 0;
    std::size_t got = io().read(path_.c_str(), stream_, out, n);
    if (got == n) {
        if (position_ >= 0) position_ += n;
        return true;
    }
    // A short read leaves the cached position out of date. No stream error and no errno means the
    // end of the file, which callers tell from a fault by lastError() being 0.
    position_ = -1;
    if (std::ferror(stream_) || errno) return fail(errno);
    lastError_ = 0;  // end of file
    return false;
}

bool StdioFile::writeBytes(const void* p, u32 n) {
    if (!isOpen_) return false;
    if (n == 0) return true;
    i64 pos = position();
    if (pos < 0) return fail(errno);
    // Checked before anything is written: at 2147483640, 7 bytes end at exactly 2147483647 and
    // pass, while 8 fail with EFBIG and leave the file untouched.
    if (pos + static_cast<i64>(n) > kMaxPosition) return fail(EFBIG);
    errno = 0;
    std::size_t put = io().write(path_.c_str(), stream_, p, n);
    if (put != n) {
        position_ = -1;
        return fail(errno);
    }
    position_ = pos + n;
    return true;
}

bool StdioFile::writeCString(const char* s) {
    if (!s) return isOpen_;
    std::size_t len = std::strlen(s);
    if (len > UINT32_MAX) return fail(EFBIG);
    return writeBytes(s, static_cast<u32>(len));
}

bool StdioFile::reopen(const char* mode) {
    if (!isOpen_ || path_.empty()) return false;
    char m[kMaxMode + 1];
    bool commit = false;
    if (!translateMode(mode ? mode : "rb+", m, commit)) {
        // Closes first so that a refused mode, like a failed open, leaves the file closed; close()
        // does not touch lastError_, which fail() then sets.
        close();
        return fail(EINVAL);
    }
    errno = 0;
    stream_ = io().reopen(path_.c_str(), m, stream_);
    if (!stream_) {
        isOpen_ = false;
        return fail(errno);
    }
    commit_ = commit;
    append_ = std::strchr(m, 'a') != nullptr;
    position_ = append_ ? -1 : 0;
    return true;
}
