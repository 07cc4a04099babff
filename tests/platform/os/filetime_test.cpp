/*
 * Checks the conversion from Unix time to FILETIME counts and the clock behind currentFileTime,
 * which a test can replace with its own function. The replacement outlasts the call that sets it,
 * so the second test ends by passing nullptr to bring the system clock back.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "platform/os/filetime.h"

using namespace wxos;

TEST(FileTime, KnownInstants) {
    struct Case {
        i64 unixSeconds;
        i64 nanoseconds;
        // Ticks of 100 ns, so one second adds 10000000, the difference between the first and last
        // rows.
        FILETIME expected;
    } cases[] = {
        {0, 0, 116444736000000000ull},                   // 1970-01-01
        {946684800, 0, 125911584000000000ull},           // 2000-01-01 00:00:00 UTC
        {946684800, 123456789, 125911584001234567ull},   // below 100 ns dropped
        {-11644473600, 0, 0ull},                         // 1601-01-01, the FILETIME origin
        {1, 0, 116444736010000000ull},
    };
    for (const Case& c : cases) EXPECT_EQ(FileTimeFromUnix(c.unixSeconds, c.nanoseconds), c.expected) << c.unixSeconds;
}

TEST(FileTime, SystemClockAndTestSource) {
    FILETIME before = FileTimeFromUnix(std::time(nullptr));
    FILETIME now = currentFileTime();
    // std::time drops the fraction: at 10.7 s it says 10, so the upper bound needs another second.
    FILETIME after = FileTimeFromUnix(std::time(nullptr) + 1);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);

    SetFileTimeSourceForTesting([] { return FILETIME{125911584000000000ull}; });
    EXPECT_EQ(currentFileTime(), 125911584000000000ull);
    FILETIME viaWindowsCall = 0;
    GetSystemTimeAsFileTime(&viaWindowsCall);
    EXPECT_EQ(viaWindowsCall, 125911584000000000ull);
    GetSystemTimeAsFileTime(nullptr);  // tolerated

    // A source may replace itself or consult another clock without deadlocking the layer.
    SetFileTimeSourceForTesting([] {
        SetFileTimeSourceForTesting([] { return FILETIME{42}; });
        return FILETIME{41};
    });
    EXPECT_EQ(currentFileTime(), 41u);
    EXPECT_EQ(currentFileTime(), 42u);

    SetFileTimeSourceForTesting(nullptr);
    // A source still stuck at 42 would fail here.
    EXPECT_GE(currentFileTime(), before);
}
