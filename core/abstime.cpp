/*
 * Converts 128-bit fixed-point times between 1904-based seconds and integer counts of a unit since
 * another epoch, and to and from double. ToInteger runs the full path on a copy: ShiftEpoch moves
 * the origin, ScaleToUnit changes the unit, RoundToWhole removes the fraction, and one error word
 * passes through all three. The operators work on the raw 128-bit number and wrap, whereas the
 * conversion steps detect overflow, report it and still leave the wrapped value behind.
 */
#include "core/abstime.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Int128 = AbsTime::Int128;
using UInt128 = AbsTime::UInt128;

constexpr Int128 ONE_SECOND = static_cast<Int128>(1) << 64;
constexpr UInt128 HALF_SECOND = static_cast<UInt128>(1) << 63;  // as a fraction

// Seconds from the epoch's start to 1904-01-01; 0 with found = false for an unknown epoch.
bool EpochOffset(int epoch, i64& offset) {
    switch (epoch) {
    case TIME_EPOCH_1: offset = 60052752000LL; return true;
    case TIME_EPOCH_1601: offset = 9561628800LL; return true;
    case TIME_EPOCH_1970: offset = -2082844800LL; return true;
    default: return false;
    }
}

// Units per second (multiply = true) or seconds per unit (multiply = false).
bool UnitFactor(u32 unit, i64& factor, bool& multiply) {
    multiply = true;
    switch (unit) {
    case TIME_UNIT_1E_18: factor = 1000000000000000000LL; return true;
    case TIME_UNIT_1E_15: factor = 1000000000000000LL; return true;
    case TIME_UNIT_1E_12: factor = 1000000000000LL; return true;
    case TIME_UNIT_NANOSECOND: factor = 1000000000LL; return true;
    case TIME_UNIT_100NS: factor = 10000000LL; return true;
    case TIME_UNIT_MICROSECOND: factor = 1000000LL; return true;
    case TIME_UNIT_MILLISECOND: factor = 1000LL; return true;
    case TIME_UNIT_SECOND: factor = 1; return true;
    case TIME_UNIT_MINUTE: factor = 60; multiply = false; return true;
    case TIME_UNIT_HOUR: factor = 3600; multiply = false; return true;
    case TIME_UNIT_DAY: factor = 86400; multiply = false; return true;
    default: return false;
    }
}

// Multiplies in place; false (value unchanged) when the product leaves the 128 bits.
bool MultiplyChecked(AbsTime& value, i64 factor) {
    // The raw number already carries 64 fraction bits, so large factors overflow early: with 10^18
    // units per second, 9 s still fits and 10 s does not.
    Int128 product;
    if (__builtin_mul_overflow(value.toInt128(), static_cast<Int128>(factor), &product)) return false;
    value = AbsTime::fromInt128(product);
    return true;
}

void DivideTowardZero(AbsTime& value, i64 divisor) {
    value = AbsTime::fromInt128(value.toInt128() / static_cast<Int128>(divisor));
}

}  // namespace

const AbsTime AbsTime::NoTime(std::numeric_limits<i64>::min(), 0);

void MergeTimeError(i32* error, i32 code) {
    if (!error) return;
    if (*error == 0 || (*error > 0 && code < 0)) *error = code;
}

u32 AbsTime::word(int i) const {
    switch (i) {
    case 0: return static_cast<u32>(fraction_);
    case 1: return static_cast<u32>(fraction_ >> 32);
    case 2: return static_cast<u32>(static_cast<u64>(seconds_));
    default: return static_cast<u32>(static_cast<u64>(seconds_) >> 32);
    }
}

void AbsTime::setWords(u32 w0, u32 w1, u32 w2, u32 w3) {
    fraction_ = (static_cast<u64>(w1) << 32) | w0;
    seconds_ = static_cast<i64>((static_cast<u64>(w3) << 32) | w2);
}

AbsTime AbsTime::operator+(const AbsTime& o) const {
    // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++; the
    // cast back gives the wrapped two's-complement value.
    return fromInt128(static_cast<Int128>(static_cast<UInt128>(toInt128()) + static_cast<UInt128>(o.toInt128())));
}

AbsTime AbsTime::operator-(const AbsTime& o) const {
    return fromInt128(static_cast<Int128>(static_cast<UInt128>(toInt128()) - static_cast<UInt128>(o.toInt128())));
}

AbsTime AbsTime::operator-() const {
    return fromInt128(static_cast<Int128>(UInt128(0) - static_cast<UInt128>(toInt128())));
}

// A plain integer factor belongs in the fraction half: AbsTime(0, 60) multiplies by 60, while
// AbsTime(60) multiplies by 60 * 2^64 and pushes whole seconds out of the top.
AbsTime AbsTime::operator*(const AbsTime& factor) const {
    return fromInt128(static_cast<Int128>(static_cast<UInt128>(toInt128()) * static_cast<UInt128>(factor.toInt128())));
}

AbsTime AbsTime::operator/(const AbsTime& divisor) const {
    Int128 d = divisor.toInt128();
    Int128 v = toInt128();
    // Division by zero returns the dividend unchanged and reports nothing.
    if (d == 0) return *this;
    if (d == -1) return -*this;  // the one quotient that overflows wraps like the others
    return fromInt128(v / d);
}

AbsTime AbsTime::operator<<(int bits) const {
    if (bits <= 0) return bits == 0 ? *this : *this >> -bits;
    // C++ leaves a shift by the full width or more undefined, so the result, all bits shifted out,
    // is given directly.
    if (bits >= 128) return AbsTime();
    return fromInt128(static_cast<Int128>(static_cast<UInt128>(toInt128()) << bits));
}

AbsTime AbsTime::operator>>(int bits) const {
    if (bits <= 0) return bits == 0 ? *this : *this << -bits;
    // A shift by 127 leaves copies of the sign bit alone: raw 0 for non-negative values, raw -1
    // for negative ones.
    if (bits >= 128) bits = 127;
    return fromInt128(toInt128() >> bits);
}

void AbsTime::ShiftEpoch(int direction, int epoch, AbsTime& value, i32* error) {
    i64 offset;
    if (!EpochOffset(epoch, offset) || (direction != TIME_TO_1904 && direction != TIME_FROM_1904)) {
        MergeTimeError(error, TIME_ERROR_INVALID_ARGUMENT);
        return;
    }
    // The table holds offsets for leaving 1904, so the way back negates them. For 1970, 2082844800
    // s becomes 0, and direction 1 turns 0 into 2082844800 again.
    if (direction == TIME_TO_1904) offset = -offset;
    i64 seconds;
    // Offsets are whole seconds, so the fraction half can stay as it is and produces no carry.
    if (__builtin_add_overflow(value.seconds_, offset, &seconds)) {
        MergeTimeError(error, TIME_ERROR_OVERFLOW);
    }
    value.seconds_ = seconds;  // wrapped on overflow, as the 128-bit addition gives it
}

void AbsTime::ScaleToUnit(int direction, u32 unit, AbsTime& value, i32* error) {
    i64 factor;
    bool multiply;
    if (!UnitFactor(unit, factor, multiply) || (direction != TIME_TO_1904 && direction != TIME_FROM_1904)) {
        MergeTimeError(error, TIME_ERROR_INVALID_ARGUMENT);
        return;
    }
    if (factor == 1) return;
    // The inverse direction swaps the operation but keeps the factor: 1500 ms divided by 1000
    // gives 1.5 s, and 2 minutes times 60 gives 120 s.
    if (direction == TIME_TO_1904) multiply = !multiply;
    if (multiply) {
        if (!MultiplyChecked(value, factor)) {
            // Keep the wrapped product, as plain 128-bit multiplication gives it.
            value = value * AbsTime(0, static_cast<u64>(factor));
            MergeTimeError(error, TIME_ERROR_OVERFLOW);
        }
    } else {
        DivideTowardZero(value, factor);
    }
}

void AbsTime::RoundToWhole(int mode, i64 max, i64 min, AbsTime& value, i32* error) {
    const bool negative = value.IsNegative();
    // Step 1: toward zero; r is the part removed, as a fraction of a second.
    UInt128 r = 0;
    Int128 whole = value.toInt128() - static_cast<Int128>(value.fraction_);  // the floor
    if (value.fraction_ != 0) {
        if (!negative) {
            r = value.fraction_;
        } else {
            // The fraction sits above the floor, so a negative value needs its complement: -1.25 s
            // is stored as -2 + 0.75, giving r = 0.25 and whole = -1.
            r = static_cast<UInt128>(ONE_SECOND) - value.fraction_;
            whole += ONE_SECOND;  // the ceiling
        }
    }
    bool sign_flipped = false;
    auto step = [&](Int128 delta) {
        Int128 next;
        // The builtin stores the wrapped sum even when it reports overflow, so whole stays
        // defined.
        if (__builtin_add_overflow(whole, delta, &next)) sign_flipped = true;
        whole = next;
    };
    switch (mode) {
    case TIME_ROUND_NEAREST: {
        // Bit 64 is the lowest bit of the seconds, hence the parity of the truncated integer. A
        // tie moves away from zero only from an odd one: 2.5 stays 2, -1.5 goes from -1 to -2.
        const bool odd = ((static_cast<UInt128>(whole) >> 64) & 1) != 0;
        if (r > HALF_SECOND || (r == HALF_SECOND && odd)) step(negative ? -ONE_SECOND : ONE_SECOND);
        break;
    }
    case TIME_ROUND_TOWARD_ZERO: break;
    case TIME_ROUND_UP:
        // Negative values already stand at their ceiling after step 1, so only positive ones move;
        // TIME_ROUND_DOWN mirrors this.
        if (!negative && r > 0) step(ONE_SECOND);
        break;
    case TIME_ROUND_DOWN:
        if (negative && r > 0) step(-ONE_SECOND);
        break;
    default:
        value = fromInt128(whole);
        MergeTimeError(error, TIME_ERROR_INVALID_ARGUMENT);
        return;
    }
    value = fromInt128(whole);
    // A result of zero is no sign change: -0.4 s rounds to 0 without an error.
    if (whole != 0 && value.IsNegative() != negative) sign_flipped = true;
    // The rounded value is already stored, so a range error does not clamp it to max or min.
    if (sign_flipped || value.seconds_ > max || value.seconds_ < min) {
        MergeTimeError(error, TIME_ERROR_OVERFLOW);
    }
}

i64 AbsTime::ToInteger(int epoch, u32 unit, int mode, i32* error) const {
    AbsTime t = *this;
    // The shift comes first because epoch offsets are in seconds, and rounding comes last so that
    // no fraction of the target unit is lost early. A failed step does not stop the later ones.
    // Time 0 with epoch 1601 and 100 ns units becomes 9561628800 s, then 95616288000000000.
    ShiftEpoch(TIME_FROM_1904, epoch, t, error);
    ScaleToUnit(TIME_FROM_1904, unit, t, error);
    RoundToWhole(mode, std::numeric_limits<i64>::max(), std::numeric_limits<i64>::min(), t, error);
    return t.seconds_;
}

i64 AbsTime::ToInt64Seconds() const {
    // The seconds half is a floor, so a negative value with a fraction is one too low: -1.5 s
    // holds -2 and returns -1.
    if (seconds_ < 0 && fraction_ != 0) return seconds_ + 1;
    return seconds_;
}

double AbsTime::FractionToDouble() const {
    UInt128 magnitude = static_cast<UInt128>(toInt128());
    if (IsNegative()) magnitude = UInt128(0) - magnitude;
    const double x = std::ldexp(static_cast<double>(static_cast<u64>(magnitude)), -64);
    const double eps = std::numeric_limits<double>::epsilon();
    // A fraction just below 1 can round up to 1.0 in the conversion to double; such values return
    // 0.0, which keeps the result below 1.
    if (!(1.0 - x > eps * std::max(1.0, std::fabs(x)))) return 0.0;
    return x;
}

namespace {
// The weights of the four words: 2^-64, 2^-32, 1 and 2^32, computed once.
struct WordWeights {
    double w[4];
    WordWeights() : w{std::ldexp(1.0, -64), std::ldexp(1.0, -32), 1.0, std::ldexp(1.0, 32)} {}
};
}  // namespace

double AbsTime::ToDouble() const {
    static const WordWeights weights;
    // The smallest value negates to itself, but word() reads its top word as unsigned, so the sum
    // is still 2^63 and the result -2^63.
    AbsTime m = IsNegative() ? -*this : *this;
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>(m.word(i)) * weights.w[i];
    return IsNegative() ? -sum : sum;
}

void DoubleToAbsTime(double x, AbsTime& out) {
    const bool negative = std::signbit(x);
    if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0) {
        out = negative ? AbsTime(std::numeric_limits<i64>::min(), 0)
                       : AbsTime(std::numeric_limits<i64>::max(), ~u64(0));
        return;
    }
    // x = significand * 2^exponent with a 53-bit integer significand.
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(x), &exponent);  // in [0.5, 1)
    // Scaling by 2^53 makes the mantissa an exact integer. For 1.5, frexp gives 0.75 and exponent
    // 1, so shift becomes 12 and the magnitude 0.75 * 2^65, which is 1.5 * 2^64.
    const u64 significand = static_cast<u64>(std::ldexp(mantissa, 53));
    exponent -= 53;
    // Place the significand at the radix point between bit 63 and bit 64.
    const int shift = exponent + 64;
    UInt128 magnitude = 0;
    if (shift >= 0) {
        magnitude = static_cast<UInt128>(significand) << shift;  // shift <= 63 + 11 here
    } else if (shift > -64) {
        magnitude = significand >> -shift;  // bits below 2^-64 s are dropped
    }
    Int128 v = static_cast<Int128>(magnitude);
    // Applying the sign after the bits were dropped makes negative values round toward zero too.
    out = AbsTime::fromInt128(negative ? -v : v);
}
