// AleIndexFile: one memory-mapped sorted index file "Ale<type>NNNNN.adx".
//
// Layout (little-endian, packed). Header, 55 bytes at offset 0:
//
//   off size field          when created
//   0   2    version        3
//   2   2    readerVersion  2 (above 3 = not ours to read)
//   4   4    magic          0xACE00ACE
//   8   2    type           1 Idx, 2 set, 3 ack, 4 flt (never made), 5 tmp
//   10  2    number         the NNNNN of the name
//   12  8    firstTime      least entry time, 0 when empty
//   20  8    lastTime       greatest entry time, 0 when empty
//   28  4    count          entries
//   32  4    entrySize      17
//   36  4    headerSize     55, the offset of entry 0
//   40  8    chainTime      time of the last entry of the previous file of the chain
//   48  2    chainCookie    cookie of that entry
//   50  5    reserved       0
//
// Entry k at 55 + 17k, sorted by (coarse time, cookie), the coarse time being the time
// with its low 16 bits cleared:
//
//   0 u64 time of the transition   8 u8 log code (1 EVT, 2 SET, 3 RESET, 4 ACKED)
//   9 u16 cookie                   11 u16 record file number    13 u32 record index
//
// A new file is 59555 bytes (room for 3500 entries) and grows by 100 entries (3500 for a
// temporary file); the file is as long as its mapping. The chain start handle
// (coarse chain time | chain cookie) keys the file in the store's maps. firstTime and
// lastTime are the least and greatest full times, so within one grain they need not be
// the times of the first and last entry: opening compares them by coarse time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/ale_entry.h"
#include "core/mapped_file.h"
#include "events/ale_file.h"

constexpr u32 ALEINDEXFILE_MAGIC_NUMBER = 0xACE00ACE;
constexpr u32 ALEINDEX_HEADER_SIZE = 55;
constexpr u32 ALEINDEX_ENTRY_SIZE = 17;
constexpr u32 ALEINDEX_ROOM = 3500;
constexpr u32 ALEINDEX_NEW_SIZE = ALEINDEX_HEADER_SIZE + ALEINDEX_ROOM * ALEINDEX_ENTRY_SIZE;  // 59555
constexpr u32 ALEINDEX_SPLIT = 3250;

enum IndexFileType : u16 { IFT_IDX = 1, IFT_SET = 2, IFT_ACK = 3, IFT_FLT = 4, IFT_TMP = 5 };

enum AleLogCode : u8 { ALE_EVT = 1, ALE_AL_SET = 2, ALE_AL_RESET = 3, ALE_AL_ACKED = 4 };

constexpr HRESULT ALE_E_BUFFER_FULL = WxCode(0x8ABC001Fu);

inline u64 CoarseTime(u64 t) { return t & ~u64(0xFFFF); }
inline AleHandle MakeHandle(u64 time, u16 cookie) { return CoarseTime(time) | cookie; }

const char* GetTypeStr(u16 type);
// dir + "/Ale" + type word + "%05d" + ".adx".
std::string AleIndexFileName(const std::string& dir, u16 type, u16 number);

struct AleIndexEntry {
    u64 time = 0;
    u8 code = 0;
    u16 cookie = 0;
    u16 fileNumber = 0;
    u32 record = 0;

    AleHandle handle() const { return MakeHandle(time, cookie); }
    void encode(u8* p) const;
    void decode(const u8* p);
};

struct AleIndexHeader {
    u16 version = 3;
    u16 readerVersion = 2;
    u32 magic = ALEINDEXFILE_MAGIC_NUMBER;
    u16 type = 0;
    u16 number = 0;
    u64 firstTime = 0;
    u64 lastTime = 0;
    u32 count = 0;
    u32 entrySize = ALEINDEX_ENTRY_SIZE;
    u32 headerSize = ALEINDEX_HEADER_SIZE;
    u64 chainTime = 0;
    u16 chainCookie = 0;

    void encode(u8* p) const;
    void decode(const u8* p);
};

// What an index file needs of its store while it logs or removes a transition.
class AleIndexHost {
public:
    virtual ~AleIndexHost() = default;
    virtual AleFile* getWritableAleFile(u16& number) = 0;
    virtual AleFile* findAleFile(u16 number) = 0;
    virtual bool findAleEntry(AleHandle handle, u16& number, u32& record) = 0;
    virtual void RemoveEventNoCookie(u64 time, u16 number, u32 record, u8 logCode) = 0;
};

class AleIndexFile {
public:
    explicit AleIndexFile(AleLog log = {});
    ~AleIndexFile();
    AleIndexFile(const AleIndexFile&) = delete;
    AleIndexFile& operator=(const AleIndexFile&) = delete;

    // Creates a new file; refuses one that exists.
    bool initialize(const std::string& dir, u16 type, u16 number, u64 chainTime, u16 chainCookie);
    // Opens an existing file with its checks; read-only reads it into memory and never writes.
    bool initialize(const std::string& dir, u16 type, u16 number, bool readOnly);

    // A file that lives in memory only, for a store that may not write (never on disk).
    void initializeInMemory(u16 type, u16 number, u64 chainTime, u16 chainCookie);

    // Records one transition in the record file and here; entryOut receives the index entry.
    HRESULT logEvent(AleIndexHost& host, u8 logCode, AleEntry& entry, AleEntry* out, bool wantOut,
                     AleIndexEntry* entryOut, bool force);
    // The next free cookie of the entry's grain is put into it; the position, or -1 when
    // the grain has no cookie left or the file cannot be mapped.
    i64 findInsertionPoint(AleIndexEntry& entry);
    // Inserts at the (coarse time, cookie) position of an entry that carries its cookie.
    bool insertSorted(const AleIndexEntry& entry);
    bool insertAt(u32 position, const AleIndexEntry& entry);

    i64 find(AleHandle handle, u16* fileNumber = nullptr, u32* record = nullptr);
    // The first position whose (coarse or full) time is not earlier; -1 when outside.
    i64 findByTime(u64 time, bool coarse);
    // The first position whose handle is not below handle (count when none).
    u32 lowerBound(AleHandle handle);
    bool getEvent(u32 position, AleIndexEntry& out);
    u16 lastCookie();

    bool removeEntry(u32 position);
    bool removeEventNoCookie(u64 time, u16 fileNumber, u32 record, u8 code);
    bool removeEvent(AleIndexHost& host, AleHandle handle, bool withRecord);

    // Writes entries as files startNumber, startNumber + 1, ... of type, 3250 entries
    // each, each chained to the last entry of the one before; the count of files, -1 when
    // one cannot be made.
    // With memoryOut the files are made in memory only and handed out there.
    static int splitFile(const std::string& dir, const std::vector<AleIndexEntry>& entries, u16 startNumber,
                         u16 type, const AleLog& log,
                         std::vector<std::unique_ptr<AleIndexFile>>* memoryOut = nullptr);

    void closeIfUntouched();
    bool destroy();
    // msync of a mapped view.
    bool sync();

    const AleIndexHeader& header() const { return header_; }
    u32 count() const { return header_.count; }
    u16 type() const { return header_.type; }
    u16 number() const { return header_.number; }
    u64 firstTime() const { return header_.firstTime; }
    u64 lastTime() const { return header_.lastTime; }
    AleHandle chainKey() const { return MakeHandle(header_.chainTime, header_.chainCookie); }
    bool mapped() const { return view_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    void log(int line, const char* text) const;
    bool mapView();
    void writeHeader();
    u8* at(u32 k) const { return view_ + ALEINDEX_HEADER_SIZE + size_t(k) * ALEINDEX_ENTRY_SIZE; }
    AleIndexEntry entryAt(u32 k) const {
        AleIndexEntry e;
        e.decode(at(k));
        return e;
    }
    u64 capacityBytes() const;
    bool ensureRoom(u32 entries);

    AleLog log_;
    std::string path_;
    MappedFile map_;
    std::vector<u8> copy_;  // the read-only view
    u8* view_ = nullptr;
    u8 used_ = 0;
    AleIndexHeader header_;
    u8 readOnly_ = 0;
    bool memory_ = false;
    bool unsynced_ = false;
};
