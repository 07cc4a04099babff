// One page file of a database folder: "thdNNNNN.thd" ("%.5d" of its file key).
//
// Layout, little-endian and packed, exactly PAGE_FILE_LENGTH = 1,048,832 (0x100100) bytes:
//   0    16   ChunkHeader {0xEABADABA, ctPageFileHeader 0x401, 0x100, 0}
//   16   4    reserved 0                       |
//   20   2    fileVersion 3                     |
//   22   32   "3.00", zero padded               |
//   54   2    earliestVersion 2                 |  PageFileHeader, 214 bytes,
//   56   32   "2.00", zero padded               |  held in memory exactly as stored
//   88   4    PAGEFILE_MAGIC_NUMBER 0xDABBAD00  |  and rewritten whole
//   92   4    fileKey                           |
//   96   2    firstPageOffset 256               |
//   98   2    pagesUsed 0..256                  |
//   100  2    pageSize 4096                     |
//   102  128  zero                             /
//   230  26   never written (zero since creation)
//   256 + i*4096  slot i (i = 0..255), see page.h
//
// A file is created with its full length really allocated (posix_fallocate), so a later
// page write never meets a full disk. On open the length, the chunk, the magic, the slot
// geometry and the version are checked; a file of the wrong length is set aside under the
// next free "thdNNNNN.cor" name and not used; one with a damaged header or a later version
// keeps its name and is not used either.
//
// The file descriptor is opened on demand and stays open between requests, in the page
// manager's DescriptorCache (bounded; the least recently used descriptor is closed first).
// Every write is a pwrite, unbuffered: its bytes are in the system's file cache when the call
// returns, so a descriptor kept open holds nothing back that a close would have put out, and
// a killed process loses nothing that a closed descriptor would have kept. At the first use
// in each request a cached descriptor is checked against the file (fstat: still linked, still
// full length); a file deleted, replaced by a rename or cut short underneath is noticed and
// the path is opened again (and checked as on every open), so no stale file is served. A
// descriptor the cache closed and that is opened again is compared with the file read before
// (device and inode): another file there drops what was known of the old one, as above.
// Diagnostic texts go to the debugger output only.
#pragma once

#include <array>
#include <list>
#include <string>

#include "platform/os/wintypes.h"

namespace quorlan {

constexpr u32 PAGE_FILE_LENGTH = 0x100100;
constexpr u32 PAGE_FILE_HEADER_AREA = 256;
constexpr u32 PAGE_SIZE = 4096;
constexpr u32 PAGES_PER_FILE = 256;
constexpr u32 PAGEFILE_MAGIC_NUMBER = 0xDABBAD00u;
constexpr u32 PAGE_FILE_HEADER_SIZE = 214;
constexpr u16 PAGE_FILE_VERSION = 3;
constexpr u16 PAGE_FILE_EARLIEST_VERSION = 2;

// Name of the page file with this key ("thd00007.thd").
std::string pageFileName(u32 fileKey);

class PageFile;
struct DiskStat;

// The open descriptors of one folder's page files: at most limit() at a time, the least
// recently used closed first. epoch() changes at every request, so that each cached
// descriptor is checked once per request at its first use.
//
// Every open database has its own cache, used under its own server lock, so one database
// never closes another's descriptors. What they keep together is bounded as well: while the
// page-file descriptors open in the process pass processLimit() (a quarter of the process's
// descriptor limit), a cache that opens one more closes its own least recently used ones,
// down to the one in use.
class DescriptorCache {
public:
    explicit DescriptorCache(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
    ~DescriptorCache();
    DescriptorCache(const DescriptorCache&) = delete;
    DescriptorCache& operator=(const DescriptorCache&) = delete;

    size_t limit() const { return limit_; }
    // Closes the least recently used descriptors beyond the new limit (at least 1).
    void setLimit(size_t limit);
    size_t openCount() const { return lru_.size(); }
    u64 epoch() const { return epoch_; }
    void nextRequest() { ++epoch_; }

    static size_t processLimit();
    static size_t processOpenCount();
    // 0 restores the limit taken from the process's descriptor limit.
    static void setProcessLimitForTesting(size_t limit);

private:
    friend class PageFile;
    void opened(PageFile& file);
    void used(PageFile& file);
    void closed(PageFile& file);
    void trim(const PageFile* keep);

    std::list<PageFile*> lru_;  // most recently used first
    size_t limit_;
    u64 epoch_ = 1;
};

class PageFile {
public:
    // fileKey 0: an existing file whose key is read from its header; any other key: a new
    // file to be created by open().
    PageFile(const std::string& folder, const std::string& name, bool readOnly, u32 fileKey);
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // Creates (key given) or opens and validates (key 0) the file. On false the caller
    // discards the object; a new file that failed has been removed from disk again.
    bool open();
    // Opens the descriptor if it is closed; for an existing file also checks the length
    // (a wrong length sets the file aside as damaged and fails).
    bool openFile(bool creating);
    bool ensureOpen();
    void close();

    // Hands out the next slot: offset = pagesUsed * pageSize + 256, pagesUsed + 1, header
    // rewritten. Refused when full or read-only; a failed rewrite restores the count.
    bool allocatePage(u32& offset);
    // The same without the header rewrite: the count goes out with the next writeHeader
    // (the page manager's commit does it after the slots' bytes). Refused when full or
    // read-only.
    bool allocatePageDeferred(u32& offset);
    bool headerPending() const { return headerPending_; }
    bool writeHeader();
    // True when the slot at this offset still holds the zeros of the file's creation: known
    // for a file this object created, and for the unused slots of an opened file once
    // learnUntouchedSlots has read them (until the file is found changed underneath).
    bool slotUntouched(u32 fileOffset) const;
    // Reads the unused slots once (one read) to learn which of them hold only zeros.
    void learnUntouchedSlots();
    bool readPage(void* buffer, u32 fileOffset, u32 length);
    bool writePartialPage(const void* data, u32 fileOffset, u32 length);
    // The first 64 bytes of each of the first `slots` slots into heads (64 bytes apart), in
    // one read of the file; the rest of each slot is read past, not kept.
    bool readSlotHeads(u8* heads, u32 slots);
    // Makes the data written so far durable (fdatasync), when anything was written.
    bool sync();

    void setReadOnly(bool readOnly);
    // Keeps the descriptor in this cache (null: opened and closed by the caller alone).
    void useDescriptorCache(DescriptorCache* cache) { descriptors_ = cache; }
    // Closes and deletes the file from disk unless read-only. True when it was deleted.
    bool remove();
    // Moves the damaged file to the next free "thdNNNNN.cor"; nothing when read-only.
    void markCorrupt();

    u32 fileKey() const { return fileKey_; }
    const std::string& path() const { return path_; }
    bool isReadOnly() const { return readOnly_; }
    bool isOpen() const { return fd_ >= 0; }
    // Changes whenever the path, opened again, reaches another file than before (found
    // changed underneath, or replaced while its descriptor was closed): what was read through
    // an earlier descriptor is then stale.
    u32 generation() const { return generation_; }
    bool hasHeader() const { return hasHeader_; }
    u16 pagesUsed() const;
    u16 pageSize() const;
    u16 firstPageOffset() const;
    void setPagesUsed(u16 n);
    // The 214 header bytes as held in memory.
    const std::array<u8, PAGE_FILE_HEADER_SIZE>& header() const { return header_; }

private:
    friend class DescriptorCache;
    bool createNew();
    bool openExisting();
    bool stillTheFile();
    void noteIdentity(const DiskStat& st);
    void forgetContents();
    void debug(const char* format) const;

    std::string folder_;
    std::string path_;
    int fd_ = -1;
    u32 fileKey_;
    std::array<u8, PAGE_FILE_HEADER_SIZE> header_{};
    bool hasHeader_ = false;
    bool readOnly_;
    bool unsynced_ = false;
    bool headerPending_ = false;
    // Slots below this index may have been written; those at and above it hold zeros.
    u32 touchedSlots_ = PAGES_PER_FILE;
    bool touchedKnown_ = false;
    DescriptorCache* descriptors_ = nullptr;
    std::list<PageFile*>::iterator lruPos_;
    bool cached_ = false;
    u64 checkedEpoch_ = 0;
    u32 generation_ = 0;
    bool identityKnown_ = false;
    u64 device_ = 0;
    u64 inode_ = 0;
};

}  // namespace quorlan
