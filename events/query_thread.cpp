// The store's query list and the query thread that drives every history query.
//
// The thread cycles while queries exist: under the query-list lock, three index entries
// of each query per cycle; a query whose walk ended sends what is pending and then its
// final reply (or hands over to its live part). Finished queries leave the list under the
// server lock and the query-list lock, which the thread takes only in a cycle where some
// query finished, so a running query never holds up the rest of the database.
#include <algorithm>

#include "events/event_query.h"
#include "events/quorlan_events.h"

namespace {
constexpr u32 ENTRIES_PER_CYCLE = 3;
constexpr u32 SERVER_LOCK_POLL_MS = 20;
}  // namespace

void QuorlanEvents::AddQuery(EventQuery* query) {
    {
        std::lock_guard<std::mutex> q(queryLock_);
        queries_.push_back(query);
    }
    {
        std::lock_guard<std::mutex> g(query_.lock);
        query_.signalled = true;
    }
    query_.wake.notify_all();
}

size_t QuorlanEvents::queryCount() {
    std::lock_guard<std::mutex> q(queryLock_);
    return queries_.size();
}

Subscriber* QuorlanEvents::SubscribeHistoryLive(const EventFilterSpec& spec, u32 aleId, u32 a, u32 b, u32 batchSize,
                                                u32 periodMs, QuorlanSocketReceiver* receiver, u64& liveSequence,
                                                u64& watch) {
    // Every transition is stored and offered to the groups within one hold of the link
    // lock: holding it here makes the join, the group sequence and the watch one cut.
    std::lock_guard<std::mutex> cut(linkLock_);
    Subscriber* live = SubscribeEvents(spec, aleId, a, b, batchSize, periodMs, SUBSCRIBEHISTORY_LIVE_PUSH, receiver,
                                       true);
    liveSequence = lastSequence();
    watch = openHistoryWatch();
    return live;
}

void QuorlanEvents::UnsubscribeLiveAndHistory(u32 aleId, u32 a, u32 b, QuorlanSocketReceiver* receiver) {
    // Query list, then group list: the order every other path takes them in.
    std::lock_guard<std::mutex> q(queryLock_);
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    Subscriber* gone = nullptr;
    for (EventFilterGroup* group : groups_)
        if ((gone = group->FindSubscriber(aleId, a, b, receiver)) != nullptr) break;
    if (!gone) return;
    for (EventQuery* query : queries_)
        if (query->linked() == gone) query->unlink();
    // The same search under the same hold removes the same subscriber.
    UnsubscribeEvents(aleId, a, b, receiver);
}

void QuorlanEvents::DropQueries(QuorlanSocketReceiver* receiver) {
    if (serverLock_) wxos::WaitForSingleObject(serverLock_, wxos::INFINITE);
    std::vector<EventQuery*> gone;
    {
        std::lock_guard<std::mutex> q(queryLock_);
        for (EventQuery* query : queries_)
            if (query->receiver() == receiver) {
                query->RemoveSubscriber();
                gone.push_back(query);
            }
        std::erase_if(queries_, [&](EventQuery* query) { return query->receiver() == receiver; });
    }
    if (serverLock_) wxos::SetEvent(serverLock_);
    for (EventQuery* query : gone) delete query;
}

bool QuorlanEvents::queryStopRequested() {
    std::lock_guard<std::mutex> g(query_.lock);
    return query_.stop;
}

bool QuorlanEvents::lockServerForQueries() {
    if (!serverLock_) return true;
    while (wxos::WaitForSingleObject(serverLock_, SERVER_LOCK_POLL_MS) != wxos::WAIT_OBJECT_0)
        if (queryStopRequested()) return false;
    return true;
}

bool QuorlanEvents::queryCycle() {
    bool finishedSome = false;
    for (EventQuery* query : queries_) {
        if (query->finished) continue;
        const HRESULT hr = query->Fetch(ENTRIES_PER_CYCLE);
        if (hr >= 0) {
            query->drain(false);
            continue;
        }
        query->drain(true);  // the last pushes of the history
        if (hr == ALE_E_NOMORE && query->linked()) {
            query->handOver();
        } else {
            query->SendFinalReply();
            // A failed history still lets its live part go on from the cut: held, it would
            // keep every later transition queued for ever.
            query->handOver();
        }
        query->finished = true;
        finishedSome = true;
    }
    return finishedSome;
}

void QuorlanEvents::retireFinishedQueries() {
    if (!lockServerForQueries()) return;  // stopping: the shutdown takes them
    std::vector<EventQuery*> gone;
    {
        std::lock_guard<std::mutex> q(queryLock_);
        for (EventQuery* query : queries_)
            if (query->finished) {
                query->RemoveSubscriber();
                gone.push_back(query);
            }
        std::erase_if(queries_, [](EventQuery* query) { return query->finished; });
    }
    if (serverLock_) wxos::SetEvent(serverLock_);
    for (EventQuery* query : gone) delete query;
}

void QuorlanEvents::QueryThread() {
    for (bool stop = false; !stop;) {
        {
            std::unique_lock<std::mutex> g(query_.lock);
            query_.wake.wait(g, [&] { return query_.signalled || query_.stop; });
            query_.signalled = false;
            if (query_.stop) break;
        }
        for (;;) {
            bool any = false, finishedSome = false;
            {
                std::lock_guard<std::mutex> q(queryLock_);
                any = !queries_.empty();
                if (any) finishedSome = queryCycle();
            }
            if (!any) break;
            if (finishedSome) retireFinishedQueries();
            if (queryStopRequested()) {
                stop = true;
                break;
            }
        }
    }
    // Shutdown: every query left goes, under the server lock like any other removal.
    {
        std::lock_guard<std::mutex> q(queryLock_);
        if (queries_.empty()) return;
    }
    if (serverLock_) wxos::WaitForSingleObject(serverLock_, wxos::INFINITE);
    std::vector<EventQuery*> gone;
    {
        std::lock_guard<std::mutex> q(queryLock_);
        gone.swap(queries_);
        for (EventQuery* query : gone) query->RemoveSubscriber();
    }
    if (serverLock_) wxos::SetEvent(serverLock_);
    for (EventQuery* query : gone) delete query;
}
