// AleSender: the one road of every reply and push of an events store to its connections.
//
// Sends are queued and made by the sender's own thread, in the order they were queued, so
// no thread of the store (the logger, the update timer, a request thread) ever waits for a
// peer, and a subscriber's pushes reach it in the order they were built, whichever thread
// built them. The thread does not wait for peers either: the networking layer keeps what
// a connection's peer has not taken yet in that connection's own outgoing queue and cuts
// off a peer that stops reading (nuvra.h), so one stalled subscriber delays no other.
// The bytes waiting here are bounded (ALE_SENDER_BYTES), beyond which whoever queues
// waits for the sender to catch up.
//
// Towards the store the sender is the host: it forwards counts and timers to the server's
// host and queues the sends.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "events/ale_host.h"

constexpr u64 ALE_SENDER_BYTES = 256ull << 20;

class AleSender final : public AleHost {
public:
    AleSender() = default;
    ~AleSender() override;
    AleSender(const AleSender&) = delete;
    AleSender& operator=(const AleSender&) = delete;

    // The server's host; the thread starts with the first one. Set before any send.
    void setTarget(AleHost* target);
    AleHost* target() const { return target_; }
    // Sends what is queued, then ends the thread.
    void stop();
    // Waits until everything queued so far has been handed to the connections.
    void waitIdle();

    void Send(QuorlanSocketReceiver* receiver, SerialBuffer& message) override;
    void AddRef(QuorlanSocketReceiver* receiver) override;
    void Release(QuorlanSocketReceiver* receiver) override;
    void StartTimer(Subscriber* subscriber, u32 periodMs) override;
    void StopTimer(Subscriber* subscriber) override;

private:
    void run();
    struct Item {
        QuorlanSocketReceiver* receiver;
        SerialBuffer message;
    };
    AleHost* target_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    u64 bytes_ = 0;
    bool sending_ = false;
    bool stop_ = false;
    std::thread thread_;
};
