#include "server/quorlan_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <set>
#include <vector>

#include "core/event_log.h"
#include "core/serial_buffer.h"
#include "events/quorlan_events.h"
#include "platform/os/filetime.h"
#include "server/ale_requests.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_trace.h"
#include "server/trace_requests.h"
#include "server/update_timer.h"
#include "storage/db.h"
#include "storage/thread.h"

using namespace quorlan;

namespace {

constexpr const char* MODULE = "quorlanserver";

u32 PeriodFromEnvironment(const char* name, u32 fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v == 0 || v > 0xFFFFFFFEul) return fallback;
    return static_cast<u32>(v);
}

// Letter case folded for the trace name map, ASCII letters only.
std::u16string FoldName(const std::u16string& name) {
    std::u16string folded = name;
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return folded;
}

}  // namespace

ServerPeriods ServerPeriods::FromEnvironment() {
    ServerPeriods p;
    p.flushMs = PeriodFromEnvironment("QUORLAN_FLUSH_PERIOD_MS", p.flushMs);
    p.leaseMs = PeriodFromEnvironment("QUORLAN_LEASE_PERIOD_MS", p.leaseMs);
    return p;
}

QuorlanServer::QuorlanServer(std::u16string folder, std::string fileName, ServerRegistry* registry, u32 handle,
                             ServerPeriods periods)
    : folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      registry_(registry),
      handle_(handle),
      periods_(periods),
      aleHost_(std::make_unique<quorlan::ServerAleHost>(this)) {
    serverLock_ = wxos::CreateEventA(nullptr, false, true, nullptr);
    flushStop_ = wxos::CreateEventA(nullptr, true, false, nullptr);
    leaseStop_ = wxos::CreateEventA(nullptr, true, false, nullptr);
}

QuorlanServer::~QuorlanServer() {
    // The events store's threads log through this object and send through its host.
    if (events_) {
        events_->destroy(false);
        events_.reset();
    }
    traces_.clear();
    traceNames_.clear();
    leased_.clear();
    if (serverLock_) wxos::CloseHandle(serverLock_);
    if (flushStop_) wxos::CloseHandle(flushStop_);
    if (leaseStop_) wxos::CloseHandle(leaseStop_);
    std::lock_guard<std::mutex> guard(logLock_);
    log_.reset();
    noteLogFloor();
}

u32 QuorlanServer::AddRef() { return ++refs_; }

u32 QuorlanServer::Release() {
    const u32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

void QuorlanServer::SetReceiver(IHostReceiver* receiver) { pIReceiver_ = receiver; }

HRESULT QuorlanServer::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_ICERealTime) {
        Log(1, MODULE, __LINE__, "QueryInterface: error, iid was not equal to IUnknown or ICEREALTIME");
        return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<ICERealTime*>(this);
    Log(1, MODULE, __LINE__, "QueryInterface: executed");
    return S_OK;
}

void QuorlanServer::Lock() { wxos::WaitForSingleObject(serverLock_, wxos::INFINITE); }
void QuorlanServer::Unlock() { wxos::SetEvent(serverLock_); }

void QuorlanServer::replaceLog() {
    const InternalEventLogConfig config = ReadInternalEventLogConfig();
    const std::string path = fileName_ + "/" + config.file;
    std::lock_guard<std::mutex> guard(logLock_);
    // The previous log is closed first, so its last rows and ring header are in the file
    // before the new log reads that header; closing it at once also keeps a client that
    // opens the folder again and again from piling up open files.
    log_.reset();
    auto log = std::make_unique<InternalEventLog>(path.c_str(), config.lines, config.priority);
    if (log->open()) log_ = std::move(log);
    if (holdLog_) {
        holdLog_ = false;
        for (const HeldEntry& e : held_)
            if (log_) log_->logEvent(e.time, e.priority, e.module.c_str(), e.line, e.text.c_str());
        held_.clear();
    }
    noteLogFloor();
}

void QuorlanServer::noteLogFloor() {
    logFloor_.store(holdLog_ ? INT_MIN
                    : !log_  ? INT_MAX
                             : log_->records(log_->threshold()) ? log_->threshold() : INT_MAX,
                    std::memory_order_relaxed);
}

int QuorlanServer::Log(int priority, const char* module, int line, const char* text) {
    if (!Logs(priority)) return 0;
    std::lock_guard<std::mutex> guard(logLock_);
    if (holdLog_) {
        if (held_.size() < 1000) held_.push_back({wxos::currentFileTime(), priority, module, line, text});
    } else if (log_) {
        log_->logEvent(wxos::currentFileTime(), priority, module, line, text);
    }
    return 0;
}

void QuorlanServer::logCalled(const char* name) {
    if (!Logs(1)) return;
    char text[96];
    std::snprintf(text, sizeof text, "ProcessMessage: called %s", name);
    Log(1, MODULE, __LINE__, text);
}

void QuorlanServer::logExecuted(const char* name) {
    if (!Logs(1)) return;
    char text[96];
    std::snprintf(text, sizeof text, "ProcessMessage: executed %s", name);
    Log(1, MODULE, __LINE__, text);
}

void QuorlanServer::logError(const char* text) { Log(1, MODULE, __LINE__, text); }

void (*QuorlanServer::firstOpenStep_)(const char* step) = nullptr;

void QuorlanServer::SetFirstOpenStepHook(void (*hook)(const char* step)) { firstOpenStep_ = hook; }

void QuorlanServer::FirstOpenStep(const char* step) {
    if (firstOpenStep_) firstOpenStep_(step);
}

u32 QuorlanServer::open(u8 readOnly) {
    // The folder must exist before its log can be made in it.
    if (openCount_ == 0 && !readOnly) {
        for (size_t i = 1; i <= fileName_.size(); ++i)
            if (i == fileName_.size() || fileName_[i] == '/') ::mkdir(fileName_.substr(0, i).c_str(), 0777);
    }
    // The first open makes the log only once the catalogue holds the folder: a folder that
    // another process owns must not have its log written by this one. Until then the
    // entries wait.
    if (openCount_ != 0) {
        replaceLog();
    } else {
        std::lock_guard<std::mutex> guard(logLock_);
        holdLog_ = true;
        noteLogFloor();
    }
    Lock();
    const u32 count = ++openCount_;
    if (count == 1) {
        // Whatever fails here (the catalogue, an allocation, a thread that cannot start)
        // leaves nothing behind: the folder must stay free for the next open.
        bool opened = false;
        try {
            opened = firstOpen(readOnly);
        } catch (const std::exception& e) {
            Log(1, MODULE, __LINE__, (std::string("open: error, ") + e.what()).c_str());
        } catch (...) {
            Log(1, MODULE, __LINE__, "open: error, an unknown exception");
        }
        if (!opened) {
            abandonFirstOpen();
            Log(1, MODULE, __LINE__, "open: InitializeQuorlan result failed so Quorlan Server was deleted");
            Unlock();
            release();
            return 0;
        }
    } else if ((readOnly != 0) != (readOnly_ != 0)) {
        if (readOnly && anyWriter()) {
            Log(1, MODULE, __LINE__, "open: could not set readOnly flag, so nothing was done");
            Unlock();
            return count;
        }
        if (tdb_->setReadOnly(readOnly != 0)) {
            readOnly_ = readOnly ? 1 : 0;
            if (events_) events_->setReadOnly(readOnly_ != 0);
        } else {
            Log(1, MODULE, __LINE__, "open: the catalogue refused the mode, so nothing was done");
        }
    }
    Log(1, MODULE, __LINE__, "open: Quorlan Server was opened");
    Unlock();
    return count;
}

bool QuorlanServer::firstOpen(u8 readOnly) {
    if (InitializeQuorlan(readOnly) < 0) return false;
    FirstOpenStep("catalogue");
    replaceLog();
    FirstOpenStep("log");
    flushWake_ = wxos::CreateEventA(nullptr, true, false, nullptr);
    if (!flushWake_) return false;
    startThreads();
    return true;
}

void QuorlanServer::abandonFirstOpen() {
    // The threads wait for the lock (held here) together with their stop events, so they
    // end without it.
    closing_ = 1;
    wxos::SetEvent(leaseStop_);
    wxos::SetEvent(flushStop_);
    if (flushWake_) wxos::SetEvent(flushWake_);
    if (leaseThread_.joinable()) leaseThread_.join();
    if (flushThread_.joinable()) flushThread_.join();
    if (flushWake_) {
        wxos::CloseHandle(flushWake_);
        flushWake_ = nullptr;
    }
    // The store's threads log through this server: they end before it does.
    if (events_) {
        events_->destroy(false);
        events_.reset();
    }
    if (tdb_) {
        tdb_->close(false);
        tdb_.reset();
    }
}

HRESULT QuorlanServer::InitializeQuorlan(u8 readOnly) {
    readOnly_ = readOnly ? 1 : 0;
    if (fileName_.empty()) return E_INVALIDARG;
    auto tdb = std::make_unique<TDB>(fileName_, readOnly_ != 0, [this](int level, const char* module, int line,
                                                                        const char* text) {
        Log(level, module, line, text);
    });
    if (tdb->open() != 1) {
        Log(1, MODULE, __LINE__, ("open: " + tdb->lastError()).c_str());
        return E_FAIL;
    }
    tdb_ = std::move(tdb);
    auto events = std::make_unique<QuorlanEvents>(
        [this](int level, const char* module, int line, const char* text) { Log(level, module, line, text); });
    if (!events->initialize(fileName_, readOnly_ != 0)) {
        Log(1, MODULE, __LINE__, "open: error, the alarms and events store did not initialize");
        events->destroy(false);
        return E_FAIL;
    }
    events->setHost(aleHost_.get());
    events->setServerLock(serverLock_);
    events_ = std::move(events);
    return S_OK;
}

void QuorlanServer::startThreads() {
    flushThread_ = std::thread([this] { flushThread(); });
    FirstOpenStep("lease thread");
    leaseThread_ = std::thread([this] { leaseThread(); });
}

bool QuorlanServer::anyWriter() {
    for (auto& [handle, trace] : traces_)
        if (trace->hasWriter()) return true;
    return false;
}

u32 QuorlanServer::close() {
    Lock();
    const u32 left = --openCount_;
    Unlock();
    if (left != 0) return left;

    wxos::SetEvent(leaseStop_);
    if (leaseThread_.joinable()) leaseThread_.join();
    // Under the lock: no other thread of this database may be inside a trace that goes.
    Lock();
    deleteTraces();
    closing_ = 1;
    Unlock();
    if (flushWake_) wxos::SetEvent(flushWake_);
    wxos::SetEvent(flushStop_);
    if (flushThread_.joinable()) flushThread_.join();
    if (flushWake_) {
        wxos::CloseHandle(flushWake_);
        flushWake_ = nullptr;
    }
    // The control environment's calls check the receiver under the lock, so none of them
    // sees it half gone.
    Lock();
    IHostReceiver* receiver = pIReceiver_;
    pIReceiver_ = nullptr;
    Unlock();
    if (receiver) {
        receiver->Unregister();
        receiver->Release();
    }
    // The points go before the store they are attached to.
    Lock();
    unsubscribeAllPoints();
    Unlock();
    if (deleteOnClose_) {
        // The log lives in the folder: it goes with the database's files.
        Log(1, MODULE, __LINE__, "close: Quorlan Server was closed");
        std::string path;
        {
            std::lock_guard<std::mutex> guard(logLock_);
            if (log_) path = log_->path();
            log_.reset();
            noteLogFloor();
        }
        if (!path.empty()) std::remove(path.c_str());
    }
    if (tdb_) {
        tdb_->close(deleteOnClose_ != 0);
        tdb_.reset();
    }
    // Taken out under the lock: a browser or a host call that comes later finds no store
    // and is refused, rather than reaching a store being torn down.
    Lock();
    std::unique_ptr<QuorlanEvents> events = std::move(events_);
    Unlock();
    if (events) events->destroy(deleteOnClose_ != 0);
    events.reset();
    Log(1, MODULE, __LINE__, "close: Quorlan Server was closed");
    release();
    return 0;
}

void QuorlanServer::deleteTraces() {
    for (auto& [handle, trace] : traces_) delete trace;
    traces_.clear();
    traceNames_.clear();
    leased_.clear();
}

SerialBuffer QuorlanServer::FlushMessage(u32 serverHandle) {
    SerialBuffer message(SERVER_REQUEST_SIZE);
    message.AppendLE<u32>(FLUSH_MESSAGE_ID);
    message.AppendLE<u8>(FLUSHFILES_REQUEST);
    message.AppendLE<u32>(serverHandle);
    return message;
}

void QuorlanServer::flushThread() {
    const SerialBuffer message = FlushMessage(handle_);
    for (;;) {
        wxos::WaitForSingleObject(flushWake_, periods_.flushMs);
        if (closing_) return;
        wxos::HANDLE both[] = {serverLock_, flushStop_};
        if (wxos::WaitForMultipleObjects(2, both, false, wxos::INFINITE) != wxos::WAIT_OBJECT_0) return;
        if (!closing_) {
            SerialBuffer copy = message;
            ProcessMessage(copy, nullptr);
        }
        Unlock();
    }
}

void QuorlanServer::leaseThread() {
    for (;;) {
        if (wxos::WaitForSingleObject(leaseStop_, periods_.leaseMs) == wxos::WAIT_OBJECT_0) return;
        wxos::HANDLE both[] = {serverLock_, leaseStop_};
        if (wxos::WaitForMultipleObjects(2, both, false, wxos::INFINITE) != wxos::WAIT_OBJECT_0) return;
        if (!closing_) LeaseTick();
        Unlock();
    }
}

void QuorlanServer::LeaseTick() {
    // In handle order, as a pass over every trace would go; a tick may renew the lease it
    // counts down, which keeps the handle here.
    for (auto it = leased_.begin(); it != leased_.end();) {
        ServerTrace* trace = TraceOf(*it);
        if (trace) trace->LeaseTick();
        it = trace && trace->leaseCount() > 0 ? std::next(it) : leased_.erase(it);
    }
}

ServerTrace* QuorlanServer::TraceOf(u32 handle) {
    auto it = traces_.find(handle);
    return it == traces_.end() ? nullptr : it->second;
}

ServerTrace* QuorlanServer::TraceOpenedBy(u32 handle, QuorlanSocketReceiver* receiver) {
    ServerTrace* trace = TraceOf(handle);
    return trace && trace->opensOf(receiver) > 0 ? trace : nullptr;
}

ServerTrace* QuorlanServer::FindServerTrace(const std::u16string& name, u32* handle) {
    auto it = traceNames_.find(FoldName(name));
    if (it == traceNames_.end()) return nullptr;
    if (handle) *handle = it->second;
    return TraceOf(it->second);
}

u32 QuorlanServer::nextTraceHandle() {
    for (;;) {
        u32 h = ++lastTraceHandle_;
        if (h != 0 && traces_.count(h) == 0) return h;
    }
}

HRESULT QuorlanServer::OpenServerTrace(const std::u16string& name, QuorlanSocketReceiver* receiver, u8 writer,
                                       ServerTrace*& trace, u32& handle, u8& created, u8 startFirstMetablock) {
    trace = nullptr;
    handle = 0;
    created = 0;
    if (ServerTrace* found = FindServerTrace(name, &handle)) {
        trace = found;
        return found->open(writer != 0, receiver);
    }
    Thread* stored = tdb_->openThread(name.c_str(), startFirstMetablock != 0, created);
    if (!stored) {
        Log(1, "servertrace", __LINE__, "open: error, failed to open the trace, Server Trace deleted");
        return QUORLAN_E_TRACENOTOPENED;
    }
    auto made = std::make_unique<ServerTrace>(
        stored, name, [this](int line, const char* text) { Log(1, "servertrace", line, text); },
        [this] { return Logs(1); });
    const HRESULT hr = made->open(writer != 0, receiver);
    if (hr != S_OK) return hr;
    made->SetRenameHook([this](ServerTrace& renamed, const std::u16string& oldName) {
        auto it = traceNames_.find(FoldName(oldName));
        if (it == traceNames_.end()) return;
        const u32 h = it->second;
        traceNames_.erase(it);
        if (TraceOf(h) == &renamed) traceNames_[FoldName(renamed.name())] = h;
    });
    handle = nextTraceHandle();
    made->SetLeaseHook([this, h = handle](ServerTrace&) { leased_.insert(h); });
    trace = made.release();
    traces_[handle] = trace;
    traceNames_[FoldName(name)] = handle;
    return S_OK;
}

void QuorlanServer::eraseTrace(u32 handle) {
    auto it = traces_.find(handle);
    if (it == traces_.end()) return;
    // A handle's name entry, when it has one, is keyed by its trace's current name (the
    // rename hook moves it along), so it is found without a walk over every open trace.
    auto n = traceNames_.find(FoldName(it->second->name()));
    if (n != traceNames_.end() && n->second == handle) traceNames_.erase(n);
    leased_.erase(handle);
    delete it->second;
    traces_.erase(it);
}

void QuorlanServer::ReleaseServerTrace(u32 handle, QuorlanSocketReceiver* receiver, u8 writerOnly) {
    ServerTrace* trace = TraceOf(handle);
    if (!trace) return;
    const u32 left = writerOnly ? trace->DropLoggerIfNeeded(receiver) : trace->close(receiver);
    if (left == 0) eraseTrace(handle);
}

void QuorlanServer::DropQSR(QuorlanSocketReceiver* receiver) {
    // Queries first (they take the lock themselves), then the timer's subscriptions, then
    // the alarm links, then every open of a trace the connection made, reader and writer
    // alike, as its RELEASETRACE of each would have released it: an open nobody can
    // release any more would keep the trace in use (no rename or delete) for good.
    if (events_) events_->DropQueries(receiver);
    Lock();
    if (quorlan::UpdateTimer* timer = updateTimer_) {
        timer->AddRef();
        timer->RemoveSubscribersOf(receiver);
        timer->Release();
    }
    if (events_) events_->DropQSR(receiver);
    std::vector<u32> handles;
    for (auto& [handle, trace] : traces_) handles.push_back(handle);
    for (u32 h : handles) {
        ServerTrace* trace = TraceOf(h);
        if (trace && trace->DropConnection(receiver) == 0) eraseTrace(h);
    }
    Log(1, MODULE, __LINE__, "DropQSR: executed");
    Unlock();
    closeArchivesOf(receiver);
}

// ---- requests ----

void QuorlanServer::ProcessMessage(SerialBuffer& message, QuorlanSocketReceiver* receiver) {
    if (tdb_) tdb_->flush(false);
    if (message.Size() < SERVER_REQUEST_SIZE || !tdb_) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, buffer length was less than nine or TDB was invalid");
        return;
    }
    const u8* data = message.Data();
    const u8 code = data[REQUEST_CODE_OFFSET];
    SerialBuffer reply(64);
    StartReply(reply, ReadU32(data + REQUEST_ID_OFFSET), code, STATUS_SUCCESS);
    switch (code) {
        case NEWTRACE_REQUEST:
            newTrace(message, reply, receiver);
            return;
        case MULTIPLE_NEWTRACE_REQUEST:
            multipleNewTrace(message, reply, receiver);
            return;
        case RELEASETRACE_REQUEST:
            releaseTrace(message, reply, receiver);
            return;
        case READONLY_REQUEST:
            readOnlyRequest();
            return;
        case FLUSHFILES_REQUEST:
            flushFiles();
            return;
        case DBDELETE_REQUEST:
            dbDelete(message, reply, receiver);
            return;
        case COMPACT_REQUEST:
            compact(message, reply, receiver);
            return;
        case TRACESTATISTICS_REQUEST:
            traceStatistics(message, reply, receiver);
            return;
        case DBSTATISTICS_REQUEST:
            dbStatistics(message, reply, receiver);
            return;
        case RENAMETRACES_REQUEST:
            renameTraces(message, reply, receiver);
            return;
        case DELETETRACES_REQUEST:
            deleteTraces(message, reply, receiver);
            return;
        case ARCHIVE_REQUEST:
            archive(message, reply, receiver);
            return;
        case ARCHIVECONTINUE_REQUEST:
            archiveContinue(message, reply, receiver);
            return;
        case ARCHIVESTOP_REQUEST:
            archiveStop(message, reply, receiver);
            return;
        case TRACENAMES_REQUEST:
            traceNames(message, reply, receiver);
            return;
        case ALE_MESSAGE_REQUEST:
            ProcessAleMessage(message, receiver);
            return;
        case SETCURRENTFOLDER_REQUEST:
        case SETCURRENTFOLDERTOLEAF_REQUEST:
            setCurrentFolder(message, reply, receiver, code == SETCURRENTFOLDERTOLEAF_REQUEST);
            return;
        default:
            traceLevel(message, receiver);
            return;
    }
}

void QuorlanServer::applyEntryInfo(ServerTrace& trace, u32 flags, u64 attribute, u64 lifespan) {
    // Only the attribute and the lifespan of an entry are applied; its name is the one the
    // trace was opened by.
    TraceInfo info;
    info.flags = flags & (TraceInfo::ATTRIBUTE | TraceInfo::LIFESPAN);
    info.attribute = attribute;
    info.lifespan = lifespan;
    trace.SetTraceInfo(info);
}

void QuorlanServer::newTrace(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver) {
    logCalled("NEWTRACE_REQUEST");
    MessageCursor cursor(message.Data() + SERVER_REQUEST_SIZE, message.Data() + message.Size());
    TraceOpenEntry entry;
    const bool read = ReadTraceOpenEntry(cursor, entry);
    if (read && !(entry.flags & ENTRY_NAME)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, NEWTRACE_REQUEST, no info flags or name");
        return;
    }
    if (!read) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, NEWTRACE_REQUEST, message ended inside the entry");
        return;
    }
    // An empty name goes to the catalogue like any other, which opens nothing under it.
    u32 ignored = 0;
    if (!cursor.atEnd()) cursor.readU32(ignored);  // carried by some clients, without effect
    ServerTrace* trace = nullptr;
    u32 handle = 0;
    u8 created = 0;
    const HRESULT hr = OpenServerTrace(entry.name, receiver, entry.writer, trace, handle, created, 1);
    if (hr != S_OK) {
        SendErrorReply(message, receiver, hr);
        logError("ProcessMessage: error, NEWTRACE_REQUEST, result not okay");
        return;
    }
    reply.AppendLE<u32>(handle);
    reply.AppendLE<u8>(created);
    reply.AppendLE<u8>(1);
    applyEntryInfo(*trace, entry.flags, entry.attribute, entry.lifespan);
    if (receiver) receiver->Send(&reply);
    logExecuted("NEWTRACE_REQUEST");
}

void QuorlanServer::multipleNewTrace(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver) {
    logCalled("MULTIPLE_NEWTRACE_REQUEST");
    MultipleNewTraceLayout layout;
    if (!ScanMultipleNewTrace(message.Data() + SERVER_REQUEST_SIZE, message.Data() + message.Size(), layout)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, MULTIPLE_NEWTRACE_REQUEST, message ended inside an entry");
        return;
    }
    reply.AppendLE<u32>(layout.count);
    struct Outcome {
        HRESULT hr = S_OK;
        u32 handle = 0;
        u8 created = 0;
        bool writer = false;
    };
    std::vector<Outcome> outcomes(layout.count);
    MessageCursor cursor(layout.entries, layout.cookies);
    TraceOpenEntry entry;
    // The traces this request creates reach the catalogue journal as one append, synced
    // before the reply.
    tdb_->beginCatalogueBatch();
    for (u32 i = 0; i < layout.count; ++i) {
        Outcome& out = outcomes[i];
        ReadTraceOpenEntry(cursor, entry);  // the walk above read it already
        if (!(entry.flags & ENTRY_NAME)) {
            out.hr = E_INVALIDARG;
            continue;
        }
        // An empty name goes to the catalogue like any other, which opens nothing under it.
        ServerTrace* trace = nullptr;
        HRESULT hr = OpenServerTrace(entry.name, receiver, entry.writer, trace, out.handle, out.created, 1);
        if (hr != S_OK) {
            if (hr == QUORLAN_E_TRACENOTOPENED && !entry.writer) hr = QUORLAN_E_NOTOPENED_NONWRITER;
            out.hr = hr;
            continue;
        }
        applyEntryInfo(*trace, entry.flags, entry.attribute, entry.lifespan);
        out.writer = entry.writer != 0;
    }
    if (!tdb_->endCatalogueBatch()) {
        // Not durable: the traces made here are taken back, and their entries fail.
        logError("ProcessMessage: error, MULTIPLE_NEWTRACE_REQUEST, the new traces could not be made durable");
        std::set<u32> undone;
        for (const Outcome& out : outcomes)
            if (out.hr == S_OK && out.created == 0xFF) undone.insert(out.handle);
        for (u32 handle : undone) {
            ServerTrace* trace = TraceOf(handle);
            Thread* stored = trace ? tdb_->findThread(trace->name().c_str()) : nullptr;
            eraseTrace(handle);
            if (stored) {
                if (Node* node = tdb_->findNode(stored->dbPoint().name.c_str())) tdb_->deleteThread(node);
            }
        }
        for (Outcome& out : outcomes)
            if (out.hr == S_OK && undone.count(out.handle)) out.hr = E_FAIL;
    }
    // Only the writer traces that a trailing cookie reaches get one, in entry order.
    const u64 cookies = layout.cookieCount();
    u64 cookie = 0;
    for (const Outcome& out : outcomes) {
        if (out.hr != S_OK) {
            reply.AppendLE<u8>(255);
            reply.AppendLE<u32>(static_cast<u32>(out.hr));
            continue;
        }
        reply.AppendLE<u8>(0);
        reply.AppendLE<u32>(out.handle);
        reply.AppendLE<u8>(out.created);
        if (out.writer && cookie < cookies) {
            if (ServerTrace* trace = TraceOf(out.handle)) trace->SetLoggerCookie(ReadU32(layout.cookies + 4 * cookie));
            ++cookie;
        }
    }
    reply.AppendLE<u8>(1);
    if (receiver) receiver->Send(&reply);
    logExecuted("MULTIPLE_NEWTRACE_REQUEST");
}

void QuorlanServer::releaseTrace(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver) {
    logCalled("RELEASETRACE_REQUEST");
    MessageCursor cursor(message.Data() + SERVER_REQUEST_SIZE, message.Data() + message.Size());
    u32 handle = 0;
    if (!cursor.readU32(handle) || !TraceOpenedBy(handle, receiver)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, RELEASETRACE_REQUEST, iterator was at traceSet end");
        return;
    }
    ReleaseServerTrace(handle, receiver, 0);
    if (receiver) receiver->Send(&reply);
    logExecuted("RELEASETRACE_REQUEST");
}

void QuorlanServer::readOnlyRequest() {
    logCalled("READONLY_REQUEST");
    // The request has no reply, so a refusal would go unseen and every later flip would
    // land in the opposite mode: it flips also while a client writes, whose writes are then
    // refused until the next flip. Only the catalogue can refuse (another process holds the
    // folder, so it cannot become writable again).
    if (!tdb_->setReadOnly(readOnly_ == 0)) {
        logError(("ProcessMessage: error, READONLY_REQUEST, the catalogue refused the mode: " + tdb_->lastError()).c_str());
        return;
    }
    readOnly_ = readOnly_ ? 0 : 1;
    if (events_) events_->setReadOnly(readOnly_ != 0);
    logExecuted("READONLY_REQUEST");
}

void QuorlanServer::flushFiles() {
    logCalled("FLUSHFILES_REQUEST");
    tdb_->flush(true);
    if (events_) events_->flush();
    std::fflush(nullptr);
    logExecuted("FLUSHFILES_REQUEST");
}

void QuorlanServer::dbDelete(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver) {
    logCalled("DBDELETE_REQUEST");
    if (openCount_ > 1) {
        SendErrorReply(message, receiver, QUORLAN_E_INUSE);
        logError("ProcessMessage: error, DBDELETE_REQUEST, another interface was open in the same database");
        return;
    }
    deleteOnClose_ = 1;
    if (receiver) receiver->Send(&reply);
    logExecuted("DBDELETE_REQUEST");
}

void QuorlanServer::compact(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver) {
    logCalled("COMPACT_REQUEST");
    MessageCursor cursor(message.Data() + SERVER_REQUEST_SIZE, message.Data() + message.Size());
    u32 maxMoves = 0;
    if (!cursor.readU32(maxMoves)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, COMPACT_REQUEST, message ended before the number of moves");
        return;
    }
    const u32 moved = tdb_->compact(maxMoves);
    reply.AppendLE<u32>(moved);
    if (receiver) receiver->Send(&reply);
    logExecuted("COMPACT_REQUEST");
}

void QuorlanServer::traceLevel(SerialBuffer& message, QuorlanSocketReceiver* receiver) {
    logCalled("default");
    if (message.Size() < TRACE_REQUEST_SIZE) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, default, buffer length was less than thirteen");
        return;
    }
    ServerTrace* trace = TraceOpenedBy(ReadU32(message.Data() + REQUEST_TRACE_HANDLE_OFFSET), receiver);
    if (!trace) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, default, reached traceSet end");
        return;
    }
    // A read-only database takes no page writes (its page files refuse them): the writer's
    // WRITE is refused before any opcode runs, so nothing of the request is applied.
    if (readOnly_ && message.Data()[REQUEST_CODE_OFFSET] == WRITE_REQUEST && trace->writer() == receiver) {
        Log(1, "servertrace", __LINE__, "ProcessMessage: error, WRITE_REQUEST, result did not succeed");
        SendErrorReply(message, receiver, E_FAIL);
        return;
    }
    if (message.Data()[REQUEST_CODE_OFFSET] == SUBSCRIBE_REQUEST) {
        quorlan::UpdateTimer* timer = MakeUpdateTimer();
        timer->AddRef();
        trace->ProcessSubscribe(message, timer, receiver);
        timer->Release();
    } else {
        trace->ProcessMessage(message, receiver);
    }
    logExecuted("default");
}

quorlan::UpdateTimer* QuorlanServer::MakeUpdateTimer() {
    if (!updateTimer_) updateTimer_ = new quorlan::UpdateTimer(serverLock_, [this] { updateTimer_ = nullptr; });
    return updateTimer_;
}

AleHost* QuorlanServer::AleHostOf() { return aleHost_.get(); }
