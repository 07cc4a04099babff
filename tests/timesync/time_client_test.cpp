// The time client engine on a manual clock, a manual tick and a scripted transport.
#include <gtest/gtest.h>

#include "tests/timesync/time_client_fakes.h"
#include "tests/support/wait_until.h"
#include "timesync/time_arguments.h"

#include <thread>

using timesync::TimeClient;
using namespace timesynctest;

namespace {

TEST(TimeClientTick, StartsAtTheSystemTimeAndCarriesTheFraction) {
    Rig rig;
    // Before the first poll the published clock is already the system time, never 1601.
    EXPECT_EQ(rig.area.time, BASE);
    // One tick is 100000 units of 100 ns, that is 10 ms.
    rig.ticks.Tick();
    EXPECT_EQ(rig.client->clock(), BASE + 100000);
    EXPECT_EQ(rig.area.time, BASE + 100000);
    // A fraction increment of 99999 over 100000 ticks adds exactly 99999 units.
    rig.client->SetRateForTest(20 * 99999, BASE, BASE, false);
    // Puts the clock 100 ticks past the previous sample at BASE, enough for UpdateRate to accept
    // the interval. The fraction is a twentieth of the drift total, so 20 * 99999 gives 99999.
    rig.client->SetStateForTest(BASE + 100 * 100000, 0, 0);
    rig.client->UpdateRate();  // adjust 0 keeps the drift total: u = 99999
    EXPECT_EQ(rig.client->fractionIncrement(), 99999);
    EXPECT_EQ(rig.client->tickIncrement(), 100000u);
    // Back to BASE, so that the sum below counts from a known start.
    rig.client->SetStateForTest(BASE, 0, 0);
    for (int i = 0; i < 100000; ++i) rig.ticks.Tick();
    // Each tick is worth 100000 units and 99999/100000 of another. Dropping the remainder at each
    // tick would lose all 99999 extra units; carrying it gives them back exactly over 100000
    // ticks.
    EXPECT_EQ(rig.client->clock(), BASE + 100000ull * 100000ull + 99999ull);
}

TEST(TimeClientTick, EveryPeriodOfALateTickIsApplied) {
    Rig rig;
    rig.ticks.Tick(7);  // the timer thread read seven expirations at once
    EXPECT_EQ(rig.client->clock(), BASE + 7 * 100000);
    EXPECT_EQ(rig.area.time, BASE + 7 * 100000);
}

// Pins the limits in 100 ns units. Ahead by more than one tick (100000) the clock steps; from
// -150001 to -1500000 it is slowed by skipping whole ticks, -150001 / 100000 giving 1 and -1500000
// giving 15; one unit further back it steps. An adjustment of exactly 100000 neither steps nor
// skips, and is the one row that leaves the system clock unset.
TEST(TimeClientApply, StepsSkipsOrLeavesTheClockByTheAdjustment) {
    struct Case {
        i64 adjust;
        bool step;
        int skip;
        bool systemSet;
    } cases[] = {
        {100001, true, 0, true},     {100000, false, 0, false},  {99999, false, 0, true},
        {0, false, 0, true},         {-150001, false, 1, true},  {-1500000, false, 15, true},
        {-1500001, true, 0, true},   {300000000, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adjust);
        // A fresh engine for each row, since steps, skips and recorded sets would otherwise carry
        // over.
        Rig rig;
        rig.client->SetStateForTest(BASE, c.adjust, 10);
        rig.client->ApplyAdjustment(true);
        // The sum is done in signed arithmetic because the adjustment may be negative.
        EXPECT_EQ(rig.client->clock(), c.step ? static_cast<u64>(static_cast<i64>(BASE) + c.adjust) : BASE);
        EXPECT_EQ(rig.area.resynch, c.step ? 1u : 0u);
        EXPECT_EQ(rig.area.steps, c.step ? std::vector<i64>{c.adjust} : std::vector<i64>{});
        EXPECT_EQ(rig.client->skipTicks(), c.skip);
        EXPECT_EQ(rig.system.sets.size(), c.systemSet ? 1u : 0u);
        if (c.systemSet) {
            // The system clock receives the client's clock as it stands after the adjustment: the
            // stepped time after a step, the unchanged one when ticks are to be skipped.
            EXPECT_EQ(rig.system.sets[0], rig.client->clock());
        }
        // Skipped ticks hold the clock and still publish it.
        for (int i = 0; i < c.skip; ++i) rig.ticks.Tick();
        const u64 held = rig.client->clock();
        // In rows without skips no tick has run yet, so this also shows that a step publishes the
        // new time itself instead of leaving it to the next tick.
        EXPECT_EQ(rig.area.time, held);
        // The first tick after the skipped ones moves the clock by a full increment, so the skip
        // count is used up exactly.
        rig.ticks.Tick();
        EXPECT_EQ(rig.client->clock(), held + 100000);
    }
}

TEST(TimeClientApply, WithoutAnAnsweringServerTheSystemClockIsNotSet) {
    Rig rig;
    rig.client->SetStateForTest(BASE, 300000000, 0);
    // False means that no server answered. The clock still steps by the 30 s, but the system clock
    // is not written, because in that case it is the source being followed.
    rig.client->ApplyAdjustment(false);
    EXPECT_EQ(rig.client->clock(), BASE + 300000000);
    EXPECT_TRUE(rig.system.sets.empty());
}

// The delay d is half the round trip in microseconds, or 10 * d in 100 ns units. A sample counts
// only if its offset exceeds twice that, 20 * d, in either direction, and if d is below the best
// so far. With 2000 us, d is 1000 and the bound 20000: an offset of 300000 passes and becomes
// 310000, as the reply was already d old on arrival, while exactly 20000 is refused.
TEST(TimeClientSample, TheLeastDelayOffsetBeyondTwiceTheDelayWins) {
    struct Case {
        const char* what;
        i64 offset;        // 100 ns
        i64 elapsed;       // us, round trip
        i64 bestBefore;    // us
        bool accepted;
        i64 adjust;
    } cases[] = {
        {"offset beyond 20 x d", 300000, 2000, TimeClient::NO_DELAY, true, 300000 + 10 * 1000},
        {"offset exactly 20 x d", 20000, 2000, TimeClient::NO_DELAY, false, 0},
        {"offset within 20 x d, negative", -19999, 2000, TimeClient::NO_DELAY, false, 0},
        {"ahead beyond 20 x d", -300000, 2000, TimeClient::NO_DELAY, true, -300000 + 10 * 1000},
        {"a larger delay than the best", 300000, 4000, 1500, false, 0},
        {"an equal delay", 300000, 3000, 1500, false, 0},
        {"a smaller delay", 300000, 2000, 1500, true, 300000 + 10 * 1000},
        {"negative elapsed counts as none", 5, -10, TimeClient::NO_DELAY, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // NO_DELAY as the best delay means no sample yet, so the first one is judged by its offset
        // alone.
        rig.client->SetStateForTest(BASE, 0, c.bestBefore);
        EXPECT_EQ(rig.client->JudgeSample(static_cast<u64>(static_cast<i64>(BASE) + c.offset), c.elapsed), c.accepted);
        EXPECT_EQ(rig.client->adjust(), c.adjust);
        // A refused sample leaves the best delay as it was. A negative round trip is taken as 0,
        // which makes the bound 0 too, so even an offset of 5 is accepted.
        EXPECT_EQ(rig.client->bestDelay(), c.accepted ? (c.elapsed < 0 ? 0 : c.elapsed / 2) : c.bestBefore);
    }
}

// The drift total grows by adjust * 100000 / ticks elapsed, and a twentieth of it becomes the
// correction per tick in 100000ths of a unit. Being 6000 ahead over a minute (6000 ticks) adds
// 100000, so the fraction is 5000; that yields 300 units a minute, a twentieth of the error. A
// negative correction borrows one unit from the tick: -5000 becomes 99999 and 95000.
TEST(TimeClientRate, LearnsTheTickFromAdjustmentsWithinItsGuards) {
    const u64 minute = 60 * 10000000ull;
    struct Case {
        const char* what;
        i64 adjust;
        u64 elapsed;  // between the samples, 100 ns
        bool first;
        i64 driftTotal;         // after
        u64 tickIncrement;      // after
        int fractionIncrement;  // after
    } cases[] = {
        {"first sample only primes", 6000, minute, true, 0, 100000, 0},
        {"6000 ahead over a minute", 6000, minute, false, 6000 * 100000 / 6000, 100000, 5000},
        {"behind", -6000, minute, false, -100000, 99999, 95000},
        {"0.95 s or more teaches nothing", 9500000, minute, false, 0, 100000, 0},
        {"elapsed below a tick", 10, 99999, false, 0, 100000, 0},
        {"elapsed below twice the adjustment", 4000000, 7999999, false, 0, 100000, 0},
        {"a fraction of -1 becomes 99999 with one unit off the tick", -20, 100000ull * 100000, false, -20, 99999, 99999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // The third argument places the previous sample at BASE, so the clock set below is exactly
        // `elapsed` later. With `first` set, the sample is only remembered and nothing is learned
        // from it.
        rig.client->SetRateForTest(0, 0, BASE, c.first);
        rig.client->SetStateForTest(BASE + c.elapsed, c.adjust, 0);
        rig.client->UpdateRate();
        EXPECT_EQ(rig.client->driftTotal(), c.driftTotal);
        EXPECT_EQ(rig.client->tickIncrement(), c.tickIncrement);
        EXPECT_EQ(rig.client->fractionIncrement(), c.fractionIncrement);
    }
}

// The server time is fixed at BASE plus the offset and does not advance with the ticks. The
// default round trip gives a delay of 1000 us, so offsets up to 20000 either way are refused as
// samples.
Answer Reply(i64 offset, i64 elapsed = 2000) { return {S_OK, static_cast<u64>(static_cast<i64>(BASE) + offset), elapsed}; }

TEST(TimeClientPoll, FirstServerThatAnswersAllFiveExchangesWins) {
    Rig rig({"ALPHA", "BETA", "GAMMA"});
    // One good exchange is not enough: the failure on the second makes the poll drop ALPHA and
    // move to the next server.
    rig.transport.script[0] = {Reply(0), {E_FAIL}};  // ALPHA fails after the warm-up
    // BETA: warm-up (its sample is not used even though it would be accepted), then four
    // measured exchanges of which the third has the least delay.
    rig.transport.script[1] = {Reply(900000000, 100), Reply(3000000, 4000), Reply(3000000, 3000),
                               Reply(2000000, 1000), Reply(3000000, 2000)};
    rig.client->BeginRun();
    EXPECT_TRUE(rig.area.running);
    rig.client->Poll();
    // Two calls to ALPHA, five to BETA and none to GAMMA, since the search ends at the first
    // complete server.
    EXPECT_EQ(rig.transport.calls, (std::vector<size_t>{0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(rig.transport.drops, std::vector<size_t>{0});  // BETA's connection is kept
    EXPECT_TRUE(rig.client->answered());
    EXPECT_EQ(rig.client->lastServer(), 1);
    // The measured delays are 2000, 1500, 500 and 1000 us, so the third sample replaces the first
    // two and the fourth cannot replace it. The warm-up's 50 us would have beaten them all and
    // stepped the clock by 90 s.
    EXPECT_EQ(rig.client->bestDelay(), 500);
    // The winning offset plus its delay of 500 us, or 5000 units; being above 100000 it is applied
    // as one step.
    EXPECT_EQ(rig.area.steps, std::vector<i64>{2000000 + 5000});
    EXPECT_EQ(rig.client->clock(), BASE + 2005000);
    EXPECT_EQ(rig.system.sets, std::vector<u64>{BASE + 2005000});
    EXPECT_EQ(rig.area.server, "BETA");
    EXPECT_EQ(rig.area.state, "synchronised");
}

TEST(TimeClientPoll, NoAcceptedSampleAppliesNothing) {
    Rig rig({"ALPHA"});
    rig.transport.answer = [](size_t) { return Reply(100, 2000); };  // within 20 x d
    rig.client->BeginRun();
    rig.client->Poll();
    // Answering and being usable are separate results. All exchanges succeed, so the server counts
    // as answered, but an offset of 100 lies within the bound of 20000 and no sample is kept.
    EXPECT_TRUE(rig.client->answered());
    EXPECT_TRUE(rig.system.sets.empty());
    EXPECT_TRUE(rig.area.steps.empty());
    EXPECT_EQ(rig.area.state, "no usable sample");
}

TEST(TimeClientPoll, AnAbsurdServerTimeIsIgnoredAndTheServerDropped) {
    struct Case {
        const char* what;
        u64 serverTime;
    } cases[] = {
        {"zero", 0},
        {"1601 plus a little", 1000},
        {"before 2000", 125911584000000000ull - 1},
        {"after 2100", 157469184000000000ull + 1},
        {"the largest FILETIME", ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({"ALPHA"});
        // The exchange itself succeeds with a normal round trip, so only the time value can make
        // the poll refuse it. The two date rows lie one unit outside the accepted range.
        rig.transport.answer = [&](size_t) { return Answer{S_OK, c.serverTime, 2000}; };
        rig.client->BeginRun();
        rig.client->Poll();
        EXPECT_FALSE(rig.client->answered());
        EXPECT_EQ(rig.transport.drops, std::vector<size_t>{0});
        // Steered to the local clock, which is where it already is: no step, nothing set.
        EXPECT_TRUE(rig.area.steps.empty());
        EXPECT_TRUE(rig.system.sets.empty());
        EXPECT_EQ(rig.client->clock(), BASE);
    }
}

TEST(TimeClientPoll, WithoutServersTheClockFollowsTheSystemClock) {
    Rig rig(std::vector<std::string>{});
    rig.client->BeginRun();
    // Moved after BeginRun, so that the poll finds a difference between the two clocks.
    rig.system.now = BASE + 50000000;  // the system clock moved 5 s ahead
    rig.client->Poll();
    EXPECT_FALSE(rig.client->answered());
    EXPECT_EQ(rig.client->clock(), BASE + 50000000);
    EXPECT_EQ(rig.area.steps, std::vector<i64>{50000000});
    // The time came from the system clock, so writing it back is left out although the client's
    // clock has stepped.
    EXPECT_TRUE(rig.system.sets.empty());
    EXPECT_EQ(rig.area.state, "local clock");
    EXPECT_EQ(rig.area.server, "");
}

TEST(TimeClientPoll, TheEstimatorStartsAfreshWhenTheAnsweringServerChanges) {
    Rig rig({"ALPHA", "BETA"});
    // The adjustment is 30000 plus 10000 for the delay, below one tick, so no poll here steps the
    // clock and it stays at BASE.
    rig.transport.answer = [](size_t) { return Reply(30000, 2000); };
    rig.client->BeginRun();
    rig.client->Poll();  // ALPHA answers: index 0
    // 777 is a marker for learned history. The clock has not moved since BASE, so the next sample
    // is too close to teach anything, and a total of 0 afterwards could only come from a reset.
    rig.client->SetRateForTest(777, BASE, BASE, false);
    rig.client->Poll();  // still ALPHA: the estimator keeps its history
    EXPECT_NE(rig.client->driftTotal(), 0);
    rig.transport.answer = [](size_t slot) { return slot == 0 ? Answer{E_FAIL} : Reply(30000, 2000); };
    rig.client->SetRateForTest(777, BASE, BASE, false);
    rig.client->Poll();  // BETA now: reset, and this poll's sample only primes it
    EXPECT_EQ(rig.client->lastServer(), 1);
    EXPECT_EQ(rig.client->driftTotal(), 0);
    EXPECT_EQ(rig.client->tickIncrement(), 100000u);
}

// A leading number is the interval, unless it is 0 or not a number: then it stays in the list as a
// server name and the interval is the default 60. A number too large for an int is held at
// 2147483647.
TEST(TimeClientArguments, ParsedAtStartAndAtReload) {
    struct Case {
        std::vector<std::string> tokens;
        int interval;
        std::vector<std::string> servers;
    } cases[] = {
        {{}, 60, {}},
        {{"30", "ALPHA", "BETA"}, 30, {"ALPHA", "BETA"}},
        {{"ALPHA", "BETA"}, 60, {"ALPHA", "BETA"}},
        {{"0", "ALPHA"}, 60, {"0", "ALPHA"}},
        {{"x", "ALPHA"}, 60, {"x", "ALPHA"}},
        {{"-5", "ALPHA"}, -5, {"ALPHA"}},
        {{"99999999999", "A"}, 2147483647, {"A"}},
    };
    for (const auto& c : cases) {
        auto args = timesync::ParseTimeServiceArguments(c.tokens);
        EXPECT_EQ(args.interval, c.interval);
        EXPECT_EQ(args.servers, c.servers);
    }
    EXPECT_EQ(timesync::SplitArguments("  30 \tALPHA  BETA "), (std::vector<std::string>{"30", "ALPHA", "BETA"}));

    // On reload an interval below 1 is raised to 1, though the parser itself lets -5 through.
    // Empty text gives the default 60, whereas a missing value keeps the current 45; both leave no
    // servers.
    struct Reload {
        const char* text;  // null: the value is missing
        int interval;
        size_t servers;
    } reloads[] = {{"-5 ALPHA", 1, 1}, {"", 60, 0}, {"7 A B C", 7, 3}, {nullptr, 45, 0}};
    for (const Reload& r : reloads) {
        Rig rig({"OLD"}, 45);
        rig.argumentsPresent = r.text != nullptr;
        // A std::string cannot be assigned from a null pointer, so the missing case is carried by
        // the flag alone.
        if (r.text) rig.arguments = r.text;
        rig.client->ReloadArguments();
        EXPECT_EQ(rig.client->interval(), r.interval) << (r.text ? r.text : "missing");
        EXPECT_EQ(rig.client->servers().size(), r.servers);
    }
}

TEST(TimeClientRun, StopEndsTheLoopAndResyncPollsAtOnce) {
    Rig rig({}, 3600);  // polls an hour apart unless woken
    // Neither manual-reset nor signalled at first: each SetEvent wakes one wait and then clears
    // itself, so one signal cannot cause a series of polls.
    wxos::HANDLE stop = wxos::CreateEventA(nullptr, false, false, nullptr);
    wxos::HANDLE resync = wxos::CreateEventA(nullptr, false, false, nullptr);
    wxos::HANDLE args = wxos::CreateEventA(nullptr, false, false, nullptr);
    // Set before the thread starts, because the engine reads this plain string on that thread.
    rig.arguments = "3600 ZETA";
    std::thread thread([&] { rig.client->Run(stop, resync, args); });
    // The first poll comes at once. With an hour between polls, the second and third can only be
    // caused by the events, and each is awaited before the next signal so that every wake-up is
    // counted separately.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return rig.area.polls.load() == 1; }, 20000));
    wxos::SetEvent(resync);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return rig.area.polls.load() == 2; }, 20000));
    wxos::SetEvent(args);  // a reload, then the next poll at once
    ASSERT_TRUE(wxtest::WaitUntil([&] { return rig.area.polls.load() == 3; }, 20000));
    wxos::SetEvent(stop);
    thread.join();
    // Checked after the join, when no further poll can happen: stopping must not add one.
    EXPECT_EQ(rig.area.polls.load(), 3);
    EXPECT_EQ(rig.client->servers(), std::vector<std::u16string>{u"ZETA"});  // reloaded
    for (wxos::HANDLE h : {stop, resync, args}) wxos::CloseHandle(h);
}

TEST(TimeClientRun, WithoutTheWakeUpEventsItStillWaitsTheIntervalBetweenPolls) {
    Rig rig({}, 3600);
    wxos::HANDLE stop = wxos::CreateEventA(nullptr, false, false, nullptr);
    // Null handles for the two wake-up events must not make the wait fail at once, which would
    // turn the loop into continuous polling.
    std::thread thread([&] { rig.client->Run(stop, nullptr, nullptr); });
    // At least one rather than exactly one: an engine that polled without waiting could pass 1
    // before this thread looked. The exact count is checked after the join.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return rig.area.polls.load() >= 1; }, 20000));
    wxos::SetEvent(stop);
    thread.join();
    EXPECT_EQ(rig.area.polls.load(), 1);  // no polls back to back
    wxos::CloseHandle(stop);
}

}  // namespace
