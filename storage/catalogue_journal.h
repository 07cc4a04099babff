// The catalogue journal "tdb.jnl": the traces created, renamed and deleted since the
// catalogue copies "tdb.tdb" and "tdb.bak" were last written, so that such a change is
// durable at the cost of one small append and one fdatasync instead of two rewrites of the
// whole catalogue. It is replayed over the catalogue at open and folded into it (both copies
// rewritten, then the journal removed) at every full flush and at close; a folder closed
// cleanly has none. All values little-endian.
//
// File:
//   0   4   magic 0x4C4E4A54 (the bytes "TJNL")
//   4   2   version 1
//   6   2   header size 16
//   8   8   0
//   16  ... entries, back to back, in the order the changes were made, then zeros to the
//           end of the file: the writer extends the file ahead of its entries in steps of
//           JOURNAL_EXTEND_STEP bytes written as zeros, so that an append rewrites blocks the
//           file already has and its sync need not also commit a new file size. A frame
//           length of 0 marks the end of the entries.
//
// Entry (a frame around a body):
//   0   4   n: bytes of the body, 1 to JOURNAL_MAX_BODY
//   4   4   CRC-32 (zlib's) of the n body bytes
//   8   n   body: u8 kind, then its payload
//
// Bodies:
//   1 CREATE  the new trace's catalogue record, a whole ctDBPoint chunk as in "tdb.tdb"
//             (thread.h), written before the trace's first page exists
//   2 RENAME  u32 trace key · u16 count of UTF-16 units (1 to 0x7FFF) · the new name's units
//   3 DELETE  u32 trace key
//
// Appends are whole entries, synced before the change is reported; several changes of one
// request (MULTIPLE_NEWTRACE, a rename or delete of a branch) go out as one append. A
// reader keeps every entry up to the first frame that runs past the end of the file, or
// fails its CRC with nothing but zeros after it: that is a torn append that was never
// acknowledged, and is dropped. A frame with a bad CRC followed by more data is damage: it
// is skipped, counted and reported, and the entries after it are kept.
//
// Replay is idempotent, because a crash may come after the catalogue was rewritten but
// before the journal was removed: every entry sets the state of one trace key (created with
// this record when the key is unknown, named so, gone), never a relative change, and an
// entry whose name is held by another trace is passed over. Replaying a journal over a
// catalogue that already holds its changes therefore changes nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/os/wintypes.h"

namespace quorlan {

class TraceCatalogue;
struct DBPoint;

constexpr const char* JOURNAL_NAME = "tdb.jnl";
constexpr u32 JOURNAL_MAGIC = 0x4C4E4A54u;
constexpr u16 JOURNAL_VERSION = 1;
constexpr u32 JOURNAL_HEADER_SIZE = 16;
constexpr u32 JOURNAL_FRAME_SIZE = 8;
constexpr u32 JOURNAL_MAX_BODY = 1u << 20;
constexpr u32 JOURNAL_EXTEND_STEP = 64u << 10;
// The longest trace name (UTF-16 units) the catalogue takes: it fits a RENAME count, and a
// CREATE of it stays far below JOURNAL_MAX_BODY.
constexpr size_t JOURNAL_MAX_NAME_UNITS = 0x7FFF;

enum JournalKind : u8 { JOURNAL_CREATE = 1, JOURNAL_RENAME = 2, JOURNAL_DELETE = 3 };

struct JournalEntry {
    u8 kind = 0;
    u32 key = 0;
    std::u16string name;              // RENAME: the new name
    std::unique_ptr<DBPoint> record;  // CREATE: the trace's record
};

// What a journal file holds.
struct JournalScan {
    bool present = false;      // the file exists
    bool headerValid = false;  // magic, version and header size as written
    u64 fileLength = 0;
    u64 goodLength = 0;        // end of the last whole entry (of the header when none)
    bool zerosAfter = false;   // only zeros follow goodLength (space written ahead)
    u32 damagedEntries = 0;    // frames skipped for a bad CRC or a body that does not decode
    std::vector<JournalEntry> entries;

    bool cutByDamage = false;  // a frame length of 0 with more than zeros after it ended the read

    bool tornTail() const { return headerValid && goodLength < fileLength && !zerosAfter && !cutByDamage; }
};

// Entry encoders: each appends one whole framed entry to out.
void encodeJournalHeader(std::vector<u8>& out);
void appendJournalCreate(const std::vector<u8>& dbPointRecord, std::vector<u8>& out);
void appendJournalRename(u32 key, const std::u16string& name, std::vector<u8>& out);
void appendJournalDelete(u32 key, std::vector<u8>& out);

// Decodes a journal image; tdb is handed to the record decoder.
void scanJournal(const u8* data, size_t size, TraceCatalogue* tdb, JournalScan& scan);
// Reads and decodes the journal of a folder. 0, or -errno when it exists but cannot be read.
int readJournal(const std::string& folder, TraceCatalogue* tdb, JournalScan& scan);

// Appends entries to the journal of one folder, through the storage I/O layer.
class JournalWriter {
public:
    explicit JournalWriter(std::string folder);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // What the open found: a journal that ends with a whole entry may be appended to; one
    // with a torn tail or a damaged header may not (appends fail until it is removed).
    void adopt(const JournalScan& scan);
    // Appends whole entries and syncs them; creates the file with its header (and syncs the
    // folder) when there is none. 0 or -errno; after a failure nothing more is appended
    // until remove() succeeds, as the file may end inside an entry.
    int append(const std::vector<u8>& entries);
    // Closes and removes the file and syncs the folder. 0 or -errno.
    int remove();
    // Closes the descriptor; the file stays.
    void close();
    bool present() const { return present_; }
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    u64 end_ = 0;          // where the next entry goes
    u64 size_ = 0;         // the file's length: end_ and the zeros written ahead
    bool present_ = false;  // a file is there (made by us or found at open)
    bool usable_ = true;    // appends may go to its end
};

}  // namespace quorlan
