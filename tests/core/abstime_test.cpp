/*
 * Checks the fixed-point time AbsTime: signed seconds counted from 1904 plus an unsigned fraction
 * in steps of 2^-64 s, so -1.5 is held as -2 seconds and one half. The tests go from word layout
 * and error merging through integer counts, the scaling and epoch steps, and doubles to arithmetic
 * on the whole 128-bit value. Errors arrive in an i32 word that keeps an earlier negative code, so
 * a test that reuses the word after a failure sets it back to 0 first.
 */
#include "core/abstime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr u64 HALF = 0x8000000000000000ull;
constexpr u64 QUARTER = 0x4000000000000000ull;
constexpr u64 THREE_QUARTERS = 0xC000000000000000ull;
constexpr i64 I64_MAX = std::numeric_limits<i64>::max();
constexpr i64 I64_MIN = std::numeric_limits<i64>::min();

// Words 0 and 1 are the fraction and words 2 and 3 the seconds, low half first. Seconds of -2 are
// 0xFFFFFFFFFFFFFFFE, hence 0xFFFFFFFE in word 2 and 0xFFFFFFFF in word 3.
TEST(AbsTimeLayout, WordsFromTheLowest) {
    AbsTime t(-2, HALF);
    EXPECT_EQ(t.word(0), 0u);
    EXPECT_EQ(t.word(1), 0x80000000u);
    EXPECT_EQ(t.word(2), 0xFFFFFFFEu);
    EXPECT_EQ(t.word(3), 0xFFFFFFFFu);
    AbsTime u;
    u.setWords(1, 2, 3, 4);
    EXPECT_EQ(u.fraction(), 0x0000000200000001ull);
    EXPECT_EQ(u.seconds(), 0x0000000400000003ll);
    EXPECT_EQ(AbsTime::NoTime.seconds(), I64_MIN);
    EXPECT_EQ(AbsTime::NoTime.fraction(), 0u);
}

// Only a negative stored value counts as an error already present. A stored 5 gives way to -50175
// but not to 7, while a stored -1 stays.
TEST(AbsTimeMergeError, FirstErrorWins) {
    struct Case { i32 stored, incoming, expected; } cases[] = {
        {0, -50003, -50003}, {0, -50175, -50175}, {-50003, -50175, -50003},
        {-50175, -50003, -50175}, {5, -50175, -50175}, {5, 7, 5}, {-1, 3, -1},
    };
    for (const auto& c : cases) {
        i32 word = c.stored;
        MergeTimeError(&word, c.incoming);
        EXPECT_EQ(word, c.expected) << c.stored << " <- " << c.incoming;
    }
    MergeTimeError(nullptr, -50003);  // discarded, no crash
}

// One row per ToInteger call: the time, the conversion, the count and the error word.
struct ToIntegerCase {
    const char* what;
    i64 seconds;
    u64 fraction;
    int epoch;
    u32 unit;
    int mode;
    i64 expected;
    i32 error;
};

TEST(AbsTimeToInteger, Table) {
    // Seconds from 1904 to 1970: 66 years with 17 leap days are 24107 days of 86400 s. Adding it
    // to a small number places a row that many seconds after the 1970 epoch.
    const i64 unix0 = 2082844800;
    // Modes are 1 nearest with ties to even, 2 toward zero, 3 up and 4 down. Negative rows need
    // care because the fraction counts upward: unix0 - 3 with three quarters is -2.25, which gives
    // -2 toward zero and -3 down. The 1e-18 rows sit on either side of the i64 limit near 9.22e18:
    // 9 s after the epoch still fits, larger spans report -50175.
    const ToIntegerCase cases[] = {
        {"1970 epoch start", unix0, 0, 1970, TIME_UNIT_SECOND, 2, 0, 0},
        {"0.75 s toward zero", unix0, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 2, 0, 0},
        {"0.75 s nearest", unix0, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 1, 1, 0},
        {"0.75 s up", unix0, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 3, 1, 0},
        {"0.75 s down", unix0, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 4, 0, 0},
        {"2.5 nearest even", unix0 + 2, HALF, 1970, TIME_UNIT_SECOND, 1, 2, 0},
        {"3.5 nearest even", unix0 + 3, HALF, 1970, TIME_UNIT_SECOND, 1, 4, 0},
        {"-2.5 nearest even", unix0 - 3, HALF, 1970, TIME_UNIT_SECOND, 1, -2, 0},
        {"-3.5 nearest even", unix0 - 4, HALF, 1970, TIME_UNIT_SECOND, 1, -4, 0},
        {"-2.25 toward zero", unix0 - 3, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 2, -2, 0},
        {"-2.25 up", unix0 - 3, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 3, -2, 0},
        {"-2.25 down", unix0 - 3, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 4, -3, 0},
        {"-0.25 rounds to 0 without error", unix0 - 1, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 1, 0, 0},
        {"1904 as FILETIME", 0, 0, 1601, TIME_UNIT_100NS, 1, 95616288000000000LL, 0},
        {"FILETIME 0 is 1601", -9561628800LL, 0, 1601, TIME_UNIT_100NS, 1, 0, 0},
        {"before 1601 is negative", -9561628801LL, 0, 1601, TIME_UNIT_100NS, 1, -10000000, 0},
        {"epoch year 1", -60052752000LL, 0, 1, TIME_UNIT_SECOND, 2, 0, 0},
        {"1970 in ms", unix0 + 1, QUARTER, 1970, TIME_UNIT_MILLISECOND, 1, 1250, 0},
        {"minutes truncate", unix0 + 119, 0, 1970, TIME_UNIT_MINUTE, 2, 1, 0},
        {"hours", unix0 + 7200, 0, 1970, TIME_UNIT_HOUR, 1, 2, 0},
        {"days", unix0 + 86400 * 3 + 43200, 0, 1970, TIME_UNIT_DAY, 4, 3, 0},
        {"negative minutes", unix0 - 90, 0, 1970, TIME_UNIT_MINUTE, 2, -1, 0},
        {"1e-18 s fits", 2082844809LL, 0, 1970, TIME_UNIT_1E_18, 1, 9000000000000000000LL, 0},
        {"1e-18 overflow", 10, 0, 1601, TIME_UNIT_1E_18, 1, 0, -50175},
        {"year 2000 in 1e-18 s overflows", 3029529600LL, 0, 1970, TIME_UNIT_1E_18, 1, 0, -50175},
        {"unknown epoch", 0, 0, 2000, TIME_UNIT_SECOND, 1, 0, -50003},
        {"unknown unit", 5, 0, 1970, 0x36CAD7C1, 1, 0, -50003},
        {"unknown mode", unix0 + 5, THREE_QUARTERS, 1970, TIME_UNIT_SECOND, 9, 5, -50003},
        {"largest seconds round up overflows", I64_MAX - 9561628800LL, HALF, 1601, TIME_UNIT_SECOND, 3, 0, -50175},
        {"1970 shift overflow near -2^63", I64_MIN, 0, 1970, TIME_UNIT_SECOND, 2, 0, -50175},
    };
    for (const auto& c : cases) {
        i32 err = 0;
        const i64 got = AbsTime(c.seconds, c.fraction).ToInteger(c.epoch, c.unit, c.mode, &err);
        EXPECT_EQ(err, c.error) << c.what;
        // Rows with an overflow have no meaningful count; an unknown mode still truncates.
        if (c.error == 0 || c.mode == 9) {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

// The conversion passes one error word through its steps, so the code of the first failing step
// has to survive to the caller.
TEST(AbsTimeToInteger, InvalidEpochIsNotReplacedByALaterOverflow) {
    i32 err = 0;
    // Epoch 2000 is unknown; 10 s in 1e-18 s would overflow as well.
    AbsTime(10).ToInteger(2000, TIME_UNIT_1E_18, 1, &err);
    EXPECT_EQ(err, -50003);
    // A null error word still gives the computed value.
    EXPECT_EQ(AbsTime(2082844800LL).ToInteger(1970, TIME_UNIT_SECOND, 1, nullptr), 0);
}

TEST(AbsTimeToInteger, LargeFileTimesKeepAllBits) {
    // 9999-12-31 23:59:59 UTC as FILETIME; the product with 10^7 needs more than 64 bits
    // of intermediate precision in the seconds half only because of the fraction.
    const i64 ft = 2650467743990000000LL;
    // Moves the FILETIME from 1601 to the 1904 base. The added half second is 5000000 units of 100
    // ns; doubles of this size are 512 apart and could not hold the expected sum exactly.
    const i64 seconds1904 = ft / 10000000 - 9561628800LL;
    i32 err = 0;
    EXPECT_EQ(AbsTime(seconds1904, HALF).ToInteger(1601, TIME_UNIT_100NS, 1, &err), ft + 5000000);
    EXPECT_EQ(err, 0);
}

// TIME_FROM_1904 turns seconds into units and TIME_TO_1904 turns units into seconds. For a unit
// shorter than a second the first multiplies, 3 s to 3000 ms; for a longer one it divides and the
// second multiplies, 3 min to 180 s.
TEST(AbsTimeScale, InverseDirectionsAndOverflow) {
    AbsTime t(3);
    i32 err = 0;
    AbsTime::ScaleToUnit(TIME_FROM_1904, TIME_UNIT_MILLISECOND, t, &err);
    EXPECT_EQ(t, AbsTime(3000));
    AbsTime::ScaleToUnit(TIME_TO_1904, TIME_UNIT_MILLISECOND, t, &err);
    EXPECT_EQ(t, AbsTime(3));
    AbsTime::ScaleToUnit(TIME_TO_1904, TIME_UNIT_MINUTE, t, &err);
    EXPECT_EQ(t, AbsTime(180));
    EXPECT_EQ(err, 0);
    // 1/60 of a minute in seconds: one second exactly is 2^64 / 60 fractions per unit.
    AbsTime m(1);
    AbsTime::ScaleToUnit(TIME_FROM_1904, TIME_UNIT_MINUTE, m, &err);
    EXPECT_EQ(m.seconds(), 0);
    EXPECT_EQ(m.fraction(), ~u64(0) / 60);
    // A wrapped product that keeps its sign is still an overflow.
    AbsTime big(I64_MAX / 2);
    AbsTime::ScaleToUnit(TIME_FROM_1904, TIME_UNIT_1E_12, big, &err);
    EXPECT_EQ(err, -50175);
    // Dividing never reports.
    err = 0;
    // The overflow above left -50175 in err, so without the reset this check would see the old
    // code. Dividing -61 by 60 must also keep the sign.
    AbsTime neg(-61);
    AbsTime::ScaleToUnit(TIME_FROM_1904, TIME_UNIT_MINUTE, neg, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(neg.IsNegative());
}

// From 1904 to an older epoch the distance is added, and the other direction subtracts it. For
// 1601 it is 9561628800 s, which takes 0 there and back again.
TEST(AbsTimeShiftEpoch, BothDirectionsAndOverflow) {
    AbsTime t(0);
    i32 err = 0;
    AbsTime::ShiftEpoch(TIME_FROM_1904, 1601, t, &err);
    EXPECT_EQ(t.seconds(), 9561628800LL);
    AbsTime::ShiftEpoch(TIME_TO_1904, 1601, t, &err);
    EXPECT_EQ(t.seconds(), 0);
    EXPECT_EQ(err, 0);
    AbsTime top(I64_MAX - 5);
    AbsTime::ShiftEpoch(TIME_FROM_1904, 1, top, &err);
    EXPECT_EQ(err, -50175);
    err = 0;
    // An epoch that is not known must leave both seconds and fraction untouched, besides setting
    // the error.
    AbsTime same(42, 7);
    AbsTime::ShiftEpoch(TIME_FROM_1904, 1900, same, &err);
    EXPECT_EQ(err, -50003);
    EXPECT_EQ(same, AbsTime(42, 7));
}

// The whole seconds are cut toward zero, not read from the seconds field: -1.5 is stored as -2 but
// gives -1. A fraction of 1 - 2^-64 rounds to 1.0 as a double, and FractionToDouble is expected to
// give 0.0 for it.
TEST(AbsTimeDoubles, ToDoubleFractionAndSeconds) {
    struct Case { i64 s; u64 f; double toDouble, fraction; i64 whole; } cases[] = {
        {-2, HALF, -1.5, 0.5, -1},
        {5, QUARTER, 5.25, 0.25, 5},
        {0, 0, 0.0, 0.0, 0},
        {-1, 0, -1.0, 0.0, -1},
        {0, ~u64(0), 1.0, 0.0, 0},  // 1 - 2^-64 is not below 1 by more than epsilon
        {3029529600LL, HALF, 3029529600.5, 0.5, 3029529600LL},
    };
    for (const auto& c : cases) {
        AbsTime t(c.s, c.f);
        EXPECT_DOUBLE_EQ(t.ToDouble(), c.toDouble) << c.s;
        EXPECT_DOUBLE_EQ(t.FractionToDouble(), c.fraction) << c.s;
        EXPECT_EQ(t.ToInt64Seconds(), c.whole) << c.s;
    }
    EXPECT_EQ(AbsTime::NoTime.ToDouble(), -9223372036854775808.0);
}

// The smallest step is 2^-64, so 2^-65 becomes 0 for either sign. Values out of range stop at the
// largest or smallest time, and a NaN goes to one of these ends by its sign.
TEST(AbsTimeDoubles, DoubleToAbsTimeIsExact) {
    struct Case { double x; i64 s; u64 f; } cases[] = {
        {1.5, 1, HALF},
        {-1.5, -2, HALF},
        {0.25, 0, QUARTER},
        {-0.0, 0, 0},
        {std::ldexp(1.0, -64), 0, 1},
        {std::ldexp(1.0, -65), 0, 0},
        {-std::ldexp(1.0, -65), 0, 0},
        {86400.0 * 365, 86400LL * 365, 0},
        {std::ldexp(1.0, 62), I64_MIN / -2, 0},
        {INFINITY, I64_MAX, ~u64(0)},
        {-INFINITY, I64_MIN, 0},
        {NAN, I64_MAX, ~u64(0)},
        {-NAN, I64_MIN, 0},
        {1e300, I64_MAX, ~u64(0)},
    };
    for (const auto& c : cases) {
        AbsTime t;
        DoubleToAbsTime(c.x, t);
        EXPECT_EQ(t.seconds(), c.s) << c.x;
        EXPECT_EQ(t.fraction(), c.f) << c.x;
    }
}

// Treats the time as one 128-bit integer whose unit is 2^-64 s. The right operand of * and / is
// therefore a plain count when it sits in the fraction: AbsTime(0, 5) multiplies by 5. IsOdd looks
// at the lowest fraction bit, so 3 whole seconds are even.
TEST(AbsTimeArithmetic, CarriesBetweenWords) {
    AbsTime a(0, ~u64(0));
    AbsTime one(0, 1);
    EXPECT_EQ(a + one, AbsTime(1, 0));
    EXPECT_EQ(AbsTime(1, 0) - one, a);
    EXPECT_EQ(-AbsTime(1, HALF), AbsTime(-2, HALF));
    EXPECT_TRUE(AbsTime(-1) < AbsTime(0, 1));
    EXPECT_TRUE(AbsTime(1) > AbsTime(0, ~u64(0)));
    EXPECT_EQ(AbsTime(0, 1) << 64, AbsTime(1));
    EXPECT_EQ(AbsTime(-2) >> 1, AbsTime(-1));
    EXPECT_EQ(AbsTime(3) * AbsTime(0, 5), AbsTime(15));
    EXPECT_EQ(AbsTime(-15) / AbsTime(0, 4), AbsTime(-4, QUARTER));  // -3.75
    EXPECT_TRUE(AbsTime(0, 3).IsOdd());
    EXPECT_FALSE(AbsTime(3).IsOdd());
}

}  // namespace
