/*
 * Stores alarm and event records in one file: a header, a fixed array of records, and a string
 * area that grows by appending. Free records form a linked list whose two ends the header names;
 * addEvent takes from its head and removeEvent appends to its tail. One of the two initialize
 * calls must come first, since they set path_ and header_. After that header_ is the working copy,
 * and writeHeader carries it to the file. A file closed by closeIfUntouched is reopened through
 * ensureOpen, until invalid_ is set. The methods share one file position and take no lock
 * themselves.
 */
#include "events/ale_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/little_endian.h"
#include "core/packed_string.h"
#include "events/ale_folder.h"

namespace {

constexpr const char* MODULE = "alefile";
// Past this the string area counts as full, so a record's texts never carry a 32-bit
// signed file position over its limit.
constexpr u32 STRING_AREA_LIMIT = 0x70000000u;
// More area paths than this in one record is damage, not data.
constexpr u32 MAX_AREA_COUNT = 4096;

// Offset slots of the 68-byte record, by field.
enum Slot { S_TEXT400, S_TEXT80, S_AREAS, S_TEXT800, S_MESSAGE, S_TEXT200, S_TEXT100, S_TEXT4000, S_COUNT };

// One record as it sits on disk, little-endian. flags 0 marks a free record, so a record in use
// must carry at least one flag. The entries of off are absolute file offsets, not offsets within
// the string area.
struct Record {
    u32 flags = 0;
    u16 cookie = 0;
    u64 time = 0;  // the next-free offset in a free record
    u64 reset = 0;
    u64 ack = 0;
    u16 priority = 0;
    u32 areaCount = 0;
    u32 off[S_COUNT] = {};

    void encode(u8* p) const {
        StoreLE<u32>(p + 0, flags);
        StoreLE<u16>(p + 4, cookie);
        StoreLE<u64>(p + 6, time);
        StoreLE<u64>(p + 14, reset);
        StoreLE<u64>(p + 22, ack);
        StoreLE<u16>(p + 30, priority);
        StoreLE<u32>(p + 32, areaCount);
        // The eight slots fill bytes 36 to 67: the last starts at 36 + 4 * 7 = 64 and closes the
        // record at 68.
        for (int i = 0; i < S_COUNT; ++i) StoreLE<u32>(p + 36 + 4 * i, off[i]);
    }
    void decode(const u8* p) {
        flags = LoadLE<u32>(p + 0);
        cookie = LoadLE<u16>(p + 4);
        time = LoadLE<u64>(p + 6);
        reset = LoadLE<u64>(p + 14);
        ack = LoadLE<u64>(p + 22);
        priority = LoadLE<u16>(p + 30);
        areaCount = LoadLE<u32>(p + 32);
        for (int i = 0; i < S_COUNT; ++i) off[i] = LoadLE<u32>(p + 36 + 4 * i);
    }
    // The handle is not stored but derived: the low 16 bits of time give way to the cookie. A time
    // ending in 0x12345678 with cookie 0x0007 gives a handle ending in 0x12340007, so two records
    // whose times differ only in the low 16 bits are told apart by cookie.
    AleHandle handle() const { return (time & ~u64(0xFFFF)) | cookie; }
};

// Zeroing the whole record clears flags, which marks it free, and drops its text offsets. The link
// takes the eight bytes where a record in use keeps its time; a next of 0 ends the chain.
void freeRecord(u8* p, u64 next) {
    std::memset(p, 0, ALEFILE_RECORD_SIZE);
    StoreLE<u64>(p + 6, next);
}

// Null gives an empty string rather than null. The buffer comes from new[] and belongs to the
// caller.
wchar16* copyText(const wchar16* s) {
    const size_t n = s ? std::char_traits<char16_t>::length(s) : 0;
    wchar16* out = new wchar16[n + 1];
    if (n) std::memcpy(out, s, n * sizeof(wchar16));
    out[n] = 0;
    return out;
}

}  // namespace

// The fields are stored one by one without padding, so the layout does not follow the struct's own
// alignment. The last one ends at byte 36.
void AleFileHeader::encode(u8 out[ALEFILE_HEADER_SIZE]) const {
    StoreLE<u16>(out + 0, version);
    StoreLE<u16>(out + 2, readerVersion);
    StoreLE<u32>(out + 4, magic);
    StoreLE<u16>(out + 8, fileNumber);
    StoreLE<u32>(out + 10, headerSize);
    StoreLE<u32>(out + 14, freeHead);
    StoreLE<u32>(out + 18, freeTail);
    StoreLE<u32>(out + 22, stringEnd);
    StoreLE<u32>(out + 26, capacity);
    StoreLE<u32>(out + 30, inUse);
    StoreLE<u16>(out + 34, recordSize);
}

// Mirrors the offsets of encode and checks nothing; the opening initialize judges the values
// afterwards.
void AleFileHeader::decode(const u8 in[ALEFILE_HEADER_SIZE]) {
    version = LoadLE<u16>(in + 0);
    readerVersion = LoadLE<u16>(in + 2);
    magic = LoadLE<u32>(in + 4);
    fileNumber = LoadLE<u16>(in + 8);
    headerSize = LoadLE<u32>(in + 10);
    freeHead = LoadLE<u32>(in + 14);
    freeTail = LoadLE<u32>(in + 18);
    stringEnd = LoadLE<u32>(in + 22);
    capacity = LoadLE<u32>(in + 26);
    inUse = LoadLE<u32>(in + 30);
    recordSize = LoadLE<u16>(in + 34);
}

// An alarm needs ALE_F_SET_TIME and must not carry ALE_F_EVENT_TIME; a record that is not an alarm
// needs ALE_F_EVENT_TIME. Both need at least one area path and no null among them. With textsRead
// false the paths may be incomplete, so the answer is no before they are looked at.
bool AleRecordIsIndexable(const AleEntry& e, bool textsRead) {
    if (!textsRead || !(e.flags & ALE_F_AREAS) || e.areaCount == 0 || !e.areas) return false;
    for (u32 a = 0; a < e.areaCount; ++a)
        if (!e.areas[a]) return false;
    const bool alarm = (e.flags & ALE_F_ALARM) != 0;
    return alarm ? (e.flags & ALE_F_SET_TIME) && !(e.flags & ALE_F_EVENT_TIME) : (e.flags & ALE_F_EVENT_TIME) != 0;
}

// Number 7 with the extension ".cvt" gives dir followed by "/Ale00007.cvt". Five digits hold the
// largest u16, 65535, so the names keep one length and sort by number.
std::string AleFileName(const std::string& dir, u16 number, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "/Ale%05u%s", unsigned(number), ext);
    return dir + name;
}

AleFile::AleFile(AleLog log) : log_(std::move(log)) {}
AleFile::~AleFile() = default;

void AleFile::log(int line, const char* text) const {
    if (log_) log_(1, MODULE, line, text);
}

// A failed open leaves file_ null, so elsewhere a non-null file_ can be taken as an open one.
bool AleFile::openFile(const char* mode) {
    file_ = std::make_unique<StdioFile>(path_.c_str(), mode);
    if (!file_->isOpen()) file_.reset();
    return file_ != nullptr;
}

// Reopens the file on demand after closeIfUntouched dropped it. "r+b" neither creates nor
// truncates, so a file that has vanished makes this fail instead of coming back empty. Once
// invalid_ is set the answer stays false.
bool AleFile::ensureOpen() {
    if (invalid_) return false;
    if (file_) return true;
    return openFile(readOnly_ ? "rb" : "r+b");
}

bool AleFile::push() { return file_ && file_->flush(); }

// With nothing written since the last successful sync there is nothing to do, and that counts as
// success. unsynced_ outlives a close, which is why the file may have to be reopened here; it is
// cleared only after the sync succeeded, so a failed one is tried again on the next call.
bool AleFile::sync() {
    if (!unsynced_ || readOnly_) return true;
    if (!ensureOpen() || !file_->sync()) return false;
    unsynced_ = false;
    return true;
}

bool AleFile::writeHeader() {
    if (readOnly_ || !ensureOpen()) return false;
    u8 h[ALEFILE_HEADER_SIZE];
    header_.encode(h);
    // Set before the write, so that a write that fails halfway still leaves the file marked for a
    // sync.
    unsynced_ = true;
    return file_->seek(0) && file_->writeBytes(h, sizeof h);
}

// Either limit closes the file to new records. The string area stops well short of the signed
// 32-bit end: a record started at 0x6FFFFFFF still has 0x10000000 bytes for its texts before
// 0x7FFFFFFF.
bool AleFile::isFull() const {
    return header_.inUse >= header_.capacity || header_.stringEnd >= STRING_AREA_LIMIT;
}

// Zero is valid because it ends the chain. Any other link must hit the start of a record: with
// headerSize 36 and recordSize 68, offsets 36, 104 and 172 pass and 100 does not. Callers that
// need a real record must rule out 0 themselves, and capacity must not be 0 or capacity - 1 wraps.
bool AleFile::validLink(u64 off) const {
    if (off == 0) return true;
    const u64 first = header_.headerSize;
    const u64 last = first + u64(header_.capacity - 1) * header_.recordSize;
    return off >= first && off <= last && (off - first) % header_.recordSize == 0;
}

// Creates a new file and leaves it open for writing. If the number is already taken the link step
// fails, the existing file is left as it was, and createError_ holds the error number.
bool AleFile::initialize(const std::string& dir, u16 fileNumber) {
    readOnly_ = 0;
    createError_ = 0;
    path_ = AleFileName(dir, fileNumber);
    // The file is made whole under a name of its own and then linked in, which never
    // replaces a file: a crash while it is made leaves no half record file behind.
    const std::string made = AleFileName(dir, fileNumber, ".new");
    ::unlink(made.c_str());
    header_ = AleFileHeader{};
    header_.version = 3;
    header_.readerVersion = 2;
    header_.magic = ALEFILE_MAGIC_NUMBER;
    header_.fileNumber = fileNumber;
    header_.headerSize = ALEFILE_HEADER_SIZE;
    header_.freeHead = ALEFILE_HEADER_SIZE;
    header_.freeTail = ALEFILE_LAST_RECORD;
    header_.stringEnd = ALEFILE_STRING_START;
    header_.capacity = ALEFILE_CAPACITY;
    header_.inUse = 0;
    header_.recordSize = ALEFILE_RECORD_SIZE;
    std::vector<u8> image(ALEFILE_STRING_START, 0);
    header_.encode(image.data());
    // Links each record to the one after it and ends the last with 0, matching the freeHead and
    // freeTail set above. A new file therefore hands out its records in file order.
    for (u32 off = ALEFILE_HEADER_SIZE; off < ALEFILE_STRING_START; off += ALEFILE_RECORD_SIZE)
        freeRecord(image.data() + off, off == ALEFILE_LAST_RECORD ? 0 : off + ALEFILE_RECORD_SIZE);
    bool ok;
    {
        // The "x" makes the open fail if the name exists, so what is written below goes into a
        // file made here.
        StdioFile f(made.c_str(), "w+bx");
        ok = f.isOpen();
        if (!ok) {
            createError_ = f.lastError();
            invalid_ = 1;
            log(__LINE__, "initialize: error, failed to open file");
            return false;
        }
        // Writing one zero byte at ALEFILE_PRESIZE - 1 stretches the file to its full starting
        // size. The sync comes before the link, so the final name never points at contents that
        // were not yet synced.
        ok = f.writeBytes(image.data(), u32(image.size())) && f.seek(ALEFILE_PRESIZE - 1) && f.write8(0) && f.sync();
        if (!ok) createError_ = f.lastError();
    }
    if (ok && ::link(made.c_str(), path_.c_str()) != 0) {
        // Saved at once, because the unlink below may overwrite errno.
        createError_ = errno;
        ok = false;
    }
    ::unlink(made.c_str());
    if (!ok || !openFile("r+b")) {
        invalid_ = 1;
        log(__LINE__, "initialize: error, failed to initialize file");
        return false;
    }
    touched_ = 1;
    fileSize_ = ALEFILE_PRESIZE;
    log(__LINE__, "initialize: executed");
    return true;
}

// Opens an existing file, checks its header, converts version 2, then checks the free list.
// Failures of the header check or the conversion set the file aside under a .cor name unless it is
// read-only; a failure in validateAndRepair only closes it and leaves the name alone.
bool AleFile::initialize(const std::string& dir, u16 fileNumber, bool readOnly) {
    readOnly_ = readOnly ? 1 : 0;
    {
        const std::string canonical = AleFileName(dir, fileNumber);
        // Skipping dir.size() + 1 characters drops the folder and its slash, leaving the bare file
        // name to resolve.
        path_ = ale::ResolveName(dir, canonical.substr(dir.size() + 1));
    }
    if (!readOnly_) ::unlink(AleFileName(dir, fileNumber, ".cvt").c_str());  // an interrupted conversion
    if (!openFile(readOnly_ ? "rb" : "r+b")) {
        invalid_ = 1;
        log(__LINE__, "initialize: error, failed to open file");
        return false;
    }
    touched_ = 1;
    u8 h[ALEFILE_HEADER_SIZE];
    bool corrupt = !(file_->seek(0) && file_->readBytes(h, sizeof h));
    if (!corrupt) header_.decode(h);
    i32 end = -1;
    if (!corrupt && file_->seekEnd()) end = file_->tell();
    fileSize_ = end < 0 ? 0 : u64(end);
    // The record size depends on the version, so a version 2 header with the new size, or a newer
    // one with the old size, counts as corrupt.
    const u32 expectRecord = header_.version == 2 ? ALEFILE_OLD_RECORD_SIZE : ALEFILE_RECORD_SIZE;
    // Later offset arithmetic leans on these checks. A capacity of at most 1 << 20 with 68-byte
    // records spans 71,303,168 bytes, so a record offset fits in the i32 that seek is given, and
    // the file size test makes sure the whole record array can be read.
    corrupt = corrupt || end < 0 || header_.magic != ALEFILE_MAGIC_NUMBER || header_.readerVersion > 3 ||
              header_.fileNumber != fileNumber || header_.headerSize != ALEFILE_HEADER_SIZE ||
              header_.recordSize != expectRecord || header_.capacity == 0 || header_.capacity > (1u << 20) ||
              fileSize_ < u64(header_.recordSize) * header_.capacity + header_.headerSize;
    if (corrupt) {
        invalid_ = 1;
        renameCorruptFile(dir);
        log(__LINE__, "initialize: error, failed to initialize file");
        return false;
    }
    if (header_.version == 2) {
        // Converting rewrites the file, which a read-only open must not do. In this mode
        // renameCorruptFile just logs and leaves the file under its name.
        if (readOnly_) {
            invalid_ = 1;
            renameCorruptFile(dir);
            log(__LINE__, "initialize: error, failed to initalize file");
            return false;
        }
        if (!convert()) {
            invalid_ = 1;
            renameCorruptFile(dir);
            log(__LINE__, "initialize: error, failed to initalize file");
            return false;
        }
        repaired_ = true;
    }
    if (!validateAndRepair()) {
        invalid_ = 1;
        file_.reset();
        log(__LINE__, "initialize: error, encountered corruption in file");
        return false;
    }
    log(__LINE__, "initialize: executed");
    return true;
}

// Compares the header with the records themselves and, where they disagree, trusts the records: a
// nonzero flags field means in use, and header counts and links are rebuilt from that. This is
// what recovers a file after a crash between a record write and its header write. Returns false
// only when reading or writing fails.
bool AleFile::validateAndRepair() {
    const u32 cap = header_.capacity;
    const u32 rs = header_.recordSize;
    std::vector<u8> area(size_t(cap) * rs);
    if (!file_->seek(i32(header_.headerSize)) || !file_->readBytes(area.data(), u32(area.size()))) return false;
    u32 used = 0;
    for (u32 i = 0; i < cap; ++i)
        if (LoadLE<u32>(area.data() + size_t(i) * rs) != 0) ++used;
    // Meant for nonzero offsets that validLink accepts; 0 would wrap around.
    auto indexOf = [&](u64 off) { return u32((off - header_.headerSize) / rs); };
    bool ok = used == header_.inUse && header_.stringEnd >= header_.headerSize + u64(cap) * rs &&
              header_.stringEnd <= fileSize_ && validLink(header_.freeHead) && validLink(header_.freeTail);
    if (ok) {
        // Walk the chain: every link a free record, none twice, ending at freeTail.
        std::vector<bool> seen(cap, false);
        // The seen check also stops a chain that loops back on itself, which would otherwise never
        // end.
        u32 count = 0;
        u64 off = header_.freeHead;
        u64 last = 0;
        while (ok && off != 0) {
            const u32 i = indexOf(off);
            const u8* r = area.data() + size_t(i) * rs;
            if (seen[i] || LoadLE<u32>(r) != 0) {
                ok = false;
                break;
            }
            seen[i] = true;
            ++count;
            last = off;
            off = LoadLE<u64>(r + 6);
            if (!validLink(off)) ok = false;
        }
        // The count catches free records that the chain does not reach. In a full file the walk
        // does not run, so count, last and freeTail must all be 0.
        ok = ok && count == cap - used && last == header_.freeTail;
    }
    if (ok) return true;

    // Rebuild the chain through the free records in file order and move stringEnd past
    // every text an in-use record names.
    // A stringEnd past the file's end is damage, not a place to append at.
    const u64 recordEnd = header_.headerSize + u64(cap) * rs;
    u64 stringEnd = header_.stringEnd >= recordEnd && header_.stringEnd <= fileSize_ ? header_.stringEnd : recordEnd;
    u32 head = 0, prev = 0;
    for (u32 i = 0; i < cap; ++i) {
        u8* r = area.data() + size_t(i) * rs;
        const u32 off = header_.headerSize + i * rs;
        if (LoadLE<u32>(r) == 0) {
            freeRecord(r, 0);
            // prev is 0 only before the first free record, as a record offset is never below
            // headerSize. Records 1 and 3 free, with offsets 104 and 240, give head 104, a link
            // from 104 to 240, and tail 240 with link 0.
            if (prev) StoreLE<u64>(area.data() + size_t(indexOf(prev)) * rs + 6, off);
            else head = off;
            prev = off;
            continue;
        }
        Record rec;
        rec.decode(r);
        for (int s = 0; s < S_COUNT; ++s) {
            // Offsets that are empty or past the end of the file cannot help to find the end of
            // the texts.
            if (rec.off[s] == 0 || rec.off[s] >= fileSize_) continue;
            u64 e = blockEnd(rec.off[s]);
            // The record stores just the first area path's offset; the others follow it directly,
            // so each block's end is the next one's start. The first was measured above, hence k =
            // 1. A block that cannot be read turns e into 0, which leaves the maximum unchanged.
            if (s == S_AREAS)
                for (u32 k = 1; e != 0 && k < std::min(rec.areaCount, MAX_AREA_COUNT); ++k)
                    e = e < fileSize_ ? blockEnd(u32(e)) : 0;
            stringEnd = std::max(stringEnd, e);
        }
    }
    header_.freeHead = head;
    header_.freeTail = prev;
    header_.inUse = used;
    header_.stringEnd = u32(std::min<u64>(stringEnd, 0xFFFFFFFFu));
    repaired_ = true;
    log(__LINE__, "initialize: free list did not match the records, rebuilt it");
    if (readOnly_) return true;  // the repaired image serves reads; the file stays as it is
    return file_->seek(i32(header_.headerSize)) && file_->writeBytes(area.data(), u32(area.size())) &&
           writeHeader() && push();
}

// Returns 0 for a block that cannot be read; a real end is never 0 because it lies past offset.
u64 AleFile::blockEnd(u32 offset) {
    if (!file_->seek(i32(offset))) return 0;
    PackedString s;
    if (!s.readFromFile(*file_)) return 0;
    return u64(offset) + s.byteSize();
}

// Rewrites a version 2 file with wider records: flags grow from 16 to 32 bits, so each record
// gains two bytes and the string area moves up by 2 * capacity. Records in use are packed to the
// front, so record indexes from before the conversion do not hold afterwards.
bool AleFile::convert() {
    if (readOnly_) {
        log(__LINE__, "Convert: error, failed to reopen file");
        return false;
    }
    const AleFileHeader old = header_;
    const u64 oldRecordEnd = old.headerSize + u64(old.capacity) * ALEFILE_OLD_RECORD_SIZE;
    // The move below copies from oldRecordEnd up to stringEnd, so both must lie in this order
    // within the file or the length would wrap or run past the bytes read.
    if (old.stringEnd < oldRecordEnd || old.stringEnd > fileSize_) {
        log(__LINE__, "Convert: error, failed to reopen file");
        return false;
    }
    auto bytes = ale::ReadWholeFile(path_);
    if (!bytes || bytes->size() != fileSize_) {
        log(__LINE__, "Convert: error, failed to reopen file");
        return false;
    }
    touched_ = 1;
    // With a capacity of 1000 the shift is 2000 bytes: a text at offset 70000 is found at 72000
    // afterwards.
    const u32 grow = 2 * old.capacity;
    // The converted image is what converting in place gives: the old bytes, overwritten.
    std::vector<u8> image(bytes->begin(), bytes->end());
    if (image.size() < u64(old.stringEnd) + grow) image.resize(u64(old.stringEnd) + grow, 0);
    const u8* src = reinterpret_cast<const u8*>(bytes->data());
    u32 pos = ALEFILE_HEADER_SIZE;
    u32 used = 0;
    for (u32 i = 0; i < old.capacity; ++i) {
        const u8* o = src + old.headerSize + size_t(i) * ALEFILE_OLD_RECORD_SIZE;
        Record r;
        r.flags = LoadLE<u16>(o + 0);
        if (r.flags == 0) continue;
        r.cookie = LoadLE<u16>(o + 2);
        r.time = LoadLE<u64>(o + 4);
        r.reset = LoadLE<u64>(o + 12);
        r.ack = LoadLE<u64>(o + 20);
        r.priority = LoadLE<u16>(o + 28);
        r.areaCount = LoadLE<u32>(o + 30);
        for (int s = 0; s < S_COUNT; ++s) r.off[s] = LoadLE<u32>(o + 34 + 4 * s);
        static const u32 kBit[S_COUNT] = {0, ALE_F_TEXT80, 0, ALE_F_TEXT800, ALE_F_MESSAGE,
                                          ALE_F_TEXT200, ALE_F_TEXT100, ALE_F_TEXT4000};
        // Offsets are absolute, so they move along with the texts. Slots with a bit in kBit move
        // only if the record carries that flag, which keeps unused ones as they were; the two
        // slots with 0 move in each record in use.
        for (int s = 0; s < S_COUNT; ++s)
            if (kBit[s] == 0 || (r.flags & kBit[s]) != 0) r.off[s] += grow;
        r.encode(image.data() + pos);
        pos += ALEFILE_RECORD_SIZE;
        ++used;
    }
    // Reads from the untouched source bytes, as the wider records written above may already have
    // covered the start of the old string area in image.
    std::memmove(image.data() + oldRecordEnd + grow, src + oldRecordEnd, old.stringEnd - oldRecordEnd);
    header_.version = 3;
    header_.readerVersion = 3;
    header_.recordSize = ALEFILE_RECORD_SIZE;
    header_.headerSize = ALEFILE_HEADER_SIZE;
    header_.stringEnd = old.stringEnd + grow;
    header_.inUse = used;
    header_.freeHead = header_.freeTail = 0;
    // Free records come after the packed ones, the last with link 0. If no record is free, both
    // ends of the list stay 0.
    if (used < old.capacity) {
        header_.freeHead = pos;
        for (u32 i = used; i < old.capacity; ++i, pos += ALEFILE_RECORD_SIZE)
            freeRecord(image.data() + pos, i + 1 < old.capacity ? pos + ALEFILE_RECORD_SIZE : 0);
        header_.freeTail = pos - ALEFILE_RECORD_SIZE;
    }
    header_.encode(image.data());

    // The converted file is built beside the old one and renamed over it, so a crash
    // leaves either the old file or the new one.
    const std::string cvt = AleFileName(path_.substr(0, path_.rfind('/')), header_.fileNumber, ".cvt");
    // O_EXCL refuses a name that already exists; the opening initialize removed any leftover of an
    // interrupted conversion beforehand.
    const int fd = ::open(cvt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        log(__LINE__, "Convert: error, temp file was invalid");
        header_ = old;
        return false;
    }
    size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; done
    // falls short of the image size if one fails.
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // The contents are synced before the rename, so the real name never refers to data still
    // waiting to be written.
    const bool written = done == image.size() && ::fsync(fd) == 0;
    ::close(fd);
    // The open stream belongs to the old file and would keep reading it after the rename, so it is
    // closed here and path_ is opened anew below.
    file_.reset();
    if (!written || ::rename(cvt.c_str(), path_.c_str()) != 0) {
        ::unlink(cvt.c_str());
        header_ = old;
        log(__LINE__, "Convert: error, temp file was invalid");
        return false;
    }
    ale::SyncFolder(path_.substr(0, path_.rfind('/')));
    fileSize_ = image.size();
    if (!openFile("r+b")) {
        log(__LINE__, "Convert: error, failed to reopen file");
        return false;
    }
    log(__LINE__, "Convert: executed");
    return true;
}

// Moves the file to the first free .cor number after the highest one found: with 3 and 4 present
// it becomes Ale00005.cor, and with none it starts at 0 since k is -1. The stream is closed first.
void AleFile::renameCorruptFile(const std::string& dir) {
    if (readOnly_) {
        log(__LINE__, "renameCorruptFile: error, file was read only");
        return;
    }
    file_.reset();
    touched_ = 0;
    i64 k = -1;
    for (const ale::FolderFile& f : ale::FindStoreFiles(dir, ale::FileKind::Corrupt))
        k = std::max<i64>(k, ale::ParseStoreName(f.name)->number);
    // Another file may take the number between the search and the rename, so an existing name
    // moves on to the next number, up to 100 tries. Other errors end the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "/Ale%05lld.cor", static_cast<long long>(k + 1 + attempt));
        if (ale::RenameNoReplace(path_, dir + name)) {
            log(__LINE__, "renameCorruptFile: executed");
            return;
        }
        if (errno != EEXIST) break;
    }
    log(__LINE__, "renameCorruptFile: error, failed to rename the file");
}

// Appends one text at stringEnd and returns its offset, or 0 on failure, which no text can have
// because the header sits there. Only header_ in memory moves on; the caller must write the
// header, or restore its saved copy to give the space back.
u32 AleFile::writeString(const wchar16* text) {
    const u32 start = header_.stringEnd;
    bool ok = file_->seek(i32(start));
    if (ok) {
        if (!text || !*text) {
            // An empty or null text is stored as two zero bytes, so it still has an offset of its
            // own.
            const u8 empty[2] = {0, 0};
            ok = file_->writeBytes(empty, 2);
        } else {
            PackedString s(text);
            ok = s.writeToFile(*file_);
        }
    }
    const i32 end = ok ? file_->tell() : -1;
    if (end < 0) {
        log(__LINE__, "writeString: error, unable to serialize string into file");
        return 0;
    }
    header_.stringEnd = u32(end);
    fileSize_ = std::max<u64>(fileSize_, u64(end));
    return start;
}

// Null means the text could not be read; an empty text comes back as an empty string. Offsets
// inside the header or the records are refused. On success the file position is left just past the
// block, which readMultipleStrings relies on. The caller owns the buffer.
wchar16* AleFile::readString(u32 offset) {
    if (offset < header_.headerSize + u64(header_.capacity) * header_.recordSize || offset >= fileSize_ ||
        !file_->seek(i32(offset)))
        return nullptr;
    PackedString s;
    if (!s.readFromFile(*file_)) return nullptr;
    auto wide = s.toWide();
    return wide ? wide.release() : copyText(nullptr);
}

// Reads n texts lying back to back, taking each start from where the previous read ended. On
// failure out may be partly filled, so the caller must pass zeroed slots and release the ones that
// were set.
bool AleFile::readMultipleStrings(u32 n, u32 offset, wchar16** out) {
    u64 at = offset;
    for (u32 i = 0; i < n; ++i) {
        if (at > 0x7FFFFFFFu) return false;
        out[i] = readString(u32(at));
        if (!out[i]) return false;
        const i32 here = file_->tell();
        if (here < 0) return false;
        at = u64(here);
    }
    return true;
}

// buf must hold ALEFILE_RECORD_SIZE bytes. The record may be a free one; callers check flags
// themselves.
bool AleFile::readAleRecord(void* buf, u32 index) {
    if (index >= header_.capacity) {
        log(__LINE__, "readAleRecord: error, index greater than Ale file header entries");
        return false;
    }
    if (!ensureOpen()) {
        log(__LINE__, "readAleRecord: error, failed to reopen file");
        return false;
    }
    touched_ = 1;
    if (!file_->seek(i32(header_.headerSize + index * header_.recordSize)) ||
        !file_->readBytes(buf, ALEFILE_RECORD_SIZE))
        return false;
    return true;
}

// Replaces the whole record and leaves the list and the header alone. Callers follow with push to
// flush the bytes out of the stream.
bool AleFile::writeAleRecord(const void* buf, u32 index) {
    if (index >= header_.capacity) {
        log(__LINE__, "writeAleRecord: error, index greater than Ale file header entries");
        return false;
    }
    if (readOnly_ || !ensureOpen()) {
        log(__LINE__, "writeAleRecord: error, failed to reopen file");
        return false;
    }
    touched_ = 1;
    unsynced_ = true;
    return file_->seek(i32(header_.headerSize + index * header_.recordSize)) &&
           file_->writeBytes(buf, ALEFILE_RECORD_SIZE);
}

// Appends the texts, then fills the first free record, then writes the header; returns the record
// index or -1. Until the record is written, nothing points at the new texts, so a failure before
// that costs nothing: the next append starts at the same stringEnd.
i32 AleFile::addEvent(AleEntry& entry) {
    if (header_.inUse >= header_.capacity) {
        log(__LINE__, "addEvent: error, file is full");
        return -1;
    }
    if (readOnly_ || !ensureOpen() || header_.stringEnd >= STRING_AREA_LIMIT) {
        log(__LINE__, "addEvent: error, failed to reopen file");
        return -1;
    }
    if (entry.flags == 0) {  // it would read as a free record
        log(__LINE__, "addEvent: error, the entry has no flags");
        return -1;
    }
    touched_ = 1;
    // Kept to undo the changes to header_ if a write fails.
    const AleFileHeader saved = header_;
    const u32 headOff = header_.freeHead;
    u8 raw[ALEFILE_RECORD_SIZE];
    // The head must be a record that is really free, with a link that is itself valid; otherwise a
    // broken chain could overwrite a record in use or send the next call astray.
    if (!validLink(headOff) || headOff == 0 || !readAleRecord(raw, (headOff - header_.headerSize) / header_.recordSize) ||
        LoadLE<u32>(raw) != 0 || !validLink(LoadLE<u64>(raw + 6))) {
        log(__LINE__, "addEvent: error, the linked list of free records was corrupted");
        return -1;
    }
    const u64 next = LoadLE<u64>(raw + 6);
    const u32 index = (headOff - header_.headerSize) / header_.recordSize;

    Record r;
    const u32 f = entry.flags;
    r.flags = f;
    // Only the low 16 bits are kept; the rest comes back from time. The upper 48 bits of the
    // entry's handle must therefore equal those of its time, or modifyEvent and removeEvent will
    // not recognise the handle later.
    if (f & ALE_F_HANDLE) r.cookie = u16(entry.handle & 0xFFFF);
    if (f & (ALE_F_SET_TIME | ALE_F_EVENT_TIME)) r.time = entry.time;
    if (f & ALE_F_RESET_TIME) r.reset = entry.resetTime;
    if (f & ALE_F_ACK_TIME) r.ack = entry.ackTime;
    if (f & ALE_F_PRIORITY) r.priority = u16(entry.priority & 0xFFFF);
    if (f & ALE_F_AREAS) r.areaCount = entry.areaCount;
    // The texts go to the string area as one write, in their fixed order.
    std::string blob;
    // Returns the offset the text will have once blob is written at stringEnd. With stringEnd
    // 5000, an empty text gets 5000 and takes two bytes, so the next one gets 5002. Empty texts
    // take the same form as in writeString.
    auto append = [&](const wchar16* t) {
        const u32 at = header_.stringEnd + u32(blob.size());
        if (!t || !*t) {
            blob.append(2, '\0');
        } else {
            PackedString ps(t);
            blob.append(reinterpret_cast<const char*>(ps.block()), ps.byteSize());
        }
        return at;
    };
    bool ok = true;
    try {
        if (f & ALE_F_TEXT80) r.off[S_TEXT80] = append(entry.text80);
        if (f & ALE_F_TEXT100) r.off[S_TEXT100] = append(entry.text100);
        if (f & ALE_F_TEXT200) r.off[S_TEXT200] = append(entry.text200);
        if (f & ALE_F_TEXT400) r.off[S_TEXT400] = append(entry.text400);
        if (f & ALE_F_TEXT800) r.off[S_TEXT800] = append(entry.text800);
        // The paths must stay next to each other in blob, as only the first offset and the count
        // are stored. A missing areas array still writes areaCount empty texts, so the count holds
        // on reading.
        if ((f & ALE_F_AREAS) && entry.areaCount > 0) {
            r.off[S_AREAS] = header_.stringEnd + u32(blob.size());
            for (u32 a = 0; a < entry.areaCount; ++a) append(entry.areas ? entry.areas[a] : nullptr);
        }
        if (f & ALE_F_MESSAGE) r.off[S_MESSAGE] = append(entry.message);
        if (f & ALE_F_TEXT4000) r.off[S_TEXT4000] = append(entry.text4000);
    } catch (const std::exception&) {
        ok = false;  // a text past the longest block
    }
    // The new end must stay within a signed 32-bit position, because seek and tell work with i32.
    ok = ok && u64(header_.stringEnd) + blob.size() <= 0x7FFFFFFFu && file_->seek(i32(header_.stringEnd)) &&
         file_->writeBytes(blob.data(), u32(blob.size()));
    if (!ok) {
        header_ = saved;
        log(__LINE__, "addEvent: error, failed to write the texts of the event");
        return -1;
    }
    header_.stringEnd += u32(blob.size());
    fileSize_ = std::max<u64>(fileSize_, header_.stringEnd);
    u8 rec[ALEFILE_RECORD_SIZE];
    r.encode(rec);
    // Takes the head off the list. If it was the last free record, the tail goes to 0 too, which
    // tells removeEvent to start a new list.
    header_.freeHead = u32(next);
    if (next == 0) header_.freeTail = 0;
    header_.inUse += 1;
    // If the program stops after the record but before the header, inUse no longer matches the
    // records with flags, and validateAndRepair rebuilds the header on the next open.
    if (!writeAleRecord(rec, index) || !writeHeader() || !push()) {
        // Put the free record back, so the file on disk and the image agree again.
        header_ = saved;
        writeAleRecord(raw, index);
        writeHeader();
        push();
        log(__LINE__, "addEvent: error, failed to write the record");
        return -1;
    }
    log(__LINE__, "addEvent: executed");
    return i32(index);
}

// A logCode of 3 resets the alarm; other codes acknowledge it. Each can happen once per record,
// and the first one to arrive wins. The record is read from the file again, so the decision rests
// on its present state rather than on what the caller last saw.
bool AleFile::modifyEvent(u8 logCode, const AleEntry& entry, u32 i) {
    if (readOnly_) {
        log(__LINE__, "modifyEvent: error, file was read only");
        return false;
    }
    u8 raw[ALEFILE_RECORD_SIZE];
    if (!readAleRecord(raw, i)) {
        log(__LINE__, "modifyEvent: error, failed to read Ale record");
        return false;
    }
    Record r;
    r.decode(raw);
    // The index alone is not enough: the record may have been freed and reused for another entry,
    // which the handle shows.
    if (r.flags == 0 || r.handle() != entry.handle) {
        log(__LINE__, "modifyEvent: error, alarm handle was not found");
        return false;
    }
    if ((r.flags & ALE_F_ALARM) == 0) {
        log(__LINE__, "modifyEvent: error, attempted to modify event");
        return false;
    }
    const AleFileHeader saved = header_;
    if (logCode == 3) {
        if (r.flags & ALE_F_RESET_TIME) {
            log(__LINE__, "modifyEvent: error, alarm was reset already");
            return false;
        }
        r.reset = entry.resetTime;
        // Flags are added, never taken away, and the mask limits which of the caller's bits can
        // get in. ALE_F_RESET_TIME is set even if the caller left it out, as it is what blocks a
        // second reset.
        r.flags |= (entry.flags & ALE_RESET_MASK) | ALE_F_RESET_TIME;
    } else {
        if (r.flags & ALE_F_ACK_TIME) {
            log(__LINE__, "modifyEvent: two computers tried to ack alarm, was returned to first computer");
            return false;
        }
        r.ack = entry.ackTime;
        // The two text flags are held back and set below once their text is written, so the record
        // does not claim a text that has no offset.
        r.flags |= (entry.flags & ALE_ACK_MASK & ~(ALE_F_TEXT100 | ALE_F_TEXT200)) | ALE_F_ACK_TIME;
        bool texts = false;
        if (entry.flags & ALE_F_TEXT200) {
            // A new text gets a new block; one that the record had before stays in the string area
            // with this slot no longer pointing at it. On failure the saved header takes stringEnd
            // back.
            if ((r.off[S_TEXT200] = writeString(entry.text200)) == 0) return header_ = saved, false;
            r.flags |= ALE_F_TEXT200;
            texts = true;
        }
        if (entry.flags & ALE_F_TEXT100) {
            if ((r.off[S_TEXT100] = writeString(entry.text100)) == 0) return header_ = saved, false;
            r.flags |= ALE_F_TEXT100;
            texts = true;
        }
        // Written before the record, so that the record does not name a text beyond the stringEnd
        // in the header. A reset adds no text and needs no header write.
        if (texts && !writeHeader()) {
            header_ = saved;
            return false;
        }
    }
    r.encode(raw);
    if (!writeAleRecord(raw, i) || !push()) {
        log(__LINE__, "modifyEvent: error, failed to write Ale record");
        return false;
    }
    log(__LINE__, "modifyEvent: executed");
    return true;
}

// On entry out.flags says which fields are wanted; on return it holds those of them that the
// record has. Without texts the flags and areaCount still announce them while the pointers stay
// null. On success the texts belong to the caller, who frees them with ReleaseAleEntry.
bool AleFile::getEventPrivate(AleEntry& out, u32 i, bool withTexts, u16* cookieOut) {
    u8 raw[ALEFILE_RECORD_SIZE];
    if (!readAleRecord(raw, i)) {
        log(__LINE__, "getEventPrivate: error, failed to read Ale record");
        return false;
    }
    Record r;
    r.decode(raw);
    if (r.flags == 0) {
        log(__LINE__, "getEventPrivate: error, Ale flags were null");
        return false;
    }
    // Taken before out is reset below, which would wipe the request.
    const u32 f = out.flags & r.flags;
    if (cookieOut) *cookieOut = r.cookie;
    out = AleEntry{};
    if (f & ALE_F_HANDLE) out.handle = r.handle();
    if (f & (ALE_F_SET_TIME | ALE_F_EVENT_TIME)) out.time = r.time;
    if (f & ALE_F_RESET_TIME) out.resetTime = r.reset;
    if (f & ALE_F_ACK_TIME) out.ackTime = r.ack;
    if (f & ALE_F_PRIORITY) out.priority = r.priority;
    if (f & ALE_F_AREAS) out.areaCount = r.areaCount;
    out.flags = f;
    if (!withTexts) return true;
    bool ok = true;
    auto text = [&](u32 bit, Slot s, wchar16*& into) {
        // After the first text that fails, the remaining ones are skipped and ok stays false.
        if (ok && (f & bit)) ok = (into = readString(r.off[s])) != nullptr;
    };
    text(ALE_F_TEXT80, S_TEXT80, out.text80);
    text(ALE_F_TEXT100, S_TEXT100, out.text100);
    text(ALE_F_TEXT200, S_TEXT200, out.text200);
    text(ALE_F_TEXT400, S_TEXT400, out.text400);
    text(ALE_F_TEXT800, S_TEXT800, out.text800);
    text(ALE_F_MESSAGE, S_MESSAGE, out.message);
    text(ALE_F_TEXT4000, S_TEXT4000, out.text4000);
    // The count is checked before memory is set aside for it: 3000 paths need at least 6000 bytes,
    // so with 5000 left in the file they are refused. Testing the offset first keeps the
    // subtraction from wrapping.
    if (ok && (f & ALE_F_AREAS) && r.areaCount > 0) {
        // Each path takes at least two bytes of the file.
        if (r.areaCount > MAX_AREA_COUNT || r.off[S_AREAS] >= fileSize_ ||
            u64(r.areaCount) * 2 > fileSize_ - r.off[S_AREAS]) {
            ok = false;
        } else {
            // The parentheses zero the slots, so a read that stops midway leaves nulls for
            // ReleaseAleEntry instead of stray pointers.
            out.areas = new wchar16*[r.areaCount]();
            ok = readMultipleStrings(r.areaCount, r.off[S_AREAS], out.areas);
        }
    }
    if (!ok) {
        ReleaseAleEntry(out);
        log(__LINE__, "getEventPrivate: error, a text of the record could not be read");
        return false;
    }
    log(__LINE__, "getEventPrivate: executed");
    return true;
}

// Puts the record at the end of the free list, so it is reused after those already waiting there.
// Its texts stay in the string area: stringEnd does not move back, and a file can become full
// through its texts while records are free.
bool AleFile::removeEvent(u32 i, AleHandle handle) {
    if (readOnly_) {
        log(__LINE__, "removeEvent: error, file was read only");
        return false;
    }
    if (i >= header_.capacity) {
        log(__LINE__, "removeEvent: error, index greater than Ale file header entries");
        return false;
    }
    u8 raw[ALEFILE_RECORD_SIZE];
    if (!readAleRecord(raw, i)) {
        log(__LINE__, "removeEvent: error, failed to read Ale record");
        return false;
    }
    Record r;
    r.decode(raw);
    if (r.flags == 0 || r.handle() != handle) {
        log(__LINE__, "removeEvent: error, tried to delete an Ale record with the wrong handle");
        return false;
    }
    const AleFileHeader saved = header_;
    const u32 off = header_.headerSize + i * header_.recordSize;
    u8 link[ALEFILE_RECORD_SIZE];
    bool ok = true;
    // The old tail is linked to the record before the record is cleared. If the program stops in
    // between, the chain leads to a record still in use, which validateAndRepair notices, and the
    // event is kept. With record 1 as tail and i = 3, the link in record 1 becomes 36 + 3 * 68 =
    // 240 for a headerSize of 36.
    if (header_.freeTail != 0) {
        freeRecord(link, off);
        ok = writeAleRecord(link, (header_.freeTail - header_.headerSize) / header_.recordSize);
    } else {
        // An empty list has no tail to link from, so this record becomes head and tail at once.
        header_.freeHead = off;
    }
    header_.freeTail = off;
    freeRecord(link, 0);
    if (!ok || !writeAleRecord(link, i)) {
        header_ = saved;
        log(__LINE__, "removeEvent: error, tried to write the last node on the free list and failed");
        return false;
    }
    header_.inUse -= 1;
    if (!writeHeader() || !push()) return false;
    log(__LINE__, "removeEvent: executed");
    return true;
}

// Changes the low 16 bits of the record's handle, so the old handle no longer matches it in
// modifyEvent or removeEvent. The low 16 bits of time are ignored in the comparison, as they are
// not part of a handle. A read-only file is refused by writeAleRecord.
bool AleFile::modifyAleFileCookie(FILETIME time, u16 oldCookie, u16 newCookie, u32 i) {
    u8 raw[ALEFILE_RECORD_SIZE];
    if (!readAleRecord(raw, i)) {
        log(__LINE__, "modifyAleFileCookie: error, failed to read Ale record");
        return false;
    }
    Record r;
    r.decode(raw);
    if (r.flags == 0 || r.cookie != oldCookie || (r.time & ~u64(0xFFFF)) != (time & ~u64(0xFFFF))) {
        log(__LINE__, "modifyAleFileCookie: error, time and cookie did not uniquely identify the record");
        return false;
    }
    r.cookie = newCookie;
    r.encode(raw);
    if (!writeAleRecord(raw, i) || !push()) return false;
    log(__LINE__, "modifyAleFileCookie: executed");
    return true;
}

// Calls fn for each record in use, in index order, with the fields in mask. The handle is filled
// in regardless of mask. The last argument is false when the area paths could not be read; the
// record is still passed on.
bool AleFile::scanRecords(u32 mask, const std::function<void(u32, AleEntry&, bool)>& fn) {
    if (!ensureOpen()) return false;
    touched_ = 1;
    const u32 cap = header_.capacity;
    // The records are copied in one read, so reading area paths may move the file position freely,
    // and a change made by fn to a later record is not seen in this pass.
    std::vector<u8> area(size_t(cap) * ALEFILE_RECORD_SIZE);
    if (!file_->seek(i32(header_.headerSize)) || !file_->readBytes(area.data(), u32(area.size()))) return false;
    for (u32 i = 0; i < cap; ++i) {
        Record r;
        r.decode(area.data() + size_t(i) * ALEFILE_RECORD_SIZE);
        if (r.flags == 0) continue;
        AleEntry e;
        const u32 f = mask & r.flags;
        // Texts other than area paths are not read here, so their flags are dropped rather than
        // announcing null pointers.
        e.flags = f & ~u32(ALE_F_TEXT80 | ALE_F_TEXT100 | ALE_F_TEXT200 | ALE_F_TEXT400 | ALE_F_TEXT800 |
                           ALE_F_MESSAGE | ALE_F_TEXT4000);
        e.handle = r.handle();
        if (f & (ALE_F_SET_TIME | ALE_F_EVENT_TIME)) e.time = r.time;
        if (f & ALE_F_RESET_TIME) e.resetTime = r.reset;
        if (f & ALE_F_ACK_TIME) e.ackTime = r.ack;
        if (f & ALE_F_PRIORITY) e.priority = r.priority;
        bool ok = true;
        if ((f & ALE_F_AREAS) && r.areaCount > 0) {
            e.areaCount = r.areaCount;
            // The same bounds as in getEventPrivate, but a bad count does not end the scan: it is
            // set to 0 to match the areas array that was never made.
            if (r.areaCount > MAX_AREA_COUNT || r.off[S_AREAS] >= fileSize_ ||
                u64(r.areaCount) * 2 > fileSize_ - r.off[S_AREAS]) {
                ok = false;
                e.areaCount = 0;
            } else {
                e.areas = new wchar16*[r.areaCount]();
                ok = readMultipleStrings(r.areaCount, r.off[S_AREAS], e.areas);
            }
        }
        fn(i, e, ok);
        // The paths are released as soon as fn returns, so fn must copy what it wants to keep.
        ReleaseAleEntry(e);
    }
    return true;
}

// Takes two calls to close a file in use: the first clears the mark, and the next closes it if no
// method touched the file in between. Meant to be called repeatedly; a later read or write opens
// the file again.
void AleFile::closeIfUntouched() {
    if (touched_) {
        touched_ = 0;
        log(__LINE__, "closeIfUntouched: file was touched");
        return;
    }
    file_.reset();
    log(__LINE__, "closeIfUntouched: executed");
}

// The object is finished after this, even if the unlink fails: with invalid_ set, ensureOpen
// refuses to open the path again.
bool AleFile::deleteFile() {
    file_.reset();
    invalid_ = 1;
    return ::unlink(path_.c_str()) == 0;
}
