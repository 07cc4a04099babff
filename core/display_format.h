// The display formatter: one double into text by one of 74 numbered display formats.
//
// Codes (x is the value; spans and dates are in days, dates as OLE day numbers where
// day 1 is 1900-01-01 and every year divisible by 4 is a leap year):
//    0        "%G"
//    1..9     fixed point with 0..8 decimals
//   10..18    scientific with 0..8 decimals, exponent cut to its significant digits
//   19..25    zero-padded integers of width 2..8
//   26..34    x as hours, minutes or seconds with 0..2 decimals
//   35..43    spans: total hours or minutes, then :mm, :ss and tenths, hundredths or ms
//   44..55    clock and short dates (mm/dd, dd/mm, two-digit years)
//   56..63    "0x" and 1..8 hexadecimal digits of the low 32 bits of x toward zero
//   64..69    dates with four-digit years (mm/dd/yyyy, dd/mm/yyyy)
//   70..72    ISO dates: yyyy-mm-dd, with hh:mm, with hh:mm:ss (72: the event log's time)
//   73        hh:mm:ss.t
// Codes above 73 act as 0. A text that does not fit its buffer becomes a row of
// asterisks (at most 15) and a negative result, so a caller can retry with more room.
#pragma once

#include "platform/os/wintypes.h"

class AString;

constexpr int DISPLAY_FORMAT_COUNT = 74;
constexpr int DISPLAY_FORMAT_EVENT_LOG_TIME = 72;

// Calendar fields of an OLE day number.
struct OleCalendar {
    u16 year = 0;
    u16 month = 0;  // 1..12
    u16 day = 0;    // of the month
    u16 hour = 0;
    u16 minute = 0;
    u16 second = 0;
    u16 millisecond = 0;
};

// The text's length; 0 for a null buffer or size 0; or a negative number after the
// overflow marker was written.
int FormatDisplayValueToBuffer(double x, int code, char* buffer, unsigned size);

// Formats into 32 bytes, doubling the room while the result is negative, up to 1024 bytes
// (more than any format needs: a text that overflows that is asterisks at every size).
// out becomes the text, or "" when the result is 0; returns the last result.
int FormatDisplayValue(double x, int code, AString& out);

// n = min(size, 16): n - 1 asterisks and a terminator; returns -(n - 1).
int FillAsterisks(char* buffer, unsigned size);

void OleDaysToCalendar(double days, OleCalendar& out);
