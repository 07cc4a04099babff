/*
 * Fans each event that passes a filter out to the group's subscribers through one shared queue.
 * PushEvent encodes the entry once, stores the blob and notifies each subscriber, which takes full
 * batches with TakeBatch and delivers them; update also sends a batch that is not full. The queue
 * holds one copy of a blob and a position per subscriber, and drops blobs that the slowest
 * position has passed. Locks nest in the order group, subscriber, queue, so code holding a later
 * one must not ask for an earlier one. Each subscriber holds a reference on its group, which
 * deletes itself with the last one.
 */
#include "events/event_filter.h"

#include <algorithm>

#include "core/little_endian.h"
#include "core/serial_buffer.h"
#include "events/ale_host.h"

// ---- EventQueue ----

void EventQueue::Push(std::string blob, u64 sequence) {
    const AleHandle h = EventBlobHandle(reinterpret_cast<const u8*>(blob.data()), blob.size());
    std::lock_guard<std::mutex> g(lock_);
    // The queue is empty at this point, so base_ advances just as if the blob had been stored and
    // dropped at once.
    if (positions_.empty() && !keepAll_) {
        // Nobody would ever read it.
        base_ += 1;
        return;
    }
    nodes_.push_back(Node{std::move(blob), h, sequence});
}

void EventQueue::KeepEverything() {
    std::lock_guard<std::mutex> g(lock_);
    keepAll_ = true;
}

void EventQueue::Join(const Subscriber* s) {
    std::lock_guard<std::mutex> g(lock_);
    // Positions are absolute: base_ is that of the first stored node. With base_ 10 and three
    // nodes the subscriber joins at 13, so it gets only what is pushed later.
    positions_[s] = base_ + nodes_.size();
}

void EventQueue::ReleaseCursor(const Subscriber* s) {
    std::lock_guard<std::mutex> g(lock_);
    positions_.erase(s);
    compact();
}

u64 EventQueue::Pending(const Subscriber* s) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = positions_.find(s);
    if (it == positions_.end()) return 0;
    return base_ + nodes_.size() - it->second;
}

size_t EventQueue::Size() {
    std::lock_guard<std::mutex> g(lock_);
    return nodes_.size();
}

// The caller holds lock_. With no positions left, least is the end of the queue and everything is
// dropped. Moving base_ along with each removal keeps the other positions valid.
void EventQueue::compact() {
    u64 least = base_ + nodes_.size();
    for (const auto& [s, pos] : positions_) least = std::min(least, pos);
    while (base_ < least && !nodes_.empty()) {
        nodes_.pop_front();
        ++base_;
    }
    if (nodes_.empty()) base_ = least;
}

// The caller holds the subscriber's lock, as its hold and resume fields are used here. A result of
// 0 means no position, a hold, or that only skipped blobs were waiting; out is then empty.
u32 EventQueue::TakeBatch(Subscriber& s, SerialBuffer& out) {
    out.Reset();
    std::lock_guard<std::mutex> g(lock_);
    auto it = positions_.find(&s);
    if (it == positions_.end() || s.held_) return 0;
    u64 pos = it->second;
    const u64 end = base_ + nodes_.size();
    const u32 budget = std::clamp<u32>(s.batch_, 1, ALE_MAX_BATCH);
    u32 taken = 0;
    u64 bytes = 0;
    // Only a move of the lowest position can free nodes, so compact is spared for the other
    // readers. This has to be worked out before the position changes.
    const bool wasLeast = [&] {
        for (const auto& [other, p] : positions_)
            if (p < pos) return false;
        return true;
    }();
    while (pos < end && taken < budget) {
        const Node& n = nodes_[pos - base_];
        // After a hold, blobs at or below either marker are passed over. The first one beyond them
        // clears both markers: with resumeAfter_ 50, handles 49 and 50 are skipped, 51 is sent,
        // and a later 48 is sent too.
        if (s.resumeAfter_ != 0 || s.resumeAfterSequence_ != 0) {
            const bool behind = (s.resumeAfter_ != 0 && n.handle <= s.resumeAfter_) ||
                                (s.resumeAfterSequence_ != 0 && n.sequence <= s.resumeAfterSequence_);
            if (behind) {
                ++pos;
                continue;
            }
            s.resumeAfter_ = 0;
            s.resumeAfterSequence_ = 0;
        }
        // The first blob is taken whatever its size; otherwise one larger than the limit would
        // block the subscriber for good.
        if (taken > 0 && bytes + n.blob.size() > ALE_MAX_PUSH_BYTES) break;
        if (taken == 0) {
            StartAleReply(out, s.aleId_, s.replyCode_, s.a_, s.b_);
            out.AppendLE<u32>(0);
        }
        out.Append(n.blob.data(), static_cast<u32>(n.blob.size()));
        bytes += n.blob.size();
        ++taken;
        ++pos;
    }
    // Stored even when nothing was taken, so that skipped blobs are not looked at again.
    it->second = pos;
    if (taken > 0) {
        u8 count[4];
        StoreLE<u32>(count, taken);
        out.WriteAt(ALE_BLOB_COUNT_OFFSET, count, 4);
    }
    if (wasLeast) compact();
    return taken;
}

// Copies the stored blobs into as many messages as needed without moving any position. With
// maxBytes 100 and blobs of 60, 50 and 30 bytes, the first message holds 60 and the second 50 and
// 30. A larger blob travels alone, and an empty queue gives no message.
std::vector<SerialBuffer> EventQueue::WriteAll(u32 aleId, u32 a, u32 b, u8 code, u32 maxBytes) {
    std::vector<SerialBuffer> out;
    std::lock_guard<std::mutex> g(lock_);
    u32 count = 0;
    u64 bytes = 0;
    auto patch = [&] {
        if (out.empty()) return;
        u8 c[4];
        StoreLE<u32>(c, count);
        out.back().WriteAt(ALE_BLOB_COUNT_OFFSET, c, 4);
    };
    for (const Node& n : nodes_) {
        if (out.empty() || (count > 0 && bytes + n.blob.size() > maxBytes)) {
            // Fills in the count of the message just finished, before count restarts for the next
            // one.
            patch();
            out.emplace_back();
            StartAleReply(out.back(), aleId, code, a, b);
            out.back().AppendLE<u32>(0);
            count = 0;
            bytes = 0;
        }
        out.back().Append(n.blob.data(), static_cast<u32>(n.blob.size()));
        bytes += n.blob.size();
        ++count;
    }
    patch();
    return out;
}

// ---- Subscriber ----

Subscriber::Subscriber(AleHost* host, u32 aleId, u32 a, u32 b, u32 batchSize, u8 replyCode, EventFilterGroup* group,
                       QuorlanSocketReceiver* receiver)
    : host_(host),
      aleId_(aleId),
      a_(a),
      b_(b),
      // A batch of 0 could never be delivered: the smallest batch is one blob.
      batch_(std::clamp<u32>(batchSize, 1, ALE_MAX_BATCH)),
      replyCode_(replyCode),
      group_(group),
      receiver_(receiver) {
    // Done when the fields are set, because from AddSubscriber on PushEvent can call Notify on
    // this object from another thread.
    group_->AddRef();
    group_->AddSubscriber(this);
}

Subscriber::~Subscriber() { RemoveSubscriber(); }

u64 Subscriber::Pending() { return group_ ? group_->queue().Pending(this) : 0; }

// The caller holds lock_, also during Send, so batches leave in queue order when update and Notify
// run at the same time. Without drain only full batches go: of 25 small blobs with batch_ 10, two
// pushes of 10 leave and 5 stay.
void Subscriber::sendLocked(bool drain) {
    if (removed_ || held_) return;
    EventQueue& q = group_->queue();
    for (;;) {
        const u64 waiting = q.Pending(this);
        if (waiting == 0 || (!drain && waiting < batch_)) return;
        SerialBuffer push;
        if (q.TakeBatch(*this, push) == 0) {
            // Only skipped blobs were left, or the subscriber is held.
            if (q.Pending(this) == 0 || held_) return;
            // More blobs were pushed between TakeBatch and this check, so look again.
            continue;
        }
        Send(push);
    }
}

void Subscriber::update() {
    std::lock_guard<std::mutex> g(lock_);
    sendLocked(true);
}

void Subscriber::Notify() {
    std::lock_guard<std::mutex> g(lock_);
    sendLocked(false);
}

void Subscriber::Send(SerialBuffer& buffer) { AleDeliver(host_, receiver_, std::move(buffer)); }

void Subscriber::StartTimer(u32 periodMs) {
    if (!host_ || timerStarted_) return;
    timerStarted_ = true;
    host_->StartTimer(this, periodMs);
}

void Subscriber::RemoveSubscriber() {
    if (removed_) return;
    if (timerStarted_ && host_) host_->StopTimer(this);
    timerStarted_ = false;
    // Leave the group before the queue position goes: a transition pushed meanwhile can no
    // longer notify this subscriber and move a position that is being given back.
    group_->EraseSubscriber(this);
    {
        // Waits for a send in progress to end; later ones see removed_ and return before they
        // touch group_, which is cleared below.
        std::lock_guard<std::mutex> g(lock_);
        removed_ = true;
    }
    group_->queue().ReleaseCursor(this);
    // Release may delete the group, so group_ is cleared first and the call goes through a local
    // pointer.
    EventFilterGroup* group = group_;
    group_ = nullptr;
    group->Release();
}

void Subscriber::Hold() {
    std::lock_guard<std::mutex> g(lock_);
    held_ = true;
}

// Sends nothing itself: what gathered during the hold goes out with the next Notify or update. A
// marker of 0 is not checked.
void Subscriber::ReleaseHold(AleHandle resumeAfter, u64 resumeAfterSequence) {
    std::lock_guard<std::mutex> g(lock_);
    held_ = false;
    resumeAfter_ = resumeAfter;
    resumeAfterSequence_ = resumeAfterSequence;
}

// ---- EventFilterGroup ----

EventFilterGroup::EventFilterGroup(const EventFilterSpec& spec) : spec_(spec) {}

// The filter is tested on one entry and the blob is built from the other, so the two may differ.
bool EventFilterGroup::Match(const AleEntry& tested, const AleEntry& pushed, u8 logCode, u64 sequence) {
    if (!MatchEventFilterSpec(spec_, tested)) return false;
    PushEvent(pushed, logCode, sequence);
    return true;
}

void EventFilterGroup::PushEvent(const AleEntry& entry, u8 logCode, u64 sequence) {
    std::string blob;
    AppendEventBlob(blob, logCode, entry);
    std::lock_guard<std::recursive_mutex> g(lock_);
    queue_.Push(std::move(blob), sequence);
    // Notify must not lead back to adding or erasing a subscriber on this thread: the recursive
    // lock would let it in, and the change would break this loop.
    for (Subscriber* s : subscribers_) s->Notify();
}

void EventFilterGroup::AddSubscriber(Subscriber* s) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = std::lower_bound(subscribers_.begin(), subscribers_.end(), s);
    // Joining again would move an existing position to the end and lose the blobs still waiting.
    if (it != subscribers_.end() && *it == s) return;
    subscribers_.insert(it, s);
    queue_.Join(s);
}

void EventFilterGroup::EraseSubscriber(Subscriber* s) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = std::lower_bound(subscribers_.begin(), subscribers_.end(), s);
    if (it != subscribers_.end() && *it == s) subscribers_.erase(it);
}

Subscriber* EventFilterGroup::FindSubscriber(u32 aleId, u32 a, u32 b, QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (Subscriber* s : subscribers_)
        if (s->aleId() == aleId && s->a() == a && s->b() == b && s->receiver() == receiver) return s;
    return nullptr;
}

std::vector<Subscriber*> EventFilterGroup::Subscribers() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Returns a copy, so CloseAll can remove subscribers while it walks the list.
    return subscribers_;
}

u32 EventFilterGroup::Count() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return static_cast<u32>(subscribers_.size());
}

// The count is kept in a local because the object may be gone by the return.
u32 EventFilterGroup::Release() {
    const u32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

bool EventFilterGroup::SameFilter(const EventFilterGroup& other) const {
    return this == &other || SameEventFilterSpec(spec_, other.spec_);
}

void EventFilterGroup::CloseAll() {
    // This extra reference keeps the group alive while the subscribers give up theirs. The first
    // Release below undoes it and the second gives up one held before the call, so the caller must
    // not use the group afterwards.
    AddRef();
    for (Subscriber* s : Subscribers()) {
        s->RemoveSubscriber();
        // Subscribers must come from new, and pointers to them from FindSubscriber end here. The
        // destructor's own RemoveSubscriber finds removed_ set and does nothing.
        delete s;
    }
    Release();
    Release();
}
