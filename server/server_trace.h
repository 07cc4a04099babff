// ServerTrace: the server's shared object for one open trace name of one database. Every
// connection that opens the trace name shares it; it counts those opens, holds the one
// writer of the trace (the connection allowed to write), the writer's logger cookie and the
// logger state last sent to it, and answers the trace-level requests over the stored trace.
//
// Trace-level requests (little-endian, packed). Every request starts with the 13-byte
// request header [u32 id][u8 code][u32 server handle][u32 trace handle]; its payload starts
// at offset 13. A reply is [u32 id][u8 code + 1][u8 0] and its payload; an error reply is
// the 10 bytes [u32 id][u8 code + 1][u8 1][u32 result]. "Writer only" requests from any
// other connection get E_INVALIDARG.
//
//   code  request               payload from 13                 reply payload
//   9     TRACEWRITE            [u32 loggerCookie]              -
//   11    RELEASEWRITER         - (writer only)                 -
//   13    GETTRACEINFO          u32 flags (>= 17 bytes)         trace info
//   15    SETTRACEINFO          u32 flags, fields (writer)      u32 flags
//   21    ENUMERATEMETABLOCKS   -                               metablock list
//   23    GETPAGEBYINDEX        u32 metablockKey, u32 page      u16 length, page bytes
//   27    WRITE                 opcode stream (writer only)     -
//   31    GETINITIALPAGE        - (writer only)                 InitialPageInfo
//   17    SUBSCRIBE             see ProcessSubscribe            snapshot body
//   83    UNSUBSCRIBE           - (ends one subscription)       -
//   any other code: E_INVALIDARG.
//
// Trace info, after the u32 flags, the fields whose flag is set, in this order: 0x10 u32
// disk usage, 0x20 i64 first time, 0x40 i64 last time, 0x02 u64 attribute, 0x04 u64
// lifespan (FILETIME units, 0 = for ever), 0x80 u32 trace key, 0x100 the name as one packed
// string block (buffer form), 0x200 one byte (read, not used). GETTRACEINFO answers 0x20,
// 0x40, 0x02, 0x04, 0x80 and 0x100; SETTRACEINFO accepts 0x02, 0x04, 0x100 and 0x200.
//
// Metablock list: u16 count, then per metablock in MetablockLess order: u32 flags, then when
// set 0x01 u32 key, 0x02 u32 lowest page number, 0x04 u32 highest page number, 0x08 i64
// first time, 0x10 i64 last time, (0x20 no data: the trace's current metablock), 0x40 u32 n
// and n page entries [u32 7][u32 pageNumber][i64 first][i64 last]. A metablock without pages
// carries 0x01 only.
//
// InitialPageInfo: u32 flags, then when set 0x01 i64 last time of the current metablock,
// 0x02 u32 its key, 0x04 u16 offset past the last record of the current page, 0x08 u16
// record count, 0x10 i64 first time of the page, 0x20 u16 first tie, 0x40 i64 0 and 0x80
// u16 0 (no current page), 0x200 the last value [u8 quality][i64 time][u32 auxWord] and then
// 0x400 an 8-byte numeric value or 0x800 a u8 logical value. 0x100 (no current page) and
// 0x1000 (last value without value) carry no data.
//
// WRITE opcodes, one byte B each, from offset 13 to the end of the message:
//   1  start a new metablock, then as 2
//   2  start the next page of the current metablock; the last value is dropped
//   3, 4, 6  last value [B][u8 quality][i64 time][u32 auxWord], then for 3 an 8-byte numeric
//      value and for 4 a u8 logical value (non-zero = true); 6 has none
//   5  nothing
//   other: B & 0x7F page writes follow, each [u16 offsetInPage][u16 length][length bytes]
//
// Logger-state push, 6 bytes, to the writer: [u32 loggerCookie][u8 121][u8 state]: 1 while
// readers asked for live data within the lease, 0 once the lease ran out.
//
// Threading and ownership: a ServerTrace has no lock of its own. Every call, from a
// connection's request thread, the lease thread or the update timer, is made under the lock
// of the database server object that holds it, and replies and pushes are sent under that
// lock. The server object owns its server traces and deletes them (when the lock count
// reaches 0, or when the database closes, also under its lock); a ServerTrace never deletes
// itself. The stored trace belongs to the database's trace catalogue and outlives the
// ServerTrace. The writer is a plain pointer to the connection's receiver: the server object
// must call DropConnection for a connection before that connection's receiver can go away,
// which it does when the connection lets go of the database; the per-connection open counts
// are keyed by the same pointer and go with it.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/serial_buffer.h"
#include "platform/os/wintypes.h"
#include "server/update_timer.h"

class QuorlanSocketReceiver;
class SerialBuffer;

namespace quorlan {

class Thread;
struct TraceInfo;

constexpr HRESULT QUORLAN_E_WRITER_EXISTS = WxCode(0x8ABC0018u);
constexpr HRESULT QUORLAN_E_ARCHIVE_COPY = WxCode(0x8ABC0163u);
constexpr HRESULT QUORLAN_E_NO_METABLOCK = WxCode(0x8ABC001Bu);

// One SUBSCRIBE. A permanent one (cookie != 0) is owned by its ServerTrace and is the cookie
// the update timer hands back; receiver is the subscribing connection (set while permanent).
// The position is what the subscriber has: the page pageNumber of the metablock
// metablockKey (0 = none yet), pageLength bytes of it; recordOffset is the live page's last
// record offset and lastValueTime the last value's time when the last push was built.
struct TraceSubscription : SubscriptionRecordBase {
    u32 period = 0;
    u32 cookie = 0;
    u32 metablockKey = 0;
    u32 pageNumber = 0;
    u16 pageLength = 0;
    u16 recordOffset = 0;
    i64 lastValueTime = 0;
    bool lostLogged = false;  // "position lost" was logged once
};

// Where a server trace writes its operation log: the database's event log, module
// "servertrace", priority 1. line is the source line of the entry.
using ServerTraceLog = std::function<void(int line, const char* text)>;
// Whether the log would keep such an entry; without one every entry is built and passed on.
using ServerTraceLogWanted = std::function<bool()>;

class ServerTrace final : public subbase {
public:
    // Number of lease ticks a sent logger state 1 lasts.
    static constexpr u32 LEASE_TICKS = 2;

    // Over an opened stored trace; name is the trace URL as the client gave it. Lock count
    // 0, no writer, no cookie, logger states 0, lease 0.
    ServerTrace(Thread* thread, std::u16string name, ServerTraceLog log = {}, ServerTraceLogWanted wanted = {});
    ~ServerTrace() override;
    ServerTrace(const ServerTrace&) = delete;
    ServerTrace& operator=(const ServerTrace&) = delete;

    // One more open by a connection (NEWTRACE, MULTIPLE_NEWTRACE). asWriter with a writer
    // already there, the receiver's own connection included, gives QUORLAN_E_WRITER_EXISTS
    // and changes nothing; otherwise the
    // receiver becomes the writer when asWriter is set, the lock count grows by one and so
    // does the number of opens counted for the receiver.
    HRESULT open(bool asWriter, QuorlanSocketReceiver* receiver);
    // A release of one open (RELEASETRACE): the receiver stops being the writer if it was,
    // the lock count drops by one, and one of the receiver's own opens, if it has one left.
    // Returns the remaining count; at 0 the caller deletes the object.
    u32 close(QuorlanSocketReceiver* receiver);
    // Gives up only the writer role of the receiver and the open that came with it. Returns
    // the remaining lock count; at 0 the caller deletes the object.
    u32 DropLoggerIfNeeded(QuorlanSocketReceiver* receiver);
    // The receiver's connection let go of the database: each of its opens is released as
    // its RELEASETRACE would release it, and a writer role it holds without any open is
    // given up; the other connections' opens stay. Returns the remaining lock count; at 0
    // the caller deletes the object.
    u32 DropConnection(QuorlanSocketReceiver* receiver);
    // The opens the receiver holds now (its handle of this trace is good while nonzero).
    u32 opensOf(QuorlanSocketReceiver* receiver) const;

    // Answers one trace-level request (the code at offset 4 of a message of at least 13
    // bytes): exactly one reply or error reply leaves through the receiver. The request
    // buffer may be reused for the error reply.
    void ProcessMessage(SerialBuffer& request, QuorlanSocketReceiver* receiver);

    // SUBSCRIBE (17, 35 bytes): answers at once with the snapshot body (code 18) of what the
    // subscriber lacks since its position, RESYNC (115) when the position or the check key
    // is not found, 0x8ABC001B when no metablock with pages lies from the position on and
    // E_INVALIDARG for a short request. With a non-zero cookie the subscription stays and
    // is registered with the timer at its period. Every SUBSCRIBE asks the writer for live
    // data. Exactly one reply leaves through the receiver.
    //
    // Snapshot body, after [u32 id or cookie][u8 18 or 81][u8 0]:
    //   u16 serverPageLength: used length of the subscriber's page now (0 without position)
    //   u16 m, m metablock entries in ascending key, from the subscriber's metablock on:
    //     u32 flags 0x5F (0x7F the current metablock), u32 key, u32 lowest page number,
    //     u32 highest page number, i64 firstTime, i64 lastTime, u32 n and n page entries
    //     [u32 7][u32 pageNumber][i64 first][i64 last] for every number from the start page
    //     (the subscriber's page in its own metablock, else the lowest) to the highest; a
    //     missing number carries the last time of the page before it
    //   u16 liveLength, the live page's bytes from its slot start (0 when there is no live
    //     page or the subscriber already has all of it)
    //   last value: u8 5 (none), or u8 kind (3 numeric, 4 logical, 6 no value), u8 quality,
    //     i64 time, then an 8-byte numeric value (3) or a u8 logical value (4)
    void ProcessSubscribe(SerialBuffer& request, UpdateTimer* timer, QuorlanSocketReceiver* receiver);
    // Appends the metablock entries of the snapshot body; false (nothing appended) when no
    // metablock qualifies. At most 65535 metablocks are listed; every count equals the
    // entries that follow it.
    bool PartiallyEnumerateMetablocks(const TraceSubscription& subscription, SerialBuffer& out);
    // The timer's call for one permanent subscription: pushes SUBSCRIPTION_UPDATE (81) under
    // its cookie when something changed since the last push, and moves its position.
    void update(SubscriptionRecordBase* cookie) override;
    // Ends the first permanent subscription of the receiver; returns the number left.
    u32 RemoveSubscriber(QuorlanSocketReceiver* receiver) override;
    size_t subscriptionCount() const { return subscriptions_.size(); }

    // Applies the attribute and lifespan of the record, under their flags, to the stored
    // trace (NEWTRACE after an open) and marks the catalogue dirty. Other fields of the
    // record are not applied.
    void SetTraceInfo(const TraceInfo& info);

    // Called after a SETTRACEINFO renamed the stored trace, with name() already the new name,
    // so that the server files the trace under it (a later open of the old name must not find
    // this trace).
    using RenameHook = std::function<void(ServerTrace& trace, const std::u16string& oldName)>;
    void SetRenameHook(RenameHook hook) { renamed_ = std::move(hook); }
    // Called when a lease starts (the lease count leaves 0), so that the server ticks only
    // the traces that hold one.
    using LeaseHook = std::function<void(ServerTrace& trace)>;
    void SetLeaseHook(LeaseHook hook) { leaseStarted_ = std::move(hook); }

    // The writer's logger cookie (MULTIPLE_NEWTRACE's trailing cookies, TRACEWRITE): sets the
    // cookie, clears the state last sent and calls NotifyLogger.
    void SetLoggerCookie(u32 cookie);
    // Sends the wanted logger state to the writer when it differs from the one last sent
    // (and a writer and a cookie exist); while the state sent is 1 the lease is renewed.
    void NotifyLogger();
    // A reader asked for live data (a subscription): wanted state 1, then NotifyLogger.
    void WantLiveData();
    // One tick of the database's lease thread: counts the lease down; when it reaches 0 the
    // wanted state drops to 0 and NotifyLogger tells the writer.
    void LeaseTick();

    // One step of archiving this trace into destination (a trace of another database):
    // copies at most maxPages pages of the time window [startTime, endTime] (0 = open
    // end), from the page pageNumber of the metablock metablockKey on (0 and 0: from the
    // start), into the destination metablock of the same identity, made archived when
    // missing. With destructive, each copied page that lies wholly in the window is freed
    // here, except the last page of a metablock that is not archived (its writer may still
    // add to it). On return metablockKey and pageNumber say where the next step goes on;
    // metablockKey 0 means the trace is done. examined grows by one for every page of the
    // window worked on, copied for every one present in the destination afterwards. A
    // page that cannot be copied gives 0x8ABC0163 (the step stops there); maxPages 0 gives
    // E_INVALIDARG. Both traces' catalogues are marked dirty.
    HRESULT Archive(ServerTrace& destination, i64 startTime, i64 endTime, bool destructive,
                    u32& metablockKey, u32& pageNumber, u32 maxPages, u32& examined, u32& copied);

    u32 lockCount() const { return lockCount_; }
    QuorlanSocketReceiver* writer() const { return writer_; }
    bool hasWriter() const { return writer_ != nullptr; }
    u32 loggerCookie() const { return loggerCookie_; }
    u8 loggerStateSent() const { return fLoggerState_flag_; }
    u8 wantedLoggerState() const { return wantedLoggerState_; }
    u32 leaseCount() const { return leaseCount_; }
    const std::u16string& name() const { return name_; }
    Thread* thread() const { return thread_; }

private:
    void log(int line, const char* text) const;
    // "ProcessMessage: <step> <name of the request>".
    void logStep(int line, const char* step, u8 code) const;
    void markDirty();
    void forgetOneOpen(QuorlanSocketReceiver* receiver);
    void traceWrite(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void releaseWriter(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void getTraceInfo(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void setTraceInfo(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void enumerateMetablocks(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void getPageByIndex(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void write(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void getInitialPage(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void unsubscribe(SerialBuffer& request, QuorlanSocketReceiver* receiver);
    void appendLiveAndLastValue(const TraceSubscription& subscription, SerialBuffer& out);
    // The push body after its header for the subscription, its position moved; false when
    // nothing is to be sent (lost: its page is gone).
    bool buildUpdate(TraceSubscription* subscription, SerialBuffer& push, bool& lost);

    u32 lockCount_ = 0;
    // The opens counted per connection (an in-process caller such as archiving under null);
    // a receiver is listed while it has at least one.
    std::map<QuorlanSocketReceiver*, u32> opensBy_;
    std::u16string name_;
    QuorlanSocketReceiver* writer_ = nullptr;
    u32 loggerCookie_ = 0;
    u8 fLoggerState_flag_ = 0;
    u8 wantedLoggerState_ = 0;
    u32 leaseCount_ = 0;
    Thread* thread_;
    ServerTraceLog log_;
    ServerTraceLogWanted logWanted_;
    RenameHook renamed_;
    LeaseHook leaseStarted_;
    UpdateTimer* updateTimer_ = nullptr;  // set while permanent subscriptions exist
    std::list<std::unique_ptr<TraceSubscription>> subscriptions_;
    struct SubscriptionPosition {
        u32 metablockKey = 0;
        u32 pageNumber = 0;
        u16 pageLength = 0;
        u16 recordOffset = 0;
        i64 lastValueTime = 0;
        bool operator==(const SubscriptionPosition&) const = default;
    };
    // The last update built in the current timer pass.
    struct {
        u64 pass = 0;
        SubscriptionPosition before, after;
        bool sends = false;
        bool lost = false;
        SerialBuffer body;
    } passCache_;
};

}  // namespace quorlan
