#include "storage/db.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/crc32.h"
#include "core/display_format.h"
#include "core/item_path.h"
#include "core/time_units.h"
#include "platform/os/filetime.h"
#include "platform/os/nocase.h"
#include "platform/os/utf8.h"
#include "storage/chunk.h"
#include "storage/disk_io.h"
#include "storage/metablock.h"
#include "storage/page.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"
#include "storage/tdx_file.h"
#include "storage/thread.h"
#include "storage/trace_url.h"

namespace quorlan {

namespace {

constexpr u32 ctLegacyPage = 0x301;
constexpr const char* TDX_NAME = "tdx.tdx";

u32 keyAfter(u32 key) { return key + 1 == 0 ? 1 : key + 1; }

std::string trimFolder(std::string dir) {
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWithNoCase(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() > n && nocase::equal(s.substr(s.size() - n).c_str(), suffix);
}

// The whole file, or false when it cannot be read (a missing file gives false with
// missing set).
bool readWholeFile(const std::string& path, std::vector<u8>& out, bool& missing) {
    DiskIo& io = diskIo();
    out.clear();
    missing = false;
    int fd = io.open(path, O_RDONLY, 0);
    if (fd < 0) {
        missing = fd == -ENOENT;
        return false;
    }
    DiskStat st;
    bool ok = io.fstat(fd, st) == 0 && st.size >= 0 && st.size < (i64(1) << 31);
    if (ok) {
        out.resize(static_cast<size_t>(st.size));
        ok = out.empty() || readFully(fd, out.data(), out.size(), 0) == 0;
    }
    io.close(fd);
    return ok;
}

// The components of a URL, or false when it does not parse.
bool urlComponents(const wchar16* url, std::vector<Component>& out) {
    UrlParser parser(url);
    if (!parser.parse(true)) return false;
    out = parser.componentList();
    return !out.empty();
}

// A rename may change only the name of the last element: the parent path and the last
// element's role stay, so the node keeps its place in the tree and its URL stays its name.
bool renameKeepsPlace(const wchar16* oldUrl, const wchar16* newUrl) {
    std::vector<Component> a, b;
    if (!urlComponents(oldUrl, a) || !urlComponents(newUrl, b) || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || nocase::compare(a[i].prefix.c_str(), b[i].prefix.c_str()) != 0) return false;
        if (i + 1 < a.size() && nocase::compare(a[i].name.c_str(), b[i].name.c_str()) != 0) return false;
    }
    return true;
}

// Whether a page numbered so, with this first time, takes its place in the run's order: no
// other page of the run has the number, those below it do not start later, those above it
// do not start earlier. except is the page's own number in the run.
bool fitsRun(const std::map<u32, i64>& run, u32 number, i64 first, u32 except) {
    if (number == 0) return false;
    for (const auto& [n, start] : run) {
        if (n == except) continue;
        if (n == number || (n < number && start > first) || (n > number && start < first)) return false;
    }
    return true;
}

// UTF-8 of a trace name, for log texts.
std::string utf8(const std::u16string& s) { return wxos::Utf16ToUtf8Shown(s); }

}  // namespace

TDB::TDB(const std::string& dir, bool readOnly, LogSink log)
    : readOnly_(readOnly),
      log_(std::move(log)),
      catalogue_(trimFolder(dir), readOnly, this,
                 [this](int priority, const char* text) { this->log(priority, "db", 0, text); }),
      tdxPath_(joinPath(trimFolder(dir), TDX_NAME)),
      root_(std::make_unique<RootNode>()),
      journal_(trimFolder(dir)) {}

TDB::~TDB() {
    if (open_) close(false);
}

void TDB::log(int level, const char* module, int line, const char* text) {
    if (log_) log_(level, module, line, text);
}

bool TDB::fail(const std::string& why) {
    lastError_ = why;
    logText("open: " + why);
    logText("open: error, could not open TDB");
    releaseAll(false);
    return false;
}

// ---------------------------------------------------------------------------------------
// Opening

int TDB::open() {
    if (open_) return 1;
    report_ = OpenReport{};
    lastError_.clear();
    const std::string& folder = catalogue_.dir;
    DiskStat st;
    if (readOnly_) {
        if (diskIo().stat(folder, st) != 0 || !st.isDirectory)
            return fail("the database folder " + folder + " does not exist");
    } else if (!CreateDirectoriesForPath(catalogue_.tdbPath.c_str(), true) || diskIo().stat(folder, st) != 0 ||
               !st.isDirectory) {
        return fail("the database folder " + folder + " cannot be created");
    }
    if (!lock_.acquire(folder, readOnly_)) return fail(lock_.error());

    pageManager_ = std::make_unique<PageManager>(folder, this, readOnly_);
    if (!readCatalogue()) return false;
    if (!replayJournal()) return false;

    // Page files that are there but do not load (damaged, set aside, of a later version)
    // hold pages nobody can see now: recovery must then neither free nor delete anything.
    std::vector<std::string> names;
    diskIo().listFolder(folder, names);
    std::set<std::string> expected;
    for (const std::string& n : names) {
        if (!endsWithNoCase(n, ".thd")) continue;
        DiskStat fs;
        if (diskIo().stat(joinPath(folder, n), fs) == 0 && !fs.isDirectory && fs.size > 255) expected.insert(n);
    }
    if (!pageManager_->open()) return fail("the page files could not be opened");
    for (const auto& [key, file] : pageManager_->files()) expected.erase(baseName(file->path()));
    if (!expected.empty()) {
        report_.pageFilesIncomplete = true;
        logText("open: " + std::to_string(expected.size()) + " page file(s) could not be used, first " +
                *expected.begin() + "; nothing is freed or removed");
    }

    // The index is checked against every slot it lists: each page file is read once for it.
    pageManager_->holdSlotHeads(true);
    const bool fromIndex = deserialize();
    pageManager_->holdSlotHeads(false);
    // From here on pages may be written; an index left on disk must not describe them.
    if (!readOnly_ && !invalidateIndex()) return fail("the page index " + tdxPath_ + " cannot be invalidated");
    report_.fromIndex = fromIndex;
    if (!fromIndex) {
        resetPageState();
        readThreadFiles();
        report_.fromPages = true;
    }
    settleTraces();

    // Both copies exist after every writable open (writeTdbFiles also makes a missing copy).
    // Once both are written they hold what the journal held, and it goes.
    if (!readOnly_ && ((catalogue_.dirty & (DIRTY_TDB | DIRTY_BAK)) || diskIo().stat(catalogue_.bakPath, st) != 0)) {
        if (catalogue_.writeTdbFiles(threadsByKey_)) foldCatalogue();
    }
    open_ = true;
    return 1;
}

// Copies a catalogue that is about to be written over to "<name>.bad-<FILETIME>".
bool TDB::keepAside(const std::string& path) {
    std::vector<u8> bytes;
    bool missing = false;
    if (!readWholeFile(path, bytes, missing)) return missing;
    if (bytes.empty()) return true;
    const std::string name = baseName(path) + ".bad-" + std::to_string(wxos::currentFileTime());
    int r = replaceFileAtomically(catalogue_.dir, name, bytes.data(), bytes.size());
    if (r != 0) {
        logText("open: could not keep the damaged catalogue " + path + " aside: " + errorText(r));
        return false;
    }
    report_.keptAside.push_back(joinPath(catalogue_.dir, name));
    logText("open: the catalogue " + path + " was kept as " + name + " before it is rewritten");
    return true;
}

bool TDB::readCatalogue() {
    auto enter = [this](std::unique_ptr<DBPoint>& record) { return enterRecord(record); };
    const u16 before = catalogue_.dirty;
    const int first = catalogue_.readTdbFile(catalogue_.tdbPath, enter);
    // A catalogue read with corrections, or one that could not be used, is kept before it
    // is written over.
    bool keepTdb = first == 1 ? catalogue_.dirty != before : true;
    bool keepBak = false;
    int r = first;
    if (first < 1) {
        catalogue_.markDirty();
        r = catalogue_.readTdbFile(catalogue_.bakPath, enter);
        report_.catalogueFromBackup = r == 1 || !threadsByKey_.empty();
        keepBak = r < 1;
    }
    if (r == -1) return fail("the catalogue needs a later version of the software");
    if (r == 0 && readOnly_) return fail("no usable catalogue in " + catalogue_.dir);
    if (r == 0 && first == -1) return fail("the catalogue " + catalogue_.tdbPath + " needs a later version");
    if (!readOnly_) {
        if (keepTdb && !keepAside(catalogue_.tdbPath)) return fail("the damaged catalogue cannot be kept aside");
        if (keepBak && !keepAside(catalogue_.bakPath)) return fail("the damaged catalogue copy cannot be kept aside");
    }
    if (r == 0 && threadsByKey_.empty()) {
        if (!catalogue_.writeEmptyTdbFile(catalogue_.tdbPath) ||
            catalogue_.readTdbFile(catalogue_.tdbPath, enter) != 1) {
            logText("open: unable to read or write empty TDB file");
            return fail("no catalogue could be written in " + catalogue_.dir);
        }
        report_.emptyCatalogueWritten = true;
    }
    return true;
}

bool TDB::enterRecord(std::unique_ptr<DBPoint>& record) {
    // A record that cannot become a trace is never dropped silently: it is logged, and the
    // catalogue is marked for rewriting, so the copy that holds it is kept aside first.
    auto drop = [&](const char* why) {
        const std::string text = "readTdbFile: the record of trace key " + std::to_string(record->key) + " (" +
                                 utf8(record->name) + ") " + why + "; it is dropped";
        log(LOSS_LOG_PRIORITY, "db", __LINE__, text.c_str());
        catalogue_.markDirty();
        return false;
    };
    auto held = threadsByKey_.find(record->key);
    if (held != threadsByKey_.end()) {
        // The same trace again: a record repeated in one copy (rewritten without it), or the
        // second copy read after the first stopped part-way (already to be rewritten).
        if (nocase::equal(held->second->dbPoint().name.c_str(), record->name.c_str())) {
            catalogue_.markDirty();
            return false;
        }
        return drop("repeats a key already read");
    }
    Node* node = root_->findOrCreateNode(record->name.c_str());
    if (!node) return drop("is not a trace URL");
    if (!node->isLeaf()) return drop("names a folder of other traces");
    if (node->getThread()) return drop("has the name of a trace already read");
    const u32 key = record->key;
    auto* thread = new Thread(this, pageManager_.get(), std::move(record));
    thread->open(false);
    static_cast<LeafNode*>(node)->setThread(thread);
    threadsByKey_[key] = thread;
    if (thread->dbPoint().flags & DBPOINT_FLAG_LIFESPAN) lifespanKeys_.insert(key);
    return true;
}

// Stamp 0 is never trusted: after this a crash always leads to recovery.
bool TDB::invalidateIndex() {
    DiskIo& io = diskIo();
    DiskStat st;
    if (io.stat(tdxPath_, st) != 0) return true;
    if (st.size >= static_cast<i64>(TDX_STAMP_OFFSET + 4)) {
        int fd = io.open(tdxPath_, O_RDWR, 0);
        if (fd >= 0) {
            const u8 zero[4] = {};
            int r = writeFully(fd, zero, sizeof zero, static_cast<i64>(TDX_STAMP_OFFSET));
            if (r == 0) r = io.fdatasync(fd);
            io.close(fd);
            if (r == 0) return true;
        }
    }
    // Too short to hold a stamp, or the stamp could not be cleared: the index goes.
    if (io.unlink(tdxPath_) != 0) return false;
    io.syncFolder(catalogue_.dir);
    return true;
}

// Back to the state right after the catalogue read: no metablocks, no free slots.
void TDB::resetPageState() {
    for (auto& [key, thread] : threadsByKey_) {
        for (Metablock* m : thread->metablocks()) thread->removeMetablock(m);
    }
    pageManager_->clearFreePages();
}

// A trace without pages stays: its creation was acknowledged, and a trace that was made but
// never written (its unwritten first page goes back to the free slots at close) has no pages
// at the next open. The writer that comes back starts a new run in it. Only leaves without a
// trace go.
void TDB::settleTraces() {
    IIterator<Node>* it = root_->createLeafIterator();
    while (Node* leaf = it->Next()) {
        Thread* thread = leaf->getThread();
        if (!thread) {
            deleteThread(leaf);
            continue;
        }
        if (thread->metablockCount() == 0) continue;
        if (report_.fromPages) {
            for (Metablock* m : thread->metablocks()) m->numberPages();
            // A WRITE cut short by the crash can only have touched the page being written:
            // its header is taken back to its whole records, so readers and the writer that
            // continues see the same page.
            Metablock* current = thread->currentMetablock().current;
            if (!readOnly_ && current && current->lastPage()) current->lastPage()->repairRecords();
        }
    }
    it->Release();
    markGapsOfDamagedSlots();
}

// ---------------------------------------------------------------------------------------
// Closing, flushing, mode

int TDB::close(bool removeFiles) {
    if (!open_) return 0;
    save();
    releaseAll(removeFiles);
    return 0;
}

void TDB::abandon() { releaseAll(false); }

void TDB::releaseAll(bool removeFiles) {
    if (pageManager_) pageManager_->close(removeFiles);
    root_ = std::make_unique<RootNode>();  // deletes every trace object; nothing on disk changes
    threadsByKey_.clear();
    lifespanKeys_.clear();
    threadsByCrc_.clear();
    orphansToFree_.clear();
    indexedSlots_.clear();
    indexedRuns_.clear();
    damagedNumbers_.clear();
    pageManager_.reset();
    journal_.close();
    pending_.clear();
    batchDepth_ = 0;
    if (removeFiles) {
        logText("close: began to delete the rest of the files associated with TDB");
        DiskIo& io = diskIo();
        std::vector<std::string> names;
        io.listFolder(catalogue_.dir, names);
        for (const std::string& n : names) {
            const bool ours = n == TDX_NAME || n == "tdb.tdb" || n == "tdb.bak" || n == FolderLock::FILE_NAME ||
                              n.rfind("tdb.tdb.", 0) == 0 || n.rfind("tdb.bak.", 0) == 0 || n == JOURNAL_NAME ||
                              n.rfind(std::string(JOURNAL_NAME) + ".", 0) == 0 ||
                              n == std::string(TDX_NAME) + ".tmp";
            if (ours) io.unlink(joinPath(catalogue_.dir, n));
        }
        lock_.release();
        io.rmdir(catalogue_.dir);
        logText("close: deleted the rest of the files associated with TDB");
    }
    lock_.release();
    open_ = false;
}

void TDB::flush(bool full) {
    if (!pageManager_) return;
    if (full && !readOnly_ && !pageManager_->syncFiles()) logText("flush: error, the page files could not be synced");
    // Page files are written with pwrite only, so their bytes are with the system already:
    // the descriptors stay open (bounded by the page manager's cache) and are checked
    // against their files at their next use.
    pageManager_->beginRequest();
    if (!full || readOnly_) return;
    foldCatalogue();
}

void TDB::save() {
    flush(true);
    if (!readOnly_ && open_) serialize();
}

bool TDB::setReadOnly(bool readOnly) {
    if (readOnly == readOnly_) return true;
    if (!open_) {
        readOnly_ = catalogue_.readOnly = readOnly;
        return true;
    }
    if (readOnly) {
        flush(true);
        readOnly_ = catalogue_.readOnly = true;
        pageManager_->setReadOnly(true);
        return true;
    }
    // Our own shared lock would block the exclusive one: it is given up first and taken
    // back when the exclusive lock is refused.
    lock_.release();
    if (!lock_.acquire(catalogue_.dir, false)) {
        lastError_ = lock_.error();
        lock_.acquire(catalogue_.dir, true);
        return false;
    }
    if (!invalidateIndex()) {
        lastError_ = "the page index " + tdxPath_ + " cannot be invalidated";
        lock_.release();
        lock_.acquire(catalogue_.dir, true);
        return false;
    }
    readOnly_ = catalogue_.readOnly = false;
    pageManager_->setReadOnly(false);
    return true;
}

u32 TDB::compact(u32 maxMoves) { return open_ && !readOnly_ ? pageManager_->compact(maxMoves) : 0; }

bool TDB::syncPages() { return pageManager_ && pageManager_->syncFiles(); }

void TDB::markCatalogueDirty() { catalogue_.markDirty(); }

// ---------------------------------------------------------------------------------------
// Traces

u32 TDB::takeThreadKey() {
    u32 key = catalogue_.nextThreadKey;
    while (!isTraceKey(key) || threadsByKey_.count(key)) key = keyAfter(key);
    catalogue_.nextThreadKey = keyAfter(key);
    return key;
}

Thread* TDB::openThread(const wchar16* url, bool create, u8& created) {
    return openThread(url, create, created, nullptr);
}

Thread* TDB::openThread(const wchar16* url, bool create, u8& created, const TraceInfo* initial) {
    created = 0;
    if (!url || !open_) return nullptr;
    if (Node* node = root_->findNode(url, true)) return node->getThread();
    if (readOnly_) return nullptr;
    if (std::char_traits<char16_t>::length(url) > JOURNAL_MAX_NAME_UNITS) {
        lastError_ = "the trace name is longer than the catalogue takes";
        return nullptr;
    }
    Node* node = root_->findOrCreateNode(url);
    if (!node || !node->isLeaf() || node->getThread()) return nullptr;
    auto point = std::make_unique<DBPoint>();
    point->name = url;
    point->nameCrc = Crc32OfWideString(url);
    point->key = takeThreadKey();
    point->nextMetablockKey = 1;
    if (initial && (initial->flags & TraceInfo::ATTRIBUTE)) {
        point->attribute = initial->attribute;
        point->flags |= DBPOINT_FLAG_ATTRIBUTE;
    }
    if (initial && (initial->flags & TraceInfo::LIFESPAN)) {
        point->lifespan = initial->lifespan;
        point->flags |= DBPOINT_FLAG_LIFESPAN;
    }
    const u32 key = point->key;
    auto* thread = new Thread(this, pageManager_.get(), std::move(point));
    static_cast<LeafNode*>(node)->setThread(thread);
    threadsByKey_[key] = thread;
    if (thread->dbPoint().flags & DBPOINT_FLAG_LIFESPAN) lifespanKeys_.insert(key);
    catalogue_.markDirty();
    const size_t mark = pending_.size();
    appendJournalCreate(thread->encodeDBPoint(), pending_);
    // The trace is in the journal before its first page exists, so a crash can never leave
    // pages whose owner no catalogue knows (in a batch, until the batch is synced, a crash
    // leaves at most the new traces' first pages, empty and without owner, which recovery
    // frees).
    if (writeThrough_ && batchDepth_ == 0 && !commitCatalogue()) {
        lastError_ = "the catalogue could not be written; the trace was not created";
        deleteThread(node);
        pending_.resize(mark);
        return nullptr;
    }
    thread->open(create);
    if (create) catalogue_.markDirty();  // its next metablock key moved on
    created = 0xFF;
    return thread;
}

Thread* TDB::findThread(u32 traceKey) {
    auto it = threadsByKey_.find(traceKey);
    return it == threadsByKey_.end() ? nullptr : it->second;
}

Thread* TDB::findThread(const wchar16* url) {
    Node* node = findNode(url);
    return node ? node->getThread() : nullptr;
}

Node* TDB::findNode(const wchar16* url) { return url ? root_->findNode(url, true) : nullptr; }

void TDB::deleteThread(Node* node) {
    if (!node) return;
    if (!node->isLeaf()) {
        IIterator<Node>* leaves = node->createLeafIterator();
        while (Node* leaf = leaves->Next()) deleteThread(leaf);
        leaves->Release();
        if (node != root_.get()) {
            delete node;
            return;
        }
        IIterator<Node>* children = node->createChildIterator();
        while (Node* child = children->Next()) delete child;
        children->Release();
        return;
    }
    if (Thread* thread = node->getThread()) {
        thread->freePendingPages();
        std::vector<Metablock*> runs = thread->metablocks();
        Metablock* current = thread->currentMetablock().current;
        if (current && std::find(runs.begin(), runs.end(), current) == runs.end()) runs.push_back(current);
        for (Metablock* m : runs) {
            while (Page* page = m->findPage(0)) {
                if (!m->freePage(page)) break;
            }
        }
        auto it = threadsByKey_.find(thread->dbPoint().key);
        if (it != threadsByKey_.end() && it->second == thread) {
            threadsByKey_.erase(it);
            lifespanKeys_.erase(thread->dbPoint().key);
        }
        for (auto c = threadsByCrc_.begin(); c != threadsByCrc_.end();)
            c = c->second == thread ? threadsByCrc_.erase(c) : std::next(c);
        catalogue_.markDirty();
        if (journalling()) appendJournalDelete(thread->dbPoint().key, pending_);
    }
    delete node;
}

bool TDB::deleteTrace(const wchar16* url) {
    if (!open_ || readOnly_) return false;
    Node* node = findNode(url);
    if (!node) return false;
    deleteThread(node);
    return !writeThrough_ || commitCatalogue();
}

bool TDB::renameThread(const wchar16* oldUrl, const wchar16* newUrl) {
    if (!oldUrl || !newUrl) return false;
    if (root_->findNode(newUrl, true)) {
        logText("renameThread: error, node name already existed, so could not rename trace");
        return false;
    }
    Node* node = root_->findNode(oldUrl, true);
    if (!node || node == root_.get()) {
        logText("renameThread: error, node did not exist, so could not rename");
        return false;
    }
    if (!renameKeepsPlace(oldUrl, newUrl)) {
        logText("renameThread: error, a rename may change only the last element's name");
        return false;
    }
    return node->setName(lastPathElement(newUrl).c_str());
}

HRESULT TDB::renameThreads(const wchar16* oldUrl, const wchar16* newUrl) {
    if (!oldUrl || !newUrl) return E_FAIL;
    if (root_->findNode(newUrl, true)) return QUORLAN_E_TRACE_EXISTS;
    Node* node = root_->findNode(oldUrl, true);
    if (!node || node == root_.get()) {
        logText("renameThreads: error, could not rename threads");
        return E_FAIL;
    }
    if (readOnly_ || !renameKeepsPlace(oldUrl, newUrl)) return E_INVALIDARG;
    if (!node->setName(lastPathElement(newUrl).c_str())) return QUORLAN_E_TRACE_EXISTS;
    const size_t mark = pending_.size();
    bool tooLong = false;
    auto renameTraces = [&](Node* top) {
        auto rename = [&](Node* leaf) {
            Thread* t = leaf->getThread();
            if (!t) return;
            t->setName(std::u16string(leaf->path().c_str()));
            tooLong = tooLong || t->dbPoint().name.size() > JOURNAL_MAX_NAME_UNITS;
            appendJournalRename(t->dbPoint().key, t->dbPoint().name, pending_);
        };
        if (top->isLeaf()) {
            rename(top);
            return;
        }
        IIterator<Node>* leaves = top->createLeafIterator();
        while (Node* leaf = leaves->Next()) rename(leaf);
        leaves->Release();
    };
    renameTraces(node);
    catalogue_.markDirty();
    if (tooLong || (writeThrough_ && !commitCatalogue())) {
        // Refused or not durable: the old names come back, so the reply and the disk agree.
        node->setName(lastPathElement(oldUrl).c_str());
        renameTraces(node);
        pending_.resize(mark);
        return tooLong ? E_INVALIDARG : E_FAIL;
    }
    return S_OK;
}

bool TDB::renameThread(Thread& thread, const wchar16* newName) {
    if (readOnly_ || !newName || std::char_traits<char16_t>::length(newName) > JOURNAL_MAX_NAME_UNITS) return false;
    const std::u16string oldName = thread.dbPoint().name;
    if (!renameThread(oldName.c_str(), newName)) return false;
    thread.setName(newName);
    catalogue_.markDirty();
    const size_t mark = pending_.size();
    appendJournalRename(thread.dbPoint().key, thread.dbPoint().name, pending_);
    if (writeThrough_ && !commitCatalogue()) {
        renameThread(newName, oldName.c_str());
        thread.setName(oldName);
        pending_.resize(mark);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Ageing

int TDB::deallocateOldPages(bool force) {
    const i64 now = static_cast<i64>(wxos::currentFileTime());
    for (u32 key : lifespanKeys_) {
        Thread* thread = findThread(key);
        if (!thread || !(thread->dbPoint().flags & DBPOINT_FLAG_LIFESPAN)) continue;
        if (thread->deallocateOldPages(now, force) != 0) return 1;
    }
    return force && deallocateOldestPage() ? 1 : 0;
}

void TDB::lifespanSet(Thread& thread) {
    if (findThread(thread.dbPoint().key) == &thread) lifespanKeys_.insert(thread.dbPoint().key);
}

bool TDB::deallocateOldestPage() {
    Page* best = nullptr;
    Metablock* bestRun = nullptr;
    Thread* bestTrace = nullptr;
    for (auto& [key, thread] : threadsByKey_) {
        std::vector<Metablock*> runs = thread->metablocks();
        if (runs.empty()) continue;
        Page* candidate = runs.front()->findPage(0);
        if (!candidate) continue;
        Metablock* current = thread->currentMetablock().current;
        if (current && candidate == current->lastPage()) continue;  // the page being written
        if (!best || candidate->last() < best->last()) {
            best = candidate;
            bestRun = runs.front();
            bestTrace = thread;
        }
    }
    if (!best) return false;
    // The page's records are lost although every write of them was acknowledged: the
    // operator must be able to see what went, above the log's default threshold. The text is
    // made while the page still exists and written only once it really went.
    const std::string lost = forcedFreeText(*bestTrace, *bestRun, *best);
    if (!bestRun->freePage(best)) return false;
    log(LOSS_LOG_PRIORITY, "db", __LINE__, lost.c_str());
    return true;
}

std::string TDB::forcedFreeText(const Thread& trace, const Metablock& run, const Page& page) {
    auto timeText = [](i64 t) {
        char text[40] = "";
        if (t < 0 || FormatDisplayValueToBuffer(FileTimeToOleDays(static_cast<FILETIME>(t)),
                                                DISPLAY_FORMAT_EVENT_LOG_TIME, text, sizeof text) < 0)
            return std::to_string(t);
        return std::string(text);
    };
    return "deallocateOldestPage: no page slot is free and no page file can be added: page " +
           std::to_string(page.pageNumber()) + " of metablock " + std::to_string(run.key()) + " of the trace " +
           utf8(trace.dbPoint().name) + " (records from " + timeText(page.first()) + " to " +
           timeText(page.last()) + " UTC) is freed for new data; its records are lost";
}

// ---------------------------------------------------------------------------------------
// Page index

bool TDB::serialize() {
    logText("serialize: called");
    // A started page never written to is given back, so that no slot is owned by a page
    // that the index does not list.
    for (auto& [key, thread] : threadsByKey_) thread->freePendingPages();
    // The index may only describe data that is on the disk.
    const bool synced = pageManager_->syncFiles();
    pageManager_->closeFiles();
    if (!synced) {
        logText("serialize: error, could not serialize TDB: the page files could not be synced");
        return false;
    }
    std::vector<u8> bytes;
    encodeTdxHeader(pageManager_->dbStamp(), static_cast<u32>(threadsByKey_.size()), bytes);
    for (auto& [key, thread] : threadsByKey_) thread->encodeIndexForm(bytes);
    for (const auto& [fileKey, offset] : pageManager_->freeSlots()) {
        const size_t at = bytes.size();
        bytes.resize(at + TDX_FREE_RECORD_SIZE);
        le::put32(&bytes[at], fileKey);
        le::put32(&bytes[at + 4], offset);
    }
    int r = replaceFileAtomically(catalogue_.dir, TDX_NAME, bytes.data(), bytes.size());
    if (r != 0) {
        logText("serialize: error, could not serialize TDB: " + errorText(r));
        return false;
    }
    logText("serialize: executed");
    return true;
}

bool TDB::deserialize() {
    logText("deserialize: called");
    indexedSlots_.clear();
    indexedRuns_.clear();
    std::vector<u8> bytes;
    bool missing = false;
    if (!readWholeFile(tdxPath_, bytes, missing) || bytes.empty()) {
        report_.indexRefused = missing ? "no index" : "the index is unreadable or empty";
        logText("deserialize: tdxFile was invalid or empty");
        return false;
    }
    u32 stamp = 0, count = 0;
    // An index written at a clean close: should it be refused, recovery checks the slots
    // against it (noted only then, an accepted index needs no such notes).
    bool cleanClose = false;
    auto refuse = [&](const std::string& why) {
        report_.indexRefused = why;
        logText("deserialize: error, could not deserialize TDB: " + why);
        if (cleanClose) noteIndexedSlots(bytes.data() + TDX_HEADER_SIZE, bytes.data() + bytes.size(), count);
        return false;
    };
    std::string why;
    if (!decodeTdxHeader(bytes.data(), bytes.size(), stamp, count, why)) return refuse(why);
    if (stamp == 0) return refuse("the index was invalidated (stamp 0)");
    cleanClose = true;
    if (stamp != pageManager_->dbStamp()) return refuse("the page files changed since the index was written");
    if (count != threadsByKey_.size()) return refuse("the index lists another number of traces");
    const u8* p = bytes.data() + TDX_HEADER_SIZE;
    const u8* end = bytes.data() + bytes.size();
    std::set<u32> seen;
    for (u32 i = 0; i < count; ++i) {
        if (end - p < 8) return refuse("a trace entry is cut short");
        const u32 key = le::get32(p), metablocks = le::get32(p + 4);
        p += 8;
        Thread* thread = findThread(key);
        if (!thread) return refuse("the index names trace key " + std::to_string(key) + " that does not exist");
        if (!seen.insert(key).second) return refuse("the index lists trace key " + std::to_string(key) + " twice");
        if (!thread->decodeIndexForm(metablocks, p, end))
            return refuse("the pages of trace key " + std::to_string(key) +
                          " are malformed, name no slot or disagree with their slots");
    }
    if ((end - p) % TDX_FREE_RECORD_SIZE != 0) return refuse("the free list is cut short");
    for (; p < end; p += TDX_FREE_RECORD_SIZE) {
        const u32 fileKey = le::get32(p), offset = le::get32(p + 4);
        if (fileKey == 0) continue;  // a free page without a file names no slot
        if (pageManager_->isFree(fileKey, offset) || !pageManager_->addFreePage(fileKey, offset))
            return refuse("the free list names a slot that does not exist or twice");
    }
    if (!validateIndexSlots()) return refuse("a slot is listed twice");
    logText("deserialize: executed");
    return true;
}

// The page records of an index written at a clean close. An index that is itself damaged
// (cut short, or a run whose pages are not listed in strictly ascending number, as every
// close writes them) is no reference: nothing is noted.
void TDB::noteIndexedSlots(const u8* p, const u8* end, u32 traceCount) {
    indexedSlots_.clear();
    indexedRuns_.clear();
    std::map<std::pair<u32, u32>, IndexedSlot> slots;
    std::map<std::pair<u32, u32>, std::map<u32, i64>> runs;
    for (u32 i = 0; i < traceCount; ++i) {
        if (end - p < 8) return;
        const u32 traceKey = le::get32(p), metablocks = le::get32(p + 4);
        p += 8;
        for (u32 j = 0; j < metablocks; ++j) {
            if (end - p < static_cast<ptrdiff_t>(METABLOCK_HEADER_SIZE)) return;
            const MetablockHeader h = MetablockHeader::decode(p);
            p += METABLOCK_HEADER_SIZE;
            if (h.pageCount < 0 || static_cast<u64>(h.pageCount) * PAGE_RECORD_SIZE > static_cast<u64>(end - p))
                return;
            u32 previous = 0;
            for (i32 k = 0; k < h.pageCount; ++k, p += PAGE_RECORD_SIZE) {
                const PageRecord r = PageRecord::decode(p);
                if (r.fileKey == 0 || r.offset == 0) continue;
                if (r.pageNumber <= previous) return;
                previous = r.pageNumber;
                const IndexedSlot s{traceKey, static_cast<u32>(h.metablockKey), r.pageNumber,
                                    r.first, r.firstTie, r.last};
                if (!slots.try_emplace({r.fileKey, r.offset}, s).second) return;
                runs[{traceKey, s.metablockKey}][r.pageNumber] = r.first;
            }
        }
    }
    indexedSlots_ = std::move(slots);
    indexedRuns_ = std::move(runs);
}

// The header holds no check of its own; the index written at the last clean close is the
// reference: same owner and the same times, but another page number. Either of the two can
// be the damaged one: the slot's number is taken as damaged only when the index's number
// fits the run's other pages in time order and the slot's number does not. Otherwise the
// slot is believed, as without an index.
bool TDB::pageNumberDamaged(u32 fileKey, u32 offset, const PageHeader& header) const {
    auto it = indexedSlots_.find({fileKey, offset});
    if (it == indexedSlots_.end()) return false;
    const IndexedSlot& s = it->second;
    if (s.traceKey != header.traceKey || s.metablockKey != header.metablockKey || s.first != header.first ||
        s.firstTie != header.firstTie || s.last != header.last || s.pageNumber == header.pageNumber)
        return false;
    auto run = indexedRuns_.find({s.traceKey, s.metablockKey});
    if (run == indexedRuns_.end()) return false;
    return fitsRun(run->second, s.pageNumber, s.first, s.pageNumber) &&
           !fitsRun(run->second, header.pageNumber, header.first, s.pageNumber);
}

// The page above a slot set aside for its damaged number lost its predecessor.
void TDB::markGapsOfDamagedSlots() {
    if (!readOnly_) {
        for (const DamagedNumber& d : damagedNumbers_) {
            Thread* thread = findThread(d.traceKey);
            Metablock* m = thread ? thread->findMetablock(d.metablockKey) : nullptr;
            Page* above = m && d.pageNumber != 0xFFFFFFFFu ? m->findPage(d.pageNumber + 1) : nullptr;
            if (above && d.pageNumber != 0) above->markGap();
        }
    }
    damagedNumbers_.clear();
}

// Every slot the index lists may belong to one page or be free, never both or twice.
bool TDB::validateIndexSlots() {
    // One sorted list of every slot named: a slot named twice lies next to itself.
    std::vector<u64> slots;
    const auto slot = [](u32 fileKey, u32 offset) { return static_cast<u64>(fileKey) << 32 | offset; };
    for (const auto& [fileKey, offset] : pageManager_->freeSlots()) slots.push_back(slot(fileKey, offset));
    for (auto& [key, thread] : threadsByKey_) {
        for (Metablock* m : thread->metablocks()) {
            for (const auto& [number, page] : m->pages()) slots.push_back(slot(page->fileKey(), page->offset()));
        }
    }
    std::sort(slots.begin(), slots.end());
    return std::adjacent_find(slots.begin(), slots.end()) == slots.end();
}

// ---------------------------------------------------------------------------------------
// Recovery

void TDB::updateThreadCRCs(Thread& thread) {
    const u32 crc = thread.dbPoint().nameCrc;
    auto [it, inserted] = threadsByCrc_.emplace(crc, &thread);
    if (!inserted) {
        logText("updateThreadCRCs: collision while updating thread's QSR");
        it->second = nullptr;  // shared: no page goes to either trace by its CRC
    }
}

bool TDB::readThreadFiles() {
    logText("readThreadFiles: called");
    threadsByCrc_.clear();
    filesRead_.clear();
    orphansToFree_.clear();
    damagedNumbers_.clear();
    recoveryIncomplete_ = false;
    for (auto& [key, thread] : threadsByKey_) updateThreadCRCs(*thread);
    pageManager_->readPageFiles();
    for (const auto& [key, file] : pageManager_->files()) {
        if (file->pagesUsed() > 0 && !filesRead_.count(key)) {
            recoveryIncomplete_ = true;
            logText("readThreadFiles: the page file " + file->path() + " could not be read");
        }
    }
    finishRecovery();
    threadsByCrc_.clear();
    indexedSlots_.clear();
    indexedRuns_.clear();
    logText("readThreadFiles: executed");
    return true;
}

void TDB::finishRecovery() {
    if (recoveryIncomplete_ || report_.pageFilesIncomplete) {
        if (!orphansToFree_.empty())
            logText("readThreadFiles: " + std::to_string(orphansToFree_.size()) +
                    " slot(s) left unfreed because a page file could not be read");
        orphansToFree_.clear();
        return;
    }
    for (std::unique_ptr<Page>& page : orphansToFree_) pageManager_->freePage(page);
    orphansToFree_.clear();
}

bool TDB::readPage(PageFile& file, u32 offset) {
    std::vector<u8> slot(PAGE_SIZE);
    if (!file.readPage(slot.data(), offset, PAGE_SIZE)) {
        filesRead_.insert(file.fileKey());
        recoveryIncomplete_ = true;
        logText("readPage: error, could not read the slot at " + std::to_string(offset) + " of " + file.path());
        return false;
    }
    return readSlot(file, offset, slot.data());
}

bool TDB::readSlot(PageFile& file, u32 offset, const u8* slot) {
    const u32 fileKey = file.fileKey();
    filesRead_.insert(fileKey);
    const u8* head = slot;
    const ChunkHeader chunk = ChunkHeader::decode(head);
    if (chunk.magic == CHUNK_MAGIC_NUMBER && chunk.tag == ctLegacyPage && chunk.length <= PAGE_SIZE) {
        // A slot of an earlier version: its key is never handed out again, the slot is freed.
        const u32 key = le::get32(head + CHUNK_HEADER_SIZE + 2);
        if (key >= catalogue_.nextThreadKey && isTraceKey(key)) {
            catalogue_.nextThreadKey = keyAfter(key);
            catalogue_.markDirty();
        }
        if (auto page = pageManager_->allocate(fileKey, offset)) orphansToFree_.push_back(std::move(page));
        return true;
    }
    // A used length below 64 still names a page: the header bytes it covers are read (the
    // rest counts as zero) and its records are found by the walk, as for any page. Only a
    // length that cannot hold the chunk itself, or one past the slot, is damage.
    if (chunk.magic != CHUNK_MAGIC_NUMBER || chunk.tag != ctPageHeader || chunk.length < CHUNK_HEADER_SIZE ||
        chunk.length > PAGE_SIZE) {
        logText("readPage: error, corruption in pages");
        if (auto page = pageManager_->allocate(fileKey, offset)) orphansToFree_.push_back(std::move(page));
        return false;
    }
    u8 headerBytes[PAGE_HEADER_SIZE] = {};
    std::memcpy(headerBytes, head + CHUNK_HEADER_SIZE,
                std::min<u32>(chunk.length - CHUNK_HEADER_SIZE, PAGE_HEADER_SIZE));
    PageHeader header = PageHeader::decode(headerBytes);
    if (header.traceKey >= catalogue_.nextThreadKey && isTraceKey(header.traceKey)) {
        catalogue_.nextThreadKey = keyAfter(header.traceKey);
        catalogue_.markDirty();
    }
    if (pageNumberDamaged(fileKey, offset, header)) {
        // Taken as it stands, the page would be placed at another number of its run: its
        // records would be read in the wrong place, or a good page freed as its double.
        const u32 listed = indexedSlots_.at({fileKey, offset}).pageNumber;
        logText("readPage: error, corruption in pages");
        logText("readPage: the slot at " + std::to_string(offset) + " of " + file.path() + " says page " +
                std::to_string(header.pageNumber) + " where the page index of the last close says page " +
                std::to_string(listed) + "; it is taken as damaged");
        damagedNumbers_.push_back({header.traceKey, header.metablockKey, listed});
        if (auto page = pageManager_->allocate(fileKey, offset)) orphansToFree_.push_back(std::move(page));
        return false;
    }
    if (header.first < 0 || header.last < 0 || header.last < header.first) return false;
    std::unique_ptr<Page> page = pageManager_->allocate(fileKey, offset);
    if (!page || !page->initFromSlot(header, slot)) return false;
    assignRecoveredPage(header, std::move(page));
    return true;
}

void TDB::assignRecoveredPage(PageHeader& header, std::unique_ptr<Page> page) {
    const bool ownerless = header.traceKey == 0 || header.metablockKey == 0;
    if (!ownerless) {
        if (Thread* thread = findThread(header.traceKey)) {
            thread->insertPage(header, std::move(page));
            return;
        }
        auto it = threadsByCrc_.find(header.nameCrc);
        if (it != threadsByCrc_.end() && it->second) {
            // A trace whose catalogue record came back under a new key gets its pages back
            // by name; the slot takes the new key.
            Thread* thread = it->second;
            header.traceKey = thread->dbPoint().key;
            if (!readOnly_) page->writeHeaderFields(header);
            thread->insertPage(header, std::move(page));
            return;
        }
    }
    // No owner. A slot without owner keys or without records holds nothing; one whose
    // lifespan ran out is expired. A lifespan of 0 keeps the data for ever: such a page
    // stays allocated and unowned until a later recovery finds its trace.
    const i64 now = static_cast<i64>(wxos::currentFileTime());
    bool expired = false;
    if (header.lifespan != 0 && header.lifespan <= static_cast<u64>(LLONG_MAX - header.last))
        expired = header.last + static_cast<i64>(header.lifespan) < now;
    const bool empty = page->storedUsedLength() <= PAGE_RECORDS_OFFSET;
    if (header.traceKey == 0 && header.metablockKey == 0) {
        // Already free on disk: it only joins the free map; nothing is written.
        pageManager_->addFreePage(page->fileKey(), page->offset());
        return;
    }
    if (ownerless || empty || expired) orphansToFree_.push_back(std::move(page));
}

}  // namespace quorlan
