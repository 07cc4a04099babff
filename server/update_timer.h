// UpdateTimer: one thread per open database that calls every live subscription at its own
// period, with the database's server lock held, so that it can push what changed.
//
// Periods are in milliseconds, never below 100 (0 and anything up to 100 count as 100).
// The thread ticks at the greatest common divisor of the registered periods, never below
// 100 ms; each entry counts ticks down and is called when its countdown reaches 0. When the
// tick changes, the countdowns are rescaled to the new tick (rounded down).
//
// Threading: AddRef, Release, Add, Remove and RemoveSubscribersOf are called with the server
// lock held, and the thread reads the entries only while it holds that lock, so the list has
// no lock of its own. The last Release may come while the caller holds the server lock: the
// thread, if it waits for the lock, wakes on the stop event instead. Release must never be
// called on the timer thread itself.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "core/serial_buffer.h"

#include "platform/os/kernel_objects.h"
#include "platform/os/wintypes.h"

class QuorlanSocketReceiver;

namespace quorlan {

// The first member of every subscription record handed to the timer as a cookie: the
// connection that made the subscription (RemoveSubscribersOf matches on it).
struct SubscriptionRecordBase {
    QuorlanSocketReceiver* receiver = nullptr;
};

// A target of the timer.
class subbase {
public:
    virtual ~subbase() = default;
    // The target's period elapsed; called on the timer thread, under the server lock.
    virtual void update(SubscriptionRecordBase* cookie) = 0;
    // Removes one subscription of the receiver (its connection went away); returns the
    // number of subscriptions the target has left.
    virtual u32 RemoveSubscriber(QuorlanSocketReceiver* receiver) = 0;
};

// Euclid's greatest common divisor; Gcd(a, 0) = a.
u32 Gcd(u32 a, u32 b);

// The tick arithmetic of the timer, without a thread: the entries, the tick and the
// countdowns. Every product is formed in 64 bits, so no client-chosen period overflows it.
class TickSchedule {
public:
    static constexpr u32 MIN_PERIOD_MS = 100;

    struct Entry {
        subbase* target;
        SubscriptionRecordBase* cookie;
        u32 period;     // ms, at least MIN_PERIOD_MS
        u32 countdown;  // ticks until the next call
    };

    // Registers one entry; true when the tick changed.
    bool add(subbase* target, SubscriptionRecordBase* cookie, u32 periodMs);
    // Removes the entry of that target and cookie (nothing when there is none) and
    // recomputes the tick from the others (100 when none is left); true when it changed.
    bool remove(subbase* target, SubscriptionRecordBase* cookie);
    // One tick: every entry whose countdown is 0, or reaches 0 now, is due; its countdown
    // starts again at period / tick. due is called in registration order.
    void pass(const std::function<void(const Entry&)>& due);

    u32 tick() const { return tick_; }  // 0 until the first add
    const std::list<Entry>& entries() const { return entries_; }

private:
    void rescale(u32 from, u32 to);
    u32 tick_ = 0;
    std::list<Entry> entries_;
};

class UpdateTimer {
public:
    // serverLock: the owner's server lock (an auto-reset event, signalled while free).
    // onGone: called by the last Release before the timer is destroyed (the owner clears its
    // pointer to the timer there). With ownThread false the thread is never started and
    // ticks come from Pass alone (tests drive the timer by hand).
    UpdateTimer(wxos::HANDLE serverLock, std::function<void()> onGone, bool ownThread = true);
    UpdateTimer(const UpdateTimer&) = delete;
    UpdateTimer& operator=(const UpdateTimer&) = delete;

    u32 AddRef();
    // The last reference stops and joins the thread, calls onGone and deletes the timer.
    u32 Release();
    // Registers target and cookie at the period; starts the thread on the first call.
    u32 Add(subbase* target, SubscriptionRecordBase* cookie, u32 periodMs);
    bool Remove(subbase* target, SubscriptionRecordBase* cookie);
    // Calls RemoveSubscriber(receiver) on the target of every entry whose cookie belongs to
    // the receiver. The caller holds a reference for the whole call.
    void RemoveSubscribersOf(QuorlanSocketReceiver* receiver);
    // One tick's pass over the entries, then the sending of the pushes it posted; the caller
    // holds the server lock. The timer's own thread sends them only after it has let go of
    // the lock, so a slow connection delays the pushes behind it but never the database.
    void Pass();
    // A push built during a pass, for the receiver's connection (held until it is sent).
    // Outside a pass it is sent at once.
    void Post(QuorlanSocketReceiver* receiver, SerialBuffer&& message);

    // What the thread has spent so far: its passes, the time it held the server lock for
    // them (from taking the lock to giving it back) and its own CPU time.
    struct Stats {
        u64 passes = 0;
        u64 lockHeldNs = 0;
        u64 lockHeldMaxNs = 0;
        u64 threadCpuNs = 0;
    };
    Stats stats() const;

    // Numbers the passes from 1; constant during one pass (read under the server lock).
    u64 passSerial() const { return passSerial_; }
    u32 tick() const { return tickMs_.load(); }
    size_t entryCount() const { return schedule_.entries().size(); }
    const TickSchedule& schedule() const { return schedule_; }

private:
    ~UpdateTimer();
    void Run();
    void wake();
    void passUnderLock();
    void sendPosted();

    std::atomic<u32> refs_{0};
    std::atomic<u32> tickMs_{0};  // read by the thread outside the lock
    wxos::HANDLE stop_ = nullptr;  // manual reset
    wxos::HANDLE wake_ = nullptr;  // auto reset, made by the first AddRef
    std::thread thread_;
    wxos::HANDLE serverLock_;
    std::function<void()> onGone_;
    bool ownThread_;
    std::atomic<bool> stopFlag_{false};
    TickSchedule schedule_;
    struct Posted {
        QuorlanSocketReceiver* receiver;
        SerialBuffer message;
    };
    std::vector<Posted> posted_;  // filled under the lock by a pass, emptied by the thread
    bool inPass_ = false;
    u64 passSerial_ = 0;
    std::atomic<u64> passes_{0};
    std::atomic<u64> lockHeldNs_{0};
    std::atomic<u64> lockHeldMaxNs_{0};
    std::atomic<u64> threadCpuNs_{0};
};

}  // namespace quorlan
