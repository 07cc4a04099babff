// AleFile: one record file "AleNNNNN.ale" of the alarms-and-events store.
//
// Layout (little-endian, packed). Header, 36 bytes at offset 0:
//
//   off size field          new file
//   0   2    version        3 (2 = older format, converted when opened writable)
//   2   2    readerVersion  2 (3 after a conversion; above 3 = not ours to read)
//   4   4    magic          0xFEED0ACE
//   8   2    fileNumber     the NNNNN of the name
//   10  4    headerSize     36, the offset of record 0
//   14  4    freeHead       offset of the first free record, 0 = none   (36)
//   18  4    freeTail       offset of the last free record, 0 = none    (475968)
//   22  4    stringEnd      where the next text is appended             (476036)
//   26  4    capacity       7000 records
//   30  4    inUse          0
//   34  2    recordSize     68
//
// Record i at headerSize + i * recordSize, 68 bytes; flags 0 marks a free record, which is
// all zero but for its next-free offset at 6 (0 = last of the chain):
//
//   0 u32 flags      4 u16 cookie      6 u64 set/event time (free: next-free offset)
//   14 u64 reset     22 u64 ack        30 u16 priority      32 u32 area count
//   36 text400  40 text80  44 first area path (the others follow back to back)
//   48 text800  52 message  56 text200  60 text100  64 text4000      (u32 offsets)
//
// A new file is 1,000,000 bytes: records 36..476035, then the string area of PackedString
// blocks that only ever grows; freed records leave their texts in place. An empty text
// whose flag is set is stored as the empty block 00 00, so every flagged offset names a
// block of its own.
//
// Version 2 has 66-byte records: u16 flags @0, cookie @2, the times @4/@12/@20, priority
// @28, area count @30, the eight offsets @34 in the order above.
//
// Recovery: every mutating operation writes texts first, then the record, then the
// header, and pushes the bytes to the kernel before it returns. A process killed inside
// an operation therefore leaves at worst a header that lags its records; opening the file
// walks the free chain against the records and, when they disagree, rebuilds the chain in
// file order from the free records, recounts inUse and moves stringEnd past every text an
// in-use record names. Only a file that is not a record file at all (magic, number, reader
// version, size) is set aside under a ".cor" name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/ale_entry.h"
#include "core/stdio_file.h"
#include "platform/os/wintypes.h"

constexpr u32 ALEFILE_MAGIC_NUMBER = 0xFEED0ACE;
constexpr u32 ALEFILE_HEADER_SIZE = 36;
constexpr u32 ALEFILE_RECORD_SIZE = 68;
constexpr u32 ALEFILE_OLD_RECORD_SIZE = 66;
constexpr u32 ALEFILE_CAPACITY = 7000;
constexpr u32 ALEFILE_PRESIZE = 1000000;
constexpr u32 ALEFILE_STRING_START = ALEFILE_HEADER_SIZE + ALEFILE_CAPACITY * ALEFILE_RECORD_SIZE;  // 476036
constexpr u32 ALEFILE_LAST_RECORD = ALEFILE_STRING_START - ALEFILE_RECORD_SIZE;                    // 475968

// Further flag bits of AleEntry::flags that the store itself sets and reads.
constexpr u32 ALE_F_ACK_NOTICE = 0x8000;
constexpr u32 ALE_F_RESET_BY_SERVER = 0x10000;
constexpr u32 ALE_F_RESET_MARK = 0x20000;
constexpr u32 ALE_F_RESET_AT_START = 0x40000;
constexpr u32 ALE_F_AUTO_ACK = 0x80000;
constexpr u32 ALE_F_SYSTEM_EVENT = 0x100000;

// Bits a reset or an acknowledgement may add to a stored record (the transition's own
// times and marks); anything else a client sends along is not stored.
constexpr u32 ALE_RESET_MASK = 0x7000B;
constexpr u32 ALE_ACK_MASK = 0x313;

// The trace sink of the store's files: level, module, source line, text.
using AleLog = std::function<void(int, const char*, int, const char*)>;

struct AleFileHeader {
    u16 version = 0;
    u16 readerVersion = 0;
    u32 magic = 0;
    u16 fileNumber = 0;
    u32 headerSize = 0;
    u32 freeHead = 0;
    u32 freeTail = 0;
    u32 stringEnd = 0;
    u32 capacity = 0;
    u32 inUse = 0;
    u16 recordSize = 0;

    void encode(u8 out[ALEFILE_HEADER_SIZE]) const;
    void decode(const u8 in[ALEFILE_HEADER_SIZE]);
};

// Whether a record in use can be indexed: an event with its event time, or an alarm with
// its set time and no event time, with at least one area path, all of them read. Others
// are damage; they stay in their file, unindexed.
bool AleRecordIsIndexable(const AleEntry& e, bool textsRead);

// The folder path + "/Ale" + "%05d" + ext.
std::string AleFileName(const std::string& dir, u16 number, const char* ext = ".ale");

class AleFile {
public:
    explicit AleFile(AleLog log = {});
    ~AleFile();
    AleFile(const AleFile&) = delete;
    AleFile& operator=(const AleFile&) = delete;

    // Creates a new record file; refuses (false, createError() EEXIST) when a file of that
    // name exists.
    bool initialize(const std::string& dir, u16 fileNumber);
    // Opens an existing record file, repairing its free chain, converting the older format
    // when writable and setting a damaged file aside.
    bool initialize(const std::string& dir, u16 fileNumber, bool readOnly);

    // The record index, or -1.
    i32 addEvent(AleEntry& entry);
    bool modifyEvent(u8 logCode, const AleEntry& entry, u32 recordIndex);
    // out.flags on entry is the mask of wanted fields.
    bool getEventPrivate(AleEntry& out, u32 recordIndex, bool withTexts, u16* cookieOut);
    bool removeEvent(u32 recordIndex, AleHandle handle);
    bool modifyAleFileCookie(FILETIME time, u16 oldCookie, u16 newCookie, u32 recordIndex);
    bool readAleRecord(void* buf, u32 index);
    bool writeAleRecord(const void* buf, u32 index);

    // Reads every record in use in one pass: fn(index, entry, textsRead) with the fields of
    // mask and, when mask has 0x1000, the area paths; fn releases nothing, the scan does.
    bool scanRecords(u32 mask, const std::function<void(u32, AleEntry&, bool)>& fn);

    void closeIfUntouched();
    // fflush + fdatasync of what was written since the last sync.
    bool sync();
    // Deletes the file (closing it first).
    bool deleteFile();

    const AleFileHeader& header() const { return header_; }
    u16 fileNumber() const { return header_.fileNumber; }
    u32 capacity() const { return header_.capacity; }
    u32 inUse() const { return header_.inUse; }
    // No record may be added: every record in use, or the string area near 2 GiB.
    bool isFull() const;
    bool isOpen() const { return file_ != nullptr; }
    bool invalid() const { return invalid_ != 0; }
    // Set by opening when the free chain had to be rebuilt or the file was converted.
    bool repaired() const { return repaired_; }
    const std::string& path() const { return path_; }
    // errno of a failed creation.
    int createError() const { return createError_; }

private:
    void log(int line, const char* text) const;
    bool ensureOpen();
    bool openFile(const char* mode);
    bool writeHeader();
    bool push();
    bool validateAndRepair();
    bool convert();
    // Moves the file (by its path as found) to the next free "AleNNNNN.cor" name.
    void renameCorruptFile(const std::string& dir);
    // Appends one block (00 00 for an empty text) at stringEnd; offset 0 on failure.
    u32 writeString(const wchar16* text);
    wchar16* readString(u32 offset);
    bool readMultipleStrings(u32 n, u32 offset, wchar16** out);
    // The end of the block at offset, or 0 when none can be read there.
    u64 blockEnd(u32 offset);
    bool validLink(u64 off) const;

    AleLog log_;
    std::string path_;
    std::unique_ptr<StdioFile> file_;
    u8 touched_ = 0;
    AleFileHeader header_;
    u8 readOnly_ = 0;
    u8 invalid_ = 0;
    bool repaired_ = false;
    bool unsynced_ = false;
    int createError_ = 0;
    u64 fileSize_ = 0;
};
