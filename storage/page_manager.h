// The page manager of one database folder: owns its page files and hands out page slots.
//
// Slot allocation order: the free map (lowest file key, then lowest offset) -> the current
// file (a spare file is made once current passes 128 used slots) -> the lifespan pass ->
// the spare file becomes current -> the forced pass (one expired page, or else the oldest
// page of the database) -> failure.
//
// Invariants: a slot is in the free map only while its header has no owner keys and no
// metablock holds it; current had fewer than 256 used slots when chosen; spare had none.
//
// Between requests no page has staged writes (a PageWriteBatch commits before the reply, and
// beginRequest commits whatever a request left); the images and descriptors kept then are
// clean copies and open files, bounded by imageLimit() and the descriptor cache's limit.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/wintypes.h"
#include "storage/page.h"
#include "storage/page_file.h"

class StdioFile;

namespace quorlan {

class TraceCatalogue;

class PageManager {
public:
    // Spare-file creation is not retried for this long after a failure (FILETIME units / 1e6).
    static constexpr i64 SPARE_RETRY_UNITS = 120000;
    // Page-file descriptors kept open unless QUORLAN_PAGE_FILE_DESCRIPTORS says otherwise
    // (and never more than DescriptorCache::processLimit()).
    static constexpr size_t DEFAULT_DESCRIPTOR_LIMIT = 64;
    // Slot images kept in memory (4 KiB each).
    static constexpr size_t DEFAULT_IMAGE_LIMIT = 1024;

    PageManager(const std::string& folder, TraceCatalogue* tdb, bool readOnly);
    ~PageManager();
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // Folder scan: loads every page file that opens cleanly and chooses current and spare.
    bool open();
    // Recovery feed: every used slot of every file, in key and slot order, to the catalogue.
    bool readPageFiles();

    // A page on a fresh slot, or null.
    std::unique_ptr<Page> allocate(bool noDealloc);
    // A page on a fresh slot for a page that is about to be written whole (a copy). Inside a
    // batch, a slot of the current file that still holds the zeros of the file's creation is
    // taken without any write: untouched is then set, the page is to be filled by
    // Page::stageNewSlot, and the file's count of used slots goes out at the commit. Otherwise
    // the same as allocate(true).
    std::unique_ptr<Page> allocateForCopy(bool& untouched);
    // A page object for a known slot: null when no loaded file has that key or the offset is
    // not a slot below that file's pagesUsed.
    std::unique_ptr<Page> allocate(u32 fileKey, u32 offset);
    bool allocateDiskPage(PageFile*& file, u32& offset, bool noDealloc);
    // Takes over a page whose slot is no longer used: clears its owner keys on disk and puts
    // it in the free map. False (page untouched) when read-only.
    bool freePage(std::unique_ptr<Page>& page);
    Page* addFreePage(u32 fileKey, u32 offset);
    // Forgets every free slot (a page index that was read in part is being discarded).
    void clearFreePages() { freePages_.clear(); }
    bool createSparePageFile();
    u32 dbStamp();

    // Commits what is staged and closes every page-file descriptor.
    void closeFiles();
    // The start of a request: commits what an earlier one left staged, and makes each cached
    // descriptor be checked against its file at its first use.
    void beginRequest();
    // Puts every staged page write into its file. False when one failed. New slots staged
    // side by side in one file go out together: first their bytes with the slots' heads as
    // the file holds them (zeros), then the heads, so a killed process never leaves a head
    // that counts records not in the file; then the headers of files whose count of used
    // slots is pending.
    bool commitWrites();
    bool batching() const { return batchDepth_ > 0; }
    void beginBatch() { ++batchDepth_; }
    bool endBatch();
    DescriptorCache& descriptors() { return descriptors_; }
    size_t imageLimit() const { return imageLimit_; }
    void setImageLimit(size_t limit);
    size_t imageCount() const { return images_; }
    // The first 64 bytes of a used slot into out. While slot heads are held (opening from the
    // page index checks every slot it lists), each page file's used slots are read once, in
    // one read, and their heads kept until holdSlotHeads(false).
    bool readSlotHead(u32 fileKey, u32 offset, u8* out64);
    void holdSlotHeads(bool hold);
    // The list of slot images, kept by the pages (see Page::Image).
    void addImage(Page& page);
    void touchImage(Page& page);
    void forgetImage(Page& page);
    void stagedWrites(Page& page) { staged_.push_back(&page); }
    // fdatasync every page file written since the last sync; false when one failed.
    bool syncFiles();
    void setReadOnly(bool readOnly);
    u32 compact(u32 maxMoves);
    // Deletes the free map and the page files' objects; with removeFiles the files too.
    void close(bool removeFiles);

    // The tail of the page index: one {u32 fileKey, u32 offset} per free slot in map order.
    bool serializeFreePages(StdioFile& file) const;
    // Reads free records to the end of the file. False when a record names a slot that does
    // not exist or is listed twice (the index is then not trusted).
    bool deserializeFreePages(StdioFile& file);
    // The free map in its order, (fileKey, offset): the tail of the page index.
    std::vector<std::pair<u32, u32>> freeSlots() const;
    size_t freePageCount() const { return freePages_.size(); }
    size_t pageFileCount() const { return fileMap_.size(); }
    PageFile* findFile(u32 fileKey) const;
    PageFile* current() const { return current_; }
    PageFile* spare() const { return spare_; }
    const std::map<u32, std::unique_ptr<PageFile>>& files() const { return fileMap_; }
    bool isFree(u32 fileKey, u32 offset) const { return freePages_.count({fileKey, offset}) != 0; }
    u32 nextFileKey() const { return nextFileKey_; }
    bool isReadOnly() const { return readOnly_; }
    const std::string& folder() const { return folder_; }
    TraceCatalogue* catalogue() const { return tdb_; }

private:
    std::vector<std::string> pageFileNames();
    void adopt(PageFile& file) { file.useDescriptorCache(&descriptors_); }
    void unlinkImage(Page& page);
    void dropAllImages(bool commit);
    bool moveLivePage(Page& page, PageFile& from, u32 fromOffset);
    void chooseCurrent();
    bool commitNewSlots();
    bool writePendingHeaders();

    TraceCatalogue* tdb_;
    bool readOnly_;
    std::string folder_;
    u32 nextFileKey_ = 1;
    std::map<u32, std::unique_ptr<PageFile>> fileMap_;
    PageFile* current_ = nullptr;
    PageFile* spare_ = nullptr;
    std::map<std::pair<u32, u32>, std::unique_ptr<Page>> freePages_;
    i64 lastSpareFailure_ = 0;
    DescriptorCache descriptors_;
    size_t imageLimit_ = DEFAULT_IMAGE_LIMIT;
    size_t images_ = 0;
    Page* newestImage_ = nullptr;
    Page* oldestImage_ = nullptr;
    std::vector<Page*> staged_;
    int batchDepth_ = 0;
    bool headersPending_ = false;
    bool holdHeads_ = false;
    std::map<u32, std::vector<u8>> heads_;  // by file key: 64 bytes per used slot; empty: unreadable
};

// The page writes of one request: inside it a WRITE's bytes are staged in the pages' images,
// and commit() (or the end of the scope) puts them into the files. The reply follows
// commit(), so an acknowledged write is in the system's file cache.
class PageWriteBatch {
public:
    explicit PageWriteBatch(PageManager* pageManager) : pageManager_(pageManager) {
        if (pageManager_) pageManager_->beginBatch();
    }
    ~PageWriteBatch() {
        if (pageManager_) pageManager_->endBatch();
    }
    PageWriteBatch(const PageWriteBatch&) = delete;
    PageWriteBatch& operator=(const PageWriteBatch&) = delete;
    bool commit() { return !pageManager_ || pageManager_->commitWrites(); }

private:
    PageManager* pageManager_;
};

}  // namespace quorlan
