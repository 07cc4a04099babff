// Helpers of the storage tests: a DiskIo that injects faults, a small stand-in for the
// trace catalogue, and byte builders for hand-made file images.
#pragma once

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/chunk.h"
#include "storage/disk_io.h"
#include "storage/page_file.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

namespace storagetest {

using namespace quorlan;

// Fails chosen calls: after `skip` successful calls of the kind, the next `times` calls fail
// with `error`. A short write writes `shortBytes` bytes for real and reports them; its
// continuation then fails with `error`.
class FaultyDiskIo : public DiskIo {
public:
    enum Op { OPEN, PREAD, PWRITE, FDATASYNC, FSYNC, FALLOCATE, FSTAT, RENAME, UNLINK, SYNCFOLDER, OP_COUNT };
    struct Rule {
        int skip = 0;
        int times = 0;
        int error = 0;
        long shortBytes = -1;
    };

    void failNext(Op op, int error, int skip = 0, int times = 1) { rules_[op] = Rule{skip, times, error, -1}; }
    void shortWrite(size_t bytes, int errorAfter, int skip = 0) {
        rules_[PWRITE] = Rule{skip, 2, errorAfter, static_cast<long>(bytes)};
    }
    void clear() {
        for (auto& r : rules_) r = Rule{};
    }
    int calls(Op op) const { return calls_[op]; }
    int failures() const { return failures_; }

    int open(const std::string& path, int flags, mode_t mode) override {
        if (int e = hit(OPEN)) return e;
        return DiskIo::open(path, flags, mode);
    }
    ssize_t pread(int fd, void* b, size_t n, i64 off) override {
        if (int e = hit(PREAD)) return e;
        return DiskIo::pread(fd, b, n, off);
    }
    ssize_t pwrite(int fd, const void* d, size_t n, i64 off) override {
        Rule& r = rules_[PWRITE];
        ++calls_[PWRITE];
        if (r.times > 0 && r.skip-- <= 0) {
            --r.times;
            if (r.shortBytes >= 0) {
                size_t k = std::min(n, static_cast<size_t>(r.shortBytes));
                r.shortBytes = -1;
                ++failures_;
                return k == 0 ? -r.error : DiskIo::pwrite(fd, d, k, off);
            }
            ++failures_;
            return -r.error;
        }
        return DiskIo::pwrite(fd, d, n, off);
    }
    int fdatasync(int fd) override {
        if (int e = hit(FDATASYNC)) return e;
        return DiskIo::fdatasync(fd);
    }
    int fsync(int fd) override {
        if (int e = hit(FSYNC)) return e;
        return DiskIo::fsync(fd);
    }
    int fallocate(int fd, i64 off, i64 len) override {
        if (int e = hit(FALLOCATE)) return e;
        return DiskIo::fallocate(fd, off, len);
    }
    int fstat(int fd, DiskStat& out) override {
        if (int e = hit(FSTAT)) return e;
        return DiskIo::fstat(fd, out);
    }
    int rename(const std::string& a, const std::string& b, bool noReplace) override {
        if (int e = hit(RENAME)) return e;
        return DiskIo::rename(a, b, noReplace);
    }
    int unlink(const std::string& p) override {
        if (int e = hit(UNLINK)) return e;
        return DiskIo::unlink(p);
    }
    int syncFolder(const std::string& f) override {
        if (int e = hit(SYNCFOLDER)) return e;
        return DiskIo::syncFolder(f);
    }

private:
    int hit(Op op) {
        ++calls_[op];
        Rule& r = rules_[op];
        if (r.times > 0 && r.skip-- <= 0) {
            --r.times;
            ++failures_;
            return -r.error;
        }
        return 0;
    }
    Rule rules_[OP_COUNT];
    int calls_[OP_COUNT] = {};
    int failures_ = 0;
};

// A catalogue of traces by key, with recorded calls.
class FakeCatalogue : public TraceCatalogue {
public:
    std::map<u32, Thread*> threads;
    int dirtyMarks = 0;
    int passes[2] = {0, 0};
    bool acceptRename = true;
    std::function<int(bool)> ageing;  // optional behaviour of the ageing passes
    std::vector<std::pair<u32, u32>> pagesRead;

    int deallocateOldPages(bool force) override {
        ++passes[force ? 1 : 0];
        return ageing ? ageing(force) : 0;
    }
    Thread* findThread(u32 key) override {
        auto it = threads.find(key);
        return it == threads.end() ? nullptr : it->second;
    }
    bool readPage(PageFile& file, u32 offset) override {
        pagesRead.emplace_back(file.fileKey(), offset);
        return true;
    }
    void markCatalogueDirty() override { ++dirtyMarks; }
    bool renameThread(Thread&, const wchar16*) override { return acceptRename; }
};

// Little-endian byte builder for fixtures.
struct Bytes {
    std::vector<u8> v;
    Bytes& u8_(u8 x) {
        v.push_back(x);
        return *this;
    }
    Bytes& u16_(u16 x) { return raw(&x, 2); }
    Bytes& u32_(u32 x) { return raw(&x, 4); }
    Bytes& u64_(u64 x) { return raw(&x, 8); }
    Bytes& i64_(i64 x) { return raw(&x, 8); }
    Bytes& str(const char* s) { return raw(s, std::strlen(s)); }
    Bytes& zeros(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        const u8* b = static_cast<const u8*>(p);
        v.insert(v.end(), b, b + n);
        return *this;
    }
    Bytes& chunk(u32 tag, u32 length) { return u32_(CHUNK_MAGIC_NUMBER).u32_(tag).u32_(length).u32_(0); }
    std::string s() const { return std::string(v.begin(), v.end()); }
};

// The first 256 bytes of a page file as created: chunk, header, zero tail.
inline std::vector<u8> pageFileHeaderFixture(u32 fileKey, u16 pagesUsed) {
    Bytes b;
    b.chunk(0x401, 0x100).u32_(0).u16_(3).str("3.00").zeros(28).u16_(2).str("2.00").zeros(28);
    b.u32_(0xDABBAD00u).u32_(fileKey).u16_(256).u16_(pagesUsed).u16_(4096).zeros(128).zeros(26);
    return b.v;
}

// A 64-byte slot head: chunk {0x303, length} and the 48-byte page header.
inline std::vector<u8> slotHeadFixture(u32 length, u16 flags, u32 traceKey, u32 nameCrc, u32 pageNumber,
                                       u32 metablockKey, u16 recordCount, i64 first, u16 firstTie, i64 last,
                                       u16 traceFlags, u64 lifespan) {
    Bytes b;
    b.chunk(0x303, length).u16_(flags).u32_(traceKey).u32_(nameCrc).u32_(pageNumber).u32_(metablockKey);
    b.u16_(recordCount).i64_(first).u16_(firstTie).i64_(last).u16_(traceFlags).u64_(lifespan);
    return b.v;
}

// One record of `length` bytes whose header carries that length at +5.
inline std::vector<u8> recordFixture(u16 length, u8 fill) {
    std::vector<u8> r(std::max<u16>(length, 7), fill);  // room for the length field
    r[5] = static_cast<u8>(length);
    r[6] = static_cast<u8>(length >> 8);
    return r;
}

}  // namespace storagetest
