#include "events/quorlan_events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "events/ale_folder.h"
#include "platform/os/filetime.h"

namespace {
constexpr const char* MODULE = "events";
}

QuorlanEvents::QuorlanEvents(AleLog log) : log_(std::move(log)) { startWorkers(); }

QuorlanEvents::~QuorlanEvents() {
    if (!destroyed_) {
        stopWorker(logger_);
        stopWorker(query_);
        releaseLive();
    }
}

void QuorlanEvents::releaseLive() {
    std::vector<EventFilterGroup*> groups;
    {
        std::lock_guard<std::recursive_mutex> g(groupLock_);
        groups.swap(groups_);
    }
    for (EventFilterGroup* group : groups) group->CloseAll();
    // Rows count their connections; a store that goes before its connections lets go.
    std::vector<AlarmLink> rows;
    {
        std::lock_guard<std::mutex> g(linkLock_);
        rows = links_.TakeAll();
    }
    if (host_)
        for (const AlarmLink& row : rows) host_->Release(row.receiver);
}

void QuorlanEvents::log(int line, const char* text) const {
    if (log_) log_(1, MODULE, line, text);
}

// The logger and query threads wait for work; the bodies that give them work join with
// the alarm protocol. Each wakes on its signal and ends on its stop mark.
void QuorlanEvents::workerBody(Worker& w) {
    std::unique_lock<std::mutex> g(w.lock);
    for (;;) {
        w.wake.wait(g, [&] { return w.signalled || w.stop; });
        w.signalled = false;
        if (w.stop) return;
    }
}

void QuorlanEvents::startWorkers() {
    logger_.thread = std::thread([this] { HiddenLoggerThread(); });
    query_.thread = std::thread([this] { QueryThread(); });
}

void QuorlanEvents::stopWorker(Worker& w) {
    // The logger applies what is queued, then ends.
    if (&w == &logger_) loggerQueue_.stop();
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.stop = true;
    }
    w.wake.notify_all();
    if (w.thread.joinable()) w.thread.join();
}

bool QuorlanEvents::initialize(const std::string& dir, bool readOnly) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    readOnly_ = readOnly ? 1 : 0;
    dir_ = dir;
    log(__LINE__, "initialize: called");
    if (readMdxFile()) {
        mdxValid_ = !readOnly_;
        // A record file that had to be repaired or converted, or that did not open (set
        // aside, unreadable), leaves index entries that name other records or nothing.
        bool repaired = !openAleFiles();
        for (auto& [n, f] : aleFiles_) repaired = repaired || f->repaired();
        if (!repaired) {
            startBranch_ = 1;
            InactivateAlarms();
            CreateIndexFiles();
            log(__LINE__, "initialize: openAleFile, InactivateAlarms, and CreateIndexFiles called when readMdxFile "
                          "was valid");
            return true;
        }
        // A record file had to be repaired or converted: what the index says of it is not
        // to be trusted. Start again from the record files.
        log(__LINE__, "initialize: a record file was repaired, so the index files are rebuilt");
        aleFiles_.clear();
        currentAleFile_ = nullptr;
        releaseIndex();
    }
    beginChange();
    indexSuspect_ = false;
    // A rebuild that found nothing to index leaves no index file; the chains start empty.
    if (reCreateIndexFiles() &&
        (readOnly_ || ale::FindStoreFiles(dir_, ale::FileKind::Index).empty() || readIndexFiles())) {
        startBranch_ = 2;
        openAleFiles();
        InactivateAlarms();
        CreateIndexFiles();
        log(__LINE__, "initialize: openAleFile, InactivateAlarms, and CreateIndexFiles called when readMdxFile was "
                      "invalid");
        return true;
    }
    startBranch_ = 3;
    releaseIndex();
    // Record files left unindexed must neither be replaced by a new file of their number
    // nor be hidden for good by a master index that knows nothing of them.
    if (!ale::FindStoreFiles(dir_, ale::FileKind::Record).empty()) {
        openAleFiles();
        indexSuspect_ = true;
    }
    const bool ok = CreateIndexFiles();
    serialize();
    log(__LINE__, "initialize: executed");
    return ok;
}

bool QuorlanEvents::setReadOnly(bool readOnly) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (dir_.empty() || destroyed_ || readOnly == (readOnly_ != 0)) return true;
    if (!readOnly_) flush();
    aleFiles_.clear();
    currentAleFile_ = nullptr;
    releaseIndex();
    rootArea_.Reset();
    counters_.fill(0);
    lastAlarm_.clear();
    aleFileCounter_ = 0;
    mdxValid_ = false;
    indexSuspect_ = false;
    switchingMode_ = true;
    const bool ok = initialize(dir_, readOnly);
    switchingMode_ = false;
    PublishAll();  // the points of the host saw the counters go; they come back
    return ok;
}

void QuorlanEvents::releaseIndex() {
    aifs_.clear();
    set_aifs_.clear();
    ack_aifs_.clear();
}

bool QuorlanEvents::openAleFiles() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    bool all = true;
    for (const ale::FolderFile& f : ale::FindStoreFiles(dir_, ale::FileKind::Record)) {
        const u32 number = ale::ParseStoreName(f.name)->number;
        if (number > 0xFFFF) continue;
        // Past every name, whether it opens or not: a new file never takes an old one's name.
        aleFileCounter_ = std::max(aleFileCounter_, number + 1);
        if (aleFiles_.count(u16(number))) continue;
        auto file = std::make_unique<AleFile>(log_);
        if (!file->initialize(dir_, u16(number), readOnly_ != 0)) {
            log(__LINE__, "openAleFiles: could not initialize af, was deleted");
            all = false;
            continue;
        }
        if (file->repaired()) indexSuspect_ = true;
        file->closeIfUntouched();
        file->closeIfUntouched();
        aleFiles_[u16(number)] = std::move(file);
    }
    return all;
}

void QuorlanEvents::InactivateAlarms() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (set_aifs_.files.empty()) {
        log(__LINE__, "InactivateAlarms: set_aifs_ size was zero");
        return;
    }
    // A store that may not write leaves its alarms and their set entries as they are, and
    // so does a change of mode: only a start resets what was active.
    if (readOnly_ || switchingMode_) return;
    std::vector<AleHandle> handles;
    for (auto& [key, file] : set_aifs_.files) {
        for (u32 p = 0; p < file->count(); ++p) {
            AleIndexEntry ie;
            if (!file->getEvent(p, ie)) continue;
            AleFile* af = findAleFile(ie.fileNumber);
            AleEntry e;
            e.flags = ALE_F_HANDLE;
            if (af && af->getEventPrivate(e, ie.record, false, nullptr)) handles.push_back(e.handle);
        }
    }
    const FILETIME now = wxos::currentFileTime();
    for (AleHandle h : handles) {
        AleEntry e;
        e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME | ALE_F_RESET_AT_START;
        e.handle = h;
        e.resetTime = now;
        logEvent(ALE_AL_RESET, e, nullptr, false);
    }
    // Set files left empty go; one whose resets failed keeps its entries. An empty first
    // file of the chain stays: it is what would be made again.
    for (auto it = set_aifs_.files.begin(); it != set_aifs_.files.end();) {
        AleIndexFile* f = it->second.get();
        if (f->count() == 0 && !(it->first == 0 && f->number() == 0)) {
            beginChange();
            f->destroy();
            if (set_aifs_.current == f) set_aifs_.current = nullptr;
            it = set_aifs_.files.erase(it);
        } else {
            ++it;
        }
    }
    set_aifs_.counter = 0;
    for (auto& [key, f] : set_aifs_.files) {
        set_aifs_.counter = std::max<u32>(set_aifs_.counter, f->number() + 1u);
        if (!set_aifs_.current || f->number() > set_aifs_.current->number()) set_aifs_.current = f.get();
    }
}

bool QuorlanEvents::CreateIndexFiles() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    static const char* const kFail[] = {"", "CreateIndexFiles: currentIndexFile_ was null and result was invalid",
                                        "CreateIndexFiles: currentSetFile_ was null and result was invalid",
                                        "CreateIndexFiles: currentAckFile_ was null and result was invalid"};
    bool ok = true;
    for (AleChain* c : {&aifs_, &ack_aifs_, &set_aifs_}) {
        if (c->current) continue;
        auto file = std::make_unique<AleIndexFile>(log_);
        bool made = false;
        if (readOnly_) {
            file->initializeInMemory(c->type, 0, 0, 0);
            made = true;
        } else {
            beginChange();
            // A name that a damaged file still holds is passed over.
            for (u32 n = c->counter; !made && n <= 0xFFFF; ++n) {
                struct stat st;
                if (::lstat(AleIndexFileName(dir_, c->type, u16(n)).c_str(), &st) == 0) continue;
                made = file->initialize(dir_, c->type, u16(n), 0, 0);
                if (made) c->counter = n + 1;
                else break;
            }
        }
        if (!made) {
            log(__LINE__, kFail[c->type]);
            ok = false;
            continue;
        }
        if (c->counter == 0) c->counter = 1;
        c->current = file.get();
        c->files[0] = std::move(file);
    }
    return ok;
}

void QuorlanEvents::CleanUpIndexFiles() {
    if (readOnly_) return;
    for (AleChain* c : {&aifs_, &set_aifs_, &ack_aifs_}) {
        if (c->files.empty()) continue;
        // The first file of a chain stays, so every time has a file that covers it.
        for (auto it = std::next(c->files.begin()); it != c->files.end();) {
            if (it->second.get() != c->current && it->second->count() == 0) {
                beginChange();
                it->second->destroy();
                it = c->files.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void QuorlanEvents::closeUntouchedFiles() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    for (auto& [n, f] : aleFiles_) f->closeIfUntouched();
    for (AleChain* c : {&aifs_, &ack_aifs_, &set_aifs_})
        for (auto& [k, f] : c->files) f->closeIfUntouched();
}

void QuorlanEvents::syncFiles() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    for (auto& [n, f] : aleFiles_) f->sync();
    for (AleChain* c : {&aifs_, &ack_aifs_, &set_aifs_})
        for (auto& [k, f] : c->files) f->sync();
}

void QuorlanEvents::flush() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    CleanUpIndexFiles();
    syncFiles();
    closeUntouchedFiles();
    serialize();
}

void QuorlanEvents::beginChange() {
    if (!mdxValid_ || readOnly_) return;
    mdxValid_ = false;
    ::unlink((dir_ + "/mdx.mdx").c_str());
    ale::SyncFolder(dir_);
}

void QuorlanEvents::destroy(bool deleteFiles) {
    if (destroyed_) return;
    stopWorker(logger_);
    stopWorker(query_);
    releaseLive();
    sender_.stop();
    destroyed_ = true;
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (dir_.empty()) return;
    flush();
    flush();
    currentAleFile_ = nullptr;
    if (deleteFiles && !readOnly_) {
        for (auto& [n, f] : aleFiles_) f->deleteFile();
        for (AleChain* c : {&aifs_, &ack_aifs_, &set_aifs_})
            for (auto& [k, f] : c->files) f->destroy();
    }
    aleFiles_.clear();
    releaseIndex();
    if (deleteFiles && !readOnly_) {
        log(__LINE__, "destroy: began to delete mdx and area dat files");
        ::unlink((dir_ + "/mdx.mdx").c_str());
        ::unlink((dir_ + "/areas.dat").c_str());
        ::rmdir(dir_.c_str());
        log(__LINE__, "destroy: mdx and area dat files deleted");
    }
}
