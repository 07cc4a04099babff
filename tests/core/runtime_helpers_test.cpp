/*
 * These tests cover time conversions, atomic counters and formatted debug output. Times are
 * checked against fixed values in 100-nanosecond ticks, counters by letting several threads change
 * them at once, and debug output by collecting the texts in a sink that the fixture installs.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/debug_print.h"
#include "core/refcount_lock.h"
#include "core/time_units.h"
#include "platform/os/debug_output.h"

namespace {

TEST(TimeUnits, EpochAndDayNumbers) {
    EXPECT_EQ(OLE_DAY_EPOCH_FILETIME, 0x014F35A9A90CC000ull);
    struct MsRow {
        u32 low, high;
        FILETIME expect;
    };
    // A millisecond is 10000 ticks, so 1000 ms adds 10000000 to the epoch. Only the low 16 bits of
    // high count, which makes 0x10000 the same as 0.
    for (MsRow r : {MsRow{0, 0, 94353120000000000ull}, MsRow{1000, 0, 94353120000000000ull + 10000000ull},
                    MsRow{0, 0x10000, 94353120000000000ull},  // bits above 48 are ignored
                    MsRow{0, 1, 94353120000000000ull + (1ull << 32) * 10000ull},
                    MsRow{0xFFFFFFFFu, 0xFFFFFFFFu, 94353120000000000ull + ((1ull << 48) - 1) * 10000ull}}) {
        EXPECT_EQ(MsecToFileTime(r.low, r.high), r.expect) << r.low << " " << r.high;
    }
    struct DayRow {
        FILETIME ft;
        double days;
    };
    const FILETIME y2000 = 125911584000000000ull;  // 2000-01-01 00:00 UTC
    // A day is 864000000000 ticks, and half of that gives the .5 in 36526.5. Subtracting as
    // unsigned would turn the dates before the epoch into huge positive numbers.
    for (DayRow r : {DayRow{OLE_DAY_EPOCH_FILETIME, 0.0}, DayRow{OLE_DAY_EPOCH_FILETIME + 864000000000ull, 1.0},
                     DayRow{y2000, 36526.0}, DayRow{y2000 + 432000000000ull, 36526.5},
                     DayRow{OLE_DAY_EPOCH_FILETIME - 864000000000ull, -1.0},
                     DayRow{0, -109205.0}}) {  // times before 1899-12-30 are negative, not wrapped
        EXPECT_DOUBLE_EQ(FileTimeToOleDays(r.ft), r.days) << r.ft;
    }
    // 2000-01-01 12:00 as milliseconds since 1899-12-30 comes back as the same day number
    u64 ms = 36526ull * 86400000ull + 43200000ull;
    // The value needs more than 32 bits, so both halves matter in this check.
    EXPECT_DOUBLE_EQ(FileTimeToOleDays(MsecToFileTime(static_cast<u32>(ms), static_cast<u32>(ms >> 32))), 36526.5);
    // This count is in nanoseconds, not ticks: 86400 seconds times 10^9.
    EXPECT_DOUBLE_EQ(CountToDays(86400000000000ull), 1.0);
    EXPECT_DOUBLE_EQ(CountToDays(0), 0.0);
}

TEST(RefCountLock, CountsChangeOneAtATime) {
    i32 count = 0;
    long wide = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each pass adds 2 and takes 1 from count, so 4 threads with 5000 passes leave 20000.
            // A lost update would change the total.
            for (int i = 0; i < 5000; ++i) {
                lockedIncrement(count);
                lockedIncrement(wide);
                lockedIncrement(count);
                lockedDecrement(count);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(wide, 20000);
    i32 one = 1;
    // The result is the value after the change, so a holder that gets 0 knows it was the last.
    EXPECT_EQ(lockedDecrement(one), 0);
    EXPECT_EQ(lockedIncrement(one), 1);
}

class DebugPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        wxos::SetDebugOutputSink([this](const std::string& s) { seen_.push_back(s); });
    }
    // The sink captures this fixture, so it has to be removed before the fixture is destroyed.
    void TearDown() override { wxos::SetDebugOutputSink(nullptr); }
    std::vector<std::string> seen_;
};

TEST_F(DebugPrintTest, FormatsAndCutsLongTexts) {
    DebugPrint("page %u of %s: %d", 7u, "thd00001.thd", -1);
    const std::string exact(1023, 'y');
    DebugPrint("%s", exact.c_str());  // fits with its terminator
    const std::string big(2000, 'x');
    DebugPrint("%s", big.c_str());
    DebugPrint("%s!", exact.c_str());  // 1024 characters: one too many
    ASSERT_EQ(seen_.size(), 4u);
    EXPECT_EQ(seen_[0], "page 7 of thd00001.thd: -1");
    EXPECT_EQ(seen_[1], exact);
    // The limit is 1024 bytes with the terminator, so a cut text has 1020 characters and three
    // dots, 1023 in all.
    EXPECT_EQ(seen_[2], std::string(1020, 'x') + "...");
    EXPECT_EQ(seen_[3], std::string(1020, 'y') + "...");
}

}  // namespace
