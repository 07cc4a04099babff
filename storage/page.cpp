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

Page::~Page() = default;

u32 Page::fileKey() const { return file_ ? file_->fileKey() : 0; }

void Page::moveTo(PageFile* file, u32 offset) {
    file_ = file;
    offset_ = offset;
    head_.reset();
}

PageRecord Page::record() const {
    return PageRecord{fileKey(), offset_, first_, pageNumber_, firstTie_, last_, usedLength_};
}

bool Page::serialize(StdioFile& file) const {
    u8 b[PAGE_RECORD_SIZE];
    record().encode(b);
    return file.writeBytes(b, sizeof b);
}

bool Page::initFromHeader(const PageHeader& header) {
    first_ = header.first;
    last_ = header.last;
    firstTie_ = header.firstTie;
    pageNumber_ = header.pageNumber;
    bool damaged = false;
    u16 used = salvagedLength(damaged);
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
    if (head_ && offsetInPage + length <= PAGE_RECORDS_OFFSET) {
        std::memcpy(buffer, head_->data() + offsetInPage, length);
        return true;
    }
    return file_->readPage(buffer, offset_ + offsetInPage, length);
}

bool Page::write(const void* data, u16 offsetInPage, u16 length) {
    if (!file_ || static_cast<u32>(offsetInPage) + length > PAGE_SIZE) return false;
    if (!file_->writePartialPage(data, offset_ + offsetInPage, length)) {
        head_.reset();
        return false;
    }
    if (head_ && offsetInPage < PAGE_RECORDS_OFFSET) {
        u16 n = std::min<u16>(length, static_cast<u16>(PAGE_RECORDS_OFFSET - offsetInPage));
        std::memcpy(head_->data() + offsetInPage, data, n);
    }
    return true;
}

const Page::Head* Page::loadHead() {
    if (head_) return head_.get();
    if (!file_) return nullptr;
    auto head = std::make_unique<Head>();
    if (!file_->readPage(head->data(), offset_, PAGE_RECORDS_OFFSET)) return nullptr;
    head_ = std::move(head);
    return head_.get();
}

bool Page::writeToPage(const void* data, u16 offsetInPage, u16 length) {
    if (static_cast<u32>(offsetInPage) + length > PAGE_SIZE) return false;
    const Head* head = loadHead();
    if (!head) return false;
    // The slot head as it will be after this write, checked before anything is written, so
    // that a bad write never reaches the disk.
    Head after = *head;
    if (offsetInPage < PAGE_RECORDS_OFFSET) {
        u16 n = std::min<u16>(length, static_cast<u16>(PAGE_RECORDS_OFFSET - offsetInPage));
        std::memcpy(after.data() + offsetInPage, data, n);
    }
    if (!isValidPageChunk(after.data())) return false;
    // A page is filed under the number it was given; a write that would change it is
    // refused, or the page could no longer be found, aged or removed under that number.
    if (pageNumber_ != 0 && le::get32(after.data() + PAGE_NUMBER_OFFSET) != pageNumber_) return false;
    if (!write(data, offsetInPage, length)) return false;
    usedLength_ = std::max<u16>(usedLength_, static_cast<u16>(offsetInPage + length));
    PageHeader h = PageHeader::decode(head_->data() + CHUNK_HEADER_SIZE);
    first_ = h.first;
    last_ = h.last;
    pageNumber_ = h.pageNumber;
    firstTie_ = h.firstTie;
    return true;
}

bool Page::initialize(const PageHeader& header) {
    auto head = std::make_unique<Head>();
    ChunkHeader{CHUNK_MAGIC_NUMBER, ctPageHeader, PAGE_RECORDS_OFFSET, 0}.encode(head->data());
    header.encode(head->data() + CHUNK_HEADER_SIZE);
    if (!file_ || !file_->writePartialPage(head->data(), offset_, PAGE_RECORDS_OFFSET)) {
        head_.reset();
        return false;
    }
    head_ = std::move(head);
    return true;
}

// Walks count records from offset 64 over the slot's bytes. end is the offset past the last
// whole record; a record header that does not fit, a length below the header size or a
// record running past the slot stops the walk and sets damaged.
int Page::walk(u16 count, u16& end, bool& damaged, u16* lastStart, u16* whole) {
    end = PAGE_RECORDS_OFFSET;
    damaged = false;
    if (lastStart) *lastStart = PAGE_RECORDS_OFFSET;
    if (whole) *whole = 0;
    if (count == 0) return 0;
    u8 body[PAGE_SIZE - PAGE_RECORDS_OFFSET];
    if (!file_ || !file_->readPage(body, offset_ + PAGE_RECORDS_OFFSET, sizeof body)) return -1;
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
    return 0;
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
    if (damaged) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Page::usedLength(): records of the page at offset %u of %s run past the page; "
                      "keeping the first %u bytes.\n",
                      offset_, file_->path().c_str(), end);
        wxos::OutputDebugStringA(text);
    }
    return end;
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
