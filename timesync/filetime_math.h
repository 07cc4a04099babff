// Arithmetic on FILETIME values and their differences that cannot overflow.
//
// A FILETIME is unsigned (100 ns since 1601-01-01 UTC); a difference of two of them is a
// signed 100 ns count, saturated to +-INT64_MAX, so a wild time from a peer can never wrap
// into a small or wrong-signed offset.
#pragma once

#include <limits>

#include "platform/os/wintypes.h"

namespace timesync {

constexpr i64 I64_MAX = std::numeric_limits<i64>::max();

// a - b, 100 ns units, saturated.
constexpr i64 FileTimeDifference(u64 a, u64 b) {
    if (a >= b) {
        const u64 d = a - b;
        return d > static_cast<u64>(I64_MAX) ? I64_MAX : static_cast<i64>(d);
    }
    const u64 d = b - a;
    return d > static_cast<u64>(I64_MAX) ? -I64_MAX : -static_cast<i64>(d);
}

// t + delta, clamped to [0, UINT64_MAX].
constexpr u64 FileTimeAdd(u64 t, i64 delta) {
    if (delta >= 0) {
        const u64 d = static_cast<u64>(delta);
        return t > std::numeric_limits<u64>::max() - d ? std::numeric_limits<u64>::max() : t + d;
    }
    const u64 d = static_cast<u64>(-(delta + 1)) + 1;
    return t < d ? 0 : t - d;
}

// a + b, saturated to +-INT64_MAX.
constexpr i64 AddSaturated(i64 a, i64 b) {
    if (b > 0 && a > I64_MAX - b) return I64_MAX;
    if (b < 0 && a < -I64_MAX - b) return -I64_MAX;
    return a + b;
}

// |v| for a value already limited to +-INT64_MAX.
constexpr i64 Magnitude(i64 v) { return v < 0 ? (v == std::numeric_limits<i64>::min() ? I64_MAX : -v) : v; }

// The times a time server may plausibly tell: 2000-01-01 00:00 UTC up to 2100-01-01 00:00
// UTC. A reply outside is a broken or hostile server and is ignored.
constexpr u64 EARLIEST_SERVER_TIME = 125911584000000000ull;
constexpr u64 LATEST_SERVER_TIME = 157469184000000000ull;

}  // namespace timesync
