// What the events store needs of the server around it: the connections (their counts and
// their sends) and the periodic calls of live subscribers (the server's update timer).
//
// The store never waits for a peer: its sends go through its AleSender (events/ale_sender.h),
// which queues them for a thread of its own.
#pragma once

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

// Sends through the host; nothing when either is null.
void AleDeliver(AleHost* host, QuorlanSocketReceiver* receiver, SerialBuffer&& message);
