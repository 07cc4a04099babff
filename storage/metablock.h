// A metablock: one run of numbered pages (1, 2, 3, ...) that one writer filled one after
// the other, with the time range they cover, and its identity.
//
// MetablockIdentity, 23 bytes inside a trace's catalogue record:
//   u16 version (7 = 0x1 GUID | 0x2 archive flag | 0x4 page counter) · 16-byte GUID ·
//   u8 archived · u32 pageCounter (present only with bit 0x4; the older form is 19 bytes).
//   The reader requires bits 0x1 and 0x2. The writer always writes the 23-byte form with
//   version 7, also for an identity that was read in the older form.
// MetablockHeader, 40 bytes, ahead of the metablock's PageRecords in the page index:
//   i32 metablockKey · i32 pageCount · i64 firstTime · i64 lastTime · 16-byte GUID.
// PageTableEntry, 24 bytes: u32 7 · u32 pageNumber · i64 first · i64 last.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/os/wintypes.h"
#include "storage/guid.h"
#include "storage/initial_page_info.h"
#include "storage/page.h"

namespace quorlan {

class PageManager;
class Thread;
class TraceCatalogue;
}  // namespace quorlan
class StdioFile;
namespace quorlan {

constexpr u16 METABLOCK_IDENTITY_VERSION = 7;
constexpr u32 METABLOCK_IDENTITY_SIZE = 23;
constexpr u32 METABLOCK_IDENTITY_SIZE_NO_COUNTER = 19;
constexpr u32 METABLOCK_HEADER_SIZE = 40;

struct MetablockIdentity {
    Guid guid{};
    u32 pageCounter = 0;
    u16 version = METABLOCK_IDENTITY_VERSION;
    u8 archived = 0;

    void assign(const Guid& g, u8 isArchived, u32 counter) {
        guid = g;
        archived = isArchived;
        pageCounter = counter;
        version = METABLOCK_IDENTITY_VERSION;
    }
    // The 23-byte form.
    void encode(u8* out23) const;
    // Reads the identity from at most available bytes: the number of bytes it took, or 0
    // when it is refused (too short, or bits 0x1 / 0x2 missing). withoutCounter is set for
    // the older form, which the caller answers by marking the catalogue dirty.
    u32 decode(const u8* p, u32 available, bool& withoutCounter);
    bool serialize(StdioFile& file) const;
    // An identity without page counter marks the catalogue dirty.
    bool deserialize(StdioFile& file, TraceCatalogue& tdb);
};

using MetablockIndex = std::map<u32, MetablockIdentity>;

struct MetablockHeader {
    i32 metablockKey = 0;
    i32 pageCount = 0;
    i64 firstTime = 0;
    i64 lastTime = 0;
    Guid guid{};

    static MetablockHeader decode(const u8* p40);
    void encode(u8* p40) const;
};

struct PageTableEntry {
    u32 version = 7;
    u32 pageNumber = 0;
    i64 first = 0;
    i64 last = 0;
};

class Metablock {
public:
    // A new run.
    Metablock(PageManager* pageManager, i32 key, const MetablockIdentity& identity);
    // Recovery: built from the header of a page found in a page file.
    Metablock(PageManager* pageManager, const PageHeader& header, const MetablockIndex* index);
    // Index read: key from the header, times from the pages that follow.
    Metablock(PageManager* pageManager, const MetablockHeader& header, const MetablockIndex* index);
    ~Metablock();
    Metablock(const Metablock&) = delete;
    Metablock& operator=(const Metablock&) = delete;

    void assignIdentity(const MetablockIndex* index);

    i64 firstTime() const { return firstTime_; }
    i64 lastTime() const { return lastTime_; }
    void setFirstTime(i64 t) { firstTime_ = t; }
    void setLastTime(i64 t) { lastTime_ = t; }
    i32 key() const { return metablockKey_; }
    void setKey(i32 key) { metablockKey_ = key; }
    MetablockIdentity& identity() { return identity_; }
    const MetablockIdentity& identity() const { return identity_; }
    bool isEmpty() const { return pages_.empty() && removedWhileAllocating_ == 0; }
    bool isAllocating() const { return allocating_; }
    bool newPagePending() const { return newPagePending_; }
    bool isNumbered() const { return numbered_; }
    Page* currentPage() const { return currentPage_; }
    const std::map<u32, std::unique_ptr<Page>>& pages() const { return pages_; }
    size_t unnumberedCount() const { return unnumberedPages_.size(); }
    // 1 while the highest-numbered page was removed during the allocation of the next one:
    // that page still counts towards the run's page count.
    i32 transientPageCount() const { return removedWhileAllocating_; }

    Page* lastPage() const;
    // The page with exactly this number; 0 gives the lowest-numbered page.
    Page* findPage(u32 pageNumber) const;

    HRESULT append(const void* data, u16 offsetInPage, u16 length);
    bool newPage(Thread& trace);
    // Enters a page under its number; false (and the page stays with the caller) when its
    // number is 0 or already taken.
    bool addPage(std::unique_ptr<Page>& page);
    // Takes a page out of the metablock and gives it to the caller (who frees its slot).
    std::unique_ptr<Page> removePage(Page* page);
    // Frees the page's slot into the page manager and removes it from the metablock; false
    // (and nothing freed) when the metablock does not hold the page.
    bool freePage(Page* page);
    int deallocateOldPages(i64 now, i64 lifespan, bool onlyOne);
    // Recovery: a page read from a page file waits here until numberPages.
    void updateTimes(std::unique_ptr<Page> page);
    // Whether a page gives its run times: a page started and not yet written has first and
    // last 0.
    static bool carriesTimes(const Page& page);
    // Gives a started page that was never written to back to the free slots (before the
    // page index is written, so that no slot is left owned by a page no index lists).
    void freePendingPage();
    // Places the pages recovery found. The counter ends at least at the highest number
    // (the catalogue is marked dirty when it was raised); of two slots with one number
    // neither is lost when both carry records.
    void numberPages();
    // The number the next started page takes: above the counter and not held by the run.
    u32 nextPageNumber() const;

    // The page index form: header and PageRecords (40 + 32 * pages bytes).
    void encodeIndexForm(std::vector<u8>& out) const;
    // Reads the PageRecords of an index entry from bytes; false when they are malformed or
    // name a slot that is not there (the caller then rebuilds from the page files).
    bool decodeIndexForm(const MetablockHeader& header, const u8* records, size_t available);
    // The same from records already read (fileKey or offset 0 skipped, bad times dropped).
    bool loadIndexRecords(const PageRecord* records, size_t count);
    bool serialize(StdioFile& file) const;
    bool deserialize(const MetablockHeader& header, StdioFile& file);

    size_t pageTableSize() const;
    void getPageTable(PageTableEntry* out) const;
    HRESULT getInfo(InitialPageInfo& info);
    // sourceBytes, when given, are the source slot's bytes as read from its file already.
    bool copyPage(Thread& destination, Page& source, bool overwrite, bool& done,
                  const u8* sourceBytes = nullptr);

private:
    bool canFile(const Page& page) const;
    void raisePageCounter();
    void markCounterChanged();
    void writeNumber(Page& page);

    PageManager* pageManager_;
    i32 metablockKey_ = 0;
    i64 firstTime_ = 0;
    i64 lastTime_ = 0;
    i32 removedWhileAllocating_ = 0;
    bool allocating_ = false;
    Page* currentPage_ = nullptr;
    std::unique_ptr<Page> pendingPage_;  // the current page until its first append
    std::map<u32, std::unique_ptr<Page>> pages_;
    // Pages recovery found, in the order found; numberPages sorts them once.
    std::vector<Page*> unnumberedPages_;
    bool numbered_ = false;
    bool newPagePending_ = false;
    MetablockIdentity identity_;
};

// Order of a trace's metablocks: firstTime ascending, equal times by key.
bool MetablockLess(const Metablock* a, const Metablock* b);

}  // namespace quorlan
