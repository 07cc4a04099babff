/*
 * Runs the display formatter over fixed values and compares both the text and the return value,
 * from plain numbers through spans, OLE dates and hexadecimal. Most checks go through
 * FormatDisplayValueToBuffer with a chosen size; the rest cover FormatDisplayValue, which grows
 * its room by itself, FillAsterisks, and the calendar split of OleDaysToCalendar. A return of zero
 * or more is the text's length, while a negative one is minus the number of asterisks written in
 * place of a value that could not be shown.
 */
#include "core/display_format.h"

#include "core/astring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The size is what the formatter is told, not the size of the real array. The loop below uses 64
// bytes, so a row must stay within that.
struct Case {
    double x;
    int code;
    unsigned size;
    const char* text;
    int result;  // expected return; INT32_MIN means "the text's length"
};
// Real results are a length or a small negative asterisk count, so INT32_MIN cannot collide with
// one.
constexpr int LEN = INT32_MIN;

// At least one row for every code 0..73, each format string being its own text.
TEST(DisplayFormat, Table) {
    // A value that cannot be shown gives size - 1 asterisks but at most 15, and the return is
    // minus their count: size 10 gives nine and -9, size 32 gives fifteen and -15.
    const Case cases[] = {
        // numbers
        {150000.0, 0, 32, "150000", LEN},
        {1.5e20, 0, 32, "1.5E+20", LEN},
        {1e-5, 0, 32, "1E-5", LEN},
        {0.0, 0, 32, "0", LEN},
        {-2.25, 0, 32, "-2.25", LEN},
        {1234.5, 12, 32, "1.23E+3", LEN},
        {1234.5, 10, 32, "1E+3", LEN},
        {1.0, 11, 32, "1.0E+0", LEN},
        {1e123, 10, 32, "1E+123", LEN},
        {2.5e-12, 11, 32, "2.5E-12", LEN},
        {3.14159, 3, 32, "3.14", LEN},
        {3.14159, 4, 32, "3.142", LEN},
        {2.5, 1, 32, "2", LEN},
        {-0.5, 2, 32, "-0.5", LEN},
        {7.0, 21, 32, "0007", LEN},
        {3.14159265, 5, 32, "3.1416", LEN},
        {3.14159265, 6, 32, "3.14159", LEN},
        {3.14159265, 7, 32, "3.141593", LEN},
        {3.14159265, 8, 32, "3.1415927", LEN},
        {3.14159265, 9, 32, "3.14159265", LEN},
        {123456.789, 13, 32, "1.235E+5", LEN},
        {123456.789, 14, 32, "1.2346E+5", LEN},
        {123456.789, 15, 32, "1.23457E+5", LEN},
        {-123456.789, 16, 32, "-1.234568E+5", LEN},
        {123456.789, 17, 32, "1.2345679E+5", LEN},
        {0.000123456789, 18, 32, "1.23456789E-4", LEN},
        {7.0, 20, 32, "007", LEN},
        {7.0, 22, 32, "00007", LEN},
        {7.0, 23, 32, "000007", LEN},
        {7.0, 24, 32, "0000007", LEN},
        {-7.0, 25, 32, "-0000007", LEN},
        // An exponent counts with the three digits the formats' printf writes: "1.00000000E+000"
        // needs 16 bytes, so 15 fall back to %G; "1.5E+020" needs 9.
        {1.0, 18, 16, "1.00000000E+0", LEN},
        {1.0, 18, 15, "1", LEN},
        {1.5e20, 0, 9, "1.5E+20", LEN},
        {1.5e20, 0, 8, "*******", -7},
        {1e123, 10, 7, "1E+123", LEN},
        {123456789.0, 19, 32, "123456789", LEN},
        {1e300, 3, 32, "1E+300", LEN},        // does not fit: falls back to %G
        {1e300, 0, 4, "***", -3},             // not even %G fits
        {123.0, 99, 32, "123", LEN},          // unknown code acts as 0
        {123.0, -1, 32, "123", LEN},
        // hours, minutes, seconds of days
        {0.5, 26, 32, "12", LEN},
        {0.5, 27, 32, "12.0", LEN},
        {0.5, 28, 32, "12.00", LEN},
        {0.25, 29, 32, "360", LEN},
        {0.25, 30, 32, "360.0", LEN},
        {0.25, 31, 32, "360.00", LEN},
        {0.5, 32, 32, "43200", LEN},
        {0.5, 33, 32, "43200.0", LEN},
        {1.0 / 86400, 34, 32, "1.00", LEN},
        // spans
        {1.5, 36, 32, "36:00:00", LEN},
        {0.0625, 40, 32, "90:00", LEN},
        {1.0 / 24 + 1.0 / 1440 + 1.5 / 86400, 37, 32, "01:01:01.5", LEN},
        {1.5 / 86400, 38, 32, "00:00:01.50", LEN},
        {0.123 / 86400, 39, 32, "00:00:00.123", LEN},
        {2.0 + 0.5 / 86400, 35, 32, "48:00", LEN},
        {0.5 / 1440, 41, 32, "00:30.0", LEN},
        {0.5 / 1440, 42, 32, "00:30.00", LEN},
        {0.5 / 1440, 43, 32, "00:30.000", LEN},
        {100000000.0, 36, 32, "2400000000:00:00", LEN},  // no 32-bit wrap of total hours
        {3e9, 36, 32, "***************", -15},
        {3e9, 36, 10, "*********", -9},
        {-1.5, 36, 32, "-36:00:00", LEN},
        // clock and dates of OLE day numbers
        {36526.5, 72, 32, "2000-01-01 12:00:00", LEN},
        {36525.999999, 72, 32, "1999-12-31 23:59:59", LEN},
        {36525.9999999999, 72, 32, "2000-01-01 00:00:00", LEN},  // no "24:00:00"
        {36526.0, 48, 32, "01/01/00", LEN},
        {36557.0, 48, 32, "02/01/00", LEN},
        {36557.0, 53, 32, "01/02/00", LEN},
        {36526.75, 44, 32, "18:00", LEN},
        {36526.75, 45, 32, "18:00:00", LEN},
        {36586.25, 46, 32, "03/01 06:00", LEN},
        {36586.25, 47, 32, "03/01 06:00:00", LEN},
        {36586.25, 49, 32, "03/01/00 06:00", LEN},
        {36586.25, 50, 32, "03/01/00 06:00:00", LEN},
        {36586.25, 51, 32, "01/03 06:00", LEN},
        {36586.25, 52, 32, "01/03 06:00:00", LEN},
        {36586.25, 54, 32, "01/03/00 06:00", LEN},
        {36586.25, 55, 32, "01/03/00 06:00:00", LEN},
        {36585.0, 64, 32, "02/29/2000", LEN},
        {36585.5, 65, 32, "02/29/2000 12:00", LEN},
        {36585.5, 66, 32, "02/29/2000 12:00:00", LEN},
        {36585.0, 67, 32, "29/02/2000", LEN},
        {36585.5, 68, 32, "29/02/2000 12:00", LEN},
        {36585.5, 69, 32, "29/02/2000 12:00:00", LEN},
        {1.0, 70, 32, "1900-01-01", LEN},
        {60.0, 70, 32, "1900-02-29", LEN},   // the formatter's calendar has 1900-02-29
        {61.0, 70, 32, "1900-03-01", LEN},
        {65535.0, 70, 32, "2079-06-04", LEN},  // the last 16-bit day number
        {45000.5, 71, 32, "2023-03-15 12:00", LEN},
        {36526.5 + 1.25 / 86400, 73, 32, "12:00:01.2", LEN},
        {36526.5, 72, 19, "***************", -15},  // needs 20 bytes with its terminator
        // hexadecimal
        {255.9, 57, 32, "0xFF", LEN},
        {255.9, 58, 32, "0x0FF", LEN},
        {255.9, 59, 32, "0x00FF", LEN},
        {255.9, 60, 32, "0x000FF", LEN},
        {255.9, 61, 32, "0x0000FF", LEN},
        {255.9, 62, 32, "0x00000FF", LEN},
        {-1.0, 59, 32, "0xFFFFFFFF", LEN},
        {255.0, 63, 32, "0x000000FF", LEN},
        {4294967296.0 + 10, 56, 32, "0xA", LEN},
        {NAN, 63, 32, "0x00000000", LEN},
        {1e30, 63, 32, "0x00000000", LEN},
        {255.0, 63, 5, "****", -4},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // The filler makes a missing terminator show up as trailing Zs instead of being hidden by
        // a zero that happened to lie there.
        std::memset(buffer, 'Z', sizeof buffer);
        const int got = FormatDisplayValueToBuffer(c.x, c.code, buffer, c.size);
        EXPECT_STREQ(buffer, c.text) << "code " << c.code << " of " << c.x;
        const int expected = c.result == LEN ? static_cast<int>(std::strlen(c.text)) : c.result;
        EXPECT_EQ(got, expected) << "code " << c.code << " of " << c.x;
    }
}

TEST(DisplayFormat, NullBufferOrNoRoomWritesNothing) {
    // Known contents, so that any write by the two calls with no usable room would show in the
    // "abc" check.
    char buffer[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(FormatDisplayValueToBuffer(1.0, 0, nullptr, 32), 0);
    EXPECT_EQ(FormatDisplayValueToBuffer(1.0, 0, buffer, 0), 0);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(FillAsterisks(buffer, 0), 0);
    // One byte has room for the terminator alone: the count is still 0 but the text becomes empty.
    // The check for "abc" therefore has to come before this call.
    EXPECT_EQ(FillAsterisks(buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
}

// The codes run past 73 so that unknown ones are tried as well, each with NaN, infinities and
// values too large for a date or a span. Size 1 leaves room for nothing but the terminator.
TEST(DisplayFormat, EveryCodeTerminatesInsideTheBuffer) {
    const double values[] = {0.0, 1.0, -1.0, 36526.5, 1e300, -1e300, NAN, INFINITY, 3e9, 70000.0};
    for (int code = 0; code < 80; ++code) {
        for (double x : values) {
            for (unsigned size : {1u, 2u, 8u, 32u}) {
                char buffer[40];
                std::memset(buffer, 'Z', sizeof buffer);
                const int n = FormatDisplayValueToBuffer(x, code, buffer, size);
                // This must be an ASSERT: without a terminator inside the given size, the strlen
                // below would read on past it.
                ASSERT_NE(std::memchr(buffer, 0, size), nullptr) << code << " " << x << " " << size;
                // The first byte beyond the size handed over has to keep its filler. The array has
                // 40 bytes so that this byte exists for size 32 too.
                EXPECT_EQ(buffer[size], 'Z');
                // A negative result counts asterisks and is no length to compare directly.
                if (n >= 0) {
                    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(n));
                }
            }
        }
    }
}

TEST(DisplayFormat, FormatDisplayValueRetriesWithMoreRoom) {
    AString out("old");
    // 1e299 days in hours has 301 digits: 32, 64, ..., 512 bytes.
    EXPECT_EQ(FormatDisplayValue(1e299, 26, out), 301);
    EXPECT_EQ(out.length(), 301u);
    // 1e299 * 24 is 2.4e300, so the digits begin with 24. Later digits depend on the binary value
    // of the double and are not compared.
    EXPECT_EQ(std::string(out.c_str(), 2), "24");
    // The same string is used again, which shows that a shorter result replaces the 301 digits and
    // is not appended to them.
    EXPECT_EQ(FormatDisplayValue(2.5, 0, out), 3);
    EXPECT_STREQ(out.c_str(), "2.5");
    // Spans beyond 2^31 days are asterisks at every size; the retries stop.
    EXPECT_EQ(FormatDisplayValue(3e9, 36, out), -15);
    EXPECT_STREQ(out.c_str(), "***************");
}

TEST(DisplayFormat, OleCalendarFields) {
    OleCalendar c;
    // Near 36526 a double moves in steps of 2^-37 day, less than a microsecond. The sum may lie a
    // hair to either side of 123 ms, and the field must still come out as 123.
    OleDaysToCalendar(36526.5 + 0.123 / 86400, c);
    EXPECT_EQ(c.year, 2000);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour, 12);
    EXPECT_EQ(c.minute, 0);
    EXPECT_EQ(c.second, 0);
    EXPECT_EQ(c.millisecond, 123);
    // Day numbers beyond 64 bits have no time of day.
    for (double huge : {1e300, -1e300, 1e19}) {
        // The structure still holds 12 hours and 123 ms from the call above, so fields left
        // unwritten would make the sum differ from 0.
        OleDaysToCalendar(huge, c);
        EXPECT_EQ(c.hour + c.minute + c.second + c.millisecond, 0) << huge;
    }
    // Day 1 is 1900-01-01 and this calendar counts a 1900-02-29, so 1900 to 1903 take 366 + 3 *
    // 365 = 1461 days and day 1461 is 1903-12-31.
    OleDaysToCalendar(1461.0, c);  // last day of the first cycle
    EXPECT_EQ(c.year, 1903);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 31);
}

}  // namespace
