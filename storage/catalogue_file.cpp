/*
 * Reads and writes the list of traces as a main chunk followed by one record per trace, in two
 * copies. Reading opens a copy, takes the counters and the GUID from the main chunk, then offers
 * the records one by one to a callback that may keep them. Writing builds the whole file in memory
 * and replaces a copy atomically. The dirty bits tie the two together: reading sets them when it
 * repaired or skipped something, and writeTdbFiles clears each one only after its copy was
 * replaced. nextThreadKey is kept above the keys of the records taken.
 */
#include "storage/catalogue_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/item_path.h"
#include "core/stdio_file.h"
#include "platform/os/filetime.h"
#include "storage/chunk.h"
#include "storage/disk_io.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

namespace quorlan {

namespace {
// Presence bits of the main chunk. Fields follow each other in ascending order of their bits, so a
// reader must test them in this order to find where each one starts.
constexpr u32 M_FILE_VERSION = 0x01, M_FILE_VERSION_STRING = 0x02, M_EARLIEST = 0x04, M_EARLIEST_STRING = 0x08,
              M_THREAD_COUNT = 0x10, M_NEXT_KEY = 0x20, M_GUID = 0x40;

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
bool exists(const std::string& path) {
    DiskStat st;
    // Any failure of stat counts as absent, not just a missing file.
    return diskIo().stat(path, st) == 0;
}
// Steps over 0 when the key wraps, because 0 is not a valid trace key.
u32 keyAfter(u32 key) { return key + 1 == 0 ? 1 : key + 1; }
}  // namespace

u32 initialThreadKey(FILETIME now) {
    // A file time counts units of 100 ns, so the quotient grows by one every 100 seconds. The sum
    // is taken modulo 2^32 and may come out as 0, which is replaced by 1.
    u32 key = static_cast<u32>(now / 1000000000ull) + 0x56B63B40u;
    return key == 0 ? 1 : key;
}

CatalogueFile::CatalogueFile(const std::string& folder, bool ro, TraceCatalogue* tdb, Log logSink)
    : dir(folder), tdbPath(joinPath(folder, "tdb.tdb")), bakPath(joinPath(folder, "tdb.bak")), readOnly(ro),
      nextThreadKey(initialThreadKey(wxos::currentFileTime())), dbGuid(newGuid()), tdb_(tdb), log_(std::move(logSink)) {}

bool CatalogueFile::serializeString(StdioFile& f, const char* s) {
    const size_t n = std::strlen(s);
    // The length is stored in 16 bits, so a longer string is refused before anything is written
    // rather than cut.
    if (n > 0xFFFF) return false;
    return f.write16(static_cast<u16>(n)) && f.writeBytes(s, static_cast<u32>(n));
}

std::unique_ptr<char[]> CatalogueFile::deserializeString(StdioFile& f) {
    u8 b[2];
    if (!f.readBytes(b, 2)) return nullptr;
    const u16 n = le::get16(b);
    // One byte more than the stored length, for the terminator that the file does not hold. A
    // length of 0 gives an empty string, while null means a short read.
    auto s = std::make_unique<char[]>(n + 1u);
    if (!f.readBytes(s.get(), n)) return nullptr;
    s[n] = 0;
    return s;
}

std::unique_ptr<StdioFile> CatalogueFile::openTdbFile(const std::string& path) {
    log("openTdbFile: called");
    // A read-only opening stops here for a missing file and never gets to create the folder.
    if (readOnly && !exists(path)) return nullptr;
    if (!readOnly) {
        int r = diskIo().mkdir(dir);
        // An existing folder is the normal case. A refusal for lack of rights is passed over too,
        // since the folder may be there all the same; opening the file decides.
        if (r != 0 && r != -EEXIST && r != -EACCES) return nullptr;
    }
    auto f = std::make_unique<StdioFile>(path.c_str(), readOnly ? "rbc" : "rb+c");
    if (!f->isOpen() || f->isEmpty()) {
        log("openTdbFile: search conducted because of invalid TDB or empty TDB");
        return nullptr;
    }
    log("openTdbFile: executed");
    return f;
}

void CatalogueFile::encodeDBMain(u8* b, u32 count) const {
    ChunkHeader{CHUNK_MAGIC_NUMBER, ctDBMain, DBMAIN_LENGTH, 0}.encode(b);
    le::put32(b + 16, 0x7F);
    le::put16(b + 20, TDB_FILE_VERSION);
    le::put16(b + 22, 4);
    std::memcpy(b + 24, "3.00", 4);
    le::put16(b + 28, TDB_EARLIEST_VERSION);
    le::put16(b + 30, 4);
    std::memcpy(b + 32, "2.00", 4);
    // The count comes from the caller and not from the member threadCount, which holds what was
    // last read.
    le::put32(b + 36, count);
    le::put32(b + 40, nextThreadKey);
    std::memcpy(b + 44, dbGuid.data(), 16);
}

bool CatalogueFile::serializeDBMain(StdioFile& f, u32 count) {
    u8 b[DBMAIN_LENGTH];
    encodeDBMain(b, count);
    if (!f.writeBytes(b, sizeof b)) {
        log("serializeDBMain: error, could not serialize DB main");
        return false;
    }
    return true;
}

std::vector<u8> CatalogueFile::encodeTdbFile(const std::map<u32, Thread*>& threads) const {
    std::vector<u8> out(DBMAIN_LENGTH);
    encodeDBMain(out.data(), static_cast<u32>(threads.size()));
    // The map iterates by ascending key, which gives the records the order the format asks for.
    for (const auto& [key, thread] : threads) {
        std::vector<u8> record = thread->encodeDBPoint();
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

bool CatalogueFile::deserializeDBMain(StdioFile& f) {
    // The start is remembered because both outcomes seek relative to it: back to it on failure, to
    // start + length on success.
    const i32 p = f.tell();
    u8 frame[CHUNK_HEADER_SIZE];
    i32 end = -1;
    bool ok = p >= 0 && f.readBytes(frame, sizeof frame);
    ChunkHeader h = ok ? ChunkHeader::decode(frame) : ChunkHeader{};
    if (ok && f.seekEnd()) end = f.tell();
    // The chunk is parsed from a buffer of its own length, which must lie inside the file.
    ok = ok && h.magic == CHUNK_MAGIC_NUMBER && h.tag == ctDBMain && h.length >= CHUNK_HEADER_SIZE + 4 &&
         end >= p && h.length <= static_cast<u32>(end - p);
    std::vector<u8> body;
    if (ok) {
        // A chunk of length 60 leaves 44 bytes here: the 4 of the presence word, then 2 + 6 + 2 +
        // 6 + 4 + 4 + 16 for the seven fields.
        body.resize(h.length - CHUNK_HEADER_SIZE);
        ok = f.seek(p + static_cast<i32>(CHUNK_HEADER_SIZE)) && f.readBytes(body.data(), static_cast<u32>(body.size()));
    }
    size_t at = 0;
    auto take = [&](size_t n) -> const u8* {
        // at never exceeds the size, so the subtraction cannot wrap. A field that runs past the
        // chunk clears ok, and the tests of ok below then leave the remaining fields alone.
        if (body.size() - at < n) {
            ok = false;
            return nullptr;
        }
        const u8* q = body.data() + at;
        at += n;
        return q;
    };
    auto skipString = [&] {
        const u8* n = take(2);
        if (ok) take(le::get16(n));
    };
    if (ok) {
        // These 4 bytes are present for certain, as the length check asked for a header and 4
        // more. A field whose bit is clear keeps the member's earlier value.
        const u32 presence = le::get32(take(4));
        if (ok && (presence & M_FILE_VERSION)) {
            if (const u8* q = take(2)) fileVersion = le::get16(q);
        }
        if (ok && (presence & M_FILE_VERSION_STRING)) skipString();
        if (ok && (presence & M_EARLIEST)) {
            if (const u8* q = take(2)) earliestVersion = le::get16(q);
        }
        if (ok && (presence & M_EARLIEST_STRING)) skipString();
        if (ok && (presence & M_THREAD_COUNT)) {
            if (const u8* q = take(4)) threadCount = le::get32(q);
        }
        if (ok && (presence & M_NEXT_KEY)) {
            if (const u8* q = take(4)) nextThreadKey = le::get32(q);
        }
        if (ok && (presence & M_GUID)) {
            if (const u8* q = take(16)) std::memcpy(dbGuid.data(), q, 16);
        }
    }
    if (!ok) {
        log("deserializeDBMain: error, could not deserialize DB main");
        if (p >= 0) f.seek(p);
        return false;
    }
    // Goes by the stored length and not by the bytes consumed, which skips fields this reader does
    // not know.
    f.seek(p + static_cast<i32>(h.length));
    return true;
}

int CatalogueFile::readTdbFile(const std::string& path, const EnterRecord& enter) {
    log("readTdbFile: called");
    std::unique_ptr<StdioFile> f = openTdbFile(path);
    if (!f) return 0;
    if (!deserializeDBMain(*f)) return 0;
    if (earliestVersion > TDB_FILE_VERSION) {
        log("readTdbFile: current DB version was lower than the TDB file's earliest version");
        return -1;
    }
    if (fileVersion < 2) {
        log("readTdbFile: TDB was not read only and was unable to convert TDB file");
        return -1;
    }
    // With this count, threadCount + 1 below would wrap to 0.
    if (threadCount == 0xFFFFFFFFu) return 0;
    // Distinct keys start at 1, so n traces need a highest key of at least n. With 5 traces and a
    // stored next key of 3, the next key becomes 6.
    if (nextThreadKey <= threadCount) {
        nextThreadKey = threadCount + 1;
        markDirty();
    }
    for (u32 i = 0; i < threadCount; ++i) {
        const i32 q = f->tell();
        std::unique_ptr<DBPoint> record = Thread::deserializeDBPoint(*f, tdb_);
        if (!record || !isTraceKey(record->key) || record->name.empty()) {
            // A position that did not move means the record's length was unusable, and trying
            // again would read the same bytes.
            if (f->tell() == q) return 0;  // cannot be passed: the traces read so far stay
            // Only this trace is lost; the dirty mark has the copy kept aside before it is
            // rewritten.
            const std::string text = "readTdbFile: the damaged trace record at offset " + std::to_string(q) + " of " +
                                     path + " was skipped";
            log(text.c_str(), LOSS_LOG_PRIORITY);
            markDirty();
            continue;
        }
        // Copied first because enter may move the record away.
        const u32 key = record->key;
        // enter comes before the key test so that it is offered each good record, whatever its
        // key. Only a record it took can raise the next key: taking key 9 with next key 7 makes it
        // 10.
        if (enter && enter(record) && key >= nextThreadKey) {
            nextThreadKey = keyAfter(key);
            markDirty();
        }
    }
    log("readTdbFile: executed");
    return 1;
}

bool CatalogueFile::writeTdbFile(StdioFile& f, const std::map<u32, Thread*>& threads) {
    if (!f.rewind() || !serializeDBMain(f, static_cast<u32>(threads.size()))) return false;
    for (const auto& [key, thread] : threads) {
        if (!thread->serializeDBPoint(f)) {
            log("writeTdbFile: pthread was unable to be serialized as a DB point");
            return false;
        }
    }
    return f.flush();
}

// Writes the whole catalogue next to path and moves it into place, through the storage I/O
// layer like every other write of the database folder.
bool CatalogueFile::replaceCopy(const std::string& path, const std::map<u32, Thread*>& threads) {
    const std::vector<u8> bytes = encodeTdbFile(threads);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int error = replaceFileAtomically(folderOf(path), name, bytes.data(), bytes.size());
    if (error != 0) {
        const std::string text = "writeTdbFile: error, could not write " + path + ": " + errorText(error);
        log(text.c_str());
        return false;
    }
    return true;
}

bool CatalogueFile::writeTdbFiles(const std::map<u32, Thread*>& threads) {
    log("A: called");
    bool result = true;
    // Stays true when the main copy was not due, so a backup that alone is dirty still gets
    // written. When the main copy fails, both bits that were set remain set for the next call.
    bool tdbWritten = true;
    if (dirty & DIRTY_TDB) {
        if (replaceCopy(tdbPath, threads))
            dirty &= static_cast<u16>(~DIRTY_TDB);
        else
            result = tdbWritten = false;
    }
    if (dirty & DIRTY_BAK) {
        // The copy follows only a main copy that is current, so the two never hold states
        // that the other does not know of.
        if (tdbWritten && replaceCopy(bakPath, threads))
            dirty &= static_cast<u16>(~DIRTY_BAK);
        else
            result = false;
    } else if (!exists(bakPath)) {
        log("writeTdbFile: checked to make sure the backup file existed even if they were not dirty");
        if (tdbWritten) replaceCopy(bakPath, threads);
    }
    log("writeTdbFile: executed");
    return result;
}

bool CatalogueFile::writeEmptyTdbFile(const std::string& path) {
    log("writeEmptyTdbFile: called");
    bool ok = CreateDirectoriesForPath(path.c_str(), true);
    if (ok) {
        // Set before the write because encodeDBMain stores it. The empty map then gives a file of
        // just the 60-byte main chunk with count 0.
        nextThreadKey = initialThreadKey(wxos::currentFileTime());
        ok = replaceCopy(path, {});
    }
    if (!ok) {
        log("writeEmptyTdbFile: error, could not write to TDB");
        return false;
    }
    log("writeEmptyTdbFile: executed");
    return true;
}

}  // namespace quorlan
