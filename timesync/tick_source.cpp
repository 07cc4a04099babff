/*
 * Turns a kernel timer into handler calls on a thread of its own. Start arms the timer before the
 * thread exists, and loop passes each expiration count on. Stop joins the thread before it
 * releases the descriptor and the handler, because loop uses both without a lock.
 */
#include "timesync/tick_source.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace timesync {

bool TimerfdTickSource::Start(TickHandler handler) {
    if (thread_.joinable()) return false;
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_ < 0) return false;
    itimerspec spec{};
    spec.it_interval.tv_sec = periodMs_ / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(periodMs_ % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(timer_, 0, &spec, nullptr) != 0) {
        ::close(timer_);
        timer_ = -1;
        return false;
    }
    handler_ = std::move(handler);
    stopping_.store(false);
    thread_ = std::thread([this] { loop(); });
    return true;
}

void TimerfdTickSource::Stop() {
    if (thread_.joinable()) {
        // The thread blocks in read: an expiry right now wakes it to see the flag.
        stopping_.store(true);
        itimerspec now{};
        // One nanosecond, because a zero it_value would disarm the timer and leave the thread
        // blocked.
        now.it_value.tv_nsec = 1;
        ::timerfd_settime(timer_, 0, &now, nullptr);
        thread_.join();
    }
    if (timer_ >= 0) ::close(timer_);
    timer_ = -1;
    handler_ = nullptr;
}

void TimerfdTickSource::loop() {
    // One blocking read per period: the only system call of a tick.
    for (;;) {
        u64 expirations = 0;
        const ssize_t n = ::read(timer_, &expirations, sizeof expirations);
        // Tested before the count is used, so the wake-up expiry from Stop reaches neither the
        // handler nor the counters.
        if (stopping_.load()) return;
        if (n != sizeof expirations) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        if (expirations == 0) continue;
        periods_.fetch_add(expirations, std::memory_order_relaxed);
        // A read of 3 adds 3 to periods_ and 2 here.
        if (expirations > 1) missed_.fetch_add(expirations - 1, std::memory_order_relaxed);
        handler_(expirations);
    }
}

}  // namespace timesync
