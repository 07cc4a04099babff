#include "storage/page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/stdio_file.h"
#include "platform/os/debug_output.h"
#include "storage/chunk.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"

namespace quorlan {

PageHeader PageHeader::decode(const u8* p) {
    PageHeader h;
    h.flags = le::get16(p + 0);
    h.traceKey = le::get32(p + 2);
    h.nameCrc = le::get32(p + 6);
    h.pageNumber = le::get32(p + 10);
    h.metablockKey = le::get32(p + 14);
    h.recordCount = le::get16(p + 18);
    h.first = le::getI64(p + 20);
    h.firstTie = le::get16(p + 28);
    h.last = le::getI64(p + 30);
    h.traceFlags = le::get16(p + 38);
    h.lifespan = le::get64(p + 40);
    return h;
}

void PageHeader::encode(u8* p) const {
    le::put16(p + 0, flags);
    le::put32(p + 2, traceKey);
    le::put32(p + 6, nameCrc);
    le::put32(p + 10, pageNumber);
    le::put32(p + 14, metablockKey);
    le::put16(p + 18, recordCount);
    le::put64(p + 20, static_cast<u64>(first));
    le::put16(p + 28, firstTie);
    le::put64(p + 30, static_cast<u64>(last));
    le::put16(p + 38, traceFlags);
    le::put64(p + 40, lifespan);
}

PageRecord PageRecord::decode(const u8* p) {
    PageRecord r;
    r.fileKey = le::get32(p + 0);
    r.offset = le::get32(p + 4);
    r.first = le::getI64(p + 8);
    r.pageNumber = le::get32(p + 16);
    r.firstTie = le::get16(p + 20);
    r.last = le::getI64(p + 22);
    r.usedLength = le::get16(p + 30);
    return r;
}

void PageRecord::encode(u8* p) const {
    le::put32(p + 0, fileKey);
    le::put32(p + 4, offset);
    le::put64(p + 8, static_cast<u64>(first));
    le::put32(p + 16, pageNumber);
    le::put16(p + 20, firstTie);
    le::put64(p + 22, static_cast<u64>(last));
    le::put16(p + 30, usedLength);
}

bool isValidPageChunk(const u8* chunk) {
    ChunkHeader c = ChunkHeader::decode(chunk);
    return c.magic == CHUNK_MAGIC_NUMBER && c.tag == ctPageHeader && c.length >= PAGE_RECORDS_OFFSET &&
           c.length <= PAGE_SIZE;
}

bool pageOrderLess(const Page* a, const Page* b) {
    if (a->first() != b->first()) return a->first() < b->first();
    return a->firstTie() > b->firstTie();
}

Page::Page(PageManager* pageManager, bool noDealloc) : pageManager_(pageManager) {
    valid_ = pageManager_ && pageManager_->allocateDiskPage(file_, offset_, noDealloc);
    if (!valid_) file_ = nullptr;
}

Page::Page(PageManager* pageManager, PageFile* file, u32 offset)
    : pageManager_(pageManager), file_(file), offset_(offset), usedLength_(PAGE_SIZE), valid_(true) {}
static_assert(sizeof(Page) <= 56, "a page held in memory stays small: millions of them are held");

Page::~Page() { dropCache(); }

void Page::dropCache() {
    if (!image_) return;
    if (commit()) dropImage();  // a failed commit has dropped the image already
}

u32 Page::fileKey() const { return file_ ? file_->fileKey() : 0; }

void Page::moveTo(PageFile* file, u32 offset) {
    dropCache();
    file_ = file;
    offset_ = offset;
}

PageRecord Page::record() const {
    return PageRecord{fileKey(), offset_, first_, pageNumber_, firstTie_, last_, usedLength_};
}

bool Page::serialize(StdioFile& file) const {
    u8 b[PAGE_RECORD_SIZE];
    record().encode(b);
    return file.writeBytes(b, sizeof b);
}

void Page::takeHeader(const PageHeader& header) {
    first_ = header.first;
    last_ = header.last;
    firstTie_ = header.firstTie;
    pageNumber_ = header.pageNumber;
}

bool Page::initFromHeader(const PageHeader& header) {
    takeHeader(header);
    bool damaged = false;
    return takeLength(salvagedLength(damaged));
}

bool Page::initFromSlot(const PageHeader& header, const u8* slot) {
    takeHeader(header);
    if (ChunkHeader::decode(slot).tag != ctPageHeader) return takeLength(PAGE_LENGTH_DAMAGED);
    const PageHeader stored = PageHeader::decode(slot + CHUNK_HEADER_SIZE);
    u16 end;
    bool damaged;
    walkBody(slot + PAGE_RECORDS_OFFSET, stored.recordCount, end, damaged, nullptr, nullptr);
    damaged_ = damaged;
    if (damaged) reportDamage(end);
    return takeLength(end);
}

bool Page::takeLength(u16 used) {
    if (used < PAGE_RECORDS_OFFSET || used > PAGE_SIZE) {
        usedLength_ = 0;
        valid_ = false;
        return false;
    }
    // A damaged page keeps its whole records: nothing is cleared on disk, and the records
    // before the damage stay readable.
    usedLength_ = used;
    valid_ = true;
    return true;
}

void Page::takeSlot(const u8* bytes, u16 used) {
    usedLength_ = used;
    takeHeader(PageHeader::decode(bytes + CHUNK_HEADER_SIZE));
    valid_ = true;
}

bool Page::initFromRecord(const PageRecord& record) {
    first_ = record.first;
    last_ = record.last;
    firstTie_ = record.firstTie;
    pageNumber_ = record.pageNumber;
    usedLength_ = record.usedLength;
    valid_ = true;
    return true;
}

bool Page::read(void* buffer, u16 offsetInPage, u16 length) {
    if (!file_ || static_cast<u32>(offsetInPage) + length > PAGE_SIZE) return false;
    // The image holds what the slot holds, staged bytes included.
    if (Image* im = currentImage()) {
        std::memcpy(buffer, im->bytes.data() + offsetInPage, length);
        if (pageManager_) pageManager_->touchImage(*this);
        return true;
    }
    return file_->readPage(buffer, offset_ + offsetInPage, length);
}

bool Page::write(const void* data, u16 offsetInPage, u16 length) {
    if (!file_ || static_cast<u32>(offsetInPage) + length > PAGE_SIZE) return false;
    if (hasStagedNewSlot()) {
        // The file does not hold the slot yet: a head written now would count records that
        // are not there. The bytes join the staged slot.
        stage(data, offsetInPage, length);
        return true;
    }
    if (!file_->writePartialPage(data, offset_ + offsetInPage, length)) {
        dropCache();
        return false;
    }
    if (image_) std::memcpy(image_->bytes.data() + offsetInPage, data, length);
    return true;
}

Page::Image* Page::currentImage() {
    if (!image_) return nullptr;
    // Staged bytes are this request's own; otherwise the file is checked (at most once per
    // request) and an image of a file that was replaced or removed underneath is dropped.
    if (hasStagedWrites()) return image_.get();
    if (file_ && file_->ensureOpen() && file_->generation() == image_->generation) return image_.get();
    dropImage();
    return nullptr;
}

Page::Image* Page::loadImage() {
    if (Image* im = currentImage()) {
        if (pageManager_) pageManager_->touchImage(*this);
        return im;
    }
    if (!file_) return nullptr;
    auto image = std::make_unique<Image>();
    if (!file_->readPage(image->bytes.data(), offset_, PAGE_SIZE)) return nullptr;
    image->generation = file_->generation();
    image_ = std::move(image);
    if (pageManager_) pageManager_->addImage(*this);
    return image_.get();
}

void Page::stage(const void* data, u16 offsetInPage, u16 length) {
    Image& im = *image_;
    std::memcpy(im.bytes.data() + offsetInPage, data, length);
    const u16 end = static_cast<u16>(offsetInPage + length);
    if (im.dirtyEnd <= im.dirtyBegin) {
        im.dirtyBegin = offsetInPage;
        im.dirtyEnd = end;
        pageManager_->stagedWrites(*this);
    } else {
        im.dirtyBegin = std::min(im.dirtyBegin, offsetInPage);
        im.dirtyEnd = std::max(im.dirtyEnd, end);
    }
}

// The staged range is written piece by piece at the 4 KiB boundaries of the file, the
// highest piece first. A pwrite into one page of the system's cache lands whole or not at
// all when the process is killed, so a record (high in the slot) is always in the file
// before the header that counts it (low in the slot): a killed server never leaves a header
// counting a record that is not there. Slots start at 256 + i * 4096, so most ranges lie in
// one file page and take one pwrite.
bool Page::commit() {
    if (!hasStagedWrites()) return true;
    Image& im = *image_;
    const u32 begin = im.dirtyBegin, end = im.dirtyEnd;
    im.dirtyBegin = im.dirtyEnd = 0;
    im.newSlot = false;
    u32 hi = end;
    bool ok = true;
    while (ok && hi > begin) {
        const u32 filePage = (offset_ + hi - 1) / PAGE_SIZE * PAGE_SIZE;  // start of the last byte's page
        const u32 pieceStart = filePage <= offset_ + begin ? begin : filePage - offset_;
        ok = file_ && file_->writePartialPage(im.bytes.data() + pieceStart, offset_ + pieceStart, hi - pieceStart);
        hi = pieceStart;
    }
    if (!ok) {
        // What the file does not hold cannot be kept as if it were written.
        dropImage();
    }
    return ok;
}

bool Page::writeToPage(const void* data, u16 offsetInPage, u16 length) {
    if (static_cast<u32>(offsetInPage) + length > PAGE_SIZE) return false;
    Image* im = loadImage();
    if (!im) return false;
    // The slot head as it will be after this write, checked before anything is written, so
    // that a bad write never reaches the disk.
    std::array<u8, PAGE_RECORDS_OFFSET> after;
    std::memcpy(after.data(), im->bytes.data(), after.size());
    if (offsetInPage < PAGE_RECORDS_OFFSET) {
        u16 n = std::min<u16>(length, static_cast<u16>(PAGE_RECORDS_OFFSET - offsetInPage));
        std::memcpy(after.data() + offsetInPage, data, n);
    }
    if (!isValidPageChunk(after.data())) return false;
    // A page is filed under the number it was given; a write that would change it is
    // refused, or the page could no longer be found, aged or removed under that number.
    if (pageNumber_ != 0 && le::get32(after.data() + PAGE_NUMBER_OFFSET) != pageNumber_) return false;
    if (pageManager_ && pageManager_->batching()) {
        stage(data, offsetInPage, length);
    } else if (!write(data, offsetInPage, length)) {
        return false;
    }
    usedLength_ = std::max<u16>(usedLength_, static_cast<u16>(offsetInPage + length));
    takeHeader(PageHeader::decode(after.data() + CHUNK_HEADER_SIZE));
    return true;
}

bool Page::writeNewSlot(const u8* bytes, u16 used) {
    if (!file_ || used < PAGE_RECORDS_OFFSET || used > PAGE_SIZE || !isValidPageChunk(bytes)) return false;
    // An image of the slot's earlier bytes would no longer be what the slot holds.
    dropImage();
    if (used > PAGE_RECORDS_OFFSET &&
        !file_->writePartialPage(bytes + PAGE_RECORDS_OFFSET, offset_ + PAGE_RECORDS_OFFSET,
                                 used - PAGE_RECORDS_OFFSET))
        return false;
    if (!file_->writePartialPage(bytes, offset_, PAGE_RECORDS_OFFSET)) return false;
    takeSlot(bytes, used);
    return true;
}

bool Page::stageNewSlot(const u8* bytes, u16 used) {
    if (!file_ || !pageManager_ || used < PAGE_RECORDS_OFFSET || used > PAGE_SIZE || !isValidPageChunk(bytes))
        return false;
    dropImage();
    auto image = std::make_unique<Image>();
    std::memcpy(image->bytes.data(), bytes, used);
    std::memset(image->bytes.data() + used, 0, PAGE_SIZE - used);
    image->generation = file_->generation();
    image->newSlot = true;
    image_ = std::move(image);
    image_->dirtyBegin = 0;
    image_->dirtyEnd = static_cast<u16>(PAGE_SIZE);
    pageManager_->addImage(*this);
    pageManager_->stagedWrites(*this);
    takeSlot(bytes, used);
    return true;
}

void Page::dropImage() {
    if (!image_) return;
    if (pageManager_) pageManager_->forgetImage(*this);
    image_.reset();
}

bool Page::initialize(const PageHeader& header) {
    u8 head[PAGE_RECORDS_OFFSET];
    ChunkHeader{CHUNK_MAGIC_NUMBER, ctPageHeader, PAGE_RECORDS_OFFSET, 0}.encode(head);
    header.encode(head + CHUNK_HEADER_SIZE);
    return write(head, 0, PAGE_RECORDS_OFFSET);
}

// Walks count records from offset 64 over the slot's bytes. end is the offset past the last
// whole record; a record header that does not fit, a length below the header size or a
// record running past the slot stops the walk and sets damaged.
int Page::walk(u16 count, u16& end, bool& damaged, u16* lastStart, u16* whole) {
    if (count == 0) {
        walkBody(nullptr, 0, end, damaged, lastStart, whole);
        return 0;
    }
    u8 body[PAGE_SIZE - PAGE_RECORDS_OFFSET];
    if (!read(body, PAGE_RECORDS_OFFSET, sizeof body)) return -1;
    walkBody(body, count, end, damaged, lastStart, whole);
    return 0;
}

// The walk over the slot's bytes from offset 64 (body holds bytes 64..4095).
void Page::walkBody(const u8* body, u16 count, u16& end, bool& damaged, u16* lastStart, u16* whole) {
    end = PAGE_RECORDS_OFFSET;
    damaged = false;
    if (lastStart) *lastStart = PAGE_RECORDS_OFFSET;
    if (whole) *whole = 0;
    u32 off = PAGE_RECORDS_OFFSET;
    for (u16 i = 0; i < count; ++i) {
        if (off + RECORD_HEADER_SIZE > PAGE_SIZE) {
            damaged = true;
            break;
        }
        u16 len = le::get16(body + (off - PAGE_RECORDS_OFFSET) + RECORD_LENGTH_OFFSET);
        if (len < RECORD_HEADER_SIZE || off + len > PAGE_SIZE) {
            damaged = true;
            break;
        }
        if (lastStart) *lastStart = static_cast<u16>(off);
        off += len;
        if (whole) *whole = static_cast<u16>(i + 1);
    }
    end = static_cast<u16>(off);
}

bool Page::readHeader(PageHeader& header) {
    u8 h[PAGE_HEADER_SIZE] = {};
    if (!read(h, CHUNK_HEADER_SIZE, PAGE_HEADER_SIZE)) return false;
    header = PageHeader::decode(h);
    return true;
}

bool Page::writeHeaderFields(const PageHeader& header) {
    u8 h[PAGE_HEADER_SIZE];
    header.encode(h);
    return write(h, CHUNK_HEADER_SIZE, PAGE_HEADER_SIZE);
}

u16 Page::salvagedLength(bool& damaged) {
    damaged = false;
    u8 head[PAGE_RECORDS_OFFSET];
    if (!read(head, 0, PAGE_RECORDS_OFFSET)) return PAGE_LENGTH_DAMAGED;
    if (ChunkHeader::decode(head).tag != ctPageHeader) return PAGE_LENGTH_DAMAGED;
    PageHeader h = PageHeader::decode(head + CHUNK_HEADER_SIZE);
    u16 end;
    if (walk(h.recordCount, end, damaged, nullptr, nullptr) != 0) return PAGE_LENGTH_DAMAGED;
    damaged_ = damaged;
    if (damaged) reportDamage(end);
    return end;
}

void Page::reportDamage(u16 end) const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Page::usedLength(): records of the page at offset %u of %s run past the page; "
                  "keeping the first %u bytes.\n",
                  offset_, file_ ? file_->path().c_str() : "", end);
    wxos::OutputDebugStringA(text);
}

u16 Page::usedLength() {
    bool damaged = false;
    u16 n = salvagedLength(damaged);
    return damaged ? PAGE_LENGTH_DAMAGED : n;
}

u16 Page::lastRecordOffset(bool& error) {
    error = false;
    u8 head[PAGE_RECORDS_OFFSET];
    if (!read(head, 0, PAGE_RECORDS_OFFSET) || ChunkHeader::decode(head).tag != ctPageHeader) {
        error = true;
        return 0;
    }
    PageHeader h = PageHeader::decode(head + CHUNK_HEADER_SIZE);
    if (h.recordCount == 0) return PAGE_RECORDS_OFFSET;
    u16 end;
    bool damaged;
    if (walk(static_cast<u16>(h.recordCount - 1), end, damaged, nullptr, nullptr) != 0 || damaged || end >= 4082) {
        error = true;
        return 0;
    }
    return end;
}

bool Page::getInfo(InitialPageInfo& info) {
    u8 head[PAGE_RECORDS_OFFSET];
    if (!read(head, 0, PAGE_RECORDS_OFFSET) || ChunkHeader::decode(head).tag != ctPageHeader) return false;
    PageHeader h = PageHeader::decode(head + CHUNK_HEADER_SIZE);
    u16 end, whole;
    bool damaged;
    if (walk(h.recordCount, end, damaged, nullptr, &whole) != 0) return false;
    // The count and the end of the whole records present: a header left one record ahead
    // by a write cut short never makes the writer continue past a record that is not there.
    info.first = h.first;
    info.firstTie = h.firstTie;
    info.recordCount = whole;
    info.endOfRecords = end;
    return true;
}

bool Page::repairRecords() {
    u8 head[PAGE_RECORDS_OFFSET];
    if (!read(head, 0, PAGE_RECORDS_OFFSET)) return false;
    ChunkHeader chunk = ChunkHeader::decode(head);
    if (chunk.magic != CHUNK_MAGIC_NUMBER || chunk.tag != ctPageHeader) return false;
    PageHeader h = PageHeader::decode(head + CHUNK_HEADER_SIZE);
    u16 end, whole;
    bool damaged;
    if (walk(h.recordCount, end, damaged, nullptr, &whole) != 0) return false;
    if (whole == h.recordCount && chunk.length == end) return true;
    // The used length and the count of the whole records; the times stay the writer's.
    u8 fixed[PAGE_RECORDS_OFFSET];
    std::memcpy(fixed, head, sizeof fixed);
    le::put32(fixed + 8, end);
    le::put16(fixed + RECORD_COUNT_OFFSET, whole);
    if (!write(fixed, 0, PAGE_RECORDS_OFFSET)) return false;
    usedLength_ = end;
    damaged_ = false;
    return true;
}

bool Page::markGap(bool set) {
    PageHeader h;
    if (!readHeader(h)) return false;
    h.flags = set ? static_cast<u16>(h.flags | PAGE_GAP_FLAG) : static_cast<u16>(h.flags & ~PAGE_GAP_FLAG);
    return writeHeaderFields(h);
}

bool Page::clearOwner() {
    PageHeader h;
    if (!readHeader(h)) return false;
    h.traceKey = 0;
    h.metablockKey = 0;
    return writeHeaderFields(h);
}

}  // namespace quorlan
