// The exported time client factory with its real tick and the fake machine clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/no_clock_setting.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "timesync/clock_area.h"
#include "timesync/clockshare.h"
#include "timesync/tick_source.h"

namespace {

TEST(NuvraTimeClient, RunsOnItsTickAndLeavesTheAreaNotRunning) {
    wxtest::DropClockSetting();
    wxtest::ScopedStateRoot root;
    timesync::ReattachProcessClockAreaForTest();
    setenv("WENDRAX_FAKE_CLOCK", (root.path() + "/fakeclock").c_str(), 1);
    EXPECT_EQ(NewNuvraTimeClient(0, nullptr, 0, 0, nullptr), E_POINTER);
    INuvraTimeClient* client = nullptr;
    EXPECT_EQ(NewNuvraTimeClient(60, nullptr, 1, 0, &client), E_INVALIDARG);
    EXPECT_EQ(client, nullptr);
    ASSERT_EQ(NewNuvraTimeClient(60, nullptr, 0, 0, &client), S_OK);
    ASSERT_NE(client, nullptr);
    void* same = nullptr;
    EXPECT_EQ(client->QueryInterface(IID_INuvraTimeClient, &same), S_OK);
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_EQ(client->QueryInterface(IID_INuvraTimeServer, &same), E_NOINTERFACE);

    ASSERT_TRUE(wxtest::WaitUntil([] { return IsTimeServiceRunning() == 1; }, 20000));
    // A second client cannot write the same area.
    INuvraTimeClient* second = nullptr;
    EXPECT_EQ(NewNuvraTimeClient(60, nullptr, 0, 0, &second), E_ACCESSDENIED);
    // The real 10 ms tick moves the published time on.
    const u64 first = GetSynchedTime();
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return GetSynchedTime() >= first + 1000000; }, 20000));  // 100 ms
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(IsTimeServiceRunning(), 0);
    EXPECT_EQ(timesync::ProcessClockArea()->RunningByte(), 0);
    const u64 stopped = timesync::ProcessClockArea()->Time();
    EXPECT_NE(stopped, 0u);
    unsetenv("WENDRAX_FAKE_CLOCK");
}

}  // namespace

namespace {

TEST(TimerfdTickSource, ALateHandlerGetsEveryPeriodItMissed) {
    timesync::TimerfdTickSource ticks(10);
    std::atomic<u64> handed{0};
    std::atomic<u64> largest{0};
    std::atomic<int> calls{0};
    ASSERT_TRUE(ticks.Start([&](u64 periods) {
        handed += periods;
        if (periods > largest) largest = periods;
        // The first call stalls the tick thread for 100 ms: ten periods pass meanwhile.
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return calls.load() >= 3; }, 20000));
    ticks.Stop();
    const u64 after = handed.load();
    EXPECT_EQ(after, ticks.periods());  // nothing counted was lost
    EXPECT_GE(largest.load(), 5u);      // the periods of the stall came in one call
    EXPECT_GE(ticks.missed(), 4u);
    EXPECT_EQ(handed.load(), after);  // the thread is gone: no call after Stop
}

}  // namespace
