// History queries (QUERYEVENTS, and the history part of SUBSCRIBEHISTORY) and the store's
// query thread that drives them.
//
// An EventQuery is a Subscriber of a private filter group: each index entry of its window
// that passes the filter is serialized into the group's queue, and the subscriber sends
// it in pushes of at most its batch size (at its period, at once when a batch is full,
// and the rest when the history ends; all from the query thread), then the final reply: QUERYEVENTS_REPLY (64) with
// 0x8ABC001B at the normal end or the failing code; SUBSCRIBEHISTORY_REPLY (94) only when
// the history part fails (its live part then goes on from the cut all the same).
//
// The hand-over of SUBSCRIBEHISTORY. The live part joins its shared group at the queue's
// tail while the store's alarm-link lock is held. Every transition is stored and offered
// to the groups within one hold of that lock, so the join is an exact cut: the live part
// receives exactly the transitions offered after it, and the store's watch number taken
// in the same hold marks the same cut in the stored order. The history walk passes over
// the entries stored after the cut; once it is exhausted its last pushes go out, and only
// then is the live part's hold released. Every transition thus reaches the client once,
// the ones before the cut in the history pushes (95), the later ones in the live pushes
// (97), as long as they pass the filter on both sides. A transition stored before the cut
// with a time behind the start of the window is in neither, as a plain history query
// would not deliver it either.
//
// Lifetime. Queries live in the store's query list (query-list lock). The query thread
// fetches under that lock only; queries leave the list under the server lock and then
// the query-list lock (retirement, DropQueries, the thread's shutdown), so neither the
// update timer (which calls update under the server lock) nor the thread ever sees a
// query that is gone. The link to the live part is cut under the query-list lock before
// that subscriber can go (UNSUBSCRIBEEVENTS), and the query then ends with 94 and
// 0x8ABC0005.
#pragma once

#include "events/event_filter.h"
#include "events/event_history.h"

class QuorlanEvents;

// The history part ended because its live part was unsubscribed.
constexpr HRESULT ALE_E_LIVE_PART_GONE = WxCode(0x8ABC0005u);

class EventQuery : public Subscriber {
public:
    // group: a new private group (the query holds its only reference). linked: the held
    // live part, or null; liveSequence the group sequence of the cut, watch the store's
    // watch number taken with it.
    EventQuery(QuorlanEvents* store, AleHost* host, u32 aleId, u32 a, u32 b, u32 batchSize, u8 replyCode,
               EventFilterGroup* group, QuorlanSocketReceiver* receiver, HistoryWindow window,
               Subscriber* linked = nullptr, u64 liveSequence = 0, u64 watch = 0);
    ~EventQuery() override;

    // The timer's period elapsed (timer thread, server lock): the pending pushes go out on
    // the query thread at its next cycle, so that every push and the final reply of a
    // query leave from that one thread, in order.
    void update() override { due_ = true; }
    // On the query thread: sends what is pending when the period elapsed (or always).
    void drain(bool always);

    // Reads up to n index entries (matched or not); 0 while the window may hold more, else
    // the status (0x8ABC001B at the end).
    HRESULT Fetch(u32 n);
    // QUERYEVENTS_REPLY, or SUBSCRIBEHISTORY_REPLY for the history part of SUBSCRIBEHISTORY,
    // with the status.
    void SendFinalReply();

    Subscriber* linked() const { return linked_; }
    // Cuts the link to the live part (query-list lock held): the history ends with 94.
    void unlink();
    // Releases the live part's hold after the last history push (query-list lock held).
    void handOver();
    bool history() const { return replyCode() == SUBSCRIBEHISTORY_PUSH; }
    bool finished = false;
    HRESULT status() const { return status_; }

private:
    QuorlanEvents* store_;
    HistoryReader reader_;
    Subscriber* linked_;
    u64 liveSequence_;
    u64 watch_;
    bool watching_;
    HRESULT status_ = S_OK;
    std::atomic<bool> due_{false};
};

// The handlers of QUERYEVENTS (63), SUBSCRIBEHISTORY (93) and UNSUBSCRIBEEVENTS (85, which
// cuts the link of a history to the live part it removes) in the dispatch table.
class AleDispatchTable;
void InstallHistoryHandlers(AleDispatchTable& table);
