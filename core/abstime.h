// AbsTime: a point in time (or a span) as a 128-bit signed fixed-point number of seconds
// since 1904-01-01 00:00:00 UTC.
//
// Layout, in memory and on the wire, four unsigned 32-bit words from the lowest:
//   word 0, 1  fraction, unsigned 64-bit, units of 2^-64 s (the low half)
//   word 2, 3  seconds, signed 64-bit, whole seconds since 1904 (negative before)
// The value is seconds + fraction / 2^64, one two's-complement number over all 128 bits,
// so a negative value has a floor in the seconds and a non-negative fraction above it
// (-1.5 s is seconds -2, fraction 2^63).
//
// The conversions never throw. They report failures as codes merged into a caller's error
// word (MergeTimeError: the first error wins); callers that pass no word get the computed
// value regardless.
#pragma once

#include <concepts>

#include "platform/os/wintypes.h"

// Error codes of the time conversions.
constexpr i32 TIME_ERROR_INVALID_ARGUMENT = -50003;
constexpr i32 TIME_ERROR_OVERFLOW = -50175;

// Stores code in *error when *error is 0, or when *error is positive and code negative.
// A null error pointer discards the code.
void MergeTimeError(i32* error, i32 code);

// Epochs: the year of their first day.
constexpr int TIME_EPOCH_1 = 1;
constexpr int TIME_EPOCH_1601 = 1601;  // FILETIME
constexpr int TIME_EPOCH_1970 = 1970;  // C time

// Units.
constexpr u32 TIME_UNIT_1E_18 = 0x36CAD7B7;
constexpr u32 TIME_UNIT_1E_15 = 0x36CAD7BA;
constexpr u32 TIME_UNIT_1E_12 = 0x36CAD7BD;
constexpr u32 TIME_UNIT_NANOSECOND = 0x36CAD7C0;
constexpr u32 TIME_UNIT_100NS = 0x36CAD7C2;  // FILETIME tick
constexpr u32 TIME_UNIT_MICROSECOND = 0x36CAD7C3;
constexpr u32 TIME_UNIT_MILLISECOND = 0x36CAD7C6;
constexpr u32 TIME_UNIT_SECOND = 0x36CAD7C9;
constexpr u32 TIME_UNIT_MINUTE = 0x36CAD7CB;
constexpr u32 TIME_UNIT_HOUR = 0x36CAD7CD;
constexpr u32 TIME_UNIT_DAY = 0x36CAD7CF;

// Rounding modes.
constexpr int TIME_ROUND_NEAREST = 1;  // ties to the even integer
constexpr int TIME_ROUND_TOWARD_ZERO = 2;
constexpr int TIME_ROUND_UP = 3;    // toward plus infinity
constexpr int TIME_ROUND_DOWN = 4;  // toward minus infinity

// Directions of ShiftEpoch and ScaleToUnit.
constexpr int TIME_TO_1904 = 1;  // from the epoch or unit back to 1904-based seconds
constexpr int TIME_FROM_1904 = 2;

class AbsTime {
public:
    using Int128 = __int128;
    using UInt128 = unsigned __int128;

    constexpr AbsTime() = default;
    // The integer placed in the seconds half, fraction 0.
    template <std::integral T>
    constexpr explicit AbsTime(T seconds) : fraction_(0), seconds_(static_cast<i64>(seconds)) {}
    constexpr AbsTime(i64 seconds, u64 fraction) : fraction_(fraction), seconds_(seconds) {}

    // The value that stands for no time: only the sign bit set. It formats as "".
    static const AbsTime NoTime;

    constexpr i64 seconds() const { return seconds_; }
    constexpr u64 fraction() const { return fraction_; }

    // Word i (0 = lowest) of the four 32-bit words.
    u32 word(int i) const;
    void setWords(u32 w0, u32 w1, u32 w2, u32 w3);

    // 128-bit two's-complement view.
    constexpr Int128 toInt128() const {
        return static_cast<Int128>((static_cast<UInt128>(static_cast<u64>(seconds_)) << 64) | fraction_);
    }
    static constexpr AbsTime fromInt128(Int128 v) {
        return AbsTime(static_cast<i64>(static_cast<u64>(static_cast<UInt128>(v) >> 64)),
                       static_cast<u64>(static_cast<UInt128>(v)));
    }

    // Plain two's-complement arithmetic on the 128 bits (wrapping, no error reporting).
    AbsTime operator+(const AbsTime& o) const;
    AbsTime operator-(const AbsTime& o) const;
    AbsTime operator-() const;
    AbsTime operator*(const AbsTime& factor) const;  // integer product of the 128-bit words
    AbsTime operator/(const AbsTime& divisor) const;  // integer quotient, toward zero
    AbsTime operator<<(int bits) const;
    AbsTime operator>>(int bits) const;  // arithmetic: keeps the sign
    constexpr bool operator==(const AbsTime& o) const = default;
    bool operator<(const AbsTime& o) const { return toInt128() < o.toInt128(); }
    bool operator>(const AbsTime& o) const { return toInt128() > o.toInt128(); }
    constexpr bool IsNegative() const { return seconds_ < 0; }
    // The lowest bit of the 128-bit number.
    constexpr bool IsOdd() const { return (fraction_ & 1) != 0; }

    // direction 2 adds the epoch's offset (1904-based seconds to seconds since the epoch),
    // direction 1 subtracts it. Unknown epoch: -50003, value unchanged. Overflow: -50175.
    static void ShiftEpoch(int direction, int epoch, AbsTime& value, i32* error);
    // direction 2 turns seconds into a count of the unit, direction 1 the inverse.
    // Unknown unit: -50003, value unchanged. A product outside the 128 bits: -50175.
    static void ScaleToUnit(int direction, u32 unit, AbsTime& value, i32* error);
    // Rounds to a whole number (fraction 0) by the mode; -50175 when the integer lies
    // outside [min, max] or the rounding flipped the sign. Unknown mode: -50003 and the
    // value truncated toward zero.
    static void RoundToWhole(int mode, i64 max, i64 min, AbsTime& value, i32* error);

    // The time as a count of unit since epoch, rounded by mode: for example
    // ToInteger(1601, TIME_UNIT_100NS, TIME_ROUND_NEAREST) is the FILETIME.
    i64 ToInteger(int epoch, u32 unit, int mode, i32* error = nullptr) const;
    // Whole seconds since 1904, rounded toward zero.
    i64 ToInt64Seconds() const;
    // |value| minus its whole seconds, in [0, 1).
    double FractionToDouble() const;
    double ToDouble() const;

private:
    u64 fraction_ = 0;
    i64 seconds_ = 0;
};

static_assert(sizeof(AbsTime) == 16);

// The AbsTime of x seconds, exact to 2^-64 s, rounded toward zero. Infinite or NaN x gives
// the largest value (sign bit clear) or the smallest value (sign bit set). Magnitudes of
// 2^63 s or more saturate the same way.
void DoubleToAbsTime(double x, AbsTime& out);
