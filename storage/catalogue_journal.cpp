/*
 * Encodes, scans and appends a log of trace creations, renames and deletions. An entry is a frame
 * of length and CRC followed by a body that starts with its kind. The append functions build
 * entries in a buffer, which JournalWriter writes and syncs; readJournal loads the file and
 * scanJournal sorts it into good entries, damaged ones and a torn end. The writer must adopt a
 * scan before it appends to an existing file, since the scan supplies the end of the entries and
 * the file length. Zeros written ahead of the entries double as the end mark.
 */
#include "storage/catalogue_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crc32.h"
#include "storage/chunk.h"
#include "storage/catalogue_file.h"
#include "storage/disk_io.h"
#include "storage/thread.h"

namespace quorlan {

namespace {

void put16(std::vector<u8>& out, u16 v) {
    const size_t at = out.size();
    out.resize(at + 2);
    // Indexed after the resize, which may have moved the buffer.
    le::put16(&out[at], v);
}

void put32(std::vector<u8>& out, u32 v) {
    const size_t at = out.size();
    out.resize(at + 4);
    le::put32(&out[at], v);
}

// Frames the body that was appended to out from bodyStart on (its 8-byte frame is already
// reserved in front of it).
void closeFrame(std::vector<u8>& out, size_t frameStart) {
    const size_t bodyStart = frameStart + JOURNAL_FRAME_SIZE;
    // The length counts the body alone, kind byte included. A deletion has a body of 1 + 4 = 5
    // bytes and takes 13 bytes with its frame.
    const u32 n = static_cast<u32>(out.size() - bodyStart);
    le::put32(&out[frameStart], n);
    le::put32(&out[frameStart + 4], Crc32Update(out.data() + bodyStart, n, 0));
}

size_t openFrame(std::vector<u8>& out, u8 kind) {
    // An offset is handed back instead of a pointer, because appending the body can reallocate the
    // buffer before closeFrame fills in the frame.
    const size_t frameStart = out.size();
    out.resize(frameStart + JOURNAL_FRAME_SIZE, 0);
    out.push_back(kind);
    return frameStart;
}

// One body; false when it does not decode (the frame was whole and its CRC matched, so this
// is a writer's fault or damage that kept the CRC, and the entry is passed over).
bool decodeBody(const u8* p, u32 n, TraceCatalogue* tdb, JournalEntry& e) {
    // Needs n of at least 1; scanJournal stops at a zero length before it gets here.
    e.kind = p[0];
    const u8* q = p + 1;
    const u32 left = n - 1;
    switch (e.kind) {
        case JOURNAL_CREATE: {
            e.record = Thread::decodeDBPoint(q, left, tdb);
            if (!e.record || !isTraceKey(e.record->key) || e.record->name.empty()) return false;
            e.key = e.record->key;
            return true;
        }
        case JOURNAL_RENAME: {
            if (left < 6) return false;
            e.key = le::get32(q);
            const u16 units = le::get16(q + 4);
            // The body must be used up exactly: a name of 3 units needs left = 6 + 2 * 3 = 12.
            // Empty names are refused here, and names with a zero unit inside after copying.
            if (left != 6u + 2u * units || units == 0 || units > JOURNAL_MAX_NAME_UNITS || !isTraceKey(e.key))
                return false;
            e.name.resize(units);
            for (u16 i = 0; i < units; ++i) e.name[i] = static_cast<char16_t>(le::get16(q + 6 + 2 * i));
            return e.name.find(u'\0') == std::u16string::npos;
        }
        case JOURNAL_DELETE:
            if (left != 4) return false;
            e.key = le::get32(q);
            return isTraceKey(e.key);
        default:
            return false;
    }
}

}  // namespace

void encodeJournalHeader(std::vector<u8>& out) {
    put32(out, JOURNAL_MAGIC);
    put16(out, JOURNAL_VERSION);
    put16(out, static_cast<u16>(JOURNAL_HEADER_SIZE));
    // The last 8 bytes of the header are zero, and scanJournal does not look at them.
    out.resize(out.size() + 8, 0);
}

void appendJournalCreate(const std::vector<u8>& record, std::vector<u8>& out) {
    const size_t frame = openFrame(out, JOURNAL_CREATE);
    out.insert(out.end(), record.begin(), record.end());
    closeFrame(out, frame);
}

void appendJournalRename(u32 key, const std::u16string& name, std::vector<u8>& out) {
    const size_t frame = openFrame(out, JOURNAL_RENAME);
    put32(out, key);
    // The catalogue refuses longer names before it changes anything.
    const u16 units = static_cast<u16>(std::min(name.size(), JOURNAL_MAX_NAME_UNITS));
    put16(out, units);
    for (u16 i = 0; i < units; ++i) put16(out, static_cast<u16>(name[i]));
    closeFrame(out, frame);
}

void appendJournalDelete(u32 key, std::vector<u8>& out) {
    const size_t frame = openFrame(out, JOURNAL_DELETE);
    put32(out, key);
    closeFrame(out, frame);
}

void scanJournal(const u8* data, size_t size, TraceCatalogue* tdb, JournalScan& scan) {
    scan.present = true;
    scan.fileLength = size;
    scan.goodLength = 0;
    scan.damagedEntries = 0;
    scan.entries.clear();
    // A file cut inside its header was being created when the process died: nothing in it
    // was ever acknowledged.
    if (size < JOURNAL_HEADER_SIZE) {
        // Compares as many bytes of the mark as there are, so a file of 2 bytes passes if it holds
        // "TJ". An empty file counts as valid.
        scan.headerValid = size == 0 || std::memcmp(data, "TJNL", std::min<size_t>(size, 4)) == 0;
        scan.zerosAfter = size == 0;
        return;
    }
    scan.headerValid = le::get32(data) == JOURNAL_MAGIC && le::get16(data + 4) == JOURNAL_VERSION &&
                       le::get16(data + 6) == JOURNAL_HEADER_SIZE;
    if (!scan.headerValid) return;
    auto zerosFrom = [&](size_t from) {
        for (size_t i = from; i < size; ++i)
            if (data[i] != 0) return false;
        return true;
    };
    size_t at = JOURNAL_HEADER_SIZE;
    scan.goodLength = at;
    // at never passes size, because the length is checked against the remaining bytes first; the
    // subtraction therefore cannot wrap. Fewer than 8 bytes left cannot hold a frame.
    while (size - at >= JOURNAL_FRAME_SIZE) {
        const u32 n = le::get32(data + at);
        const u32 crc = le::get32(data + at + 4);
        // Length 0 is the regular end only if everything from here on is zero.
        if (n == 0 && !zerosFrom(at)) {
            // Entries cannot follow the end mark: a length zeroed by damage. What follows
            // cannot be framed any more.
            ++scan.damagedEntries;
            scan.cutByDamage = true;
            break;
        }
        if (n == 0 || n > JOURNAL_MAX_BODY || n > size - at - JOURNAL_FRAME_SIZE) break;  // the end, or torn
        const u8* body = data + at + JOURNAL_FRAME_SIZE;
        const size_t next = at + JOURNAL_FRAME_SIZE + n;
        if (Crc32Update(body, n, 0) != crc) {
            // Zeros after a bad entry, or no bytes at all, show that nothing was appended later,
            // so goodLength stays in front of it. If other data follows, the entry is damage in
            // the middle: it is counted and stepped over, and the scan goes on.
            if (zerosFrom(next)) break;  // the last append, torn inside its last entry
            ++scan.damagedEntries;
            at = next;
            scan.goodLength = at;
            continue;
        }
        JournalEntry e;
        if (decodeBody(body, n, tdb, e))
            scan.entries.push_back(std::move(e));
        else
            ++scan.damagedEntries;
        // An entry that does not decode is stepped over as well, since its frame was sound. One
        // deletion after the 16-byte header puts goodLength at 16 + 13 = 29.
        at = next;
        scan.goodLength = at;
    }
    // Tells an end followed by nothing but zeros from one with the remains of an entry behind it.
    scan.zerosAfter = zerosFrom(scan.goodLength);
}

int readJournal(const std::string& folder, TraceCatalogue* tdb, JournalScan& scan) {
    scan = JournalScan{};
    DiskIo& io = diskIo();
    const int fd = io.open(joinPath(folder, JOURNAL_NAME), O_RDONLY | O_CLOEXEC, 0);
    // No journal is a normal state and returns 0 with an empty scan.
    if (fd == -ENOENT) return 0;
    if (fd < 0) return fd;
    DiskStat st;
    int r = io.fstat(fd, st);
    std::vector<u8> bytes;
    if (r == 0 && (st.size < 0 || st.size > (i64(1) << 31))) r = -EFBIG;
    if (r == 0) {
        bytes.resize(static_cast<size_t>(st.size));
        if (!bytes.empty()) r = readFully(fd, bytes.data(), bytes.size(), 0);
    }
    io.close(fd);
    if (r != 0) {
        // The file exists though it could not be read, and the caller must be able to tell this
        // from having none.
        scan.present = true;
        return r;
    }
    scanJournal(bytes.data(), bytes.size(), tdb, scan);
    return 0;
}

JournalWriter::JournalWriter(std::string folder)
    : folder_(std::move(folder)), path_(joinPath(folder_, JOURNAL_NAME)) {}

JournalWriter::~JournalWriter() { close(); }

void JournalWriter::adopt(const JournalScan& scan) {
    close();
    present_ = scan.present;
    // Appending is allowed to a missing or empty file, or to one with a full valid header, no torn
    // tail and no damaged entry. Anything else makes append fail until remove succeeds or another
    // scan is adopted.
    usable_ = !scan.present || scan.fileLength == 0 ||
              (scan.headerValid && scan.fileLength >= JOURNAL_HEADER_SIZE && !scan.tornTail() &&
               scan.damagedEntries == 0);
    // end_ is where the next entry goes and size_ the length of the file; the bytes between them
    // are zeros written ahead.
    end_ = scan.present ? scan.goodLength : 0;
    size_ = scan.present ? scan.fileLength : 0;
}

int JournalWriter::append(const std::vector<u8>& entries) {
    if (entries.empty()) return 0;
    if (!usable_) return -EIO;
    DiskIo& io = diskIo();
    bool made = false;
    if (fd_ < 0) {
        const int fd = io.open(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fd;
        DiskStat st;
        int r = io.fstat(fd, st);
        // An empty or just created file gets its header first, and both positions start right
        // after it.
        if (r == 0 && st.size == 0) {
            std::vector<u8> header;
            encodeJournalHeader(header);
            r = writeFully(fd, header.data(), header.size(), 0);
            end_ = size_ = JOURNAL_HEADER_SIZE;
            made = true;
        } else if (r == 0 && static_cast<u64>(st.size) != size_) {
            r = -EIO;  // not the file the open read: never appended to blindly
        }
        if (r != 0) {
            io.close(fd);
            usable_ = false;
            // Set even on failure, so that remove still tries to unlink the file that was opened.
            present_ = true;
            return r;
        }
        fd_ = fd;
        present_ = true;
    }
    int r = 0;
    const u64 end = end_ + entries.size();
    if (end > size_) {
        // Zeros ahead first: the entries and the zeros after them reach the disk with one
        // sync, and the appends that follow rewrite blocks the file already has.
        const u64 size = (end + JOURNAL_EXTEND_STEP - 1) / JOURNAL_EXTEND_STEP * JOURNAL_EXTEND_STEP;
        const std::vector<u8> zeros(static_cast<size_t>(size - size_), 0);
        r = writeFully(fd_, zeros.data(), zeros.size(), static_cast<i64>(size_));
        if (r == 0) size_ = size;
    }
    if (r == 0) r = writeFully(fd_, entries.data(), entries.size(), static_cast<i64>(end_));
    if (r == 0) r = io.fdatasync(fd_);
    // Syncing the file does not make its name durable, so a new file needs its folder synced too
    // before success is reported.
    if (r == 0 && made) r = io.syncFolder(folder_);
    if (r != 0) {
        // After a failed write or sync it is unknown what reached the disk, so later appends are
        // refused. end_ has not moved and still marks the last acknowledged entry.
        usable_ = false;
        return r;
    }
    end_ += entries.size();
    return 0;
}

int JournalWriter::remove() {
    close();
    if (!present_) return 0;
    DiskIo& io = diskIo();
    int r = io.unlink(path_);
    // A file that is already gone counts as removed. On other errors the state stays as it was and
    // remove can be tried again.
    if (r != 0 && r != -ENOENT) return r;
    present_ = false;
    // With the file gone, a writer that had failed can start over, and the next append creates a
    // new file with its header.
    usable_ = true;
    end_ = size_ = 0;
    return io.syncFolder(folder_);
}

void JournalWriter::close() {
    if (fd_ >= 0) diskIo().close(fd_);
    // Resetting the descriptor makes a second close harmless and has the next append open the file
    // again, where its length is checked against size_.
    fd_ = -1;
}

}  // namespace quorlan
