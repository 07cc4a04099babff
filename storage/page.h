// One 4096-byte slot of a page file and the in-memory page object that stands for it.
//
// Slot layout (offsets from the start of the slot, little-endian, packed):
//   0   16  ChunkHeader {0xEABADABA, ctPageHeader 0x303, length = bytes in use (64 for a page
//           without records, at most 4096), 0}
//   16  2   flags, bit 0 PAGE_GAP_FLAG: the page numbered just before this one is missing  |
//   18  4   traceKey (0 = slot free)                                                      |
//   22  4   nameCrc, CRC-32 of the owning trace's UTF-16LE name                           |
//   26  4   pageNumber within the metablock (1, 2, 3, ...)                                | PageHeader,
//   30  4   metablockKey (0 = slot free)                                                  | 48 bytes
//   34  2   recordCount                                                                   |
//   36  8   first, i64 FILETIME of the first record                                       |
//   44  2   firstTie                                                                      |
//   46  8   last, i64 FILETIME of the last record                                         |
//   54  2   traceFlags (the trace's flags when the page was started)                      |
//   56  8   lifespan (the trace's lifespan when the page was started)                     /
//   64  ... records back to back; each begins with a 15-byte header whose u16 at +5 is the
//           length of the whole record
//
// The writer (a client) maintains the chunk length, recordCount, first, firstTie, last and
// the records; the server owns the rest. The engine only walks records by their lengths.
//
// Every write into a slot goes through its Page. A page that is written keeps an image of its
// whole slot in memory (read once, at its first write), so the write path needs no
// read-back and reads of a page being written are served from memory. The page manager
// bounds the number of images (least recently used dropped first). Inside a write batch
// (PageWriteBatch, one per request) the writes of a WRITE request only go into the image and
// the page's dirty range; the batch's commit puts that range into the file, before the reply,
// as one pwrite per 4 KiB file page it touches (see Page::commit). The files are not written
// through a shared mapping, although that would save the system call: a page file cut short
// underneath would end the whole server with SIGBUS at the next touch of the mapping, where a
// pwrite only fails.
#pragma once

#include <array>
#include <memory>

#include "platform/os/wintypes.h"
#include "storage/initial_page_info.h"
#include "storage/page_file.h"

class StdioFile;

namespace quorlan {

class PageFile;
class PageManager;

constexpr u16 PAGE_GAP_FLAG = 0x0001;
constexpr u16 PAGE_RECORDS_OFFSET = 64;
constexpr u16 PAGE_HEADER_SIZE = 48;
constexpr u16 RECORD_HEADER_SIZE = 15;
constexpr u16 RECORD_LENGTH_OFFSET = 5;
constexpr u16 PAGE_LENGTH_DAMAGED = 0xFFFF;
constexpr u32 PAGE_RECORD_SIZE = 32;
// Offsets in the slot of the fields the engine itself checks or repairs.
constexpr u16 PAGE_NUMBER_OFFSET = 26;
constexpr u16 RECORD_COUNT_OFFSET = 34;

struct PageHeader {
    u16 flags = 0;
    u32 traceKey = 0;
    u32 nameCrc = 0;
    u32 pageNumber = 0;
    u32 metablockKey = 0;
    u16 recordCount = 0;
    i64 first = 0;
    u16 firstTie = 0;
    i64 last = 0;
    u16 traceFlags = 0;
    u64 lifespan = 0;

    static PageHeader decode(const u8* p48);
    void encode(u8* p48) const;
};

// A page as listed in the page index: u32 fileKey (0 = no file), u32 offset, i64 first,
// u32 pageNumber, u16 firstTie, i64 last, u16 usedLength.
struct PageRecord {
    u32 fileKey = 0;
    u32 offset = 0;
    i64 first = 0;
    u32 pageNumber = 0;
    u16 firstTie = 0;
    i64 last = 0;
    u16 usedLength = 0;

    static PageRecord decode(const u8* p32);
    void encode(u8* p32) const;
};

// True for a slot chunk the engine accepts: magic, tag 0x303, 64 <= length <= 4096.
bool isValidPageChunk(const u8* chunk16);

class Page {
public:
    // A page on a new slot from the page manager; valid() tells whether one was had.
    Page(PageManager* pageManager, bool noDealloc);
    // A page object for a known slot: valid, usedLength 4096, times 0.
    Page(PageManager* pageManager, PageFile* file, u32 offset);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    bool initFromHeader(const PageHeader& header);
    // The same from the slot's 4096 bytes as read (recovery): nothing is read again.
    bool initFromSlot(const PageHeader& header, const u8* slot);
    bool initFromRecord(const PageRecord& record);

    bool read(void* buffer, u16 offsetInPage, u16 length);
    bool write(const void* data, u16 offsetInPage, u16 length);
    // The write path of WRITE requests: refused when it would pass the end of the slot or
    // leave the slot's chunk invalid (checked before anything is written); afterwards the
    // object's times and number follow the slot header.
    bool writeToPage(const void* data, u16 offsetInPage, u16 length);
    bool initialize(const PageHeader& header);
    // Fills a slot just handed out (whose old bytes count for nothing) with the first `used`
    // bytes of a whole page, without reading the slot: the records first, then the head that
    // counts them, so that a killed process leaves either the slot as it was or the page
    // whole. Refused, with nothing written, when the head is not a valid page chunk.
    // Afterwards the object's times, number and used length follow the head written.
    bool writeNewSlot(const u8* bytes, u16 used);
    // The same inside a write batch, for a slot that still holds the zeros of its file's
    // creation: the whole slot (the page's bytes, zeros after them) is staged in the image
    // and goes out at the commit, next to the other new slots staged beside it (see
    // PageManager::commitWrites).
    bool stageNewSlot(const u8* bytes, u16 used);

    // Record walk: the offset past the last record, 64 without records; 0xFFFF when the slot
    // cannot be read or its records run past the slot. Never writes to disk.
    u16 usedLength();
    // The same walk, but a damaged page gives the end of its last whole record and sets
    // damaged; a slot that cannot be read gives 0xFFFF.
    u16 salvagedLength(bool& damaged);
    u16 lastRecordOffset(bool& error);
    // first, firstTie, and the count and end of the whole records present.
    bool getInfo(InitialPageInfo& info);
    // Makes the slot's used length and record count those of its whole records (a write cut
    // short can leave either ahead of them); writes only when they differ. False when the
    // slot cannot be read or written.
    bool repairRecords();
    bool markGap(bool set = true);
    bool clearOwner();
    bool readHeader(PageHeader& header);
    bool writeHeaderFields(const PageHeader& header);

    // The 32-byte index record of this page.
    PageRecord record() const;
    // Writes it; true when all 32 bytes were written.
    bool serialize(StdioFile& file) const;
    // Puts the bytes staged in the image into the file: the dirty range in one pwrite per
    // 4 KiB file page it touches. False when a write failed (the image is then dropped, and
    // the file is what the page holds).
    bool commit();
    bool hasStagedWrites() const { return image_ && image_->dirtyEnd > image_->dirtyBegin; }
    bool hasStagedNewSlot() const { return hasStagedWrites() && image_->newSlot; }
    // Forgets the image, staged bytes and all, without writing anything (the page manager's
    // commit wrote them itself, or could not).
    void dropImage();
    // Commits and forgets the slot image (the next write reads it again).
    void dropCache();
    // Points the object at another slot (compaction).
    void moveTo(PageFile* file, u32 offset);

    bool valid() const { return valid_; }
    PageFile* file() const { return file_; }
    u32 fileKey() const;
    u32 offset() const { return offset_; }
    u16 storedUsedLength() const { return usedLength_; }
    void setUsedLength(u16 n) { usedLength_ = n; }
    i64 first() const { return first_; }
    i64 last() const { return last_; }
    u16 firstTie() const { return firstTie_; }
    u32 pageNumber() const { return pageNumber_; }
    void setPageNumber(u32 n) { pageNumber_ = n; }
    // True when the last walk found records running past the slot.
    bool damaged() const { return damaged_; }

    // The slot image and its place in the page manager's list of images (least recently
    // used last). [dirtyBegin, dirtyEnd) are the bytes staged but not yet in the file.
    struct Image {
        std::array<u8, PAGE_SIZE> bytes;
        Page* newer = nullptr;
        Page* older = nullptr;
        u16 dirtyBegin = 0;
        u16 dirtyEnd = 0;
        u32 generation = 0;  // of the page file when the image was read
        // Staged whole over a slot that holds zeros in the file (stageNewSlot): until the
        // commit, the slot's head in the file is zeros.
        bool newSlot = false;
    };
    Image* image() const { return image_.get(); }

private:
    Image* loadImage();
    // The image, when it still shows the file at the path (checked once per request).
    Image* currentImage();
    void stage(const void* data, u16 offsetInPage, u16 length);
    int walk(u16 count, u16& end, bool& damaged, u16* lastStart, u16* whole);
    static void walkBody(const u8* body, u16 count, u16& end, bool& damaged, u16* lastStart, u16* whole);
    // The header fields the page object keeps: first and last time, first tie, number.
    void takeHeader(const PageHeader& header);
    bool takeLength(u16 used);
    // Takes the used length and the header fields of a slot written whole from bytes.
    void takeSlot(const u8* bytes, u16 used);
    void reportDamage(u16 end) const;

    PageManager* pageManager_;
    PageFile* file_ = nullptr;
    std::unique_ptr<Image> image_;
    i64 first_ = 0;
    i64 last_ = 0;
    u32 offset_ = 0;
    u32 pageNumber_ = 0;
    u16 usedLength_ = 0;
    u16 firstTie_ = 0;
    bool valid_ = false;
    bool damaged_ = false;
};

// A page as a numbered member of a metablock.
using OrderedPage = Page;

// Order of pages found by recovery: first ascending, equal first by firstTie descending.
bool pageOrderLess(const Page* a, const Page* b);

}  // namespace quorlan
