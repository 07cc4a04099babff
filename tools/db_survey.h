// Read-only examination of a database folder, for the administrator's tool "tdbadmin" and
// for tests: the catalogue copies, the page files slot by slot, and the page index.
//
// Nothing in the folder is written, created or moved. The folder is locked shared for the
// time of the examination, so a server that holds it open (exclusively) makes it fail
// with a clear message instead of reading files that change underneath.
//
// Findings are either damage (data is lost, or will be at the next open) or notes (states a
// crash or an unfinished operation leaves behind, which the next open repairs by itself).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/wintypes.h"
#include "storage/page.h"
#include "storage/tdx_file.h"
#include "storage/thread.h"

namespace dbadmin {

enum class Severity { Note, Damage };

struct Finding {
    Severity severity;
    std::string text;
};

// One of "tdb.tdb" and "tdb.bak".
struct CatalogueCopy {
    std::string name;
    bool present = false;
    int result = 0;  // 1 read, 0 unusable, -1 of a later version
    u16 fileVersion = 0;
    u16 earliestVersion = 0;
    u32 listed = 0;  // the trace count its header gives
    u32 nextThreadKey = 0;
    std::vector<std::unique_ptr<quorlan::DBPoint>> records;  // the usable records, in file order
};

struct SlotInfo {
    enum State { Free, Owned, Unwritten, Damaged };
    u32 index = 0;
    u32 offset = 0;
    State state = Free;
    u16 chunkLength = 0;
    quorlan::PageHeader header;
    u16 recordEnd = 0;  // the end of the last whole record, from the record count
    bool recordsDamaged = false;
};

struct PageFileInfo {
    std::string name;
    i64 size = 0;
    bool usable = false;  // opened and validated as the engine does
    u32 fileKey = 0;
    u16 pagesUsed = 0;
    std::vector<SlotInfo> slots;  // the used slots, in slot order
};

struct IndexInfo {
    bool present = false;
    bool decoded = false;
    bool trusted = false;  // the next open takes its page lists from it
    std::string why;       // why it is not trusted
    u32 stamp = 0;
    u32 stampNow = 0;
    quorlan::TdxImage image;
};

// What the storage engine itself makes of the folder, opened read-only.
struct EngineView {
    bool opened = false;
    std::string error;  // why it did not open
    std::size_t traces = 0;
    bool fromIndex = false;
};

struct FolderReport {
    std::string dir;
    CatalogueCopy tdb;
    CatalogueCopy bak;
    const CatalogueCopy* catalogue = nullptr;  // the copy the next open reads, or null
    // With a catalogue journal "tdb.jnl": the copy the next open reads with the journal's
    // changes applied, as the open applies them; catalogue then points here.
    CatalogueCopy withJournal;
    bool journalPresent = false;
    std::vector<PageFileInfo> pageFiles;       // by name
    std::vector<std::string> setAside;         // "thdNNNNN.cor" files
    IndexInfo index;
    EngineView engine;
    std::vector<Finding> findings;

    bool damaged() const;
    // The slots owned by a trace key, in page-file and slot order.
    std::vector<std::pair<const PageFileInfo*, const SlotInfo*>> slotsOf(u32 traceKey) const;
};

// Examines dir. False with the reason in error when it cannot be examined at all (missing,
// not a folder, not a database folder, or held by another process).
bool surveyFolder(const std::string& dir, FolderReport& report, std::string& error);

void printTraces(const FolderReport& report, std::ostream& out);
void printMetablocks(const FolderReport& report, std::ostream& out);
void printPages(const FolderReport& report, std::ostream& out);
// The findings and a closing summary line.
void printCheck(const FolderReport& report, std::ostream& out);

// The command line of the tool. Exit codes: 0 done (check: no damage), 1 check found damage,
// 2 usage error or a folder that cannot be examined.
int runAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A FILETIME as "YYYY-MM-DD hh:mm:ss.mmm UTC"; "-" for 0.
std::string formatFileTime(i64 fileTime);
std::string toUtf8(const std::u16string& s);

}  // namespace dbadmin
