/*
 * Queues messages under one mutex and sends them from a single thread, which starts with the first
 * target and ends once it is stopped and the queue is empty. One condition variable serves all the
 * waits, for room, for work and for idleness, so each change notifies every waiter. Counts and
 * timers bypass the queue and go straight to the target.
 */
#include "events/ale_sender.h"

AleSender::~AleSender() { stop(); }

void AleSender::setTarget(AleHost* target) {
    std::lock_guard<std::mutex> g(lock_);
    target_ = target;
    if (target_ && !thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
}

void AleSender::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        changed_.notify_all();
    }
    // Joined without the lock, because the thread needs it to drain the queue and leave.
    if (thread_.joinable()) thread_.join();
}

void AleSender::waitIdle() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return (items_.empty() && !sending_) || !thread_.joinable(); });
}

void AleSender::Send(QuorlanSocketReceiver* receiver, SerialBuffer& message) {
    if (!receiver || !target_) return;
    std::unique_lock<std::mutex> g(lock_);
    if (!thread_.joinable()) return;  // stopped: nobody sends any more
    // One message always gets in, however large, so nothing waits for ever.
    changed_.wait(g, [&] { return stop_ || bytes_ == 0 || bytes_ + message.Size() <= ALE_SENDER_BYTES; });
    // Matched by the Release that run() makes after the send.
    target_->AddRef(receiver);
    bytes_ += message.Size();
    items_.push_back(Item{receiver, std::move(message)});
    changed_.notify_all();
}

void AleSender::run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        changed_.wait(g, [&] { return stop_ || !items_.empty(); });
        // An empty queue here means stop_ ended the wait; items still queued at a stop are sent
        // first.
        if (items_.empty()) {
            changed_.notify_all();
            return;  // stopped, and everything went
        }
        Item it = std::move(items_.front());
        items_.pop_front();
        // Set before unlocking: the queue may already be empty, and waitIdle must not mistake a
        // message in flight for idleness.
        sending_ = true;
        g.unlock();
        target_->Send(it.receiver, it.message);
        target_->Release(it.receiver);
        g.lock();
        bytes_ -= it.message.Size();
        sending_ = false;
        changed_.notify_all();
    }
}

void AleSender::AddRef(QuorlanSocketReceiver* receiver) {
    if (target_) target_->AddRef(receiver);
}

void AleSender::Release(QuorlanSocketReceiver* receiver) {
    if (target_) target_->Release(receiver);
}

void AleSender::StartTimer(Subscriber* subscriber, u32 periodMs) {
    if (target_) target_->StartTimer(subscriber, periodMs);
}

void AleSender::StopTimer(Subscriber* subscriber) {
    if (target_) target_->StopTimer(subscriber);
}
