/*
 * Hands copied messages from producers to a consumer under one mutex. A single condition variable
 * serves the waits for space, for an item and for idleness, so changes wake all waiters and each
 * rechecks its own condition. The consumer must call done once per popped item, or waitIdle blocks
 * until stop.
 */
#include "events/logger_queue.h"

#include <cstring>

#include "events/ale_host.h"

void LoggerQueue::push(u8 code, const u8* payload, u32 size, u32 aleId, QuorlanSocketReceiver* receiver, bool mayWait) {
    LoggerMessage m;
    // Allocated and copied before locking, so a large payload does not hold up other threads.
    m.payload.reset(new u8[size ? size : 1]);
    if (size) std::memcpy(m.payload.get(), payload, size);
    m.size = size;
    m.aleId = aleId;
    m.receiver = receiver;
    m.code = code;
    // With a limit of 100 and 80 bytes queued, a push of 30 waits until 70 or fewer remain. After
    // stop the item is still appended.
    std::unique_lock<std::mutex> g(lock_);
    // One item always gets in, however large, so nothing waits for ever.
    if (mayWait) changed_.wait(g, [&] { return stop_ || bytes_ == 0 || bytes_ + size <= limit_; });
    bytes_ += size;
    ++pushed_;
    items_.push_back(std::move(m));
    changed_.notify_all();
}

bool LoggerQueue::pop(LoggerMessage& out) {
    std::lock_guard<std::mutex> g(lock_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out.size;
    // Referenced under lock_, since forgetReceiver can no longer reach an item that has left the
    // queue.
    if (out.receiver && host_) host_->AddRef(out.receiver);
    changed_.notify_all();
    return true;
}

bool LoggerQueue::waitForItem() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return stop_ || !items_.empty(); });
    return !items_.empty();
}

void LoggerQueue::done() {
    std::lock_guard<std::mutex> g(lock_);
    ++applied_;
    changed_.notify_all();
}

void LoggerQueue::forgetReceiver(QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::mutex> g(lock_);
    for (LoggerMessage& m : items_)
        if (m.receiver == receiver) m.receiver = nullptr;
}

void LoggerQueue::waitIdle() {
    // Items the logger queues for itself while it applies one count too.
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return stop_ || applied_ >= pushed_; });
}

void LoggerQueue::stop() {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    changed_.notify_all();
}

bool LoggerQueue::stopped() {
    std::lock_guard<std::mutex> g(lock_);
    return stop_;
}

size_t LoggerQueue::size() {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
}
