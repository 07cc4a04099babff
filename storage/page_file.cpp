#include "storage/page_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/os/debug_output.h"
#include "platform/os/nocase.h"
#include "storage/chunk.h"
#include "storage/disk_io.h"

namespace quorlan {

namespace {
// Offsets inside the 214-byte PageFileHeader (file offset minus 16).
constexpr u32 H_RESERVED = 0;
constexpr u32 H_FILE_VERSION = 4;
constexpr u32 H_FILE_VERSION_STRING = 6;
constexpr u32 H_EARLIEST_VERSION = 38;
constexpr u32 H_EARLIEST_VERSION_STRING = 40;
constexpr u32 H_MAGIC = 72;
constexpr u32 H_FILE_KEY = 76;
constexpr u32 H_FIRST_PAGE_OFFSET = 80;
constexpr u32 H_PAGES_USED = 82;
constexpr u32 H_PAGE_SIZE = 84;

void debugText(const char* text) { wxos::OutputDebugStringA(text); }
}  // namespace

std::string pageFileName(u32 fileKey) {
    char name[32];
    std::snprintf(name, sizeof name, "thd%.5u.thd", fileKey);
    return name;
}

namespace {
std::atomic<size_t> g_openPageFiles{0};
std::atomic<size_t> g_processLimitOverride{0};

size_t limitFromProcess() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 16;
    return std::max<size_t>(1, static_cast<size_t>(rl.rlim_cur / 4));
}
}  // namespace

size_t DescriptorCache::processLimit() {
    const size_t forced = g_processLimitOverride.load(std::memory_order_relaxed);
    if (forced) return forced;
    static const size_t limit = limitFromProcess();
    return limit;
}

size_t DescriptorCache::processOpenCount() { return g_openPageFiles.load(std::memory_order_relaxed); }

void DescriptorCache::setProcessLimitForTesting(size_t limit) { g_processLimitOverride = limit; }

DescriptorCache::~DescriptorCache() {
    while (!lru_.empty()) lru_.back()->close();
}

void DescriptorCache::setLimit(size_t limit) {
    limit_ = limit < 1 ? 1 : limit;
    trim(nullptr);
}

void DescriptorCache::opened(PageFile& file) {
    lru_.push_front(&file);
    file.lruPos_ = lru_.begin();
    file.cached_ = true;
    file.checkedEpoch_ = epoch_;
    g_openPageFiles.fetch_add(1, std::memory_order_relaxed);
    trim(&file);
}

void DescriptorCache::used(PageFile& file) {
    if (file.cached_ && file.lruPos_ != lru_.begin()) lru_.splice(lru_.begin(), lru_, file.lruPos_);
}

void DescriptorCache::closed(PageFile& file) {
    if (!file.cached_) return;
    lru_.erase(file.lruPos_);
    file.cached_ = false;
    g_openPageFiles.fetch_sub(1, std::memory_order_relaxed);
}

void DescriptorCache::trim(const PageFile* keep) {
    while (!lru_.empty() && lru_.back() != keep &&
           (lru_.size() > limit_ || processOpenCount() > processLimit()))
        lru_.back()->close();
}

PageFile::PageFile(const std::string& folder, const std::string& name, bool readOnly, u32 fileKey)
    : folder_(folder), path_(joinPath(folder, name)), fileKey_(fileKey), readOnly_(readOnly) {}

PageFile::~PageFile() { close(); }

void PageFile::debug(const char* format) const {
    char text[1024];
    std::snprintf(text, sizeof text, format, path_.c_str());
    debugText(text);
}

u16 PageFile::pagesUsed() const { return le::get16(&header_[H_PAGES_USED]); }
u16 PageFile::pageSize() const { return le::get16(&header_[H_PAGE_SIZE]); }
u16 PageFile::firstPageOffset() const { return le::get16(&header_[H_FIRST_PAGE_OFFSET]); }
void PageFile::setPagesUsed(u16 n) { le::put16(&header_[H_PAGES_USED], n); }

bool PageFile::open() { return fileKey_ != 0 ? createNew() : openExisting(); }

bool PageFile::createNew() {
    if (readOnly_) return false;
    DiskIo& io = diskIo();
    // O_EXCL: a file of that name that the folder scan did not load (damaged, or of a later
    // version) is never truncated; the page manager then tries the next key.
    int fd = io.open(path_, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        debug("PageFile::open(): ERROR: unable to create file %s.\n");
        return false;
    }
    fd_ = fd;
    int r = io.fallocate(fd_, 0, PAGE_FILE_LENGTH);
    DiskStat st;
    if (r == 0) r = io.fstat(fd_, st);
    if (r != 0 || st.size != PAGE_FILE_LENGTH) {
        debug("PageFile::open(): ERROR: unable to create full-length file %s.\n");
        remove();
        return false;
    }
    noteIdentity(st);
    header_.fill(0);
    le::put32(&header_[H_RESERVED], 0);
    le::put16(&header_[H_FILE_VERSION], PAGE_FILE_VERSION);
    std::memcpy(&header_[H_FILE_VERSION_STRING], "3.00", 4);
    le::put16(&header_[H_EARLIEST_VERSION], PAGE_FILE_EARLIEST_VERSION);
    std::memcpy(&header_[H_EARLIEST_VERSION_STRING], "2.00", 4);
    le::put32(&header_[H_MAGIC], PAGEFILE_MAGIC_NUMBER);
    le::put32(&header_[H_FILE_KEY], fileKey_);
    le::put16(&header_[H_FIRST_PAGE_OFFSET], PAGE_FILE_HEADER_AREA);
    le::put16(&header_[H_PAGES_USED], 0);
    le::put16(&header_[H_PAGE_SIZE], PAGE_SIZE);
    hasHeader_ = true;
    // The new file and its name must survive a power failure before any page is put in it.
    if (!writeHeader() || io.fsync(fd_) != 0 || io.syncFolder(folder_) != 0) {
        debug("PageFile::open(): ERROR: unable to write header for file %s.\n");
        remove();
        return false;
    }
    unsynced_ = false;
    touchedSlots_ = 0;  // a new file's slots are the zeros fallocate gave them
    touchedKnown_ = true;
    return true;
}

bool PageFile::openExisting() {
    if (!ensureOpen()) {
        debug("PageFile::open(): openFile failed for file %s\n");
        return false;
    }
    u8 chunk[CHUNK_HEADER_SIZE];
    ChunkHeader ch;
    if (readFully(fd_, chunk, sizeof chunk, 0) == 0) ch = ChunkHeader::decode(chunk);
    if (ch.magic != CHUNK_MAGIC_NUMBER || ch.tag != ctPageFileHeader || ch.length != PAGE_FILE_HEADER_AREA) {
        debug("PageFile::open(): chunk header ERROR in file %s.\n");
        close();
        return false;
    }
    std::array<u8, PAGE_FILE_HEADER_SIZE> h{};
    bool ok = readFully(fd_, h.data(), h.size(), CHUNK_HEADER_SIZE) == 0;
    // Everything later derives slot offsets from these fields, so they are checked against
    // the fixed geometry of the file before use.
    if (!ok || le::get32(&h[H_MAGIC]) != PAGEFILE_MAGIC_NUMBER ||
        le::get16(&h[H_FIRST_PAGE_OFFSET]) != PAGE_FILE_HEADER_AREA || le::get16(&h[H_PAGE_SIZE]) != PAGE_SIZE ||
        le::get16(&h[H_PAGES_USED]) > PAGES_PER_FILE || le::get32(&h[H_FILE_KEY]) == 0) {
        debug("PageFile::open(): page file header ERROR in file %s.\n");
        close();
        return false;
    }
    if (le::get16(&h[H_EARLIEST_VERSION]) >= 4) {
        char version[33] = {};
        std::memcpy(version, &h[H_EARLIEST_VERSION_STRING], 32);
        char text[256];
        std::snprintf(text, sizeof text, "Database files require Quorlan version %s or better.  Current version is %s.",
                      version, "3.00");
        debugText(text);
        debugText("\n");
        debug("PageFile::open(): file versions don't match for file %s.\n");
        close();
        return false;
    }
    header_ = h;
    hasHeader_ = true;
    fileKey_ = le::get32(&h[H_FILE_KEY]);
    return true;
}

bool PageFile::openFile(bool creating) {
    if (fd_ >= 0) return true;
    int fd = diskIo().open(path_, readOnly_ ? O_RDONLY : O_RDWR, 0);
    if (fd < 0) {
        char text[1024];
        std::snprintf(text, sizeof text, "PageFile::openFile(): unable to open file %s with flags %s.\n", path_.c_str(),
                      readOnly_ ? "rbc" : "r+bc");
        debugText(text);
        return false;
    }
    fd_ = fd;
    if (descriptors_) descriptors_->opened(*this);
    if (!creating) {
        DiskStat st;
        if (int r = diskIo().fstat(fd_, st); r != 0) {
            // The length is unknown, not wrong: the file keeps its name.
            debug("PageFile::openFile(): unable to measure file %s.\n");
            close();
            return false;
        }
        if (st.size != PAGE_FILE_LENGTH) {
            close();
            markCorrupt();
            return false;
        }
        noteIdentity(st);
    }
    return true;
}

// A descriptor opened again, after the cache had closed it or after the file was found
// changed, may reach another file than the one read before: what was known of it is dropped.
void PageFile::noteIdentity(const DiskStat& st) {
    if (identityKnown_ && (st.device != device_ || st.inode != inode_)) forgetContents();
    identityKnown_ = true;
    device_ = st.device;
    inode_ = st.inode;
}

void PageFile::forgetContents() {
    ++generation_;
    touchedSlots_ = PAGES_PER_FILE;  // another file: nothing is known of its slots
    touchedKnown_ = false;
}

bool PageFile::ensureOpen() {
    if (fd_ < 0) return openFile(false);
    if (!descriptors_) return true;
    if (checkedEpoch_ != descriptors_->epoch()) {
        if (!stillTheFile()) {
            debug("PageFile::ensureOpen(): file %s was changed underneath; opened again.\n");
            close();
            forgetContents();
            return openFile(false);
        }
        checkedEpoch_ = descriptors_->epoch();
    }
    descriptors_->used(*this);
    return true;
}

// A descriptor kept since an earlier request still names the file at the path: it has a
// name (a delete or a rename over it leaves the old file without one) and its full length.
bool PageFile::stillTheFile() {
    DiskStat st;
    return diskIo().fstatLinksAndSize(fd_, st) == 0 && st.links > 0 && st.size == PAGE_FILE_LENGTH;
}

void PageFile::close() {
    if (fd_ < 0) return;
    if (descriptors_ && cached_) descriptors_->closed(*this);
    diskIo().close(fd_);
    fd_ = -1;
}

bool PageFile::sync() {
    if (!unsynced_) return true;
    // The data may have been written through a descriptor that was closed since; a new one
    // reaches the same file, so it is opened for the sync and closed again.
    const bool reopened = fd_ < 0;
    if (reopened && !openFile(false)) {
        debug("PageFile::sync(): FAILED to reopen file %s.\n");
        return false;
    }
    const bool ok = diskIo().fdatasync(fd_) == 0;
    if (reopened) close();
    if (!ok) {
        debug("PageFile::sync(): FAILED for file %s.\n");
        return false;
    }
    unsynced_ = false;
    return true;
}

bool PageFile::allocatePage(u32& offset) {
    u16 used = pagesUsed();
    if (!hasHeader_ || used >= PAGES_PER_FILE || readOnly_) return false;
    setPagesUsed(static_cast<u16>(used + 1));
    if (!writeHeader()) {
        // The slot was not handed out on disk; handing it out here would lose it.
        setPagesUsed(used);
        return false;
    }
    offset = static_cast<u32>(used) * pageSize() + PAGE_FILE_HEADER_AREA;
    return true;
}

bool PageFile::allocatePageDeferred(u32& offset) {
    u16 used = pagesUsed();
    if (!hasHeader_ || used >= PAGES_PER_FILE || readOnly_) return false;
    setPagesUsed(static_cast<u16>(used + 1));
    headerPending_ = true;
    offset = static_cast<u32>(used) * pageSize() + PAGE_FILE_HEADER_AREA;
    return true;
}

bool PageFile::slotUntouched(u32 fileOffset) const {
    return fileOffset >= PAGE_FILE_HEADER_AREA && (fileOffset - PAGE_FILE_HEADER_AREA) / PAGE_SIZE >= touchedSlots_;
}

void PageFile::learnUntouchedSlots() {
    if (touchedKnown_ || readOnly_ || !hasHeader_) return;
    touchedKnown_ = true;  // once: a failed read leaves every slot counted as touched
    const u32 used = pagesUsed();
    if (used >= PAGES_PER_FILE) return;
    std::vector<u8> rest(static_cast<size_t>(PAGES_PER_FILE - used) * PAGE_SIZE);
    if (!readPage(rest.data(), PAGE_FILE_HEADER_AREA + used * PAGE_SIZE, static_cast<u32>(rest.size()))) return;
    u32 top = PAGES_PER_FILE;
    while (top > used) {
        const u8* slot = rest.data() + static_cast<size_t>(top - 1 - used) * PAGE_SIZE;
        if (std::any_of(slot, slot + PAGE_SIZE, [](u8 b) { return b != 0; })) break;
        --top;
    }
    touchedSlots_ = top;
}

bool PageFile::writeHeader() {
    if (readOnly_ || !hasHeader_ || !ensureOpen()) return false;
    u8 buf[CHUNK_HEADER_SIZE + PAGE_FILE_HEADER_SIZE];
    ChunkHeader{CHUNK_MAGIC_NUMBER, ctPageFileHeader, PAGE_FILE_HEADER_AREA, 0}.encode(buf);
    std::memcpy(buf + CHUNK_HEADER_SIZE, header_.data(), header_.size());
    if (writeFully(fd_, buf, sizeof buf, 0) != 0) {
        debug("PageFile::writeHeader(): failed for file %s.\n");
        close();
        return false;
    }
    unsynced_ = true;
    headerPending_ = false;
    return true;
}

bool PageFile::readPage(void* buffer, u32 fileOffset, u32 length) {
    if (!ensureOpen()) return false;
    if (static_cast<u64>(fileOffset) + length > PAGE_FILE_LENGTH) {
        char text[1024];
        std::snprintf(text, sizeof text, "PageFile::SeekTo(): FAILED for file %s, offset %ld.\n", path_.c_str(),
                      static_cast<long>(fileOffset));
        debugText(text);
        return false;
    }
    if (readFully(fd_, buffer, length, fileOffset) != 0) {
        debug("PageFile::readPage(): FAILED for file %s.\n");
        close();
        return false;
    }
    return true;
}

bool PageFile::readSlotHeads(u8* heads, u32 slots) {
    if (slots > PAGES_PER_FILE || !ensureOpen()) return false;
    if (slots == 0) return true;
    constexpr u32 HEAD = 64;
    // Every slot's tail goes into one small buffer that stays in the processor's cache.
    static thread_local u8 tail[PAGE_SIZE - HEAD];
    iovec pieces[2 * PAGES_PER_FILE];
    for (u32 i = 0; i < slots; ++i) {
        pieces[2 * i] = {heads + static_cast<size_t>(i) * HEAD, HEAD};
        pieces[2 * i + 1] = {tail, sizeof tail};
    }
    const ssize_t want = static_cast<ssize_t>(slots) * PAGE_SIZE;
    if (diskIo().preadv(fd_, pieces, static_cast<int>(2 * slots), PAGE_FILE_HEADER_AREA) != want) {
        debug("PageFile::readSlotHeads(): FAILED for file %s.\n");
        close();
        return false;
    }
    return true;
}

bool PageFile::writePartialPage(const void* data, u32 fileOffset, u32 length) {
    if (readOnly_ || !ensureOpen()) return false;
    // A write never grows the file: the length is fixed at creation.
    if (static_cast<u64>(fileOffset) + length > PAGE_FILE_LENGTH || fileOffset < PAGE_FILE_HEADER_AREA) {
        debug("PageFile::writePartialPage(): FAILED for seek %s.\n");
        return false;
    }
    // Whatever the outcome, the slots the write reaches may no longer hold zeros.
    if (length > 0)
        touchedSlots_ = std::max(touchedSlots_, (fileOffset + length - 1 - PAGE_FILE_HEADER_AREA) / PAGE_SIZE + 1);
    if (writeFully(fd_, data, length, fileOffset) != 0) {
        debug("PageFile::writePartialPage(): FAILED for file %s.\n");
        close();
        return false;
    }
    unsynced_ = true;
    return true;
}

void PageFile::setReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    close();
}

bool PageFile::remove() {
    close();
    if (readOnly_) return false;
    bool removed = diskIo().unlink(path_) == 0;
    if (removed) diskIo().syncFolder(folder_);
    return removed;
}

void PageFile::markCorrupt() {
    if (readOnly_) return;
    close();
    std::vector<std::string> names;
    diskIo().listFolder(folder_, names);
    long long largest = -1;
    for (const std::string& n : names) {
        if (n.size() < 8 || !nocase::equal(n.substr(0, 3).c_str(), "thd") ||
            !nocase::equal(n.substr(n.size() - 4).c_str(), ".cor"))
            continue;
        size_t dot = n.find('.', 3);
        std::string digits = n.substr(3, dot - 3);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        largest = std::max(largest, std::atoll(digits.c_str()));
    }
    // The base is parsed, not cut at a fixed length, so keys of six digits and more work.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "thd%05lld.cor", largest + 1 + attempt);
        int r = diskIo().rename(path_, joinPath(folder_, name), true);
        if (r == 0) {
            diskIo().syncFolder(folder_);
            return;
        }
        if (r != -EEXIST) break;
    }
    debug("PageFile::markCorrupt(): unable to set aside file %s.\n");
}

}  // namespace quorlan
