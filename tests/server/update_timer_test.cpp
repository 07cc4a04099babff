// The update timer: the tick schedule as a table (tick, countdowns, calls per pass), and the
// thread: calls under the server lock, and the last Release while the lock is held.
#include "server/update_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "core/serial_buffer.h"
#include "server/database_host.h"
#include "server/quorlan_receiver.h"
#include "tests/support/wait_until.h"

using namespace quorlan;
using wxtest::WaitUntil;

namespace {

// A target that only counts its calls; RemoveSubscriber removes its first entry of the
// receiver from the timer it was given.
class CountingTarget final : public subbase {
public:
    // Reading a cookie that was never called inserts it with 0, which the checks for "no calls"
    // rely on.
    std::map<SubscriptionRecordBase*, int> calls;
    // Records this target has registered, not owned. The test must fill it before RemoveSubscriber
    // is used, because that method searches here and not in the timer.
    std::vector<SubscriptionRecordBase*> mine;
    UpdateTimer* timer = nullptr;
    int removeCalls = 0;
    // Atomic because the test polls it from its own thread while the timer's thread counts; the
    // map above has no such protection.
    std::atomic<int> total{0};
    // Null turns the lock check in update off, for tests that run the passes themselves without
    // taking the lock.
    wxos::HANDLE lock = nullptr;
    std::atomic<bool> calledWithoutLock{false};

    void update(SubscriptionRecordBase* cookie) override {
        ++calls[cookie];
        // The lock is held by the caller: it must not be free now.
        if (lock && wxos::WaitForSingleObject(lock, 0) == wxos::WAIT_OBJECT_0) {
            // The zero-timeout wait has just taken the auto-reset event, so it is set again;
            // otherwise the check itself would leave the lock taken for good.
            calledWithoutLock = true;
            wxos::SetEvent(lock);
        }
        ++total;
    }
    // Ends at most one entry per call and returns how many records of any receiver are left. A
    // receiver with two entries here therefore needs two calls.
    u32 RemoveSubscriber(QuorlanSocketReceiver* receiver) override {
        ++removeCalls;
        for (auto it = mine.begin(); it != mine.end(); ++it)
            if ((*it)->receiver == receiver) {
                // Remove reads the record through the iterator, so it comes before erase. Release
                // gives back the reference taken for this entry and may be the last one, so the
                // timer is not touched after it, and the loop stops because erase invalidated the
                // iterator.
                timer->Remove(this, *it);
                mine.erase(it);
                timer->Release();
                break;
            }
        return static_cast<u32>(mine.size());
    }
};

// Makes distinct addresses that stand for connections: 1 gives address 64, 2 gives 128. Nothing
// lies behind them, so they may be compared but never dereferenced.
QuorlanSocketReceiver* FakeReceiver(uintptr_t n) { return reinterpret_cast<QuorlanSocketReceiver*>(n * 64); }

// One operation together with the whole state expected right after it, so a wrong intermediate
// state shows at its own step.
struct Step {
    char op;     // 'a' add, 'r' remove
    int entry;   // index of the record
    u32 period;  // for add
    u32 tick;    // tick afterwards
    std::vector<u32> countdowns;  // of the remaining entries, in registration order
};

struct ScheduleCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(TickScheduleTest, TickAndCountdownsFollowTheRegisteredPeriods) {
    // A countdown is the period divided by the tick, and it is rescaled by old tick / new tick on
    // removal too: in the third case 5 and 10 at tick 100 become 1 and 2 at tick 500. In the last
    // case the gcd of 1000000000 and 4294967295 is 5, the floor makes it 100, and a countdown of 4
    // becomes 4 * 1000000000 / 100 = 40000000.
    const std::vector<ScheduleCase> cases = {
        {"gcd of two periods, then a third that drops below the floor",
         {{'a', 0, 250, 250, {1}},
          {'a', 1, 1000, 250, {1, 4}},
          // gcd 50 is raised to 100; earlier countdowns scale by 250 / 100, rounded down
          {'a', 2, 300, 100, {2, 10, 3}}}},
        {"periods at or below the floor count as 100",
         {{'a', 0, 0, 100, {1}}, {'a', 1, 40, 100, {1, 1}}, {'a', 2, 100, 100, {1, 1, 1}}}},
        {"removing recomputes the tick from the others",
         {{'a', 0, 500, 500, {1}},
          {'a', 1, 1000, 500, {1, 2}},
          {'a', 2, 300, 100, {5, 10, 3}},
          {'r', 2, 0, 500, {1, 2}},
          {'r', 0, 0, 1000, {1}}}},
        {"removing the last entry leaves a tick of 100",
         {{'a', 0, 2000, 2000, {1}}, {'r', 0, 0, 100, {}}}},
        {"removing an entry that is not registered changes nothing",
         {{'a', 0, 400, 400, {1}}, {'r', 5, 0, 400, {1}}}},
        {"periods near the top of the range neither overflow nor wrap",
         {{'a', 0, 4000000000u, 4000000000u, {1}},
          {'a', 1, 3000000000u, 1000000000u, {4, 3}},
          {'a', 2, 0xFFFFFFFFu, 100, {40000000, 30000000, 42949672}}}},
    };
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TickSchedule s;
        CountingTarget target;
        // Eight records, so that index 5 in the case of the unregistered entry is a real address
        // which was never added.
        SubscriptionRecordBase records[8];
        for (const Step& step : c.steps) {
            if (step.op == 'a')
                s.add(&target, &records[step.entry], step.period);
            else
                s.remove(&target, &records[step.entry]);
            EXPECT_EQ(s.tick(), step.tick);
            std::vector<u32> countdowns;
            for (const auto& e : s.entries()) countdowns.push_back(e.countdown);
            EXPECT_EQ(countdowns, step.countdowns);
        }
    }
}

// The number of calls is the passes divided by period / tick, rounded down: with 100, 300 and 700
// the tick is 100, and 21 passes give 21, 7 and 3 calls.
TEST(TickScheduleTest, EachEntryIsCalledAtItsOwnPeriod) {
    struct Case {
        std::vector<u32> periods;
        int passes;
        std::vector<int> calls;
    };
    const std::vector<Case> cases = {
        {{250, 1000}, 8, {8, 2}},
        {{100, 300, 700}, 21, {21, 7, 3}},
        {{250, 300}, 12, {6, 4}},  // tick 100: 250 falls every 2 ticks under the floor
        {{0}, 3, {3}},
    };
    for (const Case& c : cases) {
        TickSchedule s;
        CountingTarget target;
        // Sized once and not grown afterwards: the schedule identifies entries by the records'
        // addresses, which a reallocation would change.
        std::vector<SubscriptionRecordBase> records(c.periods.size());
        for (size_t i = 0; i < c.periods.size(); ++i) s.add(&target, &records[i], c.periods[i]);
        for (int p = 0; p < c.passes; ++p) s.pass([&](const TickSchedule::Entry& e) { e.target->update(e.cookie); });
        for (size_t i = 0; i < c.periods.size(); ++i)
            EXPECT_EQ(target.calls[&records[i]], c.calls[i]) << "period " << c.periods[i];
    }
}

// An entry is identified by target and cookie together, so removing one cookie must leave the same
// target's other entry in place.
TEST(TickScheduleTest, OneTargetWithTwoCookiesIsRemovedOneAtATime) {
    TickSchedule s;
    CountingTarget target;
    SubscriptionRecordBase a, b;
    s.add(&target, &a, 200);
    s.add(&target, &b, 200);
    s.remove(&target, &a);
    ASSERT_EQ(s.entries().size(), 1u);
    EXPECT_EQ(s.entries().front().cookie, &b);
    s.remove(&target, &b);
    EXPECT_TRUE(s.entries().empty());
}

// Zero on either side yields the other argument. The last pair are neighbouring numbers at the top
// of the range, which share no factor but 1.
TEST(TickScheduleTest, GcdIsEuclids) {
    EXPECT_EQ(Gcd(250, 1000), 250u);
    EXPECT_EQ(Gcd(300, 250), 50u);
    EXPECT_EQ(Gcd(7, 0), 7u);
    EXPECT_EQ(Gcd(0, 7), 7u);
    EXPECT_EQ(Gcd(0xFFFFFFFFu, 0xFFFFFFFEu), 1u);
}

// The server lock is modelled by an auto-reset event: set means free, a successful wait takes it,
// and SetEvent frees it. It has no owner, so any thread may free it, and a second Lock by its
// holder would block.
class UpdateTimerTest : public ::testing::Test {
protected:
    // The false selects auto-reset, so one wait takes the lock from everybody else; the true makes
    // it start out free.
    void SetUp() override { lock_ = wxos::CreateEventA(nullptr, false, true, nullptr); }
    void TearDown() override { wxos::CloseHandle(lock_); }
    void Lock() { wxos::WaitForSingleObject(lock_, wxos::INFINITE); }
    void Unlock() { wxos::SetEvent(lock_); }
    wxos::HANDLE lock_ = nullptr;
};

TEST_F(UpdateTimerTest, ByHandRemoveSubscribersOfEndsOnlyThatConnectionsEntries) {
    bool gone = false;
    // With false as the last argument the passes are run by calling Pass here. The reference count
    // starts at 0, and the callback reports the end of the timer.
    auto* timer = new UpdateTimer(lock_, [&] { gone = true; }, false);
    CountingTarget t1, t2;
    t1.timer = t2.timer = timer;
    SubscriptionRecordBase r[4];
    // Receiver 1 has two entries on t1 and one on t2, so t1 has to be asked more than once and
    // both targets have to be reached.
    r[0].receiver = r[1].receiver = FakeReceiver(1);
    r[2].receiver = FakeReceiver(2);
    r[3].receiver = FakeReceiver(1);
    t1.mine = {&r[0], &r[1], &r[2]};
    t2.mine = {&r[3]};
    timer->AddRef();  // the caller's own reference
    for (int i = 0; i < 3; ++i) {
        // One reference per entry, which RemoveSubscriber gives back. With the caller's own that
        // makes 5 in all: three go with receiver 1, one with receiver 2, and the last at the end.
        timer->AddRef();
        timer->Add(&t1, &r[i], 100);
    }
    timer->AddRef();
    timer->Add(&t2, &r[3], 100);

    // A receiver without entries must not cause a single call to the targets.
    timer->RemoveSubscribersOf(FakeReceiver(9));
    EXPECT_EQ(t1.removeCalls + t2.removeCalls, 0);
    EXPECT_EQ(timer->entryCount(), 4u);

    timer->RemoveSubscribersOf(FakeReceiver(1));
    ASSERT_EQ(timer->entryCount(), 1u);
    EXPECT_EQ(timer->schedule().entries().front().cookie, &r[2]);
    timer->Pass();
    EXPECT_EQ(t1.calls[&r[2]], 1);
    EXPECT_EQ(t1.calls[&r[0]], 0);

    // This gives back the last entry's reference; only the caller's own still keeps the timer
    // alive.
    t1.RemoveSubscriber(FakeReceiver(2));
    EXPECT_FALSE(gone);
    EXPECT_EQ(timer->Release(), 0u);  // the last reference
    EXPECT_TRUE(gone);
}

TEST_F(UpdateTimerTest, ThreadCallsUnderTheLockAndLastReleaseReturnsWhileTheLockIsHeld) {
    bool gone = false;
    auto* timer = new UpdateTimer(lock_, [&] { gone = true; });
    CountingTarget target;
    target.lock = lock_;
    target.timer = timer;
    SubscriptionRecordBase record;
    record.receiver = FakeReceiver(1);
    target.mine = {&record};
    // Entries are changed under the same lock that the timer's thread holds while it calls the
    // targets.
    Lock();
    // The only reference belongs to the entry, so removing that entry ends the timer.
    timer->AddRef();
    // Period 0 counts as 100, the shortest tick, which keeps the wait for three calls brief.
    timer->Add(&target, &record, 0);
    Unlock();
    ASSERT_TRUE(WaitUntil([&] { return target.total.load() >= 3; }, 30000));
    EXPECT_FALSE(target.calledWithoutLock);

    // The thread is either waiting for its tick or for the lock held here: either way the
    // last reference, given up under the lock, must come back.
    Lock();
    // Runs on a second thread while this one keeps the lock, so that the wait for its return can
    // be given a time limit.
    auto released = std::async(std::launch::async, [&] { return target.RemoveSubscriber(record.receiver); });
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(released.get(), 0u);
    EXPECT_TRUE(gone);
    Unlock();
}

// A connection that stopped reading: every send blocks until the test lets it go.
class StalledSocket final : public INuvraSocket {
public:
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Raised before the wait, so the test can tell that a sender is already inside Send.
    std::atomic<int> entered{0};

    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The socket lives on the test's stack, so references are not counted and the constant never
    // reports a last release.
    u32 AddRef() override { return 1; }
    u32 Release() override { return 1; }
    HRESULT Send(SerialBuffer*, i32) override {
        ++entered;
        std::unique_lock<std::mutex> g(m);
        // The condition covers spurious wake-ups and a letGo that came first; once open is set,
        // later sends pass straight through.
        cv.wait(g, [&] { return open; });
        return S_OK;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Receive(SerialBuffer*, i32) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Close() override { return S_OK; }
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// Posts one push to its subscriber at every call.
class PushingTarget final : public subbase {
public:
    UpdateTimer* timer = nullptr;
    void update(SubscriptionRecordBase* cookie) override {
        SerialBuffer push;
        push.AppendLE<u32>(7);
        // update runs with the server lock held. The test below depends on Post not sending at
        // this point, since a blocked Send would keep the lock.
        timer->Post(cookie->receiver, std::move(push));
    }
    u32 RemoveSubscriber(QuorlanSocketReceiver*) override { return 0; }
};

TEST_F(UpdateTimerTest, APushToAConnectionThatStoppedReadingLeavesTheLockFree) {
    auto* publisher = new QuorlanPublisher(std::make_unique<NoDatabaseHost>());
    publisher->AddRef();
    StalledSocket socket;
    INuvraSocketReceiver* r = nullptr;
    ASSERT_EQ(publisher->CreateReceiver(&socket, &r), S_OK);
    auto* timer = new UpdateTimer(lock_, {});
    PushingTarget target;
    target.timer = timer;
    SubscriptionRecordBase record;
    record.receiver = static_cast<QuorlanSocketReceiver*>(r);
    Lock();
    timer->AddRef();
    timer->Add(&target, &record, 100);
    Unlock();
    // Only once the thread is known to be inside Send does the check of the lock mean anything.
    ASSERT_TRUE(WaitUntil([&] { return socket.entered.load() >= 1; }, 30000));
    // The thread is stuck in the send; the database's lock is not.
    EXPECT_EQ(wxos::WaitForSingleObject(lock_, 10000), wxos::WAIT_OBJECT_0);
    // The successful wait above took the lock, so the removal happens under it as usual. Remove
    // does not give back the entry's reference; that follows below.
    timer->Remove(&target, &record);
    Unlock();
    // Comes before the last Release, so that the thread is no longer blocked in the socket when
    // the timer ends.
    socket.letGo();
    Lock();
    EXPECT_EQ(timer->Release(), 0u);
    Unlock();
    // The receiver is told that its connection is gone and released while the socket on the stack
    // still exists.
    r->Status(NUVRA_STATUS_GONE, 0, 0);
    r->Release();
    publisher->Release();
}

}  // namespace
