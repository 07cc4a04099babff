/*
 * Keeps a sorted array of fixed-size index entries behind a header, each entry pointing to a
 * record by file number and record index. The order is coarse time, then cookie, which together
 * form the handle and allow binary search. A writable file works on a memory mapping, a read-only
 * or in-memory one on a byte copy; view_ points at the bytes in use, and mapView brings them back
 * after a close. logEvent picks the cookie, has the record stored or changed through the host,
 * then inserts the entry. splitFile spreads a sorted list over several files chained by their last
 * entries.
 */
#include "events/ale_index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/little_endian.h"
#include "events/ale_folder.h"

namespace {

constexpr const char* MODULE = "aleindexfile";

// (coarse time, cookie) order of two entries, as one u64 compare.
inline bool before(const AleIndexEntry& a, const AleIndexEntry& b) { return a.handle() < b.handle(); }

// Allocates with new[], and the receiver takes over the array. A null text becomes an empty
// terminated one, so a text whose flag is set does not come out as null.
wchar16* copyText(const wchar16* s) {
    const size_t n = s ? std::char_traits<char16_t>::length(s) : 0;
    wchar16* out = new wchar16[n + 1];
    if (n) std::memcpy(out, s, n * sizeof(wchar16));
    out[n] = 0;
    return out;
}

// The entry as a record file stores it: the stored fields, texts of set bits as copies
// (an empty one for a missing text), the priority cut to 16 bits.
void CopyAleEntry(AleEntry& out, const AleEntry& in) {
    // A field whose bit is not set stays at its default, even when in holds a value for it.
    out = AleEntry{};
    const u32 f = in.flags;
    out.flags = f;
    out.handle = in.handle;
    // One field serves both kinds: the set time of an alarm or the time of an event.
    if (f & (ALE_F_SET_TIME | ALE_F_EVENT_TIME)) out.time = in.time;
    if (f & ALE_F_RESET_TIME) out.resetTime = in.resetTime;
    if (f & ALE_F_ACK_TIME) out.ackTime = in.ackTime;
    // The record has 16 bits for it, so 70000 comes out as 4464, just as reading the record back
    // would give it.
    if (f & ALE_F_PRIORITY) out.priority = in.priority & 0xFFFF;
    if (f & ALE_F_TEXT80) out.text80 = copyText(in.text80);
    if (f & ALE_F_TEXT100) out.text100 = copyText(in.text100);
    if (f & ALE_F_TEXT200) out.text200 = copyText(in.text200);
    if (f & ALE_F_TEXT400) out.text400 = copyText(in.text400);
    if (f & ALE_F_TEXT800) out.text800 = copyText(in.text800);
    if (f & ALE_F_MESSAGE) out.message = copyText(in.message);
    if (f & ALE_F_TEXT4000) out.text4000 = copyText(in.text4000);
    // With a count of 0 no array is made, though the flag stays set. A missing source array gives
    // empty paths.
    if ((f & ALE_F_AREAS) && in.areaCount > 0) {
        out.areaCount = in.areaCount;
        out.areas = new wchar16*[in.areaCount];
        for (u32 i = 0; i < in.areaCount; ++i) out.areas[i] = copyText(in.areas ? in.areas[i] : nullptr);
    }
}

}  // namespace

// An unknown type gives an empty word, which makes a file name that ParseStoreName does not
// accept.
const char* GetTypeStr(u16 type) {
    switch (type) {
        case IFT_IDX: return "Idx";
        case IFT_SET: return "set";
        case IFT_ACK: return "ack";
        case IFT_FLT: return "flt";
        case IFT_TMP: return "tmp";
        default: return "";
    }
}

// A u16 has at most five digits, so the number part is five characters wide for any value: type
// IFT_SET and number 12 give "/Aleset00012.adx" after the folder.
std::string AleIndexFileName(const std::string& dir, u16 type, u16 number) {
    char name[32];
    std::snprintf(name, sizeof name, "/Ale%s%05u.adx", GetTypeStr(type), unsigned(number));
    return dir + name;
}

// Fills 17 packed bytes: time at 0, code at 8, cookie at 9, file number at 11, record at 13. The
// fields after the code are unaligned, hence the byte-wise stores. decode must keep the same
// offsets.
void AleIndexEntry::encode(u8* p) const {
    StoreLE<u64>(p + 0, time);
    p[8] = code;
    StoreLE<u16>(p + 9, cookie);
    StoreLE<u16>(p + 11, fileNumber);
    StoreLE<u32>(p + 13, record);
}

void AleIndexEntry::decode(const u8* p) {
    time = LoadLE<u64>(p + 0);
    code = p[8];
    cookie = LoadLE<u16>(p + 9);
    fileNumber = LoadLE<u16>(p + 11);
    record = LoadLE<u32>(p + 13);
}

// Writes 55 bytes; the last five are zero and decode ignores them. The fields are packed, so a
// change here needs the same change in decode and breaks existing files.
void AleIndexHeader::encode(u8* p) const {
    StoreLE<u16>(p + 0, version);
    StoreLE<u16>(p + 2, readerVersion);
    StoreLE<u32>(p + 4, magic);
    StoreLE<u16>(p + 8, type);
    StoreLE<u16>(p + 10, number);
    StoreLE<u64>(p + 12, firstTime);
    StoreLE<u64>(p + 20, lastTime);
    StoreLE<u32>(p + 28, count);
    StoreLE<u32>(p + 32, entrySize);
    StoreLE<u32>(p + 36, headerSize);
    StoreLE<u64>(p + 40, chainTime);
    StoreLE<u16>(p + 48, chainCookie);
    std::memset(p + 50, 0, 5);
}

void AleIndexHeader::decode(const u8* p) {
    version = LoadLE<u16>(p + 0);
    readerVersion = LoadLE<u16>(p + 2);
    magic = LoadLE<u32>(p + 4);
    type = LoadLE<u16>(p + 8);
    number = LoadLE<u16>(p + 10);
    firstTime = LoadLE<u64>(p + 12);
    lastTime = LoadLE<u64>(p + 20);
    count = LoadLE<u32>(p + 28);
    entrySize = LoadLE<u32>(p + 32);
    headerSize = LoadLE<u32>(p + 36);
    chainTime = LoadLE<u64>(p + 40);
    chainCookie = LoadLE<u16>(p + 48);
}

AleIndexFile::AleIndexFile(AleLog log) : log_(std::move(log)) {}
AleIndexFile::~AleIndexFile() = default;

void AleIndexFile::log(int line, const char* text) const {
    if (log_) log_(1, MODULE, line, text);
}

// An in-memory file is also marked read-only, so its size comes from copy_ too.
u64 AleIndexFile::capacityBytes() const { return readOnly_ ? copy_.size() : map_.size(); }

// The read-only mark makes insertAt, removeEntry and writeHeader refuse this file; splitFile fills
// it by writing to its bytes directly. The memory mark keeps closeIfUntouched from dropping the
// bytes, which no file could bring back.
void AleIndexFile::initializeInMemory(u16 type, u16 number, u64 chainTime, u16 chainCookie) {
    readOnly_ = 1;
    memory_ = true;
    used_ = 1;
    header_ = AleIndexHeader{};
    header_.type = type;
    header_.number = number;
    header_.chainTime = chainTime;
    header_.chainCookie = chainCookie;
    copy_.assign(ALEINDEX_HEADER_SIZE, 0);
    view_ = copy_.data();
    header_.encode(view_);
}

// Makes view_ usable and does nothing while it is. The methods that touch entries call this first,
// since the file may have been closed in between.
bool AleIndexFile::mapView() {
    if (view_) return true;
    // Tested before readOnly_, which is set as well for such a file but would send it to a path it
    // does not have.
    if (memory_) return view_ = copy_.data(), true;
    if (readOnly_) {
        // header_ is kept from opening and not decoded again, so the file must still be long
        // enough for that count of entries; a shorter one fails here rather than being read past
        // its end.
        auto bytes = ale::ReadWholeFile(path_);
        if (!bytes || bytes->size() < ALEINDEX_HEADER_SIZE + u64(header_.count) * ALEINDEX_ENTRY_SIZE) return false;
        copy_.assign(bytes->begin(), bytes->end());
        view_ = copy_.data();
        return true;
    }
    view_ = static_cast<u8*>(map_.map());
    return view_ != nullptr;
}

// header_ is the working copy; a change to it reaches the file's bytes through this call, which
// also marks the file for sync.
void AleIndexFile::writeHeader() {
    if (readOnly_ || !view_) return;
    header_.encode(view_);
    unsynced_ = true;
}

// The chain values are the time and cookie of the last entry in the preceding file, or 0 and 0 for
// the first one. findInsertionPoint uses them to keep cookies distinct across the file boundary.
bool AleIndexFile::initialize(const std::string& dir, u16 type, u16 number, u64 chainTime, u16 chainCookie) {
    readOnly_ = 0;
    log(__LINE__, "initialize: called");
    path_ = AleIndexFileName(dir, type, number);
    struct stat st;
    // An existing name is refused, and lstat makes that hold even for a link without a target.
    if (::lstat(path_.c_str(), &st) == 0) {
        log(__LINE__, "initialized: error, failed to initialize file");
        return false;
    }
    map_.setPath(path_.c_str(), ALEINDEX_NEW_SIZE, 0);
    view_ = static_cast<u8*>(map_.map());
    // Mapping may have created the file before it failed. Removing it keeps a later attempt from
    // being refused by the test above.
    if (!view_) {
        ::unlink(path_.c_str());
        log(__LINE__, "initialized: error, failed to initialize file");
        return false;
    }
    used_ = 1;
    header_ = AleIndexHeader{};
    header_.type = type;
    header_.number = number;
    header_.chainTime = chainTime;
    header_.chainCookie = chainCookie;
    writeHeader();
    log(__LINE__, "initialized: executed");
    return true;
}

bool AleIndexFile::initialize(const std::string& dir, u16 type, u16 number, bool readOnly) {
    readOnly_ = readOnly ? 1 : 0;
    log(__LINE__, "initialize: called");
    {
        const std::string canonical = AleIndexFileName(dir, type, number);
        // Cuts the folder and the slash off again, leaving a name such as "AleIdx00003.adx", so
        // that a file spelled in another case is found too.
        path_ = ale::ResolveName(dir, canonical.substr(dir.size() + 1));
    }
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log(__LINE__, "initialize: error, invalid handle value");
        return false;
    }
    const u64 size = u64(st.st_size);
    // Sizes are handed to the mapping as 32 bits, so a file of 4 GiB or more cannot be opened.
    if (size < ALEINDEX_HEADER_SIZE || size > 0xFFFFFFFFull) {
        log(__LINE__, "initialize: error, encountered corruption in file");
        return false;
    }
    if (readOnly_) {
        auto bytes = ale::ReadWholeFile(path_);
        if (!bytes) {
            log(__LINE__, "initialize: error, failed to initialize file");
            return false;
        }
        copy_.assign(bytes->begin(), bytes->end());
        view_ = copy_.data();
    } else {
        map_.setPath(path_.c_str(), u32(size), 0);
        view_ = static_cast<u8*>(map_.map());
    }
    if (!view_ || capacityBytes() < ALEINDEX_HEADER_SIZE) {
        view_ = nullptr;
        log(__LINE__, "initialize: error, failed to initialize file");
        return false;
    }
    used_ = 1;
    header_.decode(view_);
    const AleIndexHeader& h = header_;
    // The count is widened to 64 bits so that a huge value in a damaged header cannot wrap to a
    // small size. These tests must pass before an entry is read below, because they establish that
    // count entries lie within the bytes.
    bool corrupt = h.magic != ALEINDEXFILE_MAGIC_NUMBER || h.readerVersion > 3 || h.type != type ||
                   h.number != number || h.headerSize != ALEINDEX_HEADER_SIZE || h.entrySize != ALEINDEX_ENTRY_SIZE ||
                   capacityBytes() < ALEINDEX_HEADER_SIZE + u64(h.count) * ALEINDEX_ENTRY_SIZE;
    if (!corrupt && h.count > 0) {
        // Sorted by (coarse, cookie); firstTime and lastTime agree with the ends by grain.
        corrupt = CoarseTime(entryAt(0).time) != CoarseTime(h.firstTime) ||
                  CoarseTime(entryAt(h.count - 1).time) != CoarseTime(h.lastTime) ||
                  CoarseTime(h.chainTime) > CoarseTime(h.firstTime);
        // Each code must lie between ALE_EVT and ALE_AL_ACKED, and no entry may sort before its
        // predecessor. Equal handles pass. The binary searches rely on this order.
        for (u32 k = 0; !corrupt && k < h.count; ++k) {
            const AleIndexEntry e = entryAt(k);
            corrupt = e.code < ALE_EVT || e.code > ALE_AL_ACKED || (k > 0 && before(e, entryAt(k - 1)));
        }
    }
    if (corrupt) {
        // Cleared before the bytes go, so that it does not point at released memory.
        view_ = nullptr;
        map_.unmap();
        copy_.clear();
        log(__LINE__, "initialize: error, encountered corruption in file");
        return false;
    }
    log(__LINE__, "initialize: executed");
    return true;
}

// Inserts where the caller says and does not check the order; findInsertionPoint or lowerBound
// must have supplied the position. A position equal to the count appends.
bool AleIndexFile::insertAt(u32 position, const AleIndexEntry& entry) {
    log(__LINE__, "insertEvent: called");
    if (readOnly_ || !mapView() || position > header_.count) return false;
    const u64 need = ALEINDEX_HEADER_SIZE + u64(header_.count + 1) * ALEINDEX_ENTRY_SIZE;
    if (need > capacityBytes()) {
        // Growing by a block of entries saves a remap on each insert: a full file of 250 entries
        // that is not IFT_TMP gets space for 350.
        const u32 room = header_.type == IFT_TMP ? ALEINDEX_ROOM : 100;
        const u64 size = ALEINDEX_HEADER_SIZE + u64(header_.count + room) * ALEINDEX_ENTRY_SIZE;
        if (size > 0xFFFFFFFFull) return false;
        // Remapping may move the bytes, so pointers from at() must be taken after this step, as
        // the lines below do.
        view_ = static_cast<u8*>(map_.remap(u32(size), 0));
        if (!view_) {
            log(__LINE__, "insertEvent: error, failed to grow the file");
            return false;
        }
    }
    // Source and target overlap, hence memmove. With 5 entries and position 2, three entries move
    // up by one; at the end none do.
    std::memmove(at(position + 1), at(position), size_t(header_.count - position) * ALEINDEX_ENTRY_SIZE);
    entry.encode(at(position));
    header_.count += 1;
    // A first time of 0 means not set yet, the state removeEntry leaves in an emptied file.
    // Smallest and largest full time are kept, which need not belong to the end entries: within
    // one grain the cookie decides the order. Opening therefore compares these fields by grain.
    if (header_.firstTime == 0 || entry.time < header_.firstTime) header_.firstTime = entry.time;
    if (entry.time > header_.lastTime) header_.lastTime = entry.time;
    writeHeader();
    log(__LINE__, "insertEvent: executed");
    return true;
}

// Returns the first position whose handle is not smaller, or the count when there is none. For
// handles 10, 20, 20, 30 the key 20 gives 1, 25 gives 3 and 31 gives 4. A failed mapping gives 0,
// so callers that must notice it map first.
u32 AleIndexFile::lowerBound(AleHandle handle) {
    if (!mapView()) return 0;
    u32 lo = 0, hi = header_.count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (entryAt(mid).handle() < handle) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Chooses the cookie as well as the position: one more than the last cookie in the same grain, or
// 0 in a new grain. With cookies 0, 1 and 4 present the new entry gets 5 and goes behind them;
// gaps are not filled. The entry keeps its old cookie on failure.
i64 AleIndexFile::findInsertionPoint(AleIndexEntry& entry) {
    if (!mapView()) return -1;
    const u64 coarse = CoarseTime(entry.time);
    // Held in 32 bits so that going past 65535 can be seen below instead of wrapping to a cookie
    // already in use.
    u32 cookie = 0;
    u32 pos;
    // An event at or after the last grain, the usual case for a running log, is appended without a
    // search.
    if (header_.count > 0 && coarse >= CoarseTime(entryAt(header_.count - 1).time)) {
        const AleIndexEntry last = entryAt(header_.count - 1);
        if (CoarseTime(last.time) == coarse) cookie = u32(last.cookie) + 1;
        pos = header_.count;
    } else {
        // A coarse time is the lowest handle of its grain, so this finds the start of the grain;
        // the loop then walks to its end.
        pos = lowerBound(coarse);
        while (pos < header_.count && CoarseTime(entryAt(pos).time) == coarse) cookie = u32(entryAt(pos++).cookie) + 1;
    }
    // At the front of the file the grain may have begun in the preceding file. If that one ended
    // with cookie 7 in this grain, the new entry gets at least 8, as two equal handles could not
    // be told apart. Chain values of 0 and 0 mean there is no predecessor.
    if (pos == 0 && coarse == CoarseTime(header_.chainTime) && (header_.chainTime != 0 || header_.chainCookie != 0))
        cookie = std::max<u32>(cookie, u32(header_.chainCookie) + 1);
    if (cookie > 0xFFFF) {
        log(__LINE__, "findInsertionPoint: error, no cookie left in the grain of the time");
        return -1;
    }
    entry.cookie = u16(cookie);
    log(__LINE__, "findInsertionPoint: executed");
    return pos;
}

// Unlike findInsertionPoint, this leaves the entry's cookie as it is, for entries that already
// have their handle.
bool AleIndexFile::insertSorted(const AleIndexEntry& entry) {
    if (!mapView()) {
        log(__LINE__, "insertEvent: error, failed to reopen file");
        return false;
    }
    u32 pos = header_.count;
    // Searching for the next higher handle puts the entry behind those with the same handle. An
    // entry later than the last one skips the search.
    if (pos > 0 && !before(entryAt(pos - 1), entry)) pos = lowerBound(entry.handle() + 1);
    return insertAt(pos, entry);
}

// Logs one transition. An event or a set alarm creates a record; a reset or an acknowledgement
// changes the existing one and adds a further index entry to it, so one alarm can have several
// entries that share a file number and record.
HRESULT AleIndexFile::logEvent(AleIndexHost& host, u8 logCode, AleEntry& entry, AleEntry* out, bool wantOut,
                               AleIndexEntry* entryOut, bool force) {
    // Reported with its own code before anything is changed, so the caller can make space and try
    // again. With force the entry is taken anyway and insertAt grows the file as needed.
    if (!force && header_.count >= ALEINDEX_ROOM) {
        log(__LINE__, "logEvent: error, buffer full");
        return ALE_E_BUFFER_FULL;
    }
    if (readOnly_ || !mapView()) {
        log(__LINE__, "logEvent: error, failed to reopen file");
        return E_FAIL;
    }
    used_ = 1;
    AleIndexEntry ie;
    ie.code = logCode;
    // Each transition is indexed under its own time, so a reset is found at the moment of the
    // reset and not at that of the alarm.
    switch (logCode) {
        case ALE_EVT: ie.time = entry.time; log(__LINE__, "logEvent: executed ALE_EVT"); break;
        case ALE_AL_SET: ie.time = entry.time; log(__LINE__, "logEvent: executed ALE_AL_SET"); break;
        case ALE_AL_RESET: ie.time = entry.resetTime; log(__LINE__, "logEvent: executed ALE_AL_RESET"); break;
        case ALE_AL_ACKED: ie.time = entry.ackTime; log(__LINE__, "logEvent: executed ALE_AL_ACKED"); break;
        default: log(__LINE__, "logEvent: error, log code invalid"); return E_FAIL;
    }
    // Must come before the record is written, because the cookie chosen here becomes part of the
    // stored handle. The position is used again at the end, so the host calls in between must not
    // add or remove entries in this file.
    const i64 pos = findInsertionPoint(ie);
    if (pos < 0) return E_FAIL;
    AleFile* file = nullptr;
    u16 number = 0;
    u32 record = 0;
    if (logCode == ALE_EVT || logCode == ALE_AL_SET) {
        file = host.getWritableAleFile(number);
        if (!file) {
            log(__LINE__, "logEvent: error, Ale File was null");
            return E_FAIL;
        }
        // Changes the caller's entry as well: afterwards it carries the handle by which the alarm
        // can be reset or acknowledged.
        entry.handle = MakeHandle(ie.time, ie.cookie);
        entry.flags |= ALE_F_HANDLE;
        const i32 r = file->addEvent(entry);
        if (r < 0) {
            log(__LINE__, "logEvent: error, failed to add event");
            return E_FAIL;
        }
        record = u32(r);
    } else {
        // Here entry.handle must be the one given when the alarm was set. The new index entry has
        // a handle of its own, made of the transition's time and cookie.
        if (!host.findAleEntry(entry.handle, number, record)) {
            log(__LINE__, "logEvent: error, failed to find Ale Entry");
            return E_FAIL;
        }
        file = host.findAleFile(number);
        if (!file || !file->modifyEvent(logCode, entry, record)) {
            log(__LINE__, "logEvent: error, failed to modify event");
            return E_FAIL;
        }
    }
    if (wantOut && out && (logCode == ALE_EVT || logCode == ALE_AL_SET)) {
        CopyAleEntry(*out, entry);  // what was just stored, without reading it back
    } else if (wantOut && out) {
        // On entry flags is the mask of wanted fields. A transition has to be read back because
        // entry need not hold what was stored when the alarm was set.
        out->flags = 0x0FFFFFFF;
        if (!file->getEventPrivate(*out, record, true, nullptr)) {
            log(__LINE__, "logEvent: error, failed to get event from Ale File");
            return E_FAIL;
        }
    }
    // The index entry goes in after the record was stored, so it does not point at a record still
    // to be written.
    ie.fileNumber = number;
    ie.record = record;
    if (!insertAt(u32(pos), ie)) return E_FAIL;
    if (entryOut) *entryOut = ie;
    log(__LINE__, "logEvent: executed");
    return S_OK;
}

// Returns the position, or -1. The two output pointers may be null, and they are written when the
// handle was found.
i64 AleIndexFile::find(AleHandle handle, u16* fileNumber, u32* record) {
    if (!mapView()) {
        log(__LINE__, "find: error, failed to reopen file");
        return -1;
    }
    used_ = 1;
    // Compared by grain, because a handle carries a cookie and not the full time. The test spares
    // a search in files that cannot hold the handle.
    if (header_.count == 0 || CoarseTime(handle) < CoarseTime(header_.firstTime) ||
        CoarseTime(handle) > CoarseTime(header_.lastTime)) {
        log(__LINE__, "find: error, header entries is null or either last or first time is less than or greater "
                      "than time, respectively");
        return -1;
    }
    const u32 pos = lowerBound(handle);
    if (pos < header_.count) {
        const AleIndexEntry e = entryAt(pos);
        // lowerBound also stops at the next larger handle, so equality has to be checked.
        if (e.handle() == handle) {
            if (fileNumber) *fileNumber = e.fileNumber;
            if (record) *record = e.record;
            log(__LINE__, "find: executed");
            return pos;
        }
    }
    log(__LINE__, "find: unable to find event");
    return -1;
}

// Finds the first entry at or after a time; its grain need not be present. A time outside the
// file's range gives -1, so one before the first entry does not give position 0.
i64 AleIndexFile::findByTime(u64 time, bool coarse) {
    if (!mapView()) {
        log(__LINE__, "findByTime: error, failed to reopen file");
        return -1;
    }
    used_ = 1;
    if (header_.count == 0) {
        log(__LINE__, "findByTime: error, header entries is null");
        return -1;
    }
    const u64 key = coarse ? CoarseTime(time) : time;
    if (key < (coarse ? CoarseTime(header_.firstTime) : header_.firstTime) ||
        key > (coarse ? CoarseTime(header_.lastTime) : header_.lastTime)) {
        log(__LINE__, coarse ? "findByTime: error, either last or first time is less than or greater than time, "
                               "respectively, when idx time"
                             : "findByTime: either last or first time is less than or greater than time, respectively");
        return -1;
    }
    // The grain first, then (exact) the first entry of it whose full time is not earlier.
    u32 pos = lowerBound(CoarseTime(time));
    // Full times are not sorted within a grain. If one grain holds 105, 101 and 108 in cookie
    // order, the time 106 passes over the first two and stops at 108, while 103 stops at 105. When
    // the whole grain is earlier, the next grain's first entry is the result.
    if (!coarse)
        while (pos < header_.count && CoarseTime(entryAt(pos).time) == CoarseTime(time) && entryAt(pos).time < time)
            ++pos;
    log(__LINE__, "findByTime: executed");
    return pos < header_.count ? i64(pos) : -1;
}

bool AleIndexFile::getEvent(u32 position, AleIndexEntry& out) {
    if (!mapView()) {
        log(__LINE__, "getEvent: error, failed to reopen file");
        return false;
    }
    used_ = 1;
    if (position >= header_.count) return false;
    out = entryAt(position);
    return true;
}

// An empty file, or one that cannot be mapped, gives 0xFFFF.
u16 AleIndexFile::lastCookie() {
    if (!mapView() || header_.count == 0) {
        log(__LINE__, "lastCookie: returned the cookie on the last entry");
        return 0xFFFF;
    }
    return entryAt(header_.count - 1).cookie;
}

// Later entries move down by one, so positions obtained before this call no longer fit. The file
// keeps its size and the freed slot is used by a later insert.
bool AleIndexFile::removeEntry(u32 position) {
    if (readOnly_ || !mapView() || position >= header_.count) {
        log(__LINE__, "removeEvent: error, index was not in range");
        return false;
    }
    std::memmove(at(position), at(position + 1), size_t(header_.count - position - 1) * ALEINDEX_ENTRY_SIZE);
    header_.count -= 1;
    // The count is already lowered, so this clears the slot behind the new last entry, which still
    // holds a copy of it or the removed entry.
    std::memset(at(header_.count), 0, ALEINDEX_ENTRY_SIZE);
    if (header_.count == 0) {
        // Back to the state of a new file, in which insertAt takes the next entry's time as the
        // first.
        header_.firstTime = header_.lastTime = 0;
    } else {
        if (position == 0) header_.firstTime = entryAt(0).time;
        // With the count already lowered, equality means the last entry was removed: taking
        // position 4 out of 5 leaves a count of 4, and entry 3 supplies the new last time.
        if (position == header_.count) header_.lastTime = entryAt(header_.count - 1).time;
    }
    writeHeader();
    log(__LINE__, "removeEvent: executed");
    return true;
}

// For reset and acknowledgement entries, whose cookies the record does not hold: it stores their
// times. The grain of the time is searched for the entry with the same record, file number and
// code.
bool AleIndexFile::removeEventNoCookie(u64 time, u16 fileNumber, u32 record, u8 code) {
    if (!mapView()) {
        log(__LINE__, "removeEventNoCookie: error, failed to reopen file");
        return false;
    }
    const i64 start = findByTime(time, true);
    if (start < 0) {
        log(__LINE__, "removeEventNoCookie: error, failed to find event");
        return false;
    }
    // The start may already lie in a later grain when this one is absent; the loop then ends at
    // once.
    for (u32 p = u32(start); p < header_.count && CoarseTime(entryAt(p).time) == CoarseTime(time); ++p) {
        const AleIndexEntry e = entryAt(p);
        if (e.record == record && e.fileNumber == fileNumber && e.code == code) {
            log(__LINE__, "removeEventNoCookie: executed");
            return removeEntry(p);
        }
    }
    log(__LINE__, "removeEventNoCookie: executed");
    return false;
}

// Without withRecord only this file's entry goes and the record stays as it is. With it, the
// record is freed and the entries of its reset and acknowledgement go too, wherever the host finds
// them.
bool AleIndexFile::removeEvent(AleIndexHost& host, AleHandle handle, bool withRecord) {
    if (!mapView()) {
        log(__LINE__, "removeEvent: error, failed to reopen file");
        return false;
    }
    u16 number = 0;
    u32 record = 0;
    if (find(handle, &number, &record) < 0) {
        log(__LINE__, "removeEvent: no event was found to remove");
        return false;
    }
    if (withRecord) {
        AleFile* file = host.findAleFile(number);
        AleEntry stored;
        // As a mask this asks for all fields; afterwards it holds the flags of the record, which
        // the tests below rely on.
        stored.flags = 0xFFFFFFFF;
        if (!file || !file->getEventPrivate(stored, record, false, nullptr)) return false;
        if (stored.flags & ALE_F_SYSTEM_EVENT) {
            log(__LINE__, "removeEvent: error, unable to remove a system event");
            return false;
        }
        // The times needed to find these entries are in the record, so it must have been read
        // before it is freed below.
        if (stored.flags & ALE_F_RESET_TIME) host.RemoveEventNoCookie(stored.resetTime, number, record, ALE_AL_RESET);
        if (stored.flags & ALE_F_ACK_TIME) host.RemoveEventNoCookie(stored.ackTime, number, record, ALE_AL_ACKED);
        file->removeEvent(record, handle);
    }
    // The removals above may have moved this entry: find it again.
    const i64 pos = find(handle);
    if (pos < 0 || !removeEntry(u32(pos))) {
        log(__LINE__, "removeEvent: error, event not removed from index file");
        return false;
    }
    log(__LINE__, "removeEvent: event removed from index file");
    return true;
}

// Expects entries in handle order and copies them without sorting. Returns the number of files
// made, 0 for an empty list and -1 on failure. With memoryOut the files are built in memory and
// handed over there, and dir is not used.
int AleIndexFile::splitFile(const std::string& dir, const std::vector<AleIndexEntry>& entries, u16 startNumber,
                            u16 type, const AleLog& log,
                            std::vector<std::unique_ptr<AleIndexFile>>* memoryOut) {
    // Rounds up: if ALEINDEX_SPLIT were 100, 250 entries would give three files of 100, 100 and
    // 50.
    const size_t n = (entries.size() + ALEINDEX_SPLIT - 1) / ALEINDEX_SPLIT;
    if (n == 0) return 0;
    // File numbers have 16 bits. From 65530 six files fit, the last being 65535; a seventh is
    // refused before any file is made.
    if (startNumber + n > 0x10000) return -1;
    u64 chainTime = 0;
    u16 chainCookie = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t from = i * ALEINDEX_SPLIT;
        const size_t k = std::min<size_t>(ALEINDEX_SPLIT, entries.size() - from);
        auto made = std::make_unique<AleIndexFile>(log);
        AleIndexFile& file = *made;
        if (memoryOut) {
            file.initializeInMemory(type, u16(startNumber + i), chainTime, chainCookie);
            file.copy_.resize(ALEINDEX_HEADER_SIZE + k * ALEINDEX_ENTRY_SIZE);
            // resize may move the bytes, so the view set by initializeInMemory has to be taken
            // anew.
            file.view_ = file.copy_.data();
        } else if (!file.initialize(dir, type, u16(startNumber + i), chainTime, chainCookie) ||
                   !file.ensureRoom(u32(k))) {
            if (log) log(1, MODULE, __LINE__, "splitFile: error, unable to initialize splitter");
            return -1;
        }
        // Found by comparing all entries, since the end entries of a grain need not have its
        // extreme times. k is at least 1, so both values get set.
        u64 first = ~u64(0), last = 0;
        for (size_t j = 0; j < k; ++j) {
            entries[from + j].encode(file.at(u32(j)));
            first = std::min(first, entries[from + j].time);
            last = std::max(last, entries[from + j].time);
        }
        file.header_.count = u32(k);
        file.header_.firstTime = first;
        file.header_.lastTime = last;
        // writeHeader skips read-only files, and in-memory ones count as such, so their header is
        // encoded directly.
        if (memoryOut) file.header_.encode(file.view_);
        else file.writeHeader();
        if (memoryOut) memoryOut->push_back(std::move(made));
        // Becomes the chain of the next file, so that its cookies continue where this file's last
        // grain stopped.
        chainTime = entries[from + k - 1].time;
        chainCookie = entries[from + k - 1].cookie;
    }
    if (log) log(1, MODULE, __LINE__, "splitFile: executed");
    return int(n);
}

// Grows to exactly the size asked for, without the reserve insertAt adds. The count is left alone;
// splitFile sets it after writing the entries.
bool AleIndexFile::ensureRoom(u32 entries) {
    const u64 need = ALEINDEX_HEADER_SIZE + u64(entries) * ALEINDEX_ENTRY_SIZE;
    if (need <= capacityBytes()) return true;
    if (readOnly_ || need > 0xFFFFFFFFull) return false;
    view_ = static_cast<u8*>(map_.remap(u32(need), 0));
    return view_ != nullptr;
}

// Drops the bytes of a file that has been used and keeps header_, so the count is still known and
// mapView can reload on the next access. An in-memory file is left alone, its copy being the sole
// one.
void AleIndexFile::closeIfUntouched() {
    if (memory_) return;
    if (!used_) {
        log(__LINE__, "closeIfUntouched: file not touched, unable to close");
        return;
    }
    view_ = nullptr;
    if (readOnly_) copy_.clear();
    else map_.unmap();
    log(__LINE__, "closeIfUntouched: executed");
}

// Works on a closed file as well: unsynced_ outlives the mapping, and fdatasync acts on the file
// itself, so a newly opened read-only descriptor will do.
bool AleIndexFile::sync() {
    if (readOnly_ || !unsynced_) return true;
    unsynced_ = false;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

// Releases the bytes in every case, but a read-only or in-memory file has nothing deleted on disk
// and gives false. A writable one gives true once its name is removed.
bool AleIndexFile::destroy() {
    used_ = 0;
    view_ = nullptr;
    map_.unmap();
    copy_.clear();
    if (readOnly_ || memory_) return false;
    if (::unlink(path_.c_str()) != 0) {
        log(__LINE__, "destroy: error, failed to destroy file");
        return false;
    }
    return true;
}
