/*
 * Calls registered targets at their periods and sends the messages they produce. TickSchedule
 * turns periods into countdowns of one shared tick, while UpdateTimer adds the thread, the
 * reference count and the queue of posted messages. A changed tick is copied to an atomic and
 * signalled, so that a sleeping thread works out its wait anew. A round of the thread waits for
 * the tick, takes the server lock, runs the pass, gives the lock back and only then sends the
 * queue. The last Release joins the thread before the object is deleted.
 */
#include "server/update_timer.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "server/quorlan_receiver.h"

namespace quorlan {

u32 Gcd(u32 a, u32 b) {
    // Gcd(0, b) gives b after one turn, so remove can start from 0 and fold in the periods one by
    // one.
    while (b != 0) {
        const u32 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

namespace {
u32 Floor(u32 ms) { return ms <= TickSchedule::MIN_PERIOD_MS ? TickSchedule::MIN_PERIOD_MS : ms; }
}  // namespace

void TickSchedule::rescale(u32 from, u32 to) {
    // Keeps the time left rather than the count: 2 ticks of 300 ms become 6 of 100 ms. A longer
    // tick can round down to 0, as 1 tick of 100 ms does at 200 ms; pass treats 0 as due.
    for (Entry& e : entries_)
        e.countdown = static_cast<u32>(static_cast<u64>(e.countdown) * from / to);
}

bool TickSchedule::add(subbase* target, SubscriptionRecordBase* cookie, u32 periodMs) {
    const u32 p = Floor(periodMs);
    const u32 old = tick_;
    // Periods 250 and 100 have the divisor 50, which is raised to 100, so the 250 entry restarts
    // at 2 ticks. The tick is at most p, which makes the new entry's countdown at least 1.
    tick_ = Floor(tick_ != 0 ? Gcd(p, tick_) : p);
    const bool changed = tick_ != old;
    if (changed && old != 0) rescale(old, tick_);
    entries_.push_back(Entry{target, cookie, p, p / tick_});
    return changed;
}

bool TickSchedule::remove(subbase* target, SubscriptionRecordBase* cookie) {
    u32 g = 0;
    auto found = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (found == entries_.end() && it->target == target && it->cookie == cookie)
            found = it;
        else
            g = Gcd(g, it->period);
    }
    if (found != entries_.end()) entries_.erase(found);
    // Compared once before the floor, so that a schedule that never had an entry keeps tick 0
    // instead of reporting a change to 100.
    if (g == tick_) return false;
    g = Floor(g);
    if (g == tick_) return false;
    if (tick_ != 0) rescale(tick_, g);
    tick_ = g;
    return true;
}

void TickSchedule::pass(const std::function<void(const Entry&)>& due) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = *it++;  // the call may remove this entry
        // The test for 0 comes first because decrementing an unsigned 0 would wrap to a huge
        // countdown.
        if (e.countdown == 0 || --e.countdown == 0) {
            // Restarted before the call, since e may no longer exist after it.
            e.countdown = tick_ ? e.period / tick_ : 0;
            due(e);
        }
    }
}

UpdateTimer::UpdateTimer(wxos::HANDLE serverLock, std::function<void()> onGone, bool ownThread)
    : stop_(wxos::CreateEventA(nullptr, true, false, nullptr)),
      serverLock_(serverLock),
      onGone_(std::move(onGone)),
      ownThread_(ownThread) {}

UpdateTimer::~UpdateTimer() {
    for (Posted& p : posted_) p.receiver->Release();
    if (stop_) wxos::CloseHandle(stop_);
}

u32 UpdateTimer::AddRef() {
    const u32 n = ++refs_;
    if (n == 1 && !wake_) wake_ = wxos::CreateEventA(nullptr, false, false, nullptr);
    return n;
}

u32 UpdateTimer::Release() {
    const u32 n = --refs_;
    if (n != 0) return n;
    // The flag is set before the events, so a thread woken by either of them sees it. wake_ ends
    // the wait for the tick and stop_ the wait for the server lock.
    stopFlag_ = true;
    wxos::SetEvent(stop_);
    if (wake_) wxos::SetEvent(wake_);
    if (thread_.joinable()) thread_.join();
    if (wake_) wxos::CloseHandle(wake_);
    wake_ = nullptr;
    if (onGone_) onGone_();
    delete this;
    return 0;
}

void UpdateTimer::wake() {
    tickMs_ = schedule_.tick();
    if (wake_) wxos::SetEvent(wake_);
}

u32 UpdateTimer::Add(subbase* target, SubscriptionRecordBase* cookie, u32 periodMs) {
    if (!wake_) wake_ = wxos::CreateEventA(nullptr, false, false, nullptr);
    if (schedule_.add(target, cookie, periodMs)) wake();
    // The first entry moves the tick away from 0, so wake_ is already signalled and the new
    // thread's first wait ends at once.
    if (ownThread_ && !thread_.joinable()) thread_ = std::thread([this] { Run(); });
    return 1;
}

bool UpdateTimer::Remove(subbase* target, SubscriptionRecordBase* cookie) {
    if (schedule_.remove(target, cookie)) wake();
    return true;
}

void UpdateTimer::RemoveSubscribersOf(QuorlanSocketReceiver* receiver) {
    // Without this test null would match the cookies whose receiver is still the default null.
    if (!receiver) return;
    // Each call removes its own entry (and may remove others of the same target), so the
    // walk starts again after every removal; a target that removes nothing is not asked twice.
    std::list<subbase*> asked;
    for (;;) {
        subbase* target = nullptr;
        for (const TickSchedule::Entry& e : schedule_.entries()) {
            if (e.cookie && e.cookie->receiver == receiver) {
                bool seen = false;
                for (subbase* a : asked) seen = seen || a == e.target;
                if (!seen) {
                    target = e.target;
                    break;
                }
            }
        }
        if (!target) return;
        const size_t before = schedule_.entries().size();
        target->RemoveSubscriber(receiver);
        // An unchanged count marks the target as asked; otherwise the search would pick the same
        // entry again without end.
        if (schedule_.entries().size() == before) asked.push_back(target);
    }
}

void UpdateTimer::passUnderLock() {
    inPass_ = true;
    ++passSerial_;
    schedule_.pass([](const TickSchedule::Entry& e) { e.target->update(e.cookie); });
    inPass_ = false;
}

void UpdateTimer::sendPosted() {
    std::vector<Posted> out;
    out.swap(posted_);
    for (Posted& p : out) {
        p.receiver->Send(&p.message);
        p.receiver->Release();
    }
}

void UpdateTimer::Pass() {
    passUnderLock();
    sendPosted();
}

void UpdateTimer::Post(QuorlanSocketReceiver* receiver, SerialBuffer&& message) {
    if (!receiver) return;
    if (!inPass_) {
        receiver->Send(&message);
        return;
    }
    receiver->AddRef();  // the connection object stays until its push is sent
    posted_.push_back(Posted{receiver, std::move(message)});
}

void UpdateTimer::Run() {
    // Ticks keep to a schedule: the time a pass and its sending take is not added to the
    // period. A thread that fell behind by more than a tick starts the schedule afresh.
    auto due = std::chrono::steady_clock::now();
    u32 scheduled = 0;
    for (;;) {
        const u32 tick = tickMs_.load();
        u32 waitMs = wxos::INFINITE;
        if (tick != 0) {
            const auto now = std::chrono::steady_clock::now();
            // With tick 100 and due at 1000, a thread arriving at 1030 waits 70 ms for 1100.
            // Arriving at 1150 it is past 1100, so it starts from there and waits for 1250.
            if (tick != scheduled || due + std::chrono::milliseconds(tick) < now) due = now;
            scheduled = tick;
            due += std::chrono::milliseconds(tick);
            waitMs = static_cast<u32>(
                std::max<i64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
        }
        // A wake-up makes this moment the start of the schedule and goes on to a pass like an
        // elapsed tick.
        if (wxos::WaitForSingleObject(wake_, waitMs) == wxos::WAIT_OBJECT_0) due = std::chrono::steady_clock::now();
        if (stopFlag_) return;
        wxos::HANDLE both[] = {serverLock_, stop_};
        if (wxos::WaitForMultipleObjects(2, both, false, wxos::INFINITE) != wxos::WAIT_OBJECT_0) return;
        // The lock can be won although the timer is stopping; this wait has then reset the event,
        // so it must be signalled again or the lock stays taken.
        if (stopFlag_) {
            wxos::SetEvent(serverLock_);
            return;
        }
        const auto taken = std::chrono::steady_clock::now();
        passUnderLock();
        const u64 held = static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - taken).count());
        wxos::SetEvent(serverLock_);
        sendPosted();
        ++passes_;
        // Only this thread writes the counters, so comparing and then storing the maximum loses
        // nothing.
        lockHeldNs_ += held;
        if (held > lockHeldMaxNs_) lockHeldMaxNs_ = held;
        timespec cpu{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
            threadCpuNs_ = static_cast<u64>(cpu.tv_sec) * 1000000000u + static_cast<u64>(cpu.tv_nsec);
    }
}

UpdateTimer::Stats UpdateTimer::stats() const {
    Stats s;
    s.passes = passes_;
    s.lockHeldNs = lockHeldNs_;
    s.lockHeldMaxNs = lockHeldMaxNs_;
    s.threadCpuNs = threadCpuNs_;
    return s;
}

}  // namespace quorlan
