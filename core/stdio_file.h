// StdioFile: the one binary file class of the database server, over a C stream.
//
// Fixed-width values are read and written as their native little-endian bytes, one stdio
// call each, so every file of the system is little-endian. Positions are 32-bit signed:
// a position that cannot be had, or lies beyond 2 GiB - 1, makes tell() return -1, and a
// write that would carry the position past 2 GiB - 1 fails instead of producing an offset
// that no longer fits a stored 32-bit field.
//
// Modes are those of fopen, plus the letter 'c' ("commit"): it is removed before the stream
// is opened (the C library here gives it another meaning) and makes flush() write the
// file's data through to the disk with fdatasync.
//
// Every call that touches the stream goes through FileIo, the one seam where tests inject
// failures (EIO, ENOSPC, short writes, a crash at a chosen write) into all file I/O of the
// storage and events layers.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/astring.h"
#include "platform/os/wintypes.h"

// The stream operations of StdioFile. The default forwards to the C library; a test
// installs a subclass that fails chosen calls (set errno and return the failure value) or
// shortens them. `path` is the file's path, so a fault can target one file.
class FileIo {
public:
    virtual ~FileIo() = default;
    virtual std::FILE* open(const char* path, const char* mode);
    // Like freopen: the old stream is closed in every case; null on failure.
    virtual std::FILE* reopen(const char* path, const char* mode, std::FILE* stream);
    virtual std::size_t read(const char* path, std::FILE* stream, void* out, std::size_t n);
    virtual std::size_t write(const char* path, std::FILE* stream, const void* p, std::size_t n);
    // fflush; 0 on success.
    virtual int flush(const char* path, std::FILE* stream);
    // Forces written data to the disk (fdatasync); 0 on success.
    virtual int sync(const char* path, std::FILE* stream);
};

// Installs the FileIo of every StdioFile of the process and returns the previous one; null
// restores the C library. Tests install theirs before opening files and restore it after.
FileIo* SetFileIo(FileIo* io);

class StdioFile {
public:
    // Opens path; a null mode means "rb+" (read and write an existing file), falling back to
    // "wb+" (create) when that fails. A given mode has no fallback. isOpen() tells the result.
    StdioFile(const char* path, const char* mode);
    ~StdioFile();
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    bool isOpen() const { return isOpen_; }
    const AString& path() const { return path_; }
    // errno of the last failed operation (0 when none failed).
    int lastError() const { return lastError_; }

    void close();
    // fflush, then fdatasync when the mode carried 'c'; false when not open or either fails.
    bool flush();
    // fflush, then fdatasync whatever the mode; false when not open or either fails.
    bool sync();
    // The current position; -1 when it cannot be had, lies beyond 2 GiB - 1 or the file is
    // not open.
    i32 tell();
    bool seek(i32 pos);
    bool rewind() { return seek(0); }
    // false also when the end lies beyond 2 GiB - 1.
    bool seekEnd();
    // true when not open or the file has no bytes; only probes (and restores) the position
    // when it is 0.
    bool isEmpty();

    bool read8(void* out) { return readBytes(out, 1); }
    bool read16(void* out) { return readBytes(out, 2); }
    bool read32(void* out) { return readBytes(out, 4); }
    bool read64(void* out) { return readBytes(out, 8); }
    // true only when all n bytes were read.
    bool readBytes(void* out, u32 n);

    bool write8(u8 v) { return writeBytes(&v, 1); }
    bool write16(u16 v) { return writeBytes(&v, 2); }
    bool write32(u32 v) { return writeBytes(&v, 4); }
    bool write64(u64 v) { return writeBytes(&v, 8); }
    // true only when all n bytes were written; n = 0 writes nothing and succeeds.
    bool writeBytes(const void* p, u32 n);
    // The characters of s without the terminator.
    bool writeCString(const char* s);

    // Closes and opens the same path with another mode (null: "rb+"), like freopen; only
    // for an open file with a path. A failure leaves the file closed.
    bool reopen(const char* mode);

private:
    bool openStream(const char* mode);
    bool fail(int err);
    // The stream position, from the cache when it is known (ftello costs a system call).
    i64 position();

    std::FILE* stream_ = nullptr;
    bool isOpen_ = false;
    bool commit_ = false;
    bool append_ = false;  // writes go to the end: the position is never cached
    i64 position_ = -1;    // cached stream position; -1 unknown
    int lastError_ = 0;
    AString path_;
};
