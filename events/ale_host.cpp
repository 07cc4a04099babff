#include "events/ale_host.h"

namespace {
thread_local AleOutbox* t_outbox = nullptr;
}

AleOutbox::AleOutbox(AleHost* host, Sender sender) : host_(host), sender_(std::move(sender)), outer_(t_outbox) {
    t_outbox = this;
}

AleOutbox::~AleOutbox() {
    t_outbox = outer_;
    flush();
}

AleOutbox* AleOutbox::current() { return t_outbox; }

void AleOutbox::add(QuorlanSocketReceiver* receiver, SerialBuffer&& message) {
    if (!receiver) return;
    if (host_) host_->AddRef(receiver);
    items_.push_back(Item{receiver, std::move(message)});
}

void AleOutbox::flush() {
    std::vector<Item> out;
    out.swap(items_);
    for (Item& it : out) {
        if (sender_) sender_(it.receiver, it.message);
        else if (host_) host_->Send(it.receiver, it.message);
        if (host_) host_->Release(it.receiver);
    }
}

void AleDeliver(AleHost* host, QuorlanSocketReceiver* receiver, SerialBuffer&& message) {
    if (!receiver) return;
    if (AleOutbox* box = AleOutbox::current()) {
        box->add(receiver, std::move(message));
        return;
    }
    if (host) host->Send(receiver, message);
}
