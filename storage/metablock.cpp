#include "storage/metablock.h"

#include <algorithm>
#include <cstring>

#include "core/stdio_file.h"
#include "storage/chunk.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

namespace quorlan {

void MetablockIdentity::encode(u8* p) const {
    // Always the current form: an identity read in the older 19-byte form is written back
    // with all three parts, so the reader never takes its counter for the next key.
    le::put16(p, METABLOCK_IDENTITY_VERSION);
    std::memcpy(p + 2, guid.data(), 16);
    p[18] = archived;
    le::put32(p + 19, pageCounter);
}

u32 MetablockIdentity::decode(const u8* p, u32 available, bool& withoutCounter) {
    withoutCounter = false;
    if (available < METABLOCK_IDENTITY_SIZE_NO_COUNTER) return 0;
    u16 v = le::get16(p);
    if ((v & 0x3) != 0x3) return 0;
    u32 size = METABLOCK_IDENTITY_SIZE_NO_COUNTER;
    u32 counter = 0;
    if (v & 0x4) {
        if (available < METABLOCK_IDENTITY_SIZE) return 0;
        counter = le::get32(p + 19);
        size = METABLOCK_IDENTITY_SIZE;
    } else {
        withoutCounter = true;
    }
    std::memcpy(guid.data(), p + 2, 16);
    archived = p[18];
    pageCounter = counter;
    version = METABLOCK_IDENTITY_VERSION;  // the stored bits only told the reader what follows
    return size;
}

bool MetablockIdentity::serialize(StdioFile& file) const {
    u8 b[METABLOCK_IDENTITY_SIZE];
    encode(b);
    return file.writeBytes(b, sizeof b);
}

bool MetablockIdentity::deserialize(StdioFile& file, TraceCatalogue& tdb) {
    u8 b[METABLOCK_IDENTITY_SIZE];
    if (!file.readBytes(b, METABLOCK_IDENTITY_SIZE_NO_COUNTER)) return false;
    u32 available = METABLOCK_IDENTITY_SIZE_NO_COUNTER;
    if ((le::get16(b) & 0x4) && file.readBytes(b + available, METABLOCK_IDENTITY_SIZE - available))
        available = METABLOCK_IDENTITY_SIZE;
    bool withoutCounter = false;
    if (decode(b, available, withoutCounter) == 0) return false;
    if (withoutCounter) tdb.markCatalogueDirty();
    return true;
}

MetablockHeader MetablockHeader::decode(const u8* p) {
    MetablockHeader h;
    h.metablockKey = static_cast<i32>(le::get32(p));
    h.pageCount = static_cast<i32>(le::get32(p + 4));
    h.firstTime = le::getI64(p + 8);
    h.lastTime = le::getI64(p + 16);
    std::memcpy(h.guid.data(), p + 24, 16);
    return h;
}

void MetablockHeader::encode(u8* p) const {
    le::put32(p, static_cast<u32>(metablockKey));
    le::put32(p + 4, static_cast<u32>(pageCount));
    le::put64(p + 8, static_cast<u64>(firstTime));
    le::put64(p + 16, static_cast<u64>(lastTime));
    std::memcpy(p + 24, guid.data(), 16);
}

bool MetablockLess(const Metablock* a, const Metablock* b) {
    if (a->firstTime() != b->firstTime()) return a->firstTime() < b->firstTime();
    return a->key() < b->key();
}

Metablock::Metablock(PageManager* pageManager, i32 key, const MetablockIdentity& identity)
    : pageManager_(pageManager), metablockKey_(key), identity_(identity) {}

Metablock::Metablock(PageManager* pageManager, const PageHeader& header, const MetablockIndex* index)
    : pageManager_(pageManager),
      metablockKey_(static_cast<i32>(header.metablockKey)),
      firstTime_(header.first),
      lastTime_(header.last) {
    assignIdentity(index);
}

Metablock::Metablock(PageManager* pageManager, const MetablockHeader& header, const MetablockIndex* index)
    : pageManager_(pageManager), metablockKey_(header.metablockKey) {
    assignIdentity(index);
}

Metablock::~Metablock() {
    for (Page* p : unnumberedPages_) delete p;
}

void Metablock::assignIdentity(const MetablockIndex* index) {
    if (index) {
        auto it = index->find(static_cast<u32>(metablockKey_));
        if (it != index->end()) {
            identity_ = it->second;
            return;
        }
    }
    identity_ = MetablockIdentity{};
    identity_.guid = newGuid();
}

Page* Metablock::lastPage() const { return pages_.empty() ? nullptr : pages_.rbegin()->second.get(); }

Page* Metablock::findPage(u32 pageNumber) const {
    if (pages_.empty()) return nullptr;
    if (pageNumber == 0) return pages_.begin()->second.get();
    auto it = pages_.find(pageNumber);
    return it == pages_.end() ? nullptr : it->second.get();
}

HRESULT Metablock::append(const void* data, u16 offsetInPage, u16 length) {
    if (!currentPage_) return E_FAIL;
    if (newPagePending_ && !canFile(*currentPage_)) {
        // A started page that could not be filed under its number would hold acknowledged
        // records no index lists: it goes back to the free slots before anything is written.
        freePendingPage();
        return E_FAIL;
    }
    if (!currentPage_->writeToPage(data, offsetInPage, length)) return E_FAIL;
    // A page the writer has not given times yet (its header written, no record counted)
    // leaves the run's times as they are.
    if (carriesTimes(*currentPage_)) lastTime_ = currentPage_->last();
    if (newPagePending_) {
        if (isEmpty()) firstTime_ = currentPage_->first();
        addPage(pendingPage_);  // cannot fail: checked above, and the number cannot change
        newPagePending_ = false;
    }
    // The first time may only arrive with a later write of the page header; the lowest page
    // gives the metablock its first time whenever it is still unknown.
    if (firstTime_ == 0 && !pages_.empty() && pages_.begin()->second.get() == currentPage_)
        firstTime_ = currentPage_->first();
    return S_OK;
}

void Metablock::freePendingPage() {
    if (!newPagePending_ || !pendingPage_) return;
    currentPage_ = nullptr;
    if (!pageManager_->freePage(pendingPage_)) pendingPage_.reset();
    newPagePending_ = false;
}

bool Metablock::newPage(Thread& trace) {
    // A page started before and never written to goes back to the free slots.
    freePendingPage();
    if (currentPage_) currentPage_->dropCache();
    currentPage_ = nullptr;
    allocating_ = true;
    std::unique_ptr<Page> page = pageManager_->allocate(false);
    allocating_ = false;
    if (!page) return false;
    const DBPoint& point = trace.dbPoint();
    PageHeader h;
    h.traceKey = point.key;
    h.nameCrc = point.nameCrc;
    h.metablockKey = static_cast<u32>(metablockKey_);
    h.traceFlags = point.flags;
    h.lifespan = point.lifespan;
    // The number and the gap mark are taken only by a page that was really started, so a
    // failed start neither skips a number nor loses the mark of a removed page.
    h.pageNumber = nextPageNumber();
    if (removedWhileAllocating_ == 1) h.flags |= PAGE_GAP_FLAG;
    if (!page->initialize(h)) {
        pageManager_->freePage(page);
        return false;
    }
    identity_.pageCounter = h.pageNumber;
    removedWhileAllocating_ = 0;
    bool ok = page->initFromHeader(h);
    pendingPage_ = std::move(page);
    currentPage_ = pendingPage_.get();
    newPagePending_ = true;
    return ok;
}

// Above the counter, and never a number the run already holds (a counter that trailed the
// pages, or a page placed by number, must not make two pages share one).
u32 Metablock::nextPageNumber() const {
    u32 n = identity_.pageCounter;
    do {
        ++n;
    } while (n == 0 || pages_.count(n));
    return n;
}

bool Metablock::canFile(const Page& page) const {
    return page.pageNumber() != 0 && !pages_.count(page.pageNumber());
}

void Metablock::raisePageCounter() {
    u32 highest = pages_.empty() ? 0 : pages_.rbegin()->first;
    if (newPagePending_ && pendingPage_) highest = std::max(highest, pendingPage_->pageNumber());
    if (highest <= identity_.pageCounter) return;
    identity_.pageCounter = highest;
    markCounterChanged();
}

// The catalogue holds the counter: a raised one must reach it.
void Metablock::markCounterChanged() {
    if (pageManager_ && pageManager_->catalogue()) pageManager_->catalogue()->markCatalogueDirty();
}

bool Metablock::addPage(std::unique_ptr<Page>& page) {
    if (!page || page->pageNumber() == 0) return false;
    const u32 n = page->pageNumber();
    // Pages mostly arrive in ascending number (the index lists them so): placed at the end.
    if (pages_.empty() || pages_.rbegin()->first < n) {
        pages_.emplace_hint(pages_.end(), n, std::move(page));
        numbered_ = true;
        return true;
    }
    auto [it, inserted] = pages_.try_emplace(n);
    if (!inserted) return false;
    it->second = std::move(page);
    numbered_ = true;
    return true;
}

std::unique_ptr<Page> Metablock::removePage(Page* page) {
    if (!page) return nullptr;
    auto it = pages_.find(page->pageNumber());
    if (it == pages_.end() || it->second.get() != page) {
        // The page is filed under the number it was given; should the object's number ever
        // differ, the page is still found by itself.
        it = std::find_if(pages_.begin(), pages_.end(), [&](const auto& e) { return e.second.get() == page; });
        if (it == pages_.end()) return nullptr;
    }
    std::unique_ptr<Page> out;
    const bool highest = std::next(it) == pages_.end();
    if (highest) {
        if (allocating_) removedWhileAllocating_ = 1;
        out = std::move(it->second);
        pages_.erase(it);
        if (!pages_.empty()) lastTime_ = pages_.rbegin()->second->last();
    } else {
        auto above = pages_.find(it->first + 1);
        Page* next = above == pages_.end() ? nullptr : above->second.get();
        out = std::move(it->second);
        pages_.erase(it);
        if (!pages_.empty()) firstTime_ = pages_.begin()->second->first();
        if (next) next->markGap();
    }
    if (currentPage_ == page) currentPage_ = nullptr;
    return out;
}

bool Metablock::freePage(Page* page) {
    std::unique_ptr<Page> owned = removePage(page);
    if (!owned) return false;
    pageManager_->freePage(owned);
    return true;
}

int Metablock::deallocateOldPages(i64 now, i64 lifespan, bool onlyOne) {
    // 0 keeps the pages for ever; so does a lifespan too large for a signed time (a stored
    // u64 above 2^63), which no page can outlive.
    if (lifespan <= 0) return 0;
    i64 limit;
    if (__builtin_sub_overflow(now, lifespan, &limit)) return 0;
    int freed = 0;
    for (;;) {
        if (identity_.archived == 1 || pages_.empty()) break;
        Page* lowest = pages_.begin()->second.get();
        if (lowest == pages_.rbegin()->second.get()) break;  // the highest page is never aged
        if (lowest->last() > limit) break;
        if (!freePage(lowest)) break;  // a page that cannot be removed would come back for ever
        freed = 1;
        if (onlyOne || isEmpty()) break;
    }
    return freed;
}

bool Metablock::carriesTimes(const Page& page) { return page.first() != 0 || page.last() != 0; }

void Metablock::updateTimes(std::unique_ptr<Page> page) {
    if (!page) return;
    // An empty page (started, never written) carries no times.
    if (carriesTimes(*page)) {
        if (page->last() > lastTime_) lastTime_ = page->last();
        if (firstTime_ == 0 || page->first() < firstTime_) firstTime_ = page->first();
    }
    unnumberedPages_.push_back(page.release());
}

void Metablock::numberPages() {
    if (numbered_) return;
    const u32 stored = identity_.pageCounter;
    // Time order (first ascending, equal first by firstTie descending; equal pages in the
    // order found): the order in which pages without a number get theirs.
    std::stable_sort(unnumberedPages_.begin(), unnumberedPages_.end(), pageOrderLess);
    // The catalogue's counter can trail the pages (it reaches the catalogue only at a full
    // flush): whatever it says, no page found may be numbered or started again.
    for (Page* p : unnumberedPages_) identity_.pageCounter = std::max(identity_.pageCounter, p->pageNumber());
    std::vector<std::unique_ptr<Page>> found;
    found.reserve(unnumberedPages_.size());
    for (Page* raw : unnumberedPages_) {
        found.emplace_back(raw);
        Page& p = *found.back();
        if (p.pageNumber() == 0) {
            p.setPageNumber(++identity_.pageCounter);
            writeNumber(p);
        }
    }
    unnumberedPages_.clear();
    // By number, time order kept among pages of one number: the run's pages are then built
    // in one pass, each placed at the end.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::unique_ptr<Page>& a, const std::unique_ptr<Page>& b) {
                         return a->pageNumber() < b->pageNumber();
                     });
    std::vector<std::unique_ptr<Page>> renumber;
    for (std::unique_ptr<Page>& p : found) {
        const u32 n = p->pageNumber();
        auto it = !pages_.empty() && pages_.rbegin()->first >= n ? pages_.find(n) : pages_.end();
        if (it == pages_.end()) {
            pages_.emplace_hint(pages_.end(), p->pageNumber(), std::move(p));
            continue;
        }
        // Two slots claim one page number. A slot without records holds nothing, and two slots
        // that start alike are one page copied by compaction before a crash: the longer one
        // is kept and the other freed. Otherwise both carry data (a number handed out twice):
        // the later one gets a number of its own, and neither is lost.
        Page* held = it->second.get();
        const bool pEmpty = p->storedUsedLength() <= PAGE_RECORDS_OFFSET;
        const bool heldEmpty = held->storedUsedLength() <= PAGE_RECORDS_OFFSET;
        const bool copy = p->first() == held->first() && p->firstTie() == held->firstTie();
        if (pEmpty || heldEmpty || copy) {
            const bool keepNew = heldEmpty ? !pEmpty : (!pEmpty && copy && p->storedUsedLength() > held->storedUsedLength());
            if (keepNew) std::swap(p, it->second);
            if (pageManager_ && !pageManager_->freePage(p)) p.reset();
            continue;
        }
        renumber.push_back(std::move(p));
    }
    // Pages that get a number of their own take them in time order.
    std::stable_sort(renumber.begin(), renumber.end(),
                     [](const std::unique_ptr<Page>& a, const std::unique_ptr<Page>& b) {
                         return pageOrderLess(a.get(), b.get());
                     });
    for (std::unique_ptr<Page>& p : renumber) {
        identity_.pageCounter = std::max(identity_.pageCounter, pages_.rbegin()->first);
        p->setPageNumber(nextPageNumber());
        identity_.pageCounter = p->pageNumber();
        writeNumber(*p);
        pages_.emplace(p->pageNumber(), std::move(p));
    }
    raisePageCounter();
    if (identity_.pageCounter != stored) markCounterChanged();
    numbered_ = true;
}

// The page's number into its slot header (recovery numbering).
void Metablock::writeNumber(Page& page) {
    PageHeader h;
    if (!page.readHeader(h)) return;
    h.pageNumber = page.pageNumber();
    page.writeHeaderFields(h);
}

void Metablock::encodeIndexForm(std::vector<u8>& out) const {
    MetablockHeader h{metablockKey_, static_cast<i32>(pages_.size()), firstTime_, lastTime_, identity_.guid};
    size_t at = out.size();
    out.resize(at + METABLOCK_HEADER_SIZE + PAGE_RECORD_SIZE * pages_.size());
    h.encode(&out[at]);
    at += METABLOCK_HEADER_SIZE;
    for (const auto& [n, page] : pages_) {
        page->record().encode(&out[at]);
        at += PAGE_RECORD_SIZE;
    }
}

bool Metablock::decodeIndexForm(const MetablockHeader& header, const u8* records, size_t available) {
    if (header.pageCount < 0 || static_cast<u64>(header.pageCount) * PAGE_RECORD_SIZE > available) return false;
    std::vector<PageRecord> r(static_cast<size_t>(header.pageCount));
    for (size_t i = 0; i < r.size(); ++i) r[i] = PageRecord::decode(records + i * PAGE_RECORD_SIZE);
    return loadIndexRecords(r.data(), r.size());
}

bool Metablock::loadIndexRecords(const PageRecord* records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const PageRecord& r = records[i];
        if (r.fileKey == 0 || r.offset == 0) continue;
        // The slot must exist: a record naming anything else makes the whole index untrustworthy.
        std::unique_ptr<Page> page = pageManager_->allocate(r.fileKey, r.offset);
        if (!page) return false;
        page->initFromRecord(r);
        if (r.usedLength < PAGE_RECORDS_OFFSET || r.usedLength > PAGE_SIZE) return false;
        if (page->first() >= 0 && page->last() >= 0 && page->last() >= page->first()) addPage(page);
    }
    if (!pages_.empty()) currentPage_ = pages_.rbegin()->second.get();
    // The run's times come from the pages that carry times, as when it is rebuilt from the
    // page files: a started page at its top that holds no records yet (first and last 0) is
    // listed, but gives the run no times, or a cleanly closed run would read as inconsistent.
    bool timed = false;
    for (const auto& [n, p] : pages_) {
        if (!carriesTimes(*p)) continue;
        if (!timed) firstTime_ = p->first();
        timed = true;
        lastTime_ = p->last();
    }
    numbered_ = true;
    // An identity without counter, or a catalogue copy older than the index, must not make
    // the next page take a number the run holds.
    raisePageCounter();
    return isEmpty() || lastTime_ >= firstTime_;
}

bool Metablock::serialize(StdioFile& file) const {
    std::vector<u8> bytes;
    encodeIndexForm(bytes);
    return file.writeBytes(bytes.data(), static_cast<u32>(bytes.size()));
}

bool Metablock::deserialize(const MetablockHeader& header, StdioFile& file) {
    if (header.pageCount < 0) return false;
    // The records must lie in the file before anything is allocated for them.
    const i32 at = file.tell();
    i32 end = -1;
    if (at >= 0 && file.seekEnd()) end = file.tell();
    if (end < at || !file.seek(at)) return false;
    if (static_cast<u64>(header.pageCount) * PAGE_RECORD_SIZE > static_cast<u64>(end - at)) return false;
    std::vector<u8> bytes(static_cast<size_t>(header.pageCount) * PAGE_RECORD_SIZE);
    if (!file.readBytes(bytes.data(), static_cast<u32>(bytes.size()))) return false;
    return decodeIndexForm(header, bytes.data(), bytes.size());
}

size_t Metablock::pageTableSize() const {
    if (pages_.empty()) return 0;
    return pages_.rbegin()->first - pages_.begin()->first + 1;
}

void Metablock::getPageTable(PageTableEntry* out) const {
    if (pages_.empty()) return;
    const u32 lo = pages_.begin()->first, hi = pages_.rbegin()->first;
    for (u32 n = lo;; ++n) {
        auto it = pages_.lower_bound(n);  // n itself, or the next existing page above it
        if (it->first == n)
            *out++ = PageTableEntry{7, n, it->second->first(), it->second->last()};
        else
            *out++ = PageTableEntry{7, n, it->second->last(), it->second->last()};
        if (n == hi) break;
    }
}

HRESULT Metablock::getInfo(InitialPageInfo& info) {
    if (!currentPage_ && !pages_.empty()) {
        newPagePending_ = false;
        currentPage_ = lastPage();
    }
    if (!numbered_) numberPages();
    info.flags = 0x03;
    info.lastTime = lastTime_;
    info.metablockKey = static_cast<u32>(metablockKey_);
    if (!currentPage_) {
        info.first = 0;
        info.firstTie = 0;
        info.flags |= 0x1C0;
        return S_OK;
    }
    // A write cut short by a crash can leave the header ahead of the records: the writer
    // continues from the whole records, and the header says so before it does.
    currentPage_->repairRecords();
    if (!currentPage_->getInfo(info)) return E_FAIL;
    info.flags |= 0x3C;
    return S_OK;
}

bool Metablock::copyPage(Thread& destination, Page& source, bool overwrite, bool& done,
                         const u8* sourceBytes) {
    done = false;
    Page* found = findPage(source.pageNumber() == 0 ? 0xFFFFFFFFu : source.pageNumber());
    std::unique_ptr<Page> fresh;
    bool untouched = false;  // fresh's slot still holds the zeros of its file's creation
    Page* target = found;
    if (found) {
        if (!overwrite && found != lastPage()) {
            done = true;
            return true;
        }
        if (found->storedUsedLength() >= source.storedUsedLength()) {
            done = true;
            return true;
        }
    } else {
        allocating_ = true;
        fresh = pageManager_->allocateForCopy(untouched);
        allocating_ = false;
        if (!fresh) return false;
        target = fresh.get();
    }
    const u16 used = source.storedUsedLength();
    if (used == 0 || used > PAGE_SIZE) {
        if (fresh) pageManager_->freePage(fresh);
        return true;
    }
    u8 buffer[PAGE_SIZE];
    if (sourceBytes) {
        std::memcpy(buffer, sourceBytes, used);
    } else if (!source.read(buffer, 0, used)) {
        if (fresh) pageManager_->freePage(fresh);
        return false;
    }
    PageHeader h = PageHeader::decode(buffer + CHUNK_HEADER_SIZE);
    const DBPoint& point = destination.dbPoint();
    h.traceKey = point.key;
    h.nameCrc = point.nameCrc;
    h.traceFlags = point.flags;
    h.lifespan = point.lifespan;
    h.metablockKey = static_cast<u32>(metablockKey_);
    if (h.pageNumber < 2 || findPage(h.pageNumber - 1))
        h.flags = static_cast<u16>(h.flags & ~PAGE_GAP_FLAG);
    else
        h.flags = static_cast<u16>(h.flags | PAGE_GAP_FLAG);
    h.encode(buffer + CHUNK_HEADER_SIZE);
    if (fresh && used >= PAGE_RECORDS_OFFSET) {
        // A slot just handed out is filled whole, without reading what it held before; inside
        // a batch, one that holds zeros waits in memory for its neighbours.
        if (untouched ? !fresh->stageNewSlot(buffer, used) : !fresh->writeNewSlot(buffer, used)) {
            pageManager_->freePage(fresh);
            return false;
        }
    } else {
        // A slot reused from the free map still holds old bytes: the new chunk goes in first
        // so that the write below is checked against it.
        if (fresh && !fresh->initialize(h)) {
            pageManager_->freePage(fresh);
            return false;
        }
        if (!target->writeToPage(buffer, 0, used)) {
            if (fresh) pageManager_->freePage(fresh);
            return false;
        }
    }
    if (firstTime_ == 0 || firstTime_ > target->first()) firstTime_ = target->first();
    if (lastTime_ == 0 || lastTime_ < target->last()) lastTime_ = target->last();
    auto above = pages_.find(h.pageNumber + 1);
    if (above != pages_.end()) above->second->markGap(false);
    if (fresh) {
        addPage(fresh);
        if (fresh) pageManager_->freePage(fresh);  // number taken: cannot happen after the lookup
        identity_.pageCounter = std::max(identity_.pageCounter, h.pageNumber);
    }
    currentPage_ = lastPage();
    done = true;
    return true;
}

}  // namespace quorlan
