#include "server/ale_requests.h"

#include "core/serial_buffer.h"
#include "events/ale_protocol.h"
#include "events/quorlan_events.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/update_timer.h"

namespace quorlan {

// A live subscriber as an entry of the update timer. Its record names the connection, so
// the timer finds it when the connection goes away.
class AleTimerLink final : public subbase {
public:
    AleTimerLink(Subscriber* s, QuorlanServer* server, UpdateTimer* timer) : s_(s), server_(server), timer_(timer) {
        record_.receiver = s->receiver();
        timer_->AddRef();
    }
    ~AleTimerLink() override {
        timer_->Remove(this, &record_);
        timer_->Release();
    }
    SubscriptionRecordBase* record() { return &record_; }

    // The pushes go out through the store's sender, never from the timer thread.
    void update(SubscriptionRecordBase*) override { s_->update(); }
    // The connection went away: the subscription goes (which deletes this link).
    u32 RemoveSubscriber(QuorlanSocketReceiver*) override {
        if (QuorlanEvents* events = server_->Events()) events->RemoveLiveSubscriber(s_);
        return 0;
    }

private:
    Subscriber* s_;
    QuorlanServer* server_;
    UpdateTimer* timer_;
    SubscriptionRecordBase record_;
};

ServerAleHost::ServerAleHost(QuorlanServer* server) : server_(server) {}

ServerAleHost::~ServerAleHost() = default;

void ServerAleHost::Send(QuorlanSocketReceiver* receiver, SerialBuffer& message) {
    if (receiver) receiver->Send(&message);
}

void ServerAleHost::AddRef(QuorlanSocketReceiver* receiver) {
    if (receiver) receiver->AddRef();
}

void ServerAleHost::Release(QuorlanSocketReceiver* receiver) {
    if (receiver) receiver->Release();
}

void ServerAleHost::StartTimer(Subscriber* subscriber, u32 periodMs) {
    UpdateTimer* timer = server_->MakeUpdateTimer();
    auto link = std::make_unique<AleTimerLink>(subscriber, server_, timer);
    timer->Add(link.get(), link->record(), periodMs);
    links_[subscriber] = std::move(link);
}

void ServerAleHost::StopTimer(Subscriber* subscriber) { links_.erase(subscriber); }

}  // namespace quorlan

void QuorlanServer::ProcessAleMessage(SerialBuffer& message, QuorlanSocketReceiver* receiver) {
    AleRequest base;
    base.store = events_.get();
    base.receiver = receiver;
    base.context = this;
    base.log = [this](int level, const char* module, int line, const char* text) { Log(level, module, line, text); };
    WalkAleMessage(message.Data(), message.Size(), base);
    SerialBuffer reply(quorlan::REPLY_HEADER_SIZE);
    BuildAleMessageReply(reply, quorlan::ReadU32(message.Data() + quorlan::REQUEST_ID_OFFSET));
    if (receiver) receiver->Send(&reply);
}
