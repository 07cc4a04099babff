// The 10 ms tick of the time client's software clock.
//
// A tick source calls its handler with the number of periods that passed since the last
// call (at least 1). A late thread never loses periods: the timerfd counts every
// expiration, and the handler advances the clock once per period.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/os/wintypes.h"

namespace timesync {

using TickHandler = std::function<void(u64 periods)>;

class TickSource {
public:
    virtual ~TickSource() = default;
    // Begins calling the handler; calls never overlap.
    virtual bool Start(TickHandler handler) = 0;
    // No call runs or follows once this returns.
    virtual void Stop() = 0;
};

// A thread reading a periodic CLOCK_MONOTONIC timerfd.
class TimerfdTickSource final : public TickSource {
public:
    explicit TimerfdTickSource(u32 periodMs = 10) : periodMs_(periodMs) {}
    ~TimerfdTickSource() override { Stop(); }
    bool Start(TickHandler handler) override;
    void Stop() override;
    // Periods that came more than one to a read (the thread was late by that many).
    u64 missed() const { return missed_.load(std::memory_order_relaxed); }
    u64 periods() const { return periods_.load(std::memory_order_relaxed); }

private:
    void loop();

    u32 periodMs_;
    int timer_ = -1;
    std::atomic<bool> stopping_{false};
    TickHandler handler_;
    std::thread thread_;
    std::atomic<u64> missed_{0};
    std::atomic<u64> periods_{0};
};

// Ticks only when a test says so.
class ManualTickSource final : public TickSource {
public:
    bool Start(TickHandler handler) override {
        handler_ = std::move(handler);
        return true;
    }
    void Stop() override { handler_ = nullptr; }
    void Tick(u64 periods = 1) {
        if (handler_ && periods > 0) handler_(periods);
    }

private:
    TickHandler handler_;
};

}  // namespace timesync
