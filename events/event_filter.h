// Live delivery of transitions: filter groups, their queues of serialized transitions and
// the subscribers that read them.
//
// A filter group holds one filter and one EventQueue. Each matching transition is
// serialized once (an EventBlob) and appended to the queue; every subscriber of the group
// keeps its own position in the queue, so all of them receive every blob appended after
// they joined, in order. Blobs that every subscriber has passed leave the queue.
//
// A subscriber sends at its period (its update, called by the update timer) and at once
// when a full batch is waiting. One push carries at most the batch size (itself capped at
// ALE_MAX_BATCH) and at most ALE_MAX_PUSH_BYTES of blobs (one blob at least), so no push
// exceeds the frame limit and a subscriber never lets more than a capped batch wait:
// the queue a group holds is bounded by the batch cap of its slowest subscriber, whatever
// batch size and period a client asks for.
//
// Locks, outer to inner: group, subscriber, queue. Pushes are handed to the store's host
// through AleDeliver; the store's host is its AleSender, which only queues them, so a push
// can be handed over while the store's locks are held.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "events/ale_wire.h"

class QuorlanSocketReceiver;
class AleHost;
class EventFilterGroup;
class Subscriber;

constexpr u32 ALE_MAX_BATCH = 10000;
constexpr u32 ALE_MAX_PUSH_BYTES = 4u << 20;

// The serialized transitions of one group, oldest first.
class EventQueue {
public:
    struct Node {
        std::string blob;
        AleHandle handle;  // the transition's handle (0 when none)
        u64 sequence;      // store-wide order of the transition
    };

    // Appends one blob.
    void Push(std::string blob, u64 sequence);
    // Keeps blobs also while no subscriber reads them (the snapshot's temporary group).
    void KeepEverything();
    // A subscriber's position starts after the last blob present now.
    void Join(const Subscriber* s);
    // Forgets the subscriber's position; blobs nobody needs any more leave.
    void ReleaseCursor(const Subscriber* s);
    // Blobs after the subscriber's position.
    u64 Pending(const Subscriber* s);
    // Builds one push for the subscriber into out (reply header, count, blobs) and moves
    // its position past what it took (and past blobs its resume marks skip); returns the
    // number of blobs taken, 0 with out left empty when there is nothing to send.
    u32 TakeBatch(Subscriber& s, SerialBuffer& out);
    // Every blob, for a reply of the snapshot: at most maxBytes of blobs per message (one
    // blob at least), each message with its own header and count; none when empty.
    std::vector<SerialBuffer> WriteAll(u32 aleId, u32 a, u32 b, u8 code, u32 maxBytes = ALE_MAX_PUSH_BYTES);
    size_t Size();

private:
    void compact();

    std::mutex lock_;
    std::deque<Node> nodes_;
    u64 base_ = 0;  // position of nodes_.front()
    bool keepAll_ = false;
    std::map<const Subscriber*, u64> positions_;
};

// One live subscription (and the base of a history query): reply code 79, 91, 95 or 97.
class Subscriber {
public:
    // Joins the group (counted reference) at the tail of its queue.
    Subscriber(AleHost* host, u32 aleId, u32 a, u32 b, u32 batchSize, u8 replyCode, EventFilterGroup* group,
               QuorlanSocketReceiver* receiver);
    virtual ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The period elapsed: sends everything waiting, in pushes of at most a batch.
    virtual void update();
    // One more blob waits; a full batch is sent at once unless the subscriber is held.
    void Notify();
    // Sends one built push on the receiver, through the store's host.
    virtual void Send(SerialBuffer& buffer);
    // Registers the period with the host's timer.
    void StartTimer(u32 periodMs);
    // Stops the timer, leaves the group, gives back the queue position and the group.
    // The subscriber is then inert; the caller deletes it.
    void RemoveSubscriber();

    // The hold of the live part of a history-then-live subscription: nothing is sent while
    // held. Releasing it sets the resume marks, under the subscriber's lock: blobs whose
    // handle is not above resumeAfter, or whose sequence is not above resumeAfterSequence
    // (when non-zero), are passed over until the first one beyond both.
    void Hold();
    void ReleaseHold(AleHandle resumeAfter, u64 resumeAfterSequence = 0);

    u32 aleId() const { return aleId_; }
    u32 a() const { return a_; }
    u32 b() const { return b_; }
    u32 batchSize() const { return batch_; }
    u8 replyCode() const { return replyCode_; }
    QuorlanSocketReceiver* receiver() const { return receiver_; }
    EventFilterGroup* group() const { return group_; }
    AleHost* host() const { return host_; }
    bool held() const { return held_; }
    u64 Pending();

private:
    friend class EventQueue;
    // Sends while a full batch (all, when drain) waits; the subscriber lock is held.
    void sendLocked(bool drain);

    AleHost* host_;
    std::mutex lock_;
    u32 aleId_, a_, b_;
    u32 batch_;
    u8 replyCode_;
    bool held_ = false;
    bool timerStarted_ = false;
    bool removed_ = false;
    AleHandle resumeAfter_ = 0;
    u64 resumeAfterSequence_ = 0;
    EventFilterGroup* group_;
    QuorlanSocketReceiver* receiver_;
};

// One filter and its queue, shared by the live subscribers of an equal filter.
class EventFilterGroup {
public:
    explicit EventFilterGroup(const EventFilterSpec& spec);
    EventFilterGroup(const EventFilterGroup&) = delete;
    EventFilterGroup& operator=(const EventFilterGroup&) = delete;

    // The filter on tested; on a match the transition as logged (pushed) goes to every
    // subscriber. sequence: the store-wide order of the transition.
    bool Match(const AleEntry& tested, const AleEntry& pushed, u8 logCode, u64 sequence = 0);
    void PushEvent(const AleEntry& entry, u8 logCode, u64 sequence = 0);

    // Adds the subscriber and places it at the tail of the queue.
    void AddSubscriber(Subscriber* s);
    void EraseSubscriber(Subscriber* s);
    Subscriber* FindSubscriber(u32 aleId, u32 a, u32 b, QuorlanSocketReceiver* receiver);
    std::vector<Subscriber*> Subscribers();
    u32 Count();
    u32 AddRef() { return ++refs_; }
    // Deletes the group at 0.
    u32 Release();
    bool SameFilter(const EventFilterGroup& other) const;
    bool SameFilter(const EventFilterSpec& spec) const { return SameEventFilterSpec(spec_, spec); }
    // Removes and deletes every subscriber (the store is going), then releases the group.
    void CloseAll();

    EventQueue& queue() { return queue_; }
    const EventFilterSpec& spec() const { return spec_; }

private:
    ~EventFilterGroup() = default;

    std::recursive_mutex lock_;
    std::vector<Subscriber*> subscribers_;  // sorted by address
    std::atomic<u32> refs_{0};
    EventQueue queue_;
    EventFilterSpec spec_;
};
