// The server's side of the alarm-and-event protocol: the host the events store sends
// through and whose update timer calls the live subscribers, and request 87.
#pragma once

#include <map>
#include <memory>

#include "events/ale_host.h"

class QuorlanServer;

namespace quorlan {

class AleTimerLink;

// One per server. Sends go straight to the connection (never under a lock of the store:
// the store's outboxes see to that); subscribers' timers are entries of the server's
// update timer, made on demand. StartTimer and StopTimer run under the server lock.
class ServerAleHost final : public AleHost {
public:
    explicit ServerAleHost(QuorlanServer* server);
    ~ServerAleHost() override;

    void Send(QuorlanSocketReceiver* receiver, SerialBuffer& message) override;
    void AddRef(QuorlanSocketReceiver* receiver) override;
    void Release(QuorlanSocketReceiver* receiver) override;
    void StartTimer(Subscriber* subscriber, u32 periodMs) override;
    void StopTimer(Subscriber* subscriber) override;

private:
    QuorlanServer* server_;
    std::map<Subscriber*, std::unique_ptr<AleTimerLink>> links_;
};

}  // namespace quorlan
