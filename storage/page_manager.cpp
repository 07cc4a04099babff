#include "storage/page_manager.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/stdio_file.h"
#include "platform/os/filetime.h"
#include "platform/os/nocase.h"
#include "storage/chunk.h"
#include "storage/disk_io.h"
#include "storage/metablock.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

namespace quorlan {

namespace {
bool isPageFileName(const std::string& n) {
    return n.size() > 4 && nocase::equal(n.substr(n.size() - 4).c_str(), ".thd");
}
bool isSlotOffset(const PageFile& f, u32 offset) {
    if (offset < PAGE_FILE_HEADER_AREA || (offset - PAGE_FILE_HEADER_AREA) % PAGE_SIZE != 0) return false;
    return (offset - PAGE_FILE_HEADER_AREA) / PAGE_SIZE < f.pagesUsed();
}
}  // namespace

namespace {
size_t descriptorLimit() {
    size_t limit = PageManager::DEFAULT_DESCRIPTOR_LIMIT;
    if (const char* v = std::getenv("QUORLAN_PAGE_FILE_DESCRIPTORS")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (end != v && *end == 0 && n > 0) limit = static_cast<size_t>(std::min<unsigned long long>(n, 1u << 20));
    }
    // The process serves other databases, connections and files besides.
    return std::min(limit, DescriptorCache::processLimit());
}
}  // namespace

PageManager::PageManager(const std::string& folder, TraceCatalogue* tdb, bool readOnly)
    : tdb_(tdb), readOnly_(readOnly), folder_(folder), descriptors_(descriptorLimit()) {}

PageManager::~PageManager() { close(false); }

std::vector<std::string> PageManager::pageFileNames() {
    std::vector<std::string> names;
    diskIo().listFolder(folder_, names);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isPageFileName(n); }),
                names.end());
    // Sorted, so that roles and the stamp do not depend on the order the folder lists them in.
    std::sort(names.begin(), names.end());
    return names;
}

bool PageManager::open() {
    for (const std::string& name : pageFileNames()) {
        DiskStat st;
        if (diskIo().stat(joinPath(folder_, name), st) != 0 || st.isDirectory) continue;
        if (st.size <= 255) {
            // A leftover of a creation that never finished; a read-only open leaves it.
            if (!readOnly_) diskIo().unlink(joinPath(folder_, name));
            continue;
        }
        auto file = std::make_unique<PageFile>(folder_, name, readOnly_, 0);
        if (!file->open()) continue;
        file->close();
        const u32 key = file->fileKey();
        if (fileMap_.count(key)) continue;  // a key already present keeps the first file
        adopt(*file);
        PageFile* f = file.get();
        fileMap_.emplace(key, std::move(file));
        const u16 used = f->pagesUsed();
        if (used == 0) {
            spare_ = f;
        } else if (used < PAGES_PER_FILE && (!current_ || used < current_->pagesUsed())) {
            current_ = f;
        }
        if (key >= nextFileKey_ && key != 0xFFFFFFFFu) nextFileKey_ = key + 1;
    }
    if (fileMap_.empty() && !readOnly_) createSparePageFile();
    return true;
}

bool PageManager::readPageFiles() {
    // Each file's used slots are read in one sequential read and handed over from memory.
    std::vector<u8> bytes;
    for (auto& [key, file] : fileMap_) {
        if (!file->ensureOpen()) {
            file->close();
            continue;
        }
        const u32 used = file->pagesUsed(), first = file->firstPageOffset(), size = file->pageSize();
        bytes.resize(static_cast<size_t>(used) * size);
        const bool whole = used == 0 || file->readPage(bytes.data(), first, static_cast<u32>(bytes.size()));
        for (u32 i = 0; i < used && tdb_; ++i) {
            const u32 offset = first + i * size;
            // A file that cannot be read whole is read slot by slot, so one bad block costs
            // only its own slots.
            if (whole)
                tdb_->readSlot(*file, offset, bytes.data() + static_cast<size_t>(i) * size);
            else
                tdb_->readPage(*file, offset);
        }
        file->close();
    }
    return true;
}

std::unique_ptr<Page> PageManager::allocate(bool noDealloc) {
    if (readOnly_) return nullptr;
    auto page = std::make_unique<Page>(this, noDealloc);
    if (!page->valid()) return nullptr;
    return page;
}

std::unique_ptr<Page> PageManager::allocateForCopy(bool& untouched) {
    untouched = false;
    // The order of allocateDiskPage: a free slot first, then the current file.
    if (readOnly_ || !batching() || !freePages_.empty() || !current_ || current_->pagesUsed() >= PAGES_PER_FILE)
        return allocate(true);
    const u32 next = current_->pagesUsed() * PAGE_SIZE + PAGE_FILE_HEADER_AREA;
    if (!current_->slotUntouched(next)) current_->learnUntouchedSlots();
    if (!current_->slotUntouched(next)) return allocate(true);
    u32 offset = 0;
    if (!current_->allocatePageDeferred(offset)) return allocate(true);
    headersPending_ = true;
    PageFile* file = current_;
    if (!spare_ && current_->pagesUsed() > 128) createSparePageFile();
    untouched = true;
    return std::make_unique<Page>(this, file, offset);
}

std::unique_ptr<Page> PageManager::allocate(u32 fileKey, u32 offset) {
    PageFile* f = findFile(fileKey);
    if (!f || !isSlotOffset(*f, offset)) return nullptr;
    return std::make_unique<Page>(this, f, offset);
}

PageFile* PageManager::findFile(u32 fileKey) const {
    auto it = fileMap_.find(fileKey);
    return it == fileMap_.end() ? nullptr : it->second.get();
}

bool PageManager::allocateDiskPage(PageFile*& file, u32& offset, bool noDealloc) {
    if (readOnly_) return false;
    for (;;) {
        // A listing without a file (key 0) names no slot that could be handed out.
        while (!freePages_.empty() && !freePages_.begin()->second->file()) freePages_.erase(freePages_.begin());
        if (!freePages_.empty()) {
            auto it = freePages_.begin();
            file = it->second->file();
            offset = it->second->offset();
            freePages_.erase(it);
            return true;
        }
        if (current_ && current_->pagesUsed() < PAGES_PER_FILE) {
            bool ok = current_->allocatePage(offset);
            if (ok) file = current_;
            if (!spare_ && current_->pagesUsed() > 128) createSparePageFile();
            return ok;
        }
        if (tdb_) tdb_->deallocateOldPages(false);
        if (spare_ || createSparePageFile()) {
            current_ = spare_;
            spare_ = nullptr;
            noDealloc = false;
            continue;
        }
        // Slots the lifespan pass freed are used before the forced pass frees anything more.
        if (!freePages_.empty()) continue;
        if (!noDealloc && tdb_ && tdb_->deallocateOldPages(true) > 0) {
            if (!freePages_.empty()) continue;
        }
        return false;
    }
}

bool PageManager::freePage(std::unique_ptr<Page>& page) {
    if (readOnly_ || !page) return false;
    page->clearOwner();
    page->dropCache();
    std::pair<u32, u32> key{page->fileKey(), page->offset()};
    freePages_[key] = std::move(page);
    return true;
}

Page* PageManager::addFreePage(u32 fileKey, u32 offset) {
    auto page = allocate(fileKey, offset);
    if (!page) return nullptr;
    Page* p = page.get();
    freePages_[{fileKey, offset}] = std::move(page);
    return p;
}

bool PageManager::createSparePageFile() {
    if (readOnly_) return false;
    const i64 now = static_cast<i64>(wxos::currentFileTime());
    if (lastSpareFailure_ != 0 && (now - lastSpareFailure_) / 1000000 < SPARE_RETRY_UNITS) return false;
    // A name taken by a file the scan did not load (damaged, later version) is skipped, so
    // that file is never overwritten.
    for (int attempt = 0; attempt < 1000 && nextFileKey_ != 0; ++attempt) {
        DiskStat st;
        if (diskIo().stat(joinPath(folder_, pageFileName(nextFileKey_)), st) != 0) break;
        ++nextFileKey_;
    }
    if (nextFileKey_ == 0) {  // file key 0 means "no file"; the keys are used up
        lastSpareFailure_ = now;
        return false;
    }
    auto file = std::make_unique<PageFile>(folder_, pageFileName(nextFileKey_), readOnly_, nextFileKey_);
    if (!file->open()) {
        lastSpareFailure_ = now;
        return false;
    }
    file->close();
    adopt(*file);
    spare_ = file.get();
    fileMap_.emplace(nextFileKey_, std::move(file));
    ++nextFileKey_;
    return true;
}

u32 PageManager::dbStamp() {
    uLong crc = 0;
    for (const std::string& name : pageFileNames()) {
        DiskStat st;
        if (diskIo().stat(joinPath(folder_, name), st) != 0) continue;
        u8 rec[21] = {};
        le::put32(rec, static_cast<u32>(st.mtimeSeconds));
        le::put32(rec + 4, static_cast<u32>(st.size));
        std::memcpy(rec + 8, name.data(), std::min<size_t>(name.size(), 12));
        crc = crc32(crc, rec, sizeof rec);
    }
    return static_cast<u32>(crc);
}

void PageManager::closeFiles() {
    commitWrites();
    for (auto& [key, file] : fileMap_) file->close();
}

void PageManager::beginRequest() {
    commitWrites();
    descriptors_.nextRequest();
}

bool PageManager::commitWrites() {
    bool ok = commitNewSlots();
    while (!staged_.empty()) {
        Page* page = staged_.back();
        staged_.pop_back();
        ok = page->commit() && ok;
    }
    return writePendingHeaders() && ok;
}

namespace {
// New slots written by one pair of writes at most (256 KiB).
constexpr size_t MAX_RUN_SLOTS = 64;
}  // namespace

bool PageManager::commitNewSlots() {
    std::vector<Page*> slots;
    for (Page* p : staged_)
        if (p->hasStagedNewSlot() && p->file()) slots.push_back(p);
    if (slots.size() < 2) return true;  // a single slot takes the ordinary commit
    std::sort(slots.begin(), slots.end(), [](const Page* a, const Page* b) {
        return a->fileKey() != b->fileKey() ? a->fileKey() < b->fileKey() : a->offset() < b->offset();
    });
    bool ok = true;
    // Kept from one commit to the next: a buffer this large would otherwise be mapped and
    // faulted in afresh each time.
    static thread_local std::vector<u8> bytes;
    for (size_t first = 0; first < slots.size();) {
        size_t end = first + 1;
        while (end < slots.size() && end - first < MAX_RUN_SLOTS && slots[end]->file() == slots[first]->file() &&
               slots[end]->offset() == slots[end - 1]->offset() + PAGE_SIZE)
            ++end;
        const size_t n = end - first;
        if (n < 2) {
            first = end;
            continue;
        }
        PageFile& file = *slots[first]->file();
        const u32 at = slots[first]->offset();
        bytes.resize(n * PAGE_SIZE);
        for (size_t i = 0; i < n; ++i) {
            u8* slot = bytes.data() + i * PAGE_SIZE;
            std::memcpy(slot, slots[first + i]->image()->bytes.data(), PAGE_SIZE);
            std::memset(slot, 0, PAGE_RECORDS_OFFSET);
        }
        bool written = file.writePartialPage(bytes.data(), at, static_cast<u32>(bytes.size()));
        if (written) {
            for (size_t i = 0; i < n; ++i)
                std::memcpy(bytes.data() + i * PAGE_SIZE, slots[first + i]->image()->bytes.data(),
                            PAGE_RECORDS_OFFSET);
            const u32 heads = static_cast<u32>((n - 1) * PAGE_SIZE + PAGE_RECORDS_OFFSET);
            written = file.writePartialPage(bytes.data(), at, heads);
        }
        // The images go (and with them the pages' places among the staged ones): what the
        // file does not hold cannot be kept as if it were written, and a copied page is seldom
        // read soon (its next read takes it from the file), so the memory serves the next
        // copies instead of growing the cache.
        for (size_t i = first; i < end; ++i) slots[i]->dropImage();
        ok = ok && written;
        first = end;
    }
    return ok;
}

bool PageManager::writePendingHeaders() {
    if (!headersPending_) return true;
    headersPending_ = false;
    bool ok = true;
    for (auto& [key, file] : fileMap_) {
        if (!file->headerPending()) continue;
        if (!file->writeHeader()) {
            headersPending_ = true;  // tried again at the next commit
            ok = false;
        }
    }
    return ok;
}

bool PageManager::endBatch() {
    if (batchDepth_ > 0) --batchDepth_;
    return batchDepth_ > 0 || commitWrites();
}

void PageManager::setImageLimit(size_t limit) {
    imageLimit_ = limit;
    while (images_ > imageLimit_ && oldestImage_) oldestImage_->dropCache();
}

void PageManager::addImage(Page& page) {
    Page::Image* im = page.image();
    im->older = newestImage_;
    im->newer = nullptr;
    if (newestImage_) newestImage_->image()->newer = &page;
    newestImage_ = &page;
    if (!oldestImage_) oldestImage_ = &page;
    ++images_;
    // Dropping an image commits it first, so no staged byte is lost by the bound.
    while (images_ > imageLimit_ && oldestImage_ && oldestImage_ != &page) oldestImage_->dropCache();
}

void PageManager::unlinkImage(Page& page) {
    Page::Image* im = page.image();
    if (im->newer)
        im->newer->image()->older = im->older;
    else
        newestImage_ = im->older;
    if (im->older)
        im->older->image()->newer = im->newer;
    else
        oldestImage_ = im->newer;
    im->newer = im->older = nullptr;
}

void PageManager::touchImage(Page& page) {
    if (newestImage_ == &page) return;
    unlinkImage(page);
    Page::Image* im = page.image();
    im->older = newestImage_;
    if (newestImage_) newestImage_->image()->newer = &page;
    newestImage_ = &page;
    if (!oldestImage_) oldestImage_ = &page;
}

void PageManager::forgetImage(Page& page) {
    unlinkImage(page);
    --images_;
    staged_.erase(std::remove(staged_.begin(), staged_.end(), &page), staged_.end());
}

void PageManager::dropAllImages(bool commit) {
    if (commit) commitWrites();
    staged_.clear();
    while (oldestImage_) oldestImage_->dropImage();
}

void PageManager::holdSlotHeads(bool hold) {
    holdHeads_ = hold;
    heads_.clear();
}

bool PageManager::readSlotHead(u32 fileKey, u32 offset, u8* out64) {
    PageFile* f = findFile(fileKey);
    if (!f || !isSlotOffset(*f, offset)) return false;
    const u32 slot = (offset - PAGE_FILE_HEADER_AREA) / PAGE_SIZE;
    if (!holdHeads_) return f->readPage(out64, offset, PAGE_RECORDS_OFFSET);
    auto it = heads_.find(fileKey);
    if (it == heads_.end()) {
        std::vector<u8> heads(static_cast<size_t>(f->pagesUsed()) * PAGE_RECORDS_OFFSET);
        if (!f->readSlotHeads(heads.data(), f->pagesUsed())) heads.clear();
        it = heads_.emplace(fileKey, std::move(heads)).first;
    }
    if (it->second.empty()) return f->readPage(out64, offset, PAGE_RECORDS_OFFSET);  // slot by slot
    std::memcpy(out64, &it->second[static_cast<size_t>(slot) * PAGE_RECORDS_OFFSET], PAGE_RECORDS_OFFSET);
    return true;
}

bool PageManager::syncFiles() {
    commitWrites();
    bool ok = true;
    for (auto& [key, file] : fileMap_) ok = file->sync() && ok;
    return ok;
}

void PageManager::setReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    for (auto& [key, file] : fileMap_) file->setReadOnly(readOnly);
}

bool PageManager::serializeFreePages(StdioFile& file) const {
    if (readOnly_) return false;
    for (const auto& [key, page] : freePages_) {
        u8 b[8];
        le::put32(b, key.first);
        le::put32(b + 4, key.second);
        if (!file.writeBytes(b, sizeof b)) return false;
    }
    return true;
}

bool PageManager::deserializeFreePages(StdioFile& file) {
    u8 b[8];
    while (file.readBytes(b, sizeof b)) {
        const u32 key = le::get32(b), offset = le::get32(b + 4);
        if (freePages_.count({key, offset}) || !addFreePage(key, offset)) return false;
    }
    return true;
}

std::vector<std::pair<u32, u32>> PageManager::freeSlots() const {
    std::vector<std::pair<u32, u32>> out;
    out.reserve(freePages_.size());
    for (const auto& [key, page] : freePages_) out.push_back(key);
    return out;
}

// Copies a live page to a free slot. The copy is written and synced before the old slot's
// owner is cleared, so a crash in between leaves two copies, never none.
bool PageManager::moveLivePage(Page& page, PageFile& from, u32 fromOffset) {
    page.dropCache();  // the copy is taken from the file
    u8 bytes[PAGE_SIZE];
    if (!from.readPage(bytes, fromOffset, PAGE_SIZE)) return false;
    PageFile* to = nullptr;
    u32 toOffset = 0;
    if (!allocateDiskPage(to, toOffset, true)) return false;
    if (!to->writePartialPage(bytes, toOffset, PAGE_SIZE) || !to->sync()) {
        addFreePage(to->fileKey(), toOffset);
        return false;
    }
    page.clearOwner();
    page.moveTo(to, toOffset);
    return true;
}

u32 PageManager::compact(u32 maxMoves) {
    u32 moves = 0;
    if (readOnly_) return 0;
    commitWrites();
    for (auto it = fileMap_.rbegin(); it != fileMap_.rend(); ++it) {
        if (freePages_.empty() || moves >= maxMoves) break;
        PageFile& file = *it->second;
        if (!file.ensureOpen()) {
            file.close();
            break;
        }
        u32 used = file.pagesUsed();
        bool stop = false;
        while (used > 0 && !freePages_.empty() && moves < maxMoves) {
            const u32 o = (used - 1) * PAGE_SIZE + PAGE_FILE_HEADER_AREA;
            u8 hb[PAGE_HEADER_SIZE];
            if (!file.readPage(hb, o + CHUNK_HEADER_SIZE, PAGE_HEADER_SIZE)) {
                stop = true;
                break;
            }
            PageHeader h = PageHeader::decode(hb);
            auto freeIt = freePages_.find({file.fileKey(), o});
            if (h.traceKey != 0 && h.metablockKey != 0) {
                Thread* t = tdb_ ? tdb_->findThread(h.traceKey) : nullptr;
                Metablock* m = t ? t->findMetablock(h.metablockKey) : nullptr;
                Page* p = (m && h.pageNumber != 0) ? m->findPage(h.pageNumber) : nullptr;
                if (!p || p->file() != &file || p->offset() != o) {
                    // A slot no trace holds (kept by recovery for a later one) or a stale
                    // copy: it stays, and so does everything below it.
                    stop = true;
                    break;
                }
                if (freeIt != freePages_.end()) {
                    // A held page must not also be listed free: the listing is dropped.
                    freePages_.erase(freeIt);
                    if (freePages_.empty()) break;
                }
                if (!moveLivePage(*p, file, o)) {
                    stop = true;
                    break;
                }
                ++moves;
            } else if (freeIt != freePages_.end()) {
                freePages_.erase(freeIt);
                ++moves;
            }
            --used;
        }
        if (used != file.pagesUsed()) {
            u16 old = file.pagesUsed();
            file.setPagesUsed(static_cast<u16>(used));
            if (!file.writeHeader() || !file.sync()) file.setPagesUsed(old);
        }
        file.close();
        if (stop) break;
    }
    chooseCurrent();
    return moves;
}

void PageManager::chooseCurrent() {
    current_ = nullptr;
    spare_ = nullptr;
    for (auto it = fileMap_.begin(); it != fileMap_.end();) {
        PageFile* f = it->second.get();
        if (f->pagesUsed() == 0 && fileMap_.size() > 1) {
            for (auto fp = freePages_.begin(); fp != freePages_.end();)
                fp = fp->first.first == it->first ? freePages_.erase(fp) : std::next(fp);
            f->remove();
            it = fileMap_.erase(it);
            continue;
        }
        if (!current_ || f->pagesUsed() < current_->pagesUsed()) current_ = f;
        ++it;
    }
}

void PageManager::close(bool removeFiles) {
    // No page may keep an image of a file that is going away.
    dropAllImages(!removeFiles);
    freePages_.clear();
    for (auto& [key, file] : fileMap_) {
        if (removeFiles)
            file->remove();
        else
            file->close();
    }
    fileMap_.clear();
    current_ = nullptr;
    spare_ = nullptr;
}

}  // namespace quorlan
