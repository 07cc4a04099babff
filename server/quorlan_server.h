// QuorlanServer: the one object per open database folder.
//
// It owns the folder's trace catalogue and its internal event log, keeps the server traces
// that clients opened (their u32 handles come from a table of its own), serialises all
// work on the folder with one lock, dispatches every request a connection routes to it and
// runs two threads: a periodic flush and the countdown of the writers' logger lease.
// Towards the control environment of the host it is an ICERealTime object; the host
// receiver its registration gave back lives in pIReceiver_ until the last close.
//
// Lock order: registry lock, server lock, a receiver's send lock, the log lock.
#pragma once

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/vardata_table.h"
#include "platform/ctrlhost/realtime.h"
#include "platform/os/kernel_objects.h"
#include "platform/os/wintypes.h"

class QuorlanSocketReceiver;
class SerialBuffer;
class InternalEventLog;
class ServerRegistry;
class QuorlanEvents;
class RTPoint;
class VarDataTable;
class AleHost;

namespace quorlan {
class TDB;
class UpdateTimer;
class ServerAleHost;
class ServerTrace;
struct TraceInfo;
class Thread;
class Node;
}  // namespace quorlan
using quorlan::ServerTrace;

// Result codes of the database requests.
constexpr HRESULT QUORLAN_E_NOTOPENED_NONWRITER = WxCode(0x8ABC0005u);
constexpr HRESULT QUORLAN_E_TRACENOTOPENED = WxCode(0x8ABC0020u);
constexpr HRESULT QUORLAN_E_INUSE = WxCode(0x8ABC0162u);
constexpr HRESULT QUORLAN_E_NO_TRACES = WxCode(0x8ABC001Bu);
constexpr HRESULT QUORLAN_E_NO_DESTINATION = WxCode(0x8ABC0160u);
constexpr HRESULT QUORLAN_E_SAME_DATABASE = WxCode(0x8ABC0161u);

// The message id of the flush thread's own FLUSHFILES request.
constexpr u32 FLUSH_MESSAGE_ID = 0x0000CAFE;

// Periods of the two threads of a server. The environment variables QUORLAN_FLUSH_PERIOD_MS
// and QUORLAN_LEASE_PERIOD_MS (positive numbers) change them, so tests need not wait.
struct ServerPeriods {
    u32 flushMs = 300000;
    u32 leaseMs = 3000;
    static ServerPeriods FromEnvironment();
};

class QuorlanServer final : public ICERealTime {
public:
    // folder: as the client gave it; fileName: its UTF-8 form. Open count 0, one reference.
    QuorlanServer(std::u16string folder, std::string fileName, ServerRegistry* registry, u32 handle,
                  ServerPeriods periods = ServerPeriods::FromEnvironment());
    QuorlanServer(const QuorlanServer&) = delete;
    QuorlanServer& operator=(const QuorlanServer&) = delete;

    // The open count after this open; 0 when the first open failed (the server is gone).
    u32 open(u8 readOnly);
    // The open count that remains; at 0 the server has been torn down and destroyed.
    u32 close();
    // The host receiver of the control environment's registration; the caller holds the
    // server lock. The server takes over the caller's reference.
    void SetReceiver(IHostReceiver* receiver);
    IHostReceiver* Receiver() const { return pIReceiver_; }

    // ICERealTime (server/realtime.cpp): the "$Alarm" items of the events store. A point
    // handle is the address of its RTPoint, used only once found in the point set.
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    HRESULT NewBrowser(const wchar16* item, void* unused, INuvraBrowser** browser) override;
    HRESULT Subscribe(const wchar16* item, u32 clientHandle, const RTOptions* options, RTPointHandle* point) override;
    HRESULT Unsubscribe(RTPointHandle point) override;
    HRESULT RequestDataChange(RTPointHandle point, const VarData* value) override;
    HRESULT SetState(RTPointHandle point, const RTOptions* options) override;
    HRESULT GetDataType(const wchar16* item, u32 clientHandle, void* reserved, u16* type) override;
    HRESULT Reserved9() override { return S_OK; }

    // Handles one routed message; the caller holds the server lock.
    void ProcessMessage(SerialBuffer& message, QuorlanSocketReceiver* receiver);
    // Request 87: the sub-records go to the events store, the 6-byte reply 88 follows.
    void ProcessAleMessage(SerialBuffer& message, QuorlanSocketReceiver* receiver);
    // The host the events store sends through.
    AleHost* AleHostOf();
    // The database's update timer, made when there is none; the caller holds the lock.
    quorlan::UpdateTimer* MakeUpdateTimer();

    // The server lock: not recursive, may be released by another thread than the one that
    // took it.
    void Lock();
    void Unlock();

    HRESULT InitializeQuorlan(u8 readOnly);
    HRESULT OpenServerTrace(const std::u16string& name, QuorlanSocketReceiver* receiver, u8 writer,
                            ServerTrace*& trace, u32& handle, u8& created, u8 startFirstMetablock);
    ServerTrace* FindServerTrace(const std::u16string& name, u32* handle = nullptr);
    // Releases one open of the trace of handle (writerOnly: only the receiver's writer role).
    void ReleaseServerTrace(u32 handle, QuorlanSocketReceiver* receiver, u8 writerOnly);
    // Forgets everything the connection held here, every open of a trace it made included.
    void DropQSR(QuorlanSocketReceiver* receiver);
    // Writes one line to the database's event log; always 0.
    int Log(int priority, const char* module, int line, const char* text);
    // Whether an entry of this priority would be kept (written, or held until the log is
    // made): callers build a text only when it is.
    bool Logs(int priority) const { return priority >= logFloor_.load(std::memory_order_relaxed); }

    u32 Handle() const { return handle_; }
    const std::u16string& Folder() const { return folder_; }
    const std::string& FileName() const { return fileName_; }
    u8 ReadOnly() const { return readOnly_; }
    u8 DeleteOnClose() const { return deleteOnClose_; }
    u32 OpenCount() const { return openCount_; }
    quorlan::TDB* Catalogue() { return tdb_.get(); }
    QuorlanEvents* Events() { return events_.get(); }
    // The trace of a handle, or null.
    ServerTrace* TraceOf(u32 handle);
    // The trace of a handle when the receiver's connection holds an open of it, else null:
    // a handle is a number of the whole database, and another connection's handle is
    // answered as one that does not exist.
    ServerTrace* TraceOpenedBy(u32 handle, QuorlanSocketReceiver* receiver);
    size_t TraceCount() const { return traces_.size(); }
    size_t PointCount() const { return points_.size(); }
    // The flush thread's own request: FLUSHFILES under FLUSH_MESSAGE_ID for this server.
    static SerialBuffer FlushMessage(u32 serverHandle);
    // The database's update timer, made on demand; null while no subscription holds one.
    quorlan::UpdateTimer* UpdateTimerIfAny() const { return updateTimer_; }
    // One pass of the lease countdown, as the lease thread runs it (the caller holds the lock).
    void LeaseTick();
    // For tests of a failing first open: called at the named steps of the first open
    // ("catalogue" once it is open, "log" once the log is made, "lease thread" before that
    // thread starts, "registered" once the control environment took the server); a hook
    // that throws stands for an allocation or a thread start that fails there. Null (the
    // default) calls nothing.
    static void SetFirstOpenStepHook(void (*hook)(const char* step));
    static void FirstOpenStep(const char* step);

private:
    ~QuorlanServer();
    void release() { Release(); }
    void replaceLog();
    bool firstOpen(u8 readOnly);
    void abandonFirstOpen();
    void startThreads();
    void stopThreads();
    void flushThread();
    void leaseThread();
    void deleteTraces();
    bool anyWriter();
    u32 nextTraceHandle();
    void eraseTrace(u32 handle);
    // Real-time points; the caller holds the server lock.
    RTPoint* findPoint(RTPointHandle handle);
    HRESULT subscribe(const wchar16* item, u32 clientHandle, const RTOptions* options, RTPointHandle* point);
    void unsubscribe(RTPointHandle handle);
    void unsubscribeAllPoints();
    void logCalled(const char* name);
    void logExecuted(const char* name);
    void logError(const char* text);

    // Server-level requests.
    void newTrace(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void multipleNewTrace(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void releaseTrace(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void readOnlyRequest();
    void flushFiles();
    void dbDelete(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void compact(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void traceLevel(SerialBuffer& message, QuorlanSocketReceiver* receiver);
    void applyEntryInfo(ServerTrace& trace, u32 flags, u64 attribute, u64 lifespan);
    // Dictionary and name-tree requests (statistics_requests.cpp, name_tree_requests.cpp).
    void traceStatistics(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void dbStatistics(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void sendTable(const VarDataTable& table, const char* name, SerialBuffer& message, SerialBuffer& reply,
                   QuorlanSocketReceiver* receiver);
    void traceNames(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void setCurrentFolder(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver, bool toLeaf);
    void renameTraces(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void deleteTraces(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    // Whether a connection holds a trace at or below the node open.
    bool inUseAtOrBelow(quorlan::Node* node);
    HRESULT deleteBranch(quorlan::Node* node);
    void archive(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void archiveContinue(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    void archiveStop(SerialBuffer& message, SerialBuffer& reply, QuorlanSocketReceiver* receiver);
    // Takes the destination's lock beside this server's without ever waiting for it while
    // holding this one out of order. False when the run was stopped meanwhile.
    bool lockDestination(u32 archiveHandle, QuorlanServer* destination);
    // Stops the runs the connection started (its last close of this server, or it went
    // away): their destinations are closed. Called without the server lock.
    void closeArchivesOf(QuorlanSocketReceiver* receiver);
    // The server trace over a stored trace, or null.
    ServerTrace* serverTraceOf(const quorlan::Thread* stored) const;

    std::mutex logLock_;
    u32 openCount_ = 0;
    std::atomic<u32> refs_{1};
    // The handle table of the open server traces, and the same objects by name (the key is
    // the name folded to lower case).
    std::map<u32, ServerTrace*> traces_;
    std::map<std::u16string, u32> traceNames_;
    // The handles of the traces whose lease runs: the lease thread's pass visits only these,
    // not every open trace.
    std::set<u32> leased_;
    u32 lastTraceHandle_ = 0;
    std::atomic<u8> closing_{0};
    std::u16string folder_;
    std::string fileName_;
    std::unique_ptr<quorlan::TDB> tdb_;
    std::unique_ptr<QuorlanEvents> events_;  // the folder's alarms and events
    u8 readOnly_ = 0;
    u8 deleteOnClose_ = 0;
    wxos::HANDLE flushWake_ = nullptr;
    std::thread flushThread_;
    std::thread leaseThread_;
    wxos::HANDLE serverLock_ = nullptr;
    wxos::HANDLE flushStop_ = nullptr;
    wxos::HANDLE leaseStop_ = nullptr;
    IHostReceiver* pIReceiver_ = nullptr;
    std::set<RTPoint*> points_;  // the live real-time points, owned
    ServerRegistry* registry_;
    std::unique_ptr<InternalEventLog> log_;
    // Entries written before the first open has made the log.
    struct HeldEntry {
        FILETIME time;
        int priority;
        std::string module;
        int line;
        std::string text;
    };
    bool holdLog_ = false;
    std::vector<HeldEntry> held_;
    // The lowest priority Log keeps, set under logLock_ whenever the log or holdLog_ changes.
    std::atomic<int> logFloor_{INT_MAX};
    void noteLogFloor();
    u32 handle_;
    ServerPeriods periods_;
    quorlan::UpdateTimer* updateTimer_ = nullptr;  // clears itself when its last reference goes
    std::unique_ptr<quorlan::ServerAleHost> aleHost_;  // outlives the events store
    static void (*firstOpenStep_)(const char* step);
    // Archive runs by handle: the request table with the run's state in row 0, and the
    // destination server the run holds open.
    std::map<u32, VarDataTable> archives_;
    std::map<u32, QuorlanServer*> archiveDestinations_;
    std::map<u32, QuorlanSocketReceiver*> archiveOwners_;
    u32 nextArchiveHandle_ = 1;

public:
    // One step of archiving the trace name into destination (both server locks held):
    // see ServerTrace::Archive for the counters.
    HRESULT Archive(QuorlanSocketReceiver* receiver, QuorlanServer* destination, const std::u16string& name,
                    u64 start, u64 end, u8 destructive, u32& metablockKey, u32& page, u32 maxPages, u32& examined,
                    u32& copied);
};
