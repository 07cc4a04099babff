/*
 * Turns a TdxImage into the bytes of the page index and back, without doing any file access
 * itself. Encoding appends little-endian fields through Writer: the header first, then the traces
 * with their nested metablocks and page records, then the free list. Decoding walks the same order
 * with Reader, whose reads return false rather than pass the end. Each count is compared with the
 * bytes left before a vector is sized from it. The free list has no count of its own, so it must
 * come last and takes whatever remains. Encoder and decoder must change together.
 */
#include "storage/tdx_file.h"

#include <cstring>

namespace quorlan {

namespace {

// Appends to a vector it only refers to, so the vector must outlive the writer and keeps whatever
// it held before.
class Writer {
public:
    explicit Writer(std::vector<u8>& out) : out_(out) {}
    void u16v(u16 v) { put(v, 2); }
    void u32v(u32 v) { put(v, 4); }
    void i64v(i64 v) { put(static_cast<u64>(v), 8); }
    void bytes(const void* p, std::size_t n) {
        const u8* b = static_cast<const u8*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // Fills a field of exactly n bytes: "3.00" with n 32 gives 4 characters and 28 zeros. The text
    // may not be longer than n, because n - len is unsigned.
    void padded(const char* s, std::size_t n) {
        std::size_t len = std::strlen(s);
        bytes(s, len);
        out_.insert(out_.end(), n - len, 0);
    }

private:
    // Lowest byte first, whatever the byte order of the host: 0x0201 with n 2 appends 01, then 02.
    void put(u64 v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<u8>(v >> (8 * i)));
    }
    std::vector<u8>& out_;
};

// Every read is bounded by the end of the file.
class Reader {
public:
    Reader(const u8* p, std::size_t n) : p_(p), end_(p + n) {}
    // p_ never passes end_, so the difference is not negative and the cast keeps its value.
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    bool u16v(u16& v) { return get(v); }
    bool u32v(u32& v) { return get(v); }
    bool i32v(i32& v) {
        u32 u;
        if (!get(u)) return false;
        v = static_cast<i32>(u);
        return true;
    }
    bool i64v(i64& v) {
        u64 u;
        if (!get(u)) return false;
        v = static_cast<i64>(u);
        return true;
    }
    bool bytes(void* out, std::size_t n) {
        if (left() < n) return false;
        std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        p_ += n;
        return true;
    }

private:
    // Builds the value byte by byte, which needs no alignment of p_: bytes 03 02 give 0x0203. On a
    // short read both v and the position stay as they were.
    template <class T>
    bool get(T& v) {
        if (left() < sizeof(T)) return false;
        u64 x = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<u64>(p_[i]) << (8 * i);
        v = static_cast<T>(x);
        p_ += sizeof(T);
        return true;
    }
    const u8* p_;
    const u8* end_;
};

}  // namespace

// Appends 96 bytes. The fields before dbStamp take 16 + 2 + 32 + 2 + 32 + 4 = 88 bytes, so the
// stamp lands at TDX_STAMP_OFFSET only when out was empty.
void encodeTdxHeader(u32 dbStamp, u32 threadCount, std::vector<u8>& out) {
    Writer w(out);
    w.u32v(CHUNK_MAGIC_NUMBER);
    w.u32v(ctTdxHeader);
    w.u32v(TDX_HEADER_LENGTH);
    w.u32v(0);
    w.u16v(TDX_FILE_VERSION);
    w.padded("3.00", 32);
    w.u16v(TDX_EARLIEST_VERSION);
    w.padded("2.00", 32);
    w.u32v(TDXFILE_MAGIC_NUMBER);
    w.u32v(dbStamp);
    w.u32v(threadCount);
}

// dbStamp and threadCount are filled before the checks run, so they may be set even when the
// result is false; use them only on true.
bool decodeTdxHeader(const u8* data, std::size_t size, u32& dbStamp, u32& threadCount, std::string& why) {
    why.clear();
    Reader r(data, size);
    u32 magic, tag, length, reserved, tdxMagic;
    u16 fileVersion, earliest;
    if (size == 0) {
        why = "the index is empty";
        return false;
    }
    // The chain stops at the first short read. Passing it proves that all 96 header bytes exist,
    // which decodeTdx relies on.
    if (!r.u32v(magic) || !r.u32v(tag) || !r.u32v(length) || !r.u32v(reserved) || !r.u16v(fileVersion) ||
        !r.skip(32) || !r.u16v(earliest) || !r.skip(32) || !r.u32v(tdxMagic) || !r.u32v(dbStamp) ||
        !r.u32v(threadCount)) {
        why = "the index header is cut short";
        return false;
    }
    const char* refused = nullptr;
    // The first mismatch gives the reason. A header from encodeTdxHeader passes both version
    // tests, with earliest 2 and fileVersion 3.
    if (tag != ctTdxHeader) refused = "the index header has a wrong tag";
    else if (length != TDX_HEADER_LENGTH) refused = "the index header has a wrong length";
    else if (earliest > 3) refused = "the index needs a later version";
    else if (tdxMagic != TDXFILE_MAGIC_NUMBER) refused = "the index has a wrong magic number";
    else if (fileVersion < 3) refused = "the index has an old version";
    if (refused) {
        why = refused;
        return false;
    }
    return true;
}

std::vector<u8> encodeTdx(const TdxImage& image) {
    std::vector<u8> out;
    encodeTdxHeader(image.dbStamp, static_cast<u32>(image.traces.size()), out);
    Writer w(out);
    // Traces, metablocks, pages and free records go out in the order they stand in image; nothing
    // is sorted here, so the caller must supply them in file order.
    for (const TdxTrace& t : image.traces) {
        w.u32v(t.key);
        w.u32v(static_cast<u32>(t.metablocks.size()));
        for (const TdxMetablock& m : t.metablocks) {
            w.u32v(static_cast<u32>(m.metablockKey));
            w.u32v(static_cast<u32>(m.pages.size()));
            w.i64v(m.firstTime);
            w.i64v(m.lastTime);
            w.bytes(m.guid, sizeof m.guid);
            for (const TdxPageRecord& p : m.pages) {
                w.u32v(p.fileKey);
                w.u32v(p.offset);
                w.i64v(p.first);
                w.u32v(p.pageNumber);
                w.u16v(p.firstTie);
                w.i64v(p.last);
                w.u16v(p.usedLength);
            }
        }
    }
    for (const TdxFreeRecord& f : image.freeList) {
        w.u32v(f.fileKey);
        w.u32v(f.offset);
    }
    return out;
}

bool decodeTdx(const u8* data, std::size_t size, TdxImage& image, std::string& why) {
    // Drops earlier contents, but a later failure leaves the part read so far in image.
    image = TdxImage();
    u32 count = 0;
    if (!decodeTdxHeader(data, size, image.dbStamp, count, why)) return false;
    // The header was read in full, so size is at least 96 and the subtraction cannot wrap.
    Reader r(data + TDX_HEADER_SIZE, size - TDX_HEADER_SIZE);
    // Each trace entry takes at least 8 bytes: a count beyond what the file can hold is
    // damage, and is refused before anything is reserved for it.
    if (count > r.left() / 8) {
        why = "the index lists more traces than it holds";
        return false;
    }
    image.traces.resize(count);
    for (TdxTrace& t : image.traces) {
        u32 metablocks;
        // Division avoids an overflowing product: with 100 bytes left, at most 100 / 40 = 2
        // metablocks are accepted.
        if (!r.u32v(t.key) || !r.u32v(metablocks) || metablocks > r.left() / TDX_METABLOCK_HEADER_SIZE) {
            why = "a trace entry of the index is cut short";
            return false;
        }
        t.metablocks.resize(metablocks);
        for (TdxMetablock& m : t.metablocks) {
            i32 pageCount;
            // The sign of pageCount is tested before its cast to u32, and the GUID is read before
            // left() is taken, so the limit counts only the bytes after this metablock header.
            if (!r.i32v(m.metablockKey) || !r.i32v(pageCount) || !r.i64v(m.firstTime) || !r.i64v(m.lastTime) ||
                !r.bytes(m.guid, sizeof m.guid) || pageCount < 0 ||
                static_cast<u32>(pageCount) > r.left() / TDX_PAGE_RECORD_SIZE) {
                why = "a metablock of the index is cut short";
                return false;
            }
            m.pages.resize(static_cast<u32>(pageCount));
            for (TdxPageRecord& p : m.pages) {
                if (!r.u32v(p.fileKey) || !r.u32v(p.offset) || !r.i64v(p.first) || !r.u32v(p.pageNumber) ||
                    !r.u16v(p.firstTie) || !r.i64v(p.last) || !r.u16v(p.usedLength)) {
                    why = "a page record of the index is cut short";
                    return false;
                }
            }
        }
    }
    // With 20 bytes left the remainder is 4 and the index is refused; with 24 the list gets 3
    // records.
    if (r.left() % TDX_FREE_RECORD_SIZE != 0) {
        why = "the free list of the index is cut short";
        return false;
    }
    image.freeList.resize(r.left() / TDX_FREE_RECORD_SIZE);
    for (TdxFreeRecord& f : image.freeList) {
        // These reads cannot fail, since the list was sized from the bytes left.
        r.u32v(f.fileKey);
        r.u32v(f.offset);
    }
    return true;
}

}  // namespace quorlan
