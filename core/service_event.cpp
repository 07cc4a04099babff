/*
 * Keeps the signal in a flag guarded by the mutex, so a Set with nobody waiting is remembered;
 * several before one auto-reset Wait count once.
 */
#include "core/service_event.h"

#include <chrono>

void ServiceEvent::Set() {
    {
        std::lock_guard<std::mutex> g(lock_);
        set_ = true;
    }
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void ServiceEvent::Reset() {
    std::lock_guard<std::mutex> g(lock_);
    set_ = false;
}

bool ServiceEvent::Wait(u32 milliseconds) {
    std::unique_lock<std::mutex> g(lock_);
    auto ready = [this] { return set_; };
    if (milliseconds == WAIT_INFINITE) {
        cv_.wait(g, ready);
    } else if (!cv_.wait_for(g, std::chrono::milliseconds(milliseconds), ready)) {
        return false;
    }
    // Cleared while the lock is still held, so no second waiter sees the same signal.
    if (!manual_) set_ = false;
    return true;
}
