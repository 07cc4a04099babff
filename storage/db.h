// TDB: one open database folder. It owns the trace-name tree, one Thread per stored trace,
// the page manager with its page files, the catalogue "tdb.tdb" with its copy "tdb.bak",
// and the page index "tdx.tdx".
//
// Usage:
//
//   quorlan::TDB db("/data/plant1", /*readOnly=*/false, logSink);
//   if (!db.open()) { report(db.lastError()); return; }   // creates the folder when new
//   u8 created = 0;
//   Thread* t = db.openThread(u"\\\\M\\P\\F\\O.V", /*create=*/true, created);
//   Thread* same = db.findThread(u"\\\\m\\p\\f\\o.v");     // by name, ignoring case
//   Thread* byKey = db.findThread(t->dbPoint().key);       // by trace key
//   for (auto& [key, trace] : db.threadsByKey()) ...       // every trace, ascending key
//   db.deleteTrace(u"\\\\M\\P\\F\\O.V");                   // durable before it returns
//   db.flush(true);                                        // streams closed, catalogue written
//   db.compact(100);                                       // at most 100 page moves
//   db.close(false);                                       // writes tdx.tdx; close(true) deletes
//                                                          // the folder with its files
//
// Durability: creating (openThread), renaming and deleting a trace append an entry to the
// catalogue journal "tdb.jnl" (catalogue_journal.h) and sync it before they report success,
// at a cost that does not grow with the number of traces (write-through; can be switched
// off for bulk work, then commitCatalogue() appends everything at once, as does the end of
// a batch). The open replays the journal over the catalogue; flush(true) and close fold it
// into both copies and remove it. Lifespan, attribute and last values follow flush(true).
//
// Page index: "tdx.tdx" is written at close after the page files were synced. A writable
// open stores stamp 0 in it before anything writes a page, so after a crash the index is
// never trusted and the page lists are rebuilt from the page-file headers. Every slot the
// index lists is checked (an existing slot of a loaded file, listed once).
//
// Recovery never frees a page of a trace that keeps its data for ever (lifespan 0), and
// frees nothing and deletes no trace when a page file could not be opened or read.
//
// One process at a time owns a folder: a writable open takes an exclusive lock on it, and
// a second open from another process fails with a clear error.
//
// The object is single-threaded: its owner serialises every call (the database server's
// lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/os/wintypes.h"
#include "storage/catalogue_file.h"
#include "storage/catalogue_journal.h"
#include "storage/folder_lock.h"
#include "storage/guid.h"
#include "storage/name_tree.h"
#include "storage/trace_catalogue.h"

class SerialBuffer;

namespace quorlan {

class Metablock;
class Page;
class PageManager;
struct BrowseRecord;
struct PageHeader;
struct TraceInfo;

constexpr HRESULT QUORLAN_E_TRACE_EXISTS = WxCode(0x8ABC0016u);

class TDB final : public TraceCatalogue {
public:
    // level 1 for the storage engine's own texts; module "db".
    using LogSink = std::function<void(int level, const char* module, int line, const char* text)>;

    // How the last open found the database.
    struct OpenReport {
        bool catalogueFromBackup = false;  // "tdb.tdb" was unusable and "tdb.bak" was read
        bool emptyCatalogueWritten = false;
        bool fromIndex = false;            // page lists taken from "tdx.tdx"
        bool fromPages = false;            // page lists rebuilt from the page-file headers
        bool pageFilesIncomplete = false;  // a page file could not be opened or read
        std::string indexRefused;          // why "tdx.tdx" was not trusted
        std::vector<std::string> keptAside;  // copies of damaged catalogues kept before rewriting
        u32 journalEntries = 0;            // entries of "tdb.jnl" replayed over the catalogue
        u32 journalDamaged = 0;            // entries of it passed over as damaged
        bool journalTorn = false;          // it ended inside an entry (an unacknowledged append)
    };

    // dir: absolute path of the database folder (one trailing "/" is cut).
    TDB(const std::string& dir, bool readOnly, LogSink log = {});
    // Closes as close(false) does when still open.
    ~TDB() override;
    TDB(const TDB&) = delete;
    TDB& operator=(const TDB&) = delete;

    // 1 when the database is open, 0 on failure (reason in lastError()). After a failure the
    // object holds nothing and may only be destroyed. A writable open creates a missing folder.
    int open();
    // Saves (flush, then the page index unless read-only) and releases everything; with
    // removeFiles the database's files and folder are deleted. Always 0.
    int close(bool removeFiles);
    // Drops everything without writing anything, as a crash would. For tests and tools.
    void abandon();
    // Closes every page-file stream; when full also syncs the page files and rewrites the
    // dirty catalogue copies (not in read-only mode).
    void flush(bool full);
    // flush(true), then the page index unless read-only.
    void save();
    // Switches the mode. Becoming writable takes the folder lock exclusively and invalidates
    // the page index; false (mode unchanged) when that is refused.
    bool setReadOnly(bool readOnly);

    // The trace of url, made when missing (create is passed on: true makes its first
    // metablock and page). created = 0xFF for a new trace, else 0. Null when the trace does
    // not exist in read-only mode, when url names a branch node or cannot name a trace, and
    // when the catalogue of a new trace could not be made durable.
    Thread* openThread(const wchar16* url, bool create, u8& created);
    // The same; a new trace takes the attribute and lifespan that initial carries (flags
    // TraceInfo::ATTRIBUTE, TraceInfo::LIFESPAN) before it is written to the catalogue and
    // before its first page is made, so both carry them from the start. An existing trace
    // is returned unchanged.
    Thread* openThread(const wchar16* url, bool create, u8& created, const TraceInfo* initial);
    Thread* findThread(u32 traceKey) override;
    // The trace named url (ignoring case), or null.
    Thread* findThread(const wchar16* url);
    // The node url names ("\\" the root), or null.
    Node* findNode(const wchar16* url);

    // Frees every page of the node's trace, drops it from the maps and destroys the node. A
    // branch node has its leaves deleted first; the root itself is never destroyed. Sets the
    // dirty bits; the catalogue is written at the next flush or commitCatalogue().
    void deleteThread(Node* node);
    // Deletes the trace or the subtree url names and makes the catalogue durable. False when
    // url names nothing or the catalogue write failed.
    bool deleteTrace(const wchar16* url);
    // Re-keys one node under its parent. False when newUrl exists or oldUrl does not.
    bool renameThread(const wchar16* oldUrl, const wchar16* newUrl);
    // Renames a node and every trace at or below it, then makes the catalogue durable:
    // S_OK, QUORLAN_E_TRACE_EXISTS when newUrl exists, E_FAIL when oldUrl does not (or the
    // catalogue could not be written).
    HRESULT renameThreads(const wchar16* oldUrl, const wchar16* newUrl);

    // Listings appended to a reply after its header (trace_listing.cpp has the layouts).
    // The trace list; the number of traces (nothing is appended when it is 0).
    u32 EnumerateTraceNames(SerialBuffer& reply);
    // The children of the node url names, each with its own name; a count of 0 when url
    // names nothing. Always S_OK.
    HRESULT SetCurrentFolder(const wchar16* url, SerialBuffer& reply);
    // Every trace at or below the node url names, each with its full URL. Always S_OK.
    HRESULT SetCurrentFolderToLeaf(const wchar16* url, SerialBuffer& reply);
    // One browse entry; the record's name is released.
    static void writeBrowseRecord(BrowseRecord& r, SerialBuffer& reply);

    // Makes the structural changes made so far durable: one journal append and sync of
    // them (when that fails, the catalogue copies are rewritten instead); with none pending
    // a dirty catalogue is rewritten. True when nothing was due or it succeeded.
    bool commitCatalogue();
    // Rewrites the dirty catalogue copies and then removes the journal. True when nothing was
    // due or it succeeded (the journal stays when a copy could not be written).
    bool foldCatalogue();
    // Between begin and end, creations are not synced one by one: endCatalogueBatch makes
    // them durable at once (commitCatalogue) and gives its result. Batches nest.
    void beginCatalogueBatch() { ++batchDepth_; }
    bool endCatalogueBatch();
    // Structural changes not yet appended to the journal (write-through off, or a batch).
    bool changesPending() const { return !pending_.empty(); }
    // "tdb.jnl" is there: changes since the last fold are durable in it.
    bool journalPresent() const { return journal_.present(); }
    // Structural changes write the catalogue before they return (default on).
    void setWriteThrough(bool on) { writeThrough_ = on; }
    // Moves at most maxMoves live pages into free slots of lower files; the moves made.
    u32 compact(u32 maxMoves);
    // fdatasync of every page file written since the last sync.
    bool syncPages();

    void log(int level, const char* module, int line, const char* text);

    // TraceCatalogue.
    int deallocateOldPages(bool force) override;
    bool readPage(PageFile& file, u32 offset) override;
    bool readSlot(PageFile& file, u32 offset, const u8* slot) override;
    void markCatalogueDirty() override;
    bool renameThread(Thread& thread, const wchar16* newName) override;
    void lifespanSet(Thread& thread) override;

    // The oldest page of the database (never one being written); true when one was freed.
    // Each page freed this way is logged at LOSS_LOG_PRIORITY.
    bool deallocateOldestPage();
    // Page index.
    bool serialize();
    bool deserialize();
    // Recovery from the page-file headers.
    bool readThreadFiles();
    void updateThreadCRCs(Thread& thread);

    RootNode* root() const { return root_.get(); }
    const std::map<u32, Thread*>& threadsByKey() const { return threadsByKey_; }
    PageManager* pageManager() const { return pageManager_.get(); }
    const std::string& dir() const { return catalogue_.dir; }
    const std::string& tdbPath() const { return catalogue_.tdbPath; }
    const std::string& bakPath() const { return catalogue_.bakPath; }
    const std::string& tdxPath() const { return tdxPath_; }
    const Guid& dbGuid() const { return catalogue_.dbGuid; }
    u16 dirty() const { return catalogue_.dirty; }
    void setDirty(u16 bits) { catalogue_.dirty |= bits; }
    u32 nextThreadKey() const { return catalogue_.nextThreadKey; }
    u16 fileVersion() const { return catalogue_.fileVersion; }
    u16 earliestVersion() const { return catalogue_.earliestVersion; }
    bool isReadOnly() const { return readOnly_; }
    bool isOpen() const { return open_; }
    const OpenReport& openReport() const { return report_; }
    const std::string& lastError() const { return lastError_; }

private:
    bool enterRecord(std::unique_ptr<DBPoint>& record);
    // Journal replay (journal_replay.cpp).
    // False (the open failed) when the journal cannot be read or kept aside.
    bool replayJournal();
    void applyJournalEntry(JournalEntry& entry);
    bool moveTrace(Thread& thread, const std::u16string& newName);
    void pruneEmptyBranches(Node* node);
    Node* leafOf(Thread& thread);
    bool journalling() const { return open_ && !readOnly_; }
    bool readCatalogue();
    bool keepAside(const std::string& path);
    bool invalidateIndex();
    void resetPageState();
    bool validateIndexSlots();
    void noteIndexedSlots(const u8* p, const u8* end, u32 traceCount);
    bool pageNumberDamaged(u32 fileKey, u32 offset, const PageHeader& header) const;
    void markGapsOfDamagedSlots();
    void assignRecoveredPage(PageHeader& header, std::unique_ptr<Page> page);
    void settleTraces();
    void finishRecovery();
    void releaseAll(bool removeFiles);
    bool fail(const std::string& why);
    void logText(const std::string& text) { log(1, "db", 0, text.c_str()); }
    static std::string forcedFreeText(const Thread& trace, const Metablock& run, const Page& page);
    u32 takeThreadKey();

    bool readOnly_;
    bool open_ = false;
    bool writeThrough_ = true;
    LogSink log_;
    CatalogueFile catalogue_;
    std::string tdxPath_;
    std::unique_ptr<RootNode> root_;
    std::unique_ptr<PageManager> pageManager_;
    std::map<u32, Thread*> threadsByKey_;
    // The keys of the traces with a lifespan, the only ones the ageing passes visit, so that
    // filling a page file does not cost a walk over every trace.
    std::set<u32> lifespanKeys_;
    // Recovery only: name CRC -> trace; null marks a CRC shared by two traces.
    std::map<u32, Thread*> threadsByCrc_;
    // Recovery only: orphans to free once every page file was read.
    std::vector<std::unique_ptr<Page>> orphansToFree_;
    std::set<u32> filesRead_;
    // Recovery only: what a page index written at a clean close says each slot holds (from an
    // index refused for this open). No page is written between that close and this open, so
    // a slot that agrees with it in everything but its page number has one of the two numbers
    // damaged (pageNumberDamaged tells which, where it can).
    struct IndexedSlot {
        u32 traceKey = 0;
        u32 metablockKey = 0;
        u32 pageNumber = 0;
        i64 first = 0;
        u16 firstTie = 0;
        i64 last = 0;
    };
    std::map<std::pair<u32, u32>, IndexedSlot> indexedSlots_;
    // The same records by run (trace key, metablock key): page number -> first time.
    std::map<std::pair<u32, u32>, std::map<u32, i64>> indexedRuns_;
    struct DamagedNumber {
        u32 traceKey = 0;
        u32 metablockKey = 0;
        u32 pageNumber = 0;  // the number the index gives the slot
    };
    std::vector<DamagedNumber> damagedNumbers_;
    bool recoveryIncomplete_ = false;
    FolderLock lock_;
    JournalWriter journal_;
    std::vector<u8> pending_;  // whole journal entries not yet appended
    int batchDepth_ = 0;
    OpenReport report_;
    std::string lastError_;
};

}  // namespace quorlan
