// The store's side of live subscriptions: the list of shared filter groups, the
// subscribers in them, the offer of every logged transition, and the logger list.
#include <algorithm>

#include "events/quorlan_events.h"

// A linear search lets equal filters share one group. The AddRef on a new group stands for its
// place in groups_ and is paired with the Release where the group leaves that list. The caller
// gets no reference of its own, so it must hold groupLock_, which is recursive, until a subscriber
// has joined.
EventFilterGroup* QuorlanEvents::GetFilterGroup(const EventFilterSpec& spec) {
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    for (EventFilterGroup* group : groups_)
        if (group->SameFilter(spec)) return group;
    auto* group = new EventFilterGroup(spec);
    group->AddRef();
    groups_.push_back(group);
    return group;
}

Subscriber* QuorlanEvents::SubscribeEvents(const EventFilterSpec& spec, u32 aleId, u32 a, u32 b, u32 batchSize,
                                           u32 periodMs, u8 replyCode, QuorlanSocketReceiver* receiver, bool held) {
    Subscriber* s = nullptr;
    {
        // The group cannot be dropped as empty between its look-up and the join.
        std::lock_guard<std::recursive_mutex> g(groupLock_);
        EventFilterGroup* group = GetFilterGroup(spec);
        s = new Subscriber(host_, aleId, a, b, batchSize, replyCode, group, receiver);
        // Held before groupLock_ is released: notifyFilterGroups needs the same lock, so it cannot
        // offer a transition to the new subscriber first.
        if (held) s->Hold();
    }
    s->StartTimer(periodMs);
    return s;
}

// Ends one subscription, the first that matches; an unknown one changes nothing.
void QuorlanEvents::UnsubscribeEvents(u32 aleId, u32 a, u32 b, QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        EventFilterGroup* group = *it;
        Subscriber* s = group->FindSubscriber(aleId, a, b, receiver);
        if (!s) continue;
        s->RemoveSubscriber();
        delete s;
        if (group->Count() == 0) {
            // The erase invalidates the iterator, so the loop must end with the return below; the
            // group pointer was copied out and still serves for the Release.
            groups_.erase(it);
            group->Release();
        }
        return;
    }
}

// An emptied group stays in groups_ until dropEmptyFilterGroups runs or a subscriber with the same
// filter joins it. As groups_ itself is unchanged, a loop over it on the same thread keeps its
// iterators.
void QuorlanEvents::RemoveLiveSubscriber(Subscriber* subscriber) {
    if (!subscriber) return;
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    subscriber->RemoveSubscriber();
    delete subscriber;
}

void QuorlanEvents::dropEmptyFilterGroups() {
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    for (auto it = groups_.begin(); it != groups_.end();) {
        if ((*it)->Count() == 0) {
            (*it)->Release();
            it = groups_.erase(it);
        } else {
            ++it;
        }
    }
}

u64 QuorlanEvents::notifyFilterGroups(const AleEntry& tested, const AleEntry& pushed, u8 logCode) {
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    // Counted under groupLock_, so groups see transitions in ascending sequence. With sequence_ at
    // 5, every group gets 6 and 6 is returned; a number is used up even when there are no groups.
    const u64 sequence = ++sequence_;
    for (EventFilterGroup* group : groups_) group->Match(tested, pushed, logCode, sequence);
    return sequence;
}

size_t QuorlanEvents::filterGroupCount() {
    std::lock_guard<std::recursive_mutex> g(groupLock_);
    return groups_.size();
}

void QuorlanEvents::RegisterLogger(u32 aleId, QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::mutex> g(loggersLock_);
    // Duplicates are kept: a pair registered twice needs two UnregisterLogger calls, while
    // unregisterLoggers removes all entries of a connection at once.
    loggers_.emplace_back(aleId, receiver);
}

void QuorlanEvents::UnregisterLogger(u32 aleId, QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::mutex> g(loggersLock_);
    auto it = std::find(loggers_.begin(), loggers_.end(), std::make_pair(aleId, receiver));
    if (it != loggers_.end()) loggers_.erase(it);
}

void QuorlanEvents::unregisterLoggers(QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::mutex> g(loggersLock_);
    std::erase_if(loggers_, [&](const auto& p) { return p.second == receiver; });
}

size_t QuorlanEvents::loggerCount() {
    std::lock_guard<std::mutex> g(loggersLock_);
    return loggers_.size();
}
