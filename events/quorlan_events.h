// QuorlanEvents: the alarms-and-events store of one open database folder.
//
// It owns the record files (AleFile), the three chains of index files (every transition;
// the active alarms; the unacknowledged alarms), the area tree with its counters, the
// statistics slots and two worker threads. Files of the folder:
//   AleNNNNN.ale            record files (events/ale_file.h)
//   Ale{Idx,set,ack}NNNNN.adx  index files (events/ale_index_file.h)
//   mdx.mdx                 master index (events/master_index.cpp)
//   areas.dat               area tree and priority counters (events/event_area.h)
//
// Trust in the master index: "mdx.mdx" exists on disk only while it describes the
// record and index files exactly. It is written (atomically, with "areas.dat") by every
// flush, and deleted, with the folder synced, before the first change that follows; a
// store that ends without its flush therefore has none, and the next start rebuilds the
// index from the record files, which are the one authority.
//
// Locks: storeLock_ (re-entrant) guards every file, map, counter and the area tree.
// Order, outer to inner: the server lock, linkLock_, storeLock_, groupLock_, a filter
// group, a subscriber, an event queue; the logger queue's and the sender's locks
// innermost. No send leaves under any of them: replies and pushes are queued on sender_.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/alarm_links.h"
#include "events/ale_file.h"
#include "events/ale_host.h"
#include "events/ale_index_file.h"
#include "events/ale_sender.h"
#include "events/ale_wire.h"
#include "events/event_area.h"
#include "events/rt_point.h"
#include "events/event_filter.h"
#include "events/logger_queue.h"
#include "platform/os/kernel_objects.h"

class EventQuery;

constexpr HRESULT ALE_E_NOMORE = WxCode(0x8ABC001Bu);
constexpr u32 CHUNK_MAGIC_NUMBER_MDX = 0xEABADABA;
constexpr u32 ctMdxFileHeaderVersioned = 0x502;
constexpr u16 MDX_CURRENT_VERSION = 4;
constexpr u32 MDXFILE_MAGIC_NUMBER = 0xFACEFEED;
constexpr u32 STATISTICS_SLOTS = 21;

// Position of a walk through the chronological index: the handle of the index entry
// last returned (its own time and cookie), its position and its file's chain key (all
// ones = none). Position and key are hints; the handle decides.
struct AleCursor {
    AleHandle entryHandle = 0;
    u32 position = 0xFFFFFFFFu;
    u64 fileKey = ~u64(0);
    u64 time = 0;  // full time of that index entry
};

// One chain of index files of a type, keyed by chain start handle.
struct AleChain {
    explicit AleChain(u16 t) : type(t) {}
    u16 type = 0;
    std::map<u64, std::unique_ptr<AleIndexFile>> files;
    AleIndexFile* current = nullptr;
    u32 counter = 0;  // the number of the next file; 0x10000 means no number is left

    void clear() {
        files.clear();
        current = nullptr;
        counter = 0;
    }
};

class QuorlanEvents : public AleIndexHost, public ParentBase {
public:
    explicit QuorlanEvents(AleLog log = {});
    ~QuorlanEvents() override;
    QuorlanEvents(const QuorlanEvents&) = delete;
    QuorlanEvents& operator=(const QuorlanEvents&) = delete;

    // Start-up; false when the store cannot serve (the database open then fails).
    bool initialize(const std::string& dir, bool readOnly);
    void flush();
    // Switches between writable and read-only: the files are flushed and opened again in
    // the new mode. Alarms stay as they are (no start-up resets). False when the store
    // cannot serve in the new mode.
    bool setReadOnly(bool readOnly);
    void closeUntouchedFiles();
    // fdatasync of every record and index file written since the last sync.
    void syncFiles();
    // Stops the threads, flushes twice and closes (or with deleteFiles deletes) every file.
    void destroy(bool deleteFiles);

    HRESULT logEvent(u8 logCode, AleEntry& entry, AleEntry* out, bool keepOut);
    // Steps the cursor; 0 with the record of the entry in entry (released by the caller),
    // or ALE_E_NOMORE.
    HRESULT GetNextEvent(AleEntry& entry, AleCursor& cursor, u8& logCode, bool backwards);

    // AleIndexHost
    AleFile* getWritableAleFile(u16& number) override;
    AleFile* findAleFile(u16 number) override;
    bool findAleEntry(AleHandle handle, u16& number, u32& record) override;
    void RemoveEventNoCookie(u64 time, u16 number, u32 record, u8 logCode) override;

    AleIndexFile* findIndexFileForTime(AleChain& chain, u64 time);
    bool removeFromIndexSet(AleChain& chain, AleHandle handle, bool withRecord);
    bool RegisterArea(const wchar16* path, bool count);
    void UnregisterArea(const wchar16* path, bool count);
    void UpdateAreas(u8 logCode, const AleEntry& alarm);
    static std::u16string formatLastAlarm(const AleEntry& alarm);

    // Numbers of stored transitions, for handing a history query over to its live part.
    // Every transition logEvent stores gets the next number (from 1) under the store lock.
    // While a watch is open, the number of each transition stored is kept under its key
    // (handle, log code, transition time), until no open watch began before it.
    // Opens a watch; the number of the last transition stored so far.
    u64 openHistoryWatch();
    void closeHistoryWatch(u64 sequence);
    // The number of a transition logged while a watch was open, else 0.
    u64 sequenceOf(AleHandle handle, u8 logCode, u64 time);
    size_t watchedTransitions();

    // ---- history queries (events/query_thread.cpp) ----

    // The server lock (an auto-reset event, signalled while free) that DropQueries and the
    // retirement of finished queries take; null where no server is around (tests).
    void setServerLock(wxos::HANDLE lock) { serverLock_ = lock; }
    // Takes over the query, appends it to the query list and wakes the query thread.
    void AddQuery(EventQuery* query);
    // Builds the held live part and the watch of a SUBSCRIBEHISTORY at one cut of the
    // stored order (see events/event_query.h); the caller holds the server lock.
    Subscriber* SubscribeHistoryLive(const EventFilterSpec& spec, u32 aleId, u32 a, u32 b, u32 batchSize,
                                     u32 periodMs, QuorlanSocketReceiver* receiver, u64& liveSequence, u64& watch);
    // UNSUBSCRIBEEVENTS: a history whose live part this removes is cut from it first.
    void UnsubscribeLiveAndHistory(u32 aleId, u32 a, u32 b, QuorlanSocketReceiver* receiver);
    size_t queryCount();
    // ParentBase: the root statistics "message" (slot 0) and "priorityN.active" /
    // "priorityN.unacked" (slots N and 10 + N, N = 1 to 10), served to real-time points.
    bool AddRTPoint(RTPoint* point, const wchar16* member) override;
    void InitializeAccess(RTPoint* point) override;
    void InitializeValue(RTPoint* point) override;
    bool IsWritablePoint(RTPoint* point) override;
    void RemoveRTPoint(RTPoint* point) override;
    const std::u16string* GetAreaName() override { return nullptr; }
    // Pushes every served value (the areas' and the root statistics') to its points.
    void PublishAll();

    // Master index and rebuild.
    bool readMdxFile();
    bool readIndexFiles();
    bool serialize();
    u32 computeFileCRC(bool recordFiles);
    bool reCreateIndexFiles();

    // The bytes of "mdx.mdx" and "areas.dat" as serialize writes them.
    std::string mdxBytes();
    std::string areasBytes();

    // ---- the alarm-and-event protocol (logger thread, alarm links, live subscriptions) ----

    // The server around the store; set before the first request, null in tests without one.
    void setHost(AleHost* host);
    AleHost* host() const { return host_; }
    // Queues one change for the logger thread (a sub-record payload or an internal item).
    void queueLoggerMessage(u8 code, const u8* payload, u32 size, u32 aleId, QuorlanSocketReceiver* receiver);
    // Waits until the logger thread has applied everything queued before the call.
    void waitLoggerIdle();
    // Waits until every reply and push queued so far has been handed to its connection.
    void waitSendsIdle();
    void ProcessLoggerMessage(LoggerMessage& message);
    // A connection went away: its active alarms are reset, its links, queued receivers and
    // logger pairs forgotten. The caller holds the server lock.
    void DropQSR(QuorlanSocketReceiver* receiver);
    // A connection went away: its history queries end. Takes the server lock itself.
    void DropQueries(QuorlanSocketReceiver* receiver);
    // The shared group of an equal filter, or a new one in the list (counted by the list).
    EventFilterGroup* GetFilterGroup(const EventFilterSpec& spec);
    // Builds a live subscriber in the shared group of the filter spec and starts its timer.
    Subscriber* SubscribeEvents(const EventFilterSpec& spec, u32 aleId, u32 a, u32 b, u32 batchSize, u32 periodMs,
                                u8 replyCode, QuorlanSocketReceiver* receiver, bool held = false);
    void UnsubscribeEvents(u32 aleId, u32 a, u32 b, QuorlanSocketReceiver* receiver);
    // Removes and deletes one live subscriber (its connection went away).
    void RemoveLiveSubscriber(Subscriber* subscriber);
    void dropEmptyFilterGroups();
    // Offers one logged transition to every shared group: tested is the stored alarm,
    // pushed the transition as logged. Returns its store-wide sequence number.
    u64 notifyFilterGroups(const AleEntry& tested, const AleEntry& pushed, u8 logCode);
    // The sequence number of the last transition offered to the groups.
    u64 lastSequence() const { return sequence_.load(); }
    void RegisterLogger(u32 aleId, QuorlanSocketReceiver* receiver);
    void UnregisterLogger(u32 aleId, QuorlanSocketReceiver* receiver);
    void unregisterLoggers(QuorlanSocketReceiver* receiver);
    size_t loggerCount();
    size_t alarmLinkCount();
    std::vector<AlarmLink> alarmLinksOf(QuorlanSocketReceiver* receiver);
    size_t filterGroupCount();
    // For tests of the logger's racy windows: called on the logger thread at the named
    // points ("logged": after a transition of a batch was stored, before its link is made).
    static void SetLoggerTestHook(void (*hook)(const char* point));

    // Observers.
    std::recursive_mutex& storeLock() { return storeLock_; }
    EventArea& rootArea() { return rootArea_; }
    u32 statistic(u32 slot) const { return slot < STATISTICS_SLOTS ? counters_[slot] : 0; }
    const std::u16string& lastAlarmText() const { return lastAlarm_; }
    AleChain& indexChain() { return aifs_; }
    AleChain& setChain() { return set_aifs_; }
    AleChain& ackChain() { return ack_aifs_; }
    const std::map<u16, std::unique_ptr<AleFile>>& aleFiles() const { return aleFiles_; }
    u32 aleFileCounter() const { return aleFileCounter_; }
    // 1, 2 or 3: the start-up branch taken (trusted master index, rebuild, new index).
    int startBranch() const { return startBranch_; }
    bool readOnly() const { return readOnly_ != 0; }
    const std::string& dir() const { return dir_; }
    bool threadsRunning() const { return loggerThread_.joinable() && queryThread_.joinable(); }

private:
    struct Worker {
        std::mutex lock;
        std::condition_variable wake;
        bool signalled = false;
        bool stop = false;
        std::thread thread;
    };

    void log(int line, const char* text) const;
    // False when a record file found did not open.
    bool openAleFiles();
    void InactivateAlarms();
    bool CreateIndexFiles();
    void CleanUpIndexFiles();
    // Deletes a trusted master index before the first change after it was written.
    void beginChange();
    AleIndexFile* chainFileForLogging(AleChain& chain, u64 time, HRESULT& hr);
    bool loadIndexFile(u16 type, u16 number, u64 firstTime, u64 lastTime, bool checkTimes);
    // The file of the chain that holds handle, searched by time and then its neighbours.
    AleIndexFile* fileHolding(AleChain& chain, AleHandle handle, i64* position);
    AleChain* chainOf(u16 type);
    void releaseIndex();
    void startWorkers();
    void stopWorker(Worker& w);
    void workerBody(Worker& w);
    bool parseAreas(const std::string& bytes);
    // Pushes the value of a statistics slot to its points.
    void publishSlot(u32 slot);
    void HiddenLoggerThread();
    // Closes every filter group and lets go of the links (the threads have stopped).
    void releaseLive();
    void logBatch(LoggerMessage& m);
    // One entry of a logging batch; link lock held.
    void logBatchEntry(LoggerMessage& m, AleEntry& entry, u32 id1, u32 id2, u8 code, QuorlanSocketReceiver* receiver);
    void acknowledgeAll(const wchar16* area);
    void sendSnapshot(LoggerMessage& m, u32 a, u32 b, const EventFilterSpec& spec);
    void deleteAlarms(LoggerMessage& m, u32 a, u32 b, WireReader& handles, u32 k);
    void archiveAlarms(LoggerMessage& m, u32 a, u32 b, WireReader& entries, u32 k);
    u32 findMatchingEvent(const AleEntry& entry);
    // The receiver of the item being applied, null once its connection dropped (link lock).
    QuorlanSocketReceiver* currentReceiver();
    void sendReply(QuorlanSocketReceiver* receiver, SerialBuffer&& message);

    AleLog log_;
    std::string dir_;
    u8 readOnly_ = 0;
    std::recursive_mutex storeLock_;
    std::map<u16, std::unique_ptr<AleFile>> aleFiles_;
    EventArea rootArea_;
    AleChain aifs_{IFT_IDX};
    AleChain set_aifs_{IFT_SET};
    AleChain ack_aifs_{IFT_ACK};
    u32 aleFileCounter_ = 0;
    AleFile* currentAleFile_ = nullptr;
    std::array<u32, STATISTICS_SLOTS> counters_{};
    std::u16string lastAlarm_;
    std::array<std::vector<RTPoint*>, STATISTICS_SLOTS> slotPoints_;  // not owned
    // A master index on disk describes the files as they are.
    bool mdxValid_ = false;
    // The index may miss a record (a failure between record and index, a repaired or
    // converted record file): no master index is written, so the next start rebuilds.
    bool indexSuspect_ = false;
    int startBranch_ = 0;
    bool destroyed_ = false;
    bool switchingMode_ = false;
    AleSender sender_;
    AleHost* host_ = nullptr;  // the sender once the server's host is set
    LoggerQueue loggerQueue_;
    std::mutex linkLock_;
    AlarmLinkTable links_;
    // The connection of the item the logger applies now, and whether it dropped meanwhile.
    QuorlanSocketReceiver* current_ = nullptr;
    bool currentGone_ = false;
    std::recursive_mutex groupLock_;
    std::vector<EventFilterGroup*> groups_;
    std::atomic<u64> sequence_{0};
    std::mutex loggersLock_;
    std::vector<std::pair<u32, QuorlanSocketReceiver*>> loggers_;
    struct TransitionKey {
        AleHandle handle;
        u8 code;
        u64 time;
        auto operator<=>(const TransitionKey&) const = default;
    };
    void noteTransition(AleHandle handle, u8 logCode, u64 time);
    u64 logSequence_ = 0;
    std::multiset<u64> watches_;
    std::map<TransitionKey, u64> watched_;
    std::deque<std::pair<u64, TransitionKey>> watchedOrder_;
    void QueryThread();
    // One pass over the queries (query-list lock held); true when one of them finished.
    bool queryCycle();
    // Takes the server lock, giving up when the query thread is told to stop.
    bool lockServerForQueries();
    void retireFinishedQueries();
    bool queryStopRequested();
    wxos::HANDLE serverLock_ = nullptr;
    std::mutex queryLock_;
    std::vector<EventQuery*> queries_;
    Worker logger_;
    Worker query_;
    std::thread& loggerThread_ = logger_.thread;
    std::thread& queryThread_ = query_.thread;
};
