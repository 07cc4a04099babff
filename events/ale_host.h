// What the events store needs of the server around it: the connections (their counts and
// their sends) and the periodic calls of live subscribers (the server's update timer).
//
// The store never holds a lock of its own while a send can block: everything built under
// its locks waits in an AleOutbox until the thread has let go of them.
#pragma once

#include <functional>
#include <vector>

#include "core/serial_buffer.h"
#include "platform/os/wintypes.h"

// The server's connection object; the store only passes it back to its host.
class QuorlanSocketReceiver;
class Subscriber;

class AleHost {
public:
    virtual ~AleHost() = default;
    // Sends one finished reply or push on the connection; any thread, never throws, and
    // harmless after the connection is gone.
    virtual void Send(QuorlanSocketReceiver* receiver, SerialBuffer& message) = 0;
    // The connection object stays valid between AddRef and Release.
    virtual void AddRef(QuorlanSocketReceiver* receiver) = 0;
    virtual void Release(QuorlanSocketReceiver* receiver) = 0;
    // Calls the subscriber's update at its period until StopTimer; both are called with
    // the server lock held, and StopTimer is called once before the subscriber goes.
    virtual void StartTimer(Subscriber* subscriber, u32 periodMs) = 0;
    virtual void StopTimer(Subscriber* subscriber) = 0;
};

// Messages built under locks, sent when the outbox is flushed or destroyed. While an
// outbox is active on a thread, every send of the store on that thread lands in it.
class AleOutbox {
public:
    using Sender = std::function<void(QuorlanSocketReceiver*, SerialBuffer&)>;
    // host: counts the receivers while their messages wait and sends them, unless a sender
    // is given (the update timer posts them itself).
    explicit AleOutbox(AleHost* host, Sender sender = {});
    ~AleOutbox();
    AleOutbox(const AleOutbox&) = delete;
    AleOutbox& operator=(const AleOutbox&) = delete;

    void add(QuorlanSocketReceiver* receiver, SerialBuffer&& message);
    // Sends what waits, in the order it was added. Call it with no store lock held.
    void flush();
    // The outbox active on this thread, or null.
    static AleOutbox* current();

private:
    struct Item {
        QuorlanSocketReceiver* receiver;
        SerialBuffer message;
    };
    AleHost* host_;
    Sender sender_;
    std::vector<Item> items_;
    AleOutbox* outer_;
};

// Sends through the active outbox of the thread, or at once through the host.
void AleDeliver(AleHost* host, QuorlanSocketReceiver* receiver, SerialBuffer&& message);
