// A stored trace: its catalogue record (DBPoint), its metablocks, the metablock its writer
// fills, and its last value (LogEntry).
//
// Catalogue record, chunk ctDBPoint 0x110 (little-endian, packed; fields in this order, each
// present only under its presence bit):
//   ChunkHeader {0xEABADABA, 0x110, length of the whole record, 0} · u16 presence
//   0x001 name: PackedString block, file form
//   0x002 nameCrc u32 (only when not 0)
//   0x004 key u32 (always)
//   0x008 nextMetablockKey u32 (always)
//   0x010 flags u16 (0x04 lifespan set, 0x02 attribute set) (always)
//   0x020 lifespan u64 FILETIME units (when flags & 0x04)
//   0x040 attribute u64 (when flags & 0x02)
//   0x100 ctLogEntry chunk (when there is a last value)
//   0x400 metablock index: u32 n, n x (u32 metablockKey, 23-byte MetablockIdentity) (always)
//   Bits 0x080 and 0x200 are never written; unknown bits are ignored. A reader moves on to
//   record start + length whenever that length lies inside the file, also when the magic,
//   the tag or a field is damaged: one damaged record costs that trace only.
// Last value, chunk ctLogEntry 0x111 inside the record:
//   ChunkHeader {0xEABADABA, 0x111, length & 0xFFFF, 0} · u16 presence · u8 quality ·
//   u32 auxWord · [0x01 i64 time] · [0x08 8-byte numeric]
//   The type lives in the presence bits: 0x02 logical true (0x20), 0x04 logical false
//   (0x30), 0x08 numeric (0x58; 0x68 is read as numeric), 0x10 no value (0x80). A logical
//   value takes no bytes. 31 bytes, or 39 with a numeric value.
// Index form (page index): u32 trace key · u32 metablock count · per metablock in
// MetablockLess order its MetablockHeader and PageRecords. The reader refuses the whole
// index when a record names a slot whose own header gives another owner, page number or
// times (index_check.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/os/wintypes.h"
#include "storage/guid.h"
#include "storage/initial_page_info.h"
#include "storage/metablock.h"

namespace quorlan {

class PageManager;
class TraceCatalogue;
}  // namespace quorlan
class StdioFile;
namespace quorlan {

constexpr u16 DBPOINT_FLAG_ATTRIBUTE = 0x02;
constexpr u16 DBPOINT_FLAG_LIFESPAN = 0x04;

constexpr u8 LOG_TYPE_TRUE = 0x20;
constexpr u8 LOG_TYPE_FALSE = 0x30;
constexpr u8 LOG_TYPE_NUMERIC = 0x58;
constexpr u8 LOG_TYPE_NUMERIC_OLD = 0x68;
constexpr u8 LOG_TYPE_NO_VALUE = 0x80;

constexpr HRESULT QUORLAN_E_RENAME_REFUSED = WxCode(0x8ABC0016u);

struct LogEntry {
    u8 type = 0;
    u8 hasTime = 0;
    u8 quality = 0;
    i64 time = 0;
    u32 auxWord = 0;
    u16 logical = 0;
    u8 numeric[8] = {};
};

struct DBPoint {
    std::u16string name;
    u32 nameCrc = 0;
    u32 key = 0;
    u32 nextMetablockKey = 1;
    u16 flags = 0;
    u64 lifespan = 0;
    u64 attribute = 0;
    std::unique_ptr<LogEntry> lastValue;
    std::unique_ptr<MetablockIndex> metablockIndex;
};

// GETTRACEINFO / SETTRACEINFO.
struct TraceInfo {
    static constexpr u32 DISKUSAGE = 0x10, FIRSTTIME = 0x20, LASTTIME = 0x40, ATTRIBUTE = 0x02, LIFESPAN = 0x04,
                         TRACEKEY = 0x80, NAME = 0x100, UNUSED = 0x200;
    u32 flags = 0;
    u32 diskUsage = 0;
    i64 firstTime = 0;
    i64 lastTime = 0;
    u64 attribute = 0;
    u64 lifespan = 0;
    u32 traceKey = 0;
    std::u16string name;
    u8 unused = 0;
};

struct CurrentMetablock {
    Metablock* current = nullptr;
    u32 key = 0;
    u8 isNew = 0;
};

class Thread {
public:
    Thread(TraceCatalogue* tdb, PageManager* pageManager, std::unique_ptr<DBPoint> point);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool open(bool create);
    void setName(const std::u16string& name);
    void getInfo(TraceInfo& info) const;
    HRESULT setInfo(const TraceInfo& info);
    i64 firstTime() const;
    i64 lastTime() const;

    void insertPage(const PageHeader& header, std::unique_ptr<Page> page);
    std::unique_ptr<Page> removePage(Page* page, Metablock* metablock);
    int deallocateOldPages(i64 now, bool force);

    // Enters a metablock into the three containers. The metablock held apart as current is
    // passed by its pointer; any other comes with its ownership. An existing entry under the
    // same key or GUID stays, and a metablock refused for that is deleted.
    Metablock* addMetablock(Metablock* heldApart);
    Metablock* addMetablock(std::unique_ptr<Metablock> metablock);
    std::unique_ptr<Metablock> removeMetablock(Metablock* metablock);
    u32 newMetablock(const MetablockIdentity& identity);
    CurrentMetablock currentMetablock() const;
    // Started pages never written to go back to the free slots (see Metablock).
    void freePendingPages();
    void setCurrentMetablock(const CurrentMetablock& target);
    Metablock* findMetablock(u32 key) const;
    Metablock* findMetablockByGuid(const Guid& guid) const;
    // The metablocks in MetablockLess order (their times may have changed since they were
    // entered, so the order is taken when asked).
    std::vector<Metablock*> metablocks() const;
    size_t metablockCount() const { return owned_.size(); }

    // kind 0 logical, 1 numeric, any other no value.
    void setLogEntry(int kind, u8 quality, i64 time, u32 auxWord, u8 logical, const u8 numeric[8]);
    void getLogEntry(InitialPageInfo& info);

    // The catalogue record (ctDBPoint with its ctLogEntry), written at the file position.
    bool serializeDBPoint(StdioFile& file) const;
    std::vector<u8> encodeDBPoint() const;
    // Reads one catalogue record at the file position. On success the position is after it.
    // A record whose frame is readable but whose fields are not gives null with the position
    // after it; a record whose frame cannot be trusted (short, wrong magic or tag, a length
    // below the frame or past the end of the file) gives null with the position unchanged.
    // An identity without page counter calls tdb->markCatalogueDirty().
    static std::unique_ptr<DBPoint> deserializeDBPoint(StdioFile& file, TraceCatalogue* tdb);
    // The same from bytes: [p, p + length) holds one whole record.
    static std::unique_ptr<DBPoint> decodeDBPoint(const u8* p, u32 length, TraceCatalogue* tdb);

    // The page-index form of the trace.
    void encodeIndexForm(std::vector<u8>& out) const;
    // Reads count metablocks of the index form from [p, end), advancing p. False when the
    // bytes are malformed or name a slot that does not exist (recovery then runs).
    bool decodeIndexForm(u32 count, const u8*& p, const u8* end);
    bool serialize(StdioFile& file) const;
    // Reads count metablocks of the index form at the file position.
    bool deserialize(u32 count, StdioFile& file);

    DBPoint& dbPoint() { return *point_; }
    const DBPoint& dbPoint() const { return *point_; }
    PageManager* pageManager() const { return pageManager_; }
    TraceCatalogue* catalogue() const { return tdb_; }
    bool isNew() const { return isNew_; }

private:
    void retireHeldApart();

    TraceCatalogue* tdb_;
    PageManager* pageManager_;
    std::unique_ptr<DBPoint> point_;
    std::vector<std::unique_ptr<Metablock>> owned_;
    std::map<u32, Metablock*> byKey_;
    std::map<Guid, Metablock*> byGuid_;
    std::unique_ptr<Metablock> heldApart_;
    Metablock* current_ = nullptr;
    bool isNew_ = false;
};

}  // namespace quorlan
