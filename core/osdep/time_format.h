// Time formatting: an AbsTime into display text.
//
// The text is a date part and a time part built from strftime formats, by default the
// user locale's short date and time pictures translated into strftime directives; optional
// fractional seconds with the locale's decimal separator; an optional suffix. Order and
// separators come from the user locale, names of months and weekdays and the AM/PM marks
// from the C runtime's default ("C") locale, which the process never changes.
//
// The user locale of this platform is the registry key
// HKEY_CURRENT_USER\Control Panel\International: "sTimeFormat" (default "h:mm:ss tt"),
// "sShortDate" (default "M/d/yyyy") and "sDecimal" (default ".").
//
// strftime here follows the original C runtime: a '#' after '%' drops the leading zeros
// of a number (%#d gives 5, not 05), and %c is "%m/%d/%y %H:%M:%S".
#pragma once

#include <ctime>

#include "core/abstime.h"
#include "core/tqm_string.h"
#include "platform/os/wintypes.h"

namespace kv::tqm::osdep {

// Zone modes of AbsTimeToString.
constexpr int TIME_ZONE_UTC = 0;
constexpr int TIME_ZONE_LOCAL_CRT = 1;     // C library's localtime, system path as fall-back
constexpr int TIME_ZONE_LOCAL_SYSTEM = 2;  // the current offset from UTC of the system

// Formats time into out and returns out.
// - fractionDigits 0..3 (InvalidArgument above 3);
// - dateFormat, timeFormat: strftime formats; null takes the system's, "" leaves the part out;
// - zoneMode: 0 UTC, 2 local time through the system, anything else the C library's path;
// - suffix: appended to the time part after one blank when neither is empty.
// AbsTime::NoTime gives "". A time the calendar cannot show (before 1601, after 9999)
// throws OutOfRange; a locale that cannot be read throws WinError.
TqmWString& AbsTimeToString(TqmWString& out, AbsTime time, const wchar16* dateFormat,
                            const wchar16* timeFormat, unsigned fractionDigits, int zoneMode,
                            bool timeFirst, const wchar16* suffix);

// The user locale's time and short date pictures as strftime formats.
TqmWString GetSystemTimeFormat();
TqmWString GetSystemDateFormat();

// A locale picture (runs of H h m s t d M y g, quoted literals) as a strftime format.
// length counts the terminator; the picture ends at the first zero byte before it.
TqmWString LocalePictureToStrftime(const char* picture, int length);

// Inserts the separator and digits (1..3) of the time's fraction after every %S and %#S
// of timeFormat; a fraction that rounds up to a whole second adds that second to time.
void InsertFractionalSeconds(TqmWString& timeFormat, AbsTime& time, unsigned digits);

// The three ways to calendar fields. nearest rounds to the nearest second on the C
// library's path (else toward zero); the other two drop the milliseconds.
void AbsTimeToUtcTm(const AbsTime& time, std::tm& out, bool nearest);
void AbsTimeToLocalTm(const AbsTime& time, std::tm& out, bool nearest);
void AbsTimeToLocalTmByCrt(const AbsTime& time, std::tm& out, bool nearest);

// FILETIME (100 ns since 1601) to calendar fields; OutOfRange past 9999 or at 2^63 and above.
void FileTimeToTm(FILETIME ft, std::tm& out);
// 0-based day of the year of day (1..31) of month (1..12).
int DayOfYear(int day, int month, int year);

}  // namespace kv::tqm::osdep
