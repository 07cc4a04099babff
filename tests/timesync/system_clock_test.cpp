// The clock seam's fake clock file and the overflow-free FILETIME arithmetic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "platform/os/filetime.h"
#include "platform/os/system_clock.h"
#include "tests/support/no_clock_setting.h"
#include "tests/support/temp_dir.h"
#include "timesync/filetime_math.h"

namespace {

TEST(FakeClockFile, IsTheRealClockPlusTheStoredOffset) {
    wxtest::TempDir dir;
    wxos::FakeClockFile fake(dir.file("clock"));
    wxos::RealSystemClock real;
    EXPECT_EQ(fake.Offset(), 0);  // no file yet
    ASSERT_TRUE(fake.SetOffset(300000000));
    EXPECT_EQ(wxtest::readFile(dir.file("clock")), "300000000\n");
    // Subtracts as unsigned and then converts, so a fake clock behind the real one gives a
    // negative number and not a huge one.
    const i64 d = static_cast<i64>(fake.Now() - real.Now()) - 300000000;
    EXPECT_LT(d < 0 ? -d : d, 50000000);  // within 5 s on a loaded machine
    // Setting the fake clock writes an offset and leaves the real clock alone.
    const u64 target = real.Now() - 120000000;
    ASSERT_TRUE(fake.Set(target));
    EXPECT_NEAR(static_cast<double>(fake.Offset()), -120000000.0, 50000000.0);
    wxtest::writeFile(dir.file("clock"), "garbage");
    // The same object sees the new content, so the offset is read from the file again; text that
    // is no number counts as 0.
    EXPECT_EQ(fake.Offset(), 0);
}

TEST(FakeClockFile, IsWhatTheEnvironmentSelects) {
    wxtest::TempDir dir;
    setenv(wxos::FAKE_CLOCK_ENV, dir.file("clock").c_str(), 1);
    auto clock = wxos::MakeProcessSystemClock();
    EXPECT_NE(dynamic_cast<wxos::FakeClockFile*>(clock.get()), nullptr);
    // The variable is looked up when a clock is made, so the next one is real while the first
    // stays fake.
    unsetenv(wxos::FAKE_CLOCK_ENV);
    clock = wxos::MakeProcessSystemClock();
    EXPECT_NE(dynamic_cast<wxos::RealSystemClock*>(clock.get()), nullptr);
}

TEST(RealSystemClock, CannotBeSetByATestProcess) {
    wxtest::DropClockSetting();
    const std::string status = wxtest::readFile("/proc/self/status");
    // Must be an ASSERT: with the capability still held, the Set below would reach the real clock.
    ASSERT_FALSE(wxtest::HasClockCapability(status, "CapEff"));
    EXPECT_FALSE(wxtest::HasClockCapability(status, "CapBnd"));
    wxos::RealSystemClock real;
    EXPECT_FALSE(real.Set(real.Now()));  // EPERM: setting it to now would be harmless anyway
}

TEST(FileTimeMath, DifferencesAndSumsSaturateInsteadOfWrapping) {
    using namespace timesync;
    // Differences clamp to I64_MAX either way. 0 minus 2^63 would fit as the lowest i64, but gives
    // -I64_MAX, so a result can always be negated.
    constexpr u64 MAX = std::numeric_limits<u64>::max();
    struct Case {
        u64 a, b;
        i64 expected;
    } cases[] = {
        {10, 3, 7},
        {3, 10, -7},
        {MAX, 0, I64_MAX},
        {0, MAX, -I64_MAX},
        {static_cast<u64>(I64_MAX), 0, I64_MAX},
        {0, static_cast<u64>(I64_MAX) + 1, -I64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(FileTimeDifference(c.a, c.b), c.expected) << c.a << " - " << c.b;
    EXPECT_EQ(FileTimeAdd(5, -10), 0u);
    EXPECT_EQ(FileTimeAdd(MAX - 1, 5), MAX);
    // This argument is the lowest i64, which has no positive counterpart, so plain negation would
    // overflow.
    EXPECT_EQ(FileTimeAdd(100, -I64_MAX - 1), 0u);
    EXPECT_EQ(AddSaturated(I64_MAX, 1), I64_MAX);
    EXPECT_EQ(AddSaturated(-I64_MAX, -5), -I64_MAX);
    EXPECT_EQ(Magnitude(std::numeric_limits<i64>::min()), I64_MAX);
}

}  // namespace
