// The trace catalogue files "tdb.tdb" and its second copy "tdb.bak" (same format).
//
//   0   60  ctDBMain chunk
//   60  ... threadCount ctDBPoint chunks (thread.h), ascending trace key; nothing after them
//
// ctDBMain, always written with all seven fields (presence 0x7F):
//   0   16  ChunkHeader {0xEABADABA, 0x101, 60, 0}
//   16  4   presence u32
//   20  2   0x01 fileVersion 3
//   22  6   0x02 counted string "3.00" (u16 byte count, the bytes, no terminator)
//   28  2   0x04 earliestVersion 2 (the lowest software version that may read the file)
//   30  6   0x08 counted string "2.00"
//   36  4   0x10 threadCount
//   40  4   0x20 nextThreadKey
//   44  16  0x40 dbGuid, its 16 bytes as held in memory
// A reader takes the fields whose bits are set, ignores unknown bits and continues at chunk
// start + length, so a later version may append fields.
//
// Durability: a copy is never rewritten in place. It is written to "<name>.tmp", synced,
// renamed over the old copy and the folder is synced; "tdb.bak" is rewritten only after
// "tdb.tdb" was. A failed or interrupted rewrite leaves the old copy whole and its dirty bit
// set, so one copy always opens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/wintypes.h"
#include "storage/guid.h"

class StdioFile;

namespace quorlan {

class Thread;
class TraceCatalogue;
struct DBPoint;

constexpr u16 TDB_FILE_VERSION = 3;
constexpr u16 TDB_EARLIEST_VERSION = 2;
constexpr u32 DBMAIN_LENGTH = 60;
constexpr u16 DIRTY_TDB = 1;
constexpr u16 DIRTY_BAK = 2;
// Priority of log entries that report lost data (a trace record skipped or dropped, a page
// freed to make room). The operation log writes entries from its threshold up, 5 unless
// configured otherwise; the routine texts of the storage engine have priority 1.
constexpr int LOSS_LOG_PRIORITY = 5;

// Trace keys are 1 to LAST_TRACE_KEY: 0 marks a free slot, and with 0xFFFFFFFF no key
// above every key in use could be handed out, so a record or page carrying it is damaged.
constexpr u32 LAST_TRACE_KEY = 0xFFFFFFFEu;
inline bool isTraceKey(u32 key) { return key != 0 && key <= LAST_TRACE_KEY; }

// The initial trace key of a new catalogue: low 32 bits of (now / 1e9) + 0x56B63B40; never 0.
u32 initialThreadKey(FILETIME now);

class CatalogueFile {
public:
    using Log = std::function<void(int priority, const char* text)>;
    // Offered every good record read; returns true when it took the record (which then
    // raises nextThreadKey above its key). A record it leaves is released.
    using EnterRecord = std::function<bool(std::unique_ptr<DBPoint>& record)>;

    // dir: the database folder without a trailing "/". tdb receives dirty marks of records
    // read; log receives the texts of these routines (module "db").
    CatalogueFile(const std::string& dir, bool readOnly, TraceCatalogue* tdb, Log log);

    static bool serializeString(StdioFile& f, const char* s);
    static std::unique_ptr<char[]> deserializeString(StdioFile& f);

    std::unique_ptr<StdioFile> openTdbFile(const std::string& path);
    // The 60-byte ctDBMain chunk as written.
    void encodeDBMain(u8* out60, u32 threadCount) const;
    bool serializeDBMain(StdioFile& f, u32 threadCount);
    bool deserializeDBMain(StdioFile& f);
    // 1 catalogue read, 0 no usable catalogue, -1 refused for its version.
    int readTdbFile(const std::string& path, const EnterRecord& enter);
    bool writeTdbFile(StdioFile& f, const std::map<u32, Thread*>& threads);
    // The whole catalogue file: ctDBMain and the records in ascending key order.
    std::vector<u8> encodeTdbFile(const std::map<u32, Thread*>& threads) const;
    // Rewrites the copies whose dirty bit is set (and a missing "tdb.bak"); true when every
    // rewrite that was due succeeded.
    bool writeTdbFiles(const std::map<u32, Thread*>& threads);
    bool writeEmptyTdbFile(const std::string& path);

    void markDirty() { dirty |= DIRTY_TDB | DIRTY_BAK; }

    std::string dir;
    std::string tdbPath;
    std::string bakPath;
    bool readOnly;
    u16 dirty = 0;
    u16 fileVersion = 0;
    u16 earliestVersion = 0;
    u32 threadCount = 0;
    u32 nextThreadKey;
    Guid dbGuid;

private:
    bool replaceCopy(const std::string& path, const std::map<u32, Thread*>& threads);
    void log(const char* text, int priority = 1) const {
        if (log_) log_(priority, text);
    }

    TraceCatalogue* tdb_;
    Log log_;
};

}  // namespace quorlan
