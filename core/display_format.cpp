#include "core/display_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/astring.h"

namespace {

// The format strings by code. Span and calendar codes take unsigned arguments; the
// "%2.2lu" of total hours and minutes takes a 64-bit unsigned long, so spans of more
// than 2^32 hours do not wrap.
const char* const kFormats[DISPLAY_FORMAT_COUNT] = {
    "%G",
    "%0.0f", "%0.1f", "%0.2f", "%0.3f", "%0.4f", "%0.5f", "%0.6f", "%0.7f", "%0.8f",
    "%0.0E", "%0.1E", "%0.2E", "%0.3E", "%0.4E", "%0.5E", "%0.6E", "%0.7E", "%0.8E",
    "%02.0f", "%03.0f", "%04.0f", "%05.0f", "%06.0f", "%07.0f", "%08.0f",
    "%0.0f", "%0.1f", "%0.2f",
    "%0.0f", "%0.1f", "%0.2f",
    "%0.0f", "%0.1f", "%0.2f",
    "%2.2lu:%2.2u",
    "%2.2lu:%2.2u:%2.2u",
    "%2.2lu:%2.2u:%2.2u.%1u",
    "%2.2lu:%2.2u:%2.2u.%2.2u",
    "%2.2lu:%2.2u:%2.2u.%3.3u",
    "%2.2lu:%2.2u",
    "%2.2lu:%2.2u.%1u",
    "%2.2lu:%2.2u.%2.2u",
    "%2.2lu:%2.2u.%3.3u",
    "%2.2u:%2.2u",
    "%2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u %2.2u:%2.2u",
    "%2.2u/%2.2u %2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u/%2.2u",
    "%2.2u/%2.2u/%2.2u %2.2u:%2.2u",
    "%2.2u/%2.2u/%2.2u %2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u %2.2u:%2.2u",
    "%2.2u/%2.2u %2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u/%2.2u",
    "%2.2u/%2.2u/%2.2u %2.2u:%2.2u",
    "%2.2u/%2.2u/%2.2u %2.2u:%2.2u:%2.2u",
    "0x%01X", "0x%02X", "0x%03X", "0x%04X", "0x%05X", "0x%06X", "0x%07X", "0x%08X",
    "%2.2u/%2.2u/%4.4u",
    "%2.2u/%2.2u/%4.4u %2.2u:%2.2u",
    "%2.2u/%2.2u/%4.4u %2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u/%4.4u",
    "%2.2u/%2.2u/%4.4u %2.2u:%2.2u",
    "%2.2u/%2.2u/%4.4u %2.2u:%2.2u:%2.2u",
    "%4.4u-%2.2u-%2.2u",
    "%4.4u-%2.2u-%2.2u %2.2u:%2.2u",
    "%4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u",
    "%2.2u:%2.2u:%2.2u.%1u",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// True when the whole text and its terminator fit; the length goes to *length.
template <class... Args>
bool PrintFits(char* buffer, unsigned size, int* length, const char* format, Args... args) {
    const int n = std::snprintf(buffer, size, format, args...);
    *length = n;
    return n >= 0 && static_cast<unsigned>(n) < size;
}
#pragma GCC diagnostic pop

// The exponent of an "E" text cut to its significant digits, at least one:
// E+005 -> E+5, E-012 -> E-12, E+00 -> E+0. Returns the new length.
int ShortenExponent(char* text, int length) {
    char* e = std::strchr(text, 'E');
    if (!e) return length;
    char* digits = e + 1;
    if (*digits == '+' || *digits == '-') ++digits;
    char* first = digits;
    while (*first == '0' && first[1] >= '0' && first[1] <= '9') ++first;
    if (first != digits) std::memmove(digits, first, std::strlen(first) + 1);
    return static_cast<int>(std::strlen(text));
}

// A number printed with an "E" format fits only when its exponent would fit with three
// digits, as the formats' own printf writes it before the exponent is cut: the same value
// and room give the same text (or the same fall-back) whatever this C library writes.
bool NumberFits(char* buffer, unsigned size, int* length, const char* format, double x) {
    if (!PrintFits(buffer, size, length, format, x)) return false;
    const char* e = std::strchr(buffer, 'E');
    if (!e) return true;
    const char* digits = e + 1;
    if (*digits == '+' || *digits == '-') ++digits;
    const std::size_t written = std::strlen(digits);
    const std::size_t full = written < 3 ? 3 : written;
    return static_cast<std::size_t>(*length) + (full - written) < size;
}

// The double as a 64-bit integer toward zero; NaN and magnitudes beyond the 64 bits give
// the processor's indefinite integer (only the sign bit), whose low 32 bits are 0.
i64 DoubleToInt64TowardZero(double x) {
    if (!(std::fabs(x) < 9223372036854775808.0)) return static_cast<i64>(0x8000000000000000ull);
    return static_cast<i64>(x);
}

struct SpanFields {
    unsigned long days;
    unsigned hours, minutes, seconds, milliseconds;
};

// |x| < 2147483647 days: whole days and the time of day of the fraction.
SpanFields SplitSpan(double x) {
    const double whole = std::trunc(x);
    u64 ms = static_cast<u64>((x - whole + 1e-8) * 86400000.0);
    SpanFields f;
    f.days = static_cast<unsigned long>(whole);
    f.hours = static_cast<unsigned>(ms / 3600000);
    f.minutes = static_cast<unsigned>((ms % 3600000) / 60000);
    f.seconds = static_cast<unsigned>((ms % 60000) / 1000);
    f.milliseconds = static_cast<unsigned>(ms % 1000);
    return f;
}

int FormatSpan(double x, int code, char* buffer, unsigned size) {
    if (!(std::fabs(x) < 2147483647.0)) return FillAsterisks(buffer, size);
    // Negative spans show as the span of |x| after a minus sign.
    const bool negative = x < 0;
    char* out = buffer;
    unsigned room = size;
    if (negative) {
        if (size < 2) return FillAsterisks(buffer, size);
        *out++ = '-';
        --room;
        x = -x;
    }
    const SpanFields f = SplitSpan(x);
    const unsigned long totalHours = f.days * 24 + f.hours;
    const unsigned long totalMinutes = f.days * 1440 + f.hours * 60ul + f.minutes;
    const char* format = kFormats[code];
    int n = 0;
    bool fits = false;
    switch (code) {
    case 35: fits = PrintFits(out, room, &n, format, totalHours, f.minutes); break;
    case 36: fits = PrintFits(out, room, &n, format, totalHours, f.minutes, f.seconds); break;
    case 37: fits = PrintFits(out, room, &n, format, totalHours, f.minutes, f.seconds, f.milliseconds / 100); break;
    case 38: fits = PrintFits(out, room, &n, format, totalHours, f.minutes, f.seconds, f.milliseconds / 10); break;
    case 39: fits = PrintFits(out, room, &n, format, totalHours, f.minutes, f.seconds, f.milliseconds); break;
    case 40: fits = PrintFits(out, room, &n, format, totalMinutes, f.seconds); break;
    case 41: fits = PrintFits(out, room, &n, format, totalMinutes, f.seconds, f.milliseconds / 100); break;
    case 42: fits = PrintFits(out, room, &n, format, totalMinutes, f.seconds, f.milliseconds / 10); break;
    default: fits = PrintFits(out, room, &n, format, totalMinutes, f.seconds, f.milliseconds); break;
    }
    if (!fits) return FillAsterisks(buffer, size);
    return n + (negative ? 1 : 0);
}

int FormatCalendar(double x, int code, char* buffer, unsigned size) {
    OleCalendar c;
    OleDaysToCalendar(x, c);
    const unsigned Y = c.year, M = c.month, D = c.day, h = c.hour, m = c.minute, s = c.second;
    const unsigned y = c.year % 100;
    const char* format = kFormats[code];
    int n = 0;
    bool fits = false;
    switch (code) {
    case 44: fits = PrintFits(buffer, size, &n, format, h, m); break;
    case 45: fits = PrintFits(buffer, size, &n, format, h, m, s); break;
    case 46: fits = PrintFits(buffer, size, &n, format, M, D, h, m); break;
    case 47: fits = PrintFits(buffer, size, &n, format, M, D, h, m, s); break;
    case 48: fits = PrintFits(buffer, size, &n, format, M, D, y); break;
    case 49: fits = PrintFits(buffer, size, &n, format, M, D, y, h, m); break;
    case 50: fits = PrintFits(buffer, size, &n, format, M, D, y, h, m, s); break;
    case 51: fits = PrintFits(buffer, size, &n, format, D, M, h, m); break;
    case 52: fits = PrintFits(buffer, size, &n, format, D, M, h, m, s); break;
    case 53: fits = PrintFits(buffer, size, &n, format, D, M, y); break;
    case 54: fits = PrintFits(buffer, size, &n, format, D, M, y, h, m); break;
    case 55: fits = PrintFits(buffer, size, &n, format, D, M, y, h, m, s); break;
    case 64: fits = PrintFits(buffer, size, &n, format, M, D, Y); break;
    case 65: fits = PrintFits(buffer, size, &n, format, M, D, Y, h, m); break;
    case 66: fits = PrintFits(buffer, size, &n, format, M, D, Y, h, m, s); break;
    case 67: fits = PrintFits(buffer, size, &n, format, D, M, Y); break;
    case 68: fits = PrintFits(buffer, size, &n, format, D, M, Y, h, m); break;
    case 69: fits = PrintFits(buffer, size, &n, format, D, M, Y, h, m, s); break;
    case 70: fits = PrintFits(buffer, size, &n, format, Y, M, D); break;
    case 71: fits = PrintFits(buffer, size, &n, format, Y, M, D, h, m); break;
    case 72: fits = PrintFits(buffer, size, &n, format, Y, M, D, h, m, s); break;
    default: fits = PrintFits(buffer, size, &n, format, h, m, s, static_cast<unsigned>(c.millisecond / 100)); break;
    }
    if (!fits) return FillAsterisks(buffer, size);
    return n;
}

}  // namespace

int FillAsterisks(char* buffer, unsigned size) {
    if (!buffer || size == 0) return 0;
    const unsigned n = size < 16 ? size : 16;
    std::memset(buffer, '*', n - 1);
    buffer[n - 1] = '\0';
    return -static_cast<int>(n - 1);
}

void OleDaysToCalendar(double days, OleCalendar& out) {
    // The day number as 16 bits; NaN and values beyond 64 bits count as day 0 at midnight
    // (their fraction is not a time of day, and converting it would be undefined).
    const bool inRange = std::isfinite(days) && std::fabs(days) < 9.2e18;
    const double whole = inRange ? std::trunc(days) : 0.0;
    unsigned d = static_cast<u16>(static_cast<i64>(whole));
    // Time of day from the fraction. Within 0.864 ms of midnight the 1e-8 day of
    // rounding reaches the next day: carry it into the date instead of showing 24:00:00.
    double fraction = inRange ? days - whole : 0.0;
    if (fraction < 0) fraction = 0;
    u64 ms = static_cast<u64>((fraction + 1e-8) * 86400000.0);
    if (ms >= 86400000) {
        ms -= 86400000;
        d = static_cast<u16>(d + 1);
    }
    out.hour = static_cast<u16>(ms / 3600000);
    out.minute = static_cast<u16>((ms % 3600000) / 60000);
    out.second = static_cast<u16>((ms % 60000) / 1000);
    out.millisecond = static_cast<u16>(ms % 1000);

    // Four-year cycles of 1461 days from 1900, the first year of each a leap year.
    const unsigned q = d > 0 ? (d - 1) / 1461 : 0;
    unsigned year = 1900 + 4 * q;
    unsigned r = d - 1461 * q;
    unsigned february = 28;
    if (r < 367) {
        february = 29;
    } else if (r < 732) {
        year += 1;
        r -= 366;
    } else if (r < 1097) {
        year += 2;
        r -= 731;
    } else {
        year += 3;
        r -= 1096;
    }
    const unsigned lengths[12] = {31, february, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned month = 0;
    while (month < 11 && r > lengths[month]) {
        r -= lengths[month];
        ++month;
    }
    out.year = static_cast<u16>(year);
    out.month = static_cast<u16>(month + 1);
    out.day = static_cast<u16>(r);
}

int FormatDisplayValueToBuffer(double x, int code, char* buffer, unsigned size) {
    if (!buffer || size == 0) return 0;
    if (code < 0 || code >= DISPLAY_FORMAT_COUNT) code = 0;
    int n = 0;
    if (code <= 25) {
        int used = code;
        if (!NumberFits(buffer, size, &n, kFormats[code], x)) {
            used = 0;
            if (!NumberFits(buffer, size, &n, kFormats[0], x)) return FillAsterisks(buffer, size);
        }
        if ((used >= 10 && used <= 18) || (used == 0 && std::strchr(buffer, 'E'))) {
            n = ShortenExponent(buffer, n);
        }
        return n;
    }
    if (code >= 56 && code <= 63) {
        const unsigned low = static_cast<u32>(static_cast<u64>(DoubleToInt64TowardZero(x)));
        if (!PrintFits(buffer, size, &n, kFormats[code], low)) return FillAsterisks(buffer, size);
        return n;
    }
    if (code <= 34) {
        const double scale = code <= 28 ? 24.0 : code <= 31 ? 1440.0 : 86400.0;
        if (!PrintFits(buffer, size, &n, kFormats[code], x * scale)) return FillAsterisks(buffer, size);
        return n;
    }
    if (code <= 43) return FormatSpan(x, code, buffer, size);
    return FormatCalendar(x, code, buffer, size);
}

int FormatDisplayValue(double x, int code, AString& out) {
    constexpr unsigned kLargestRoom = 1024;
    unsigned size = 32;
    for (;;) {
        std::unique_ptr<char[]> buffer(new char[size]);
        const int n = FormatDisplayValueToBuffer(x, code, buffer.get(), size);
        if (n >= 0 || size >= kLargestRoom) {
            if (n == 0) {
                out = "";
            } else {
                out.assign(buffer.get(), static_cast<u32>(std::strlen(buffer.get())));
            }
            return n;
        }
        size *= 2;
    }
}
