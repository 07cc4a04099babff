#include "events/event_query.h"

#include "core/serial_buffer.h"
#include "events/ale_protocol.h"
#include "events/quorlan_events.h"

EventQuery::EventQuery(QuorlanEvents* store, AleHost* host, u32 aleId, u32 a, u32 b, u32 batchSize, u8 replyCode,
                       EventFilterGroup* group, QuorlanSocketReceiver* receiver, HistoryWindow window,
                       Subscriber* linked, u64 liveSequence, u64 watch)
    : Subscriber(host, aleId, a, b, batchSize, replyCode, group, receiver),
      store_(store),
      reader_(*store, window, linked != nullptr, watch),
      linked_(linked),
      liveSequence_(liveSequence),
      watch_(watch),
      watching_(linked != nullptr) {}

EventQuery::~EventQuery() {
    if (watching_) store_->closeHistoryWatch(watch_);
}

HRESULT EventQuery::Fetch(u32 n) {
    if (status_ < 0) return status_;
    EventFilterGroup* g = group();
    if (!g) return status_ = E_FAIL;
    const HRESULT hr = reader_.fetch(n, [&](const AleEntry& entry, u8 code, const AleCursor&) {
        g->Match(entry, entry, code);
    });
    // A failure of the walk ends the query with it, like the end of the window does.
    if (hr < 0) status_ = hr;
    return status_;
}

void EventQuery::drain(bool always) {
    if (due_.exchange(false) || always) Subscriber::update();
}

void EventQuery::SendFinalReply() {
    SerialBuffer reply;
    BuildAleStatusReply(reply, aleId(), history() ? SUBSCRIBEHISTORY_REPLY : QUERYEVENTS_REPLY, a(), b(), status_);
    Send(reply);
}

void EventQuery::unlink() {
    if (!linked_) return;
    linked_ = nullptr;
    if (status_ >= 0) status_ = ALE_E_LIVE_PART_GONE;
}

void EventQuery::handOver() {
    if (!linked_) return;
    // The live queue holds only what was offered after the cut; the sequence mark passes
    // over anything at or before it all the same. What waited goes at the live part's
    // next period or full batch, from its own timer, so its pushes stay in order.
    linked_->ReleaseHold(0, liveSequence_);
    linked_ = nullptr;
    if (watching_) {
        watching_ = false;
        store_->closeHistoryWatch(watch_);
    }
}

// ---- the sub-records ----

namespace {

// Without a store nothing can be served: the query ends at once with E_NOTIMPL.
void refuse(AleRequest& r, u8 code, u32 a, u32 b) {
    SerialBuffer reply;
    BuildAleStatusReply(reply, r.aleId, code, a, b, E_NOTIMPL);
    r.Reply(std::move(reply));
}

// 63: reserved, a, b, u64 start, u64 end (0: open), u32 flags (bit 0: newest first),
// batch size, period ms, spec.
bool queryEvents(AleRequest& r, WireReader& in) {
    u32 reserved = 0, a = 0, b = 0, flags = 0, batch = 0, period = 0;
    u64 start = 0, end = 0;
    EventFilterSpec spec;
    if (!in.u32v(reserved) || !in.u32v(a) || !in.u32v(b) || !in.u64v(start) || !in.u64v(end) || !in.u32v(flags) ||
        !in.u32v(batch) || !in.u32v(period) || !ReadEventFilterSpec(in, spec))
        return false;
    QuorlanEvents* store = r.store;
    if (!store) {
        refuse(r, QUERYEVENTS_REPLY, a, b);
        return true;
    }
    auto* query = new EventQuery(store, store->host(), r.aleId, a, b, batch, QUERYEVENTS_PUSH,
                                 new EventFilterGroup(spec), r.receiver, HistoryWindow{start, end, (flags & 1) != 0});
    // Registered with the timer before the thread can retire it: both happen under the
    // server lock, which the caller holds.
    query->StartTimer(period);
    store->AddQuery(query);
    return true;
}

// 93: reserved, a, b, u64 start, batch size, period ms, spec. History oldest first from
// the start with an open end, then live.
bool subscribeHistory(AleRequest& r, WireReader& in) {
    u32 reserved = 0, a = 0, b = 0, batch = 0, period = 0;
    u64 start = 0;
    EventFilterSpec spec;
    if (!in.u32v(reserved) || !in.u32v(a) || !in.u32v(b) || !in.u64v(start) || !in.u32v(batch) || !in.u32v(period) ||
        !ReadEventFilterSpec(in, spec))
        return false;
    QuorlanEvents* store = r.store;
    if (!store) {
        refuse(r, SUBSCRIBEHISTORY_REPLY, a, b);
        return true;
    }
    u64 liveSequence = 0, watch = 0;
    Subscriber* live = store->SubscribeHistoryLive(spec, r.aleId, a, b, batch, period, r.receiver, liveSequence, watch);
    auto* query = new EventQuery(store, store->host(), r.aleId, a, b, batch, SUBSCRIBEHISTORY_PUSH,
                                 new EventFilterGroup(spec), r.receiver, HistoryWindow{start, 0, false}, live,
                                 liveSequence, watch);
    query->StartTimer(period);
    store->AddQuery(query);
    return true;
}

// 85: reserved, a, b.
bool unsubscribeEvents(AleRequest& r, WireReader& in) {
    u32 reserved = 0, a = 0, b = 0;
    if (!in.u32v(reserved) || !in.u32v(a) || !in.u32v(b)) return false;
    if (r.store) r.store->UnsubscribeLiveAndHistory(r.aleId, a, b, r.receiver);
    return true;
}

}  // namespace

void InstallHistoryHandlers(AleDispatchTable& t) {
    t.Register(QUERYEVENTS_REQUEST, queryEvents, "QUERYEVENTS_REQUEST");
    t.Register(SUBSCRIBEHISTORY_REQUEST, subscribeHistory, "SUBSCRIBEHISTORY_REQUEST");
    t.Register(UNSUBSCRIBEEVENTS_REQUEST, unsubscribeEvents, "UNSUBSCRIBEEVENTS_REQUEST");
}
