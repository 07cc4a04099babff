#include "timesync/tick_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace timesync {

bool TimerfdTickSource::Start(TickHandler handler) {
    if (thread_.joinable()) return false;
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (timer_ < 0 || wake_ < 0) {
        Stop();
        return false;
    }
    itimerspec spec{};
    spec.it_interval.tv_sec = periodMs_ / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(periodMs_ % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(timer_, 0, &spec, nullptr) != 0) {
        Stop();
        return false;
    }
    handler_ = std::move(handler);
    thread_ = std::thread([this] { loop(); });
    return true;
}

void TimerfdTickSource::Stop() {
    if (thread_.joinable()) {
        const u64 one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (timer_ >= 0) ::close(timer_);
    if (wake_ >= 0) ::close(wake_);
    timer_ = wake_ = -1;
    handler_ = nullptr;
}

void TimerfdTickSource::loop() {
    pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        u64 expirations = 0;
        if (::read(timer_, &expirations, sizeof expirations) != sizeof expirations || expirations == 0) continue;
        periods_.fetch_add(expirations, std::memory_order_relaxed);
        if (expirations > 1) missed_.fetch_add(expirations - 1, std::memory_order_relaxed);
        handler_(expirations);
    }
}

}  // namespace timesync
