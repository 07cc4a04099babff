/*
 * Turns an AbsTime into display text. AbsTimeToString takes the given date and time formats or the
 * locale's, adds suffix and fraction to the time format, joins the two, converts the time to
 * std::tm fields by one of three zone routes, and then runs Strftime over the whole. The fraction
 * comes before the conversion because rounding it can carry a second into the time. Default
 * formats are locale pictures from the registry, translated into strftime directives whose '#'
 * flag Strftime resolves itself. One mutex is shared, held around the C library route.
 */
#include "core/osdep/time_format.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/exception.h"
#include "core/osdep/text_conversion.h"
#include "core/osdep/winerror.h"
#include "platform/os/filetime.h"
#include "platform/os/last_error.h"
#include "platform/os/registry.h"

namespace kv::tqm::osdep {

namespace {

using kv::tqm::exception::InvalidArgument;
using kv::tqm::exception::OutOfRange;
using kv::tqm::exception::ThrowException;

constexpr const char* kModule = "time_format";

// Serialises the C library's local-time call and the copy of its result.
std::mutex& TimeLock() {
    static std::mutex lock;
    return lock;
}

// ---- the user locale ----

enum class LocaleItem { TimeFormat, ShortDate, Decimal };

// The locale value into buffer (size bytes with the terminator), as GetLocaleInfoA does:
// false with the last error set when it does not fit.
bool GetLocaleInfoA(LocaleItem item, char* buffer, u32 size) {
    const char* name = "sTimeFormat";
    const char* fallback = "h:mm:ss tt";
    if (item == LocaleItem::ShortDate) {
        name = "sShortDate";
        fallback = "M/d/yyyy";
    } else if (item == LocaleItem::Decimal) {
        name = "sDecimal";
        fallback = ".";
    }
    std::string value = fallback;
    wxos::HKEY key = nullptr;
    if (wxos::RegOpenKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, wxos::KEY_READ, &key) == 0) {
        u32 type = 0;
        u32 n = 0;
        // The first query learns type and size, the second reads the data. A value that is absent,
        // of another type or unreadable leaves the fallback in place, while a stored empty string
        // replaces it.
        if (wxos::RegQueryValueExA(key, name, nullptr, &type, nullptr, &n) == 0 && type == wxos::REG_SZ && n > 0) {
            std::string data(n, '\0');
            if (wxos::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<u8*>(data.data()), &n) == 0) {
                data.resize(std::min<std::size_t>(n, data.size()));
                value = data.c_str();  // stored data need not carry its terminator
            }
        }
        wxos::RegCloseKey(key);
    }
    if (value.size() + 1 > size) {
        wxos::SetLastError(winerr::INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return true;
}

TqmWString Widen(const std::string& s) {
    auto wide = AnsiToWide(s.data(), s.data() + s.size(), "");
    return TqmWString(wide.get());
}

std::u16string ToU16(const TqmWString& s) { return std::u16string(s.c_str(), s.length()); }

// ---- strftime with the original C runtime's '#' flag ----

// The directive letter c with '#': numbers without leading zeros, others as without it.
bool AppendNoZeros(std::string& out, char c, const std::tm& t) {
    int v;
    switch (c) {
    case 'd': v = t.tm_mday; break;
    case 'H': v = t.tm_hour; break;
    case 'I': v = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12; break;
    case 'j': v = t.tm_yday + 1; break;
    case 'm': v = t.tm_mon + 1; break;
    case 'M': v = t.tm_min; break;
    case 'S': v = t.tm_sec; break;
    case 'y': v = (t.tm_year + 1900) % 100; break;
    // Weeks begin on Sunday, and days before the first Sunday are in week 0. If 1 January is a
    // Sunday, (0 + 7 - 0) / 7 gives 1; if it is a Monday, (0 + 7 - 1) / 7 gives 0.
    case 'U': v = (t.tm_yday + 7 - t.tm_wday) / 7; break;
    case 'W': v = (t.tm_yday + 7 - (t.tm_wday + 6) % 7) / 7; break;
    case 'w': v = t.tm_wday; break;
    case 'Y': v = t.tm_year + 1900; break;
    default: return false;
    }
    out += std::to_string(v);
    return true;
}

// Rewrites the runtime's own forms into directives of this C library (numbers with '#'
// are printed here, "%%" kept as it is), then formats in the C locale.
std::string Strftime(const std::string& format, const std::tm& t) {
    std::string rewritten;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            rewritten += c;
            continue;
        }
        char d = format[i + 1];
        bool hash = false;
        std::size_t skip = 1;
        // The '#' counts as a flag only if another character follows. At hour 7, %#H puts the text
        // 7 into the rewritten format, so the C library's strftime does not see the flag.
        if (d == '#' && i + 2 < format.size()) {
            hash = true;
            d = format[i + 2];
            skip = 2;
        }
        std::string literal;
        if (hash && AppendNoZeros(literal, d, t)) {
            rewritten += literal;  // digits only: no '%' to escape
        } else if (d == 'c') {
            rewritten += "%m/%d/%y %H:%M:%S";
        } else {
            // Both characters are copied together, which keeps %% a pair: %%d stays the text %d
            // and its d is not taken for a directive.
            rewritten += '%';
            rewritten += d;
        }
        i += skip;
    }
    if (rewritten.empty()) return {};
    // Texts longer than the usual 512 bytes get more room, up to 64 KiB.
    for (std::size_t size = 512; size <= 65536; size *= 2) {
        std::string buffer(size, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const std::size_t n = std::strftime(buffer.data(), size, rewritten.c_str(), &t);
#pragma GCC diagnostic pop
        // strftime returns 0 both when the buffer is too small and when the result is empty, so 0
        // leads to a larger buffer; a text that fits none of the sizes comes back as an empty
        // string.
        if (n > 0) {
            buffer.resize(n);
            return buffer;
        }
    }
    return {};
}

// The C runtime's 32-bit localtime: no result before 1970.
bool LocalTime32(i64 seconds, std::tm& out) {
    if (seconds < 0 || seconds > 0x7FFFFFFF) return false;
    const std::time_t t = static_cast<std::time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

// The system's FileTimeToLocalFileTime: the offset from UTC in force now, whatever the date.
bool FileTimeToLocalFileTime(i64 ft, i64& local) {
    if (ft < 0) return false;
    const std::time_t now =
        static_cast<std::time_t>((static_cast<i64>(wxos::currentFileTime()) - static_cast<i64>(wxos::UNIX_EPOCH_FILETIME)) / 10000000);
    std::tm t{};
    if (!localtime_r(&now, &t)) return false;
    // tm_gmtoff is seconds east of UTC at this moment. At UTC+2 the bias is 7200 * 10000000 units,
    // and a January time converted in summer gets the summer offset too.
    const i64 bias = static_cast<i64>(t.tm_gmtoff) * 10000000;
    // A zone west of UTC can push a time just after the start of 1601 below zero, which has no
    // FILETIME; AbsTimeToLocalTm then throws OutOfRange.
    if (__builtin_add_overflow(ft, bias, &local) || local < 0) return false;
    return true;
}

}  // namespace

int DayOfYear(int day, int month, int year) {
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) return day - 1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kBefore[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
}

void FileTimeToTm(FILETIME ft, std::tm& out) {
    // A time before 1601 is a negative i64 in AbsTimeToUtcTm; its cast lands at 2^63 or above and
    // is caught here.
    if (ft >= 0x8000000000000000ull) ThrowException(OutOfRange(), kModule, __LINE__);
    const u64 seconds = ft / 10000000;
    const i64 days = static_cast<i64>(seconds / 86400);
    const u64 secondOfDay = seconds % 86400;
    // Civil date of a day count since 1601-01-01 (a Monday), in 400-year eras from 1600-03-01.
    const i64 z = days + 306;  // days since 1600-03-01
    // An era of 400 Gregorian years has 146097 days. Beginning years on 1 March puts the leap day
    // last in its year, so the month arithmetic below need not know about it.
    const i64 era = z / 146097;
    const i64 doe = z - era * 146097;
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March span 153 days, so this is the month index with March as 0. For
    // FILETIME 0, doy is 306, mp is 1532 / 153 = 10, the day is 306 - 306 + 1 = 1, the month 10 -
    // 9 = 1 and the year 1601.
    const i64 mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const i64 year = 1600 + yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year > 9999) ThrowException(OutOfRange(), kModule, __LINE__);
    out = std::tm{};
    out.tm_sec = static_cast<int>(secondOfDay % 60);
    out.tm_min = static_cast<int>(secondOfDay / 60 % 60);
    out.tm_hour = static_cast<int>(secondOfDay / 3600);
    out.tm_mday = day;
    out.tm_mon = month - 1;
    out.tm_year = static_cast<int>(year - 1900);
    out.tm_wday = static_cast<int>((days + 1) % 7);
    out.tm_yday = DayOfYear(day, month, static_cast<int>(year));
    out.tm_isdst = -1;
}

void AbsTimeToUtcTm(const AbsTime& time, std::tm& out, bool) {
    const i64 ft = time.ToInteger(TIME_EPOCH_1601, TIME_UNIT_100NS, TIME_ROUND_NEAREST, nullptr);
    FileTimeToTm(static_cast<FILETIME>(ft), out);
}

void AbsTimeToLocalTm(const AbsTime& time, std::tm& out, bool) {
    const i64 ft = time.ToInteger(TIME_EPOCH_1601, TIME_UNIT_100NS, TIME_ROUND_NEAREST, nullptr);
    i64 local = 0;
    if (!FileTimeToLocalFileTime(ft, local)) ThrowException(OutOfRange(), kModule, __LINE__);
    FileTimeToTm(static_cast<FILETIME>(local), out);
}

void AbsTimeToLocalTmByCrt(const AbsTime& time, std::tm& out, bool nearest) {
    {
        std::lock_guard<std::mutex> hold(TimeLock());
        AbsTime t = time;
        i32 error = 0;
        // The copy t moves from the 1904 epoch to 1970, is scaled to seconds and then rounded into
        // the 32-bit range. out is set here only if error is 0 and LocalTime32 accepts the value;
        // otherwise the system route runs on the untouched time, after the lock is released.
        AbsTime::ShiftEpoch(TIME_FROM_1904, TIME_EPOCH_1970, t, &error);
        AbsTime::ScaleToUnit(TIME_FROM_1904, TIME_UNIT_SECOND, t, &error);
        AbsTime::RoundToWhole(nearest ? TIME_ROUND_NEAREST : TIME_ROUND_TOWARD_ZERO, 0x7FFFFFFF, -0x7FFFFFFF - 1, t,
                              &error);
        std::tm fields{};
        if (error == 0 && LocalTime32(t.seconds(), fields)) {
            out = fields;
            return;
        }
    }
    AbsTimeToLocalTm(time, out, nearest);
}

// Walks the picture once: quoted literals are copied, a run of one picture letter becomes a
// directive chosen by its length, and other characters pass through. "h:mm:ss tt" becomes
// "%#I:%M:%S %p" and "M/d/yyyy" becomes "%#m/%#d/%Y".
TqmWString LocalePictureToStrftime(const char* picture, int length) {
    std::string out;
    const std::size_t limit = length > 0 ? static_cast<std::size_t>(length - 1) : 0;
    std::size_t n = 0;
    while (n < limit && picture[n]) ++n;
    std::size_t i = 0;
    while (i < n) {
        const char c = picture[i];
        if (c == '\'') {
            if (i + 1 < n && picture[i + 1] == '\'') {  // two quotes: one quote
                out += '\'';
                i += 2;
                continue;
            }
            std::size_t j = i + 1;
            for (;;) {
                // A doubled quote is tested before the closing quote; otherwise 'o''clock' would
                // end after the o instead of giving o'clock.
                if (j + 1 < n && picture[j] == '\'' && picture[j + 1] == '\'') {
                    out += '\'';
                    j += 2;
                    continue;
                }
                if (j >= n || picture[j] == '\'') break;
                out += picture[j] == '%' ? std::string("%%") : std::string(1, picture[j]);
                ++j;
            }
            i = j < n ? j + 1 : j;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && picture[i + run] == c) ++run;
        const char* directive = nullptr;
        bool letter = true;
        switch (c) {
        case 'H': directive = run == 1 ? "%#H" : run == 2 ? "%H" : nullptr; break;
        case 'h': directive = run == 1 ? "%#I" : run == 2 ? "%I" : nullptr; break;
        case 'm': directive = run == 1 ? "%#M" : run == 2 ? "%M" : nullptr; break;
        case 's': directive = run == 1 ? "%#S" : run == 2 ? "%S" : nullptr; break;
        case 't': directive = run <= 2 ? "%p" : nullptr; break;
        case 'd': directive = run == 1 ? "%#d" : run == 2 ? "%d" : run == 3 ? "%a" : run == 4 ? "%A" : nullptr; break;
        case 'M': directive = run == 1 ? "%#m" : run == 2 ? "%m" : run == 3 ? "%b" : run == 4 ? "%B" : nullptr; break;
        case 'y': directive = run == 1 ? "%#y" : run == 2 ? "%y" : run == 4 ? "%Y" : nullptr; break;
        case 'g': directive = nullptr; break;
        default: letter = false; break;
        }
        if (letter) {
            // A run with no directive, such as yyy or any run of g, is consumed and adds nothing.
            if (directive) out += directive;
            i += run;
            continue;
        }
        // A '%' of the picture is text, never a directive.
        out += c == '%' ? std::string("%%") : std::string(1, c);
        ++i;
    }
    return Widen(out);
}

namespace {
TqmWString SystemPicture(LocaleItem item) {
    char buffer[512];
    // WinError reads the thread's last error, so it is built right after the failed call that set
    // it.
    if (!GetLocaleInfoA(item, buffer, sizeof buffer)) ThrowException(WinError(), kModule, __LINE__);
    return LocalePictureToStrftime(buffer, static_cast<int>(std::strlen(buffer) + 1));
}
}  // namespace

TqmWString GetSystemTimeFormat() { return SystemPicture(LocaleItem::TimeFormat); }
TqmWString GetSystemDateFormat() { return SystemPicture(LocaleItem::ShortDate); }

void InsertFractionalSeconds(TqmWString& timeFormat, AbsTime& time, unsigned digits) {
    const double x = time.FractionToDouble();
    int p = 1;
    for (unsigned k = 0; k < digits; ++k) p *= 10;
    // Adding 0.5 before the cut to int rounds to the nearest digit: 0.25 with one digit gives 3.
    // With two digits 0.997 gives 100.2, which does not fit in two places, so time gains a second
    // and the digits become 00.
    double v = x * p + 0.5;
    if (v >= p) {
        // time keeps its own fraction, so the later conversion must drop it, not round it: 5.997
        // becomes 6.997 and shows as 6.00.
        time = time + AbsTime(1);
        v = 0;
    }
    char separator[5];
    if (!GetLocaleInfoA(LocaleItem::Decimal, separator, sizeof separator)) ThrowException(WinError(), kModule, __LINE__);
    // The separator is text: it never becomes part of a printf format, and its '%' stays a
    // '%' in the strftime format it is inserted into.
    char digitsText[16];
    std::snprintf(digitsText, sizeof digitsText, "%0*d", static_cast<int>(digits), static_cast<int>(v));
    std::string text;
    for (const char* p = separator; *p; ++p) text += *p == '%' ? std::string("%%") : std::string(1, *p);
    const std::u16string insert = ToU16(Widen(text + digitsText));
    const std::u16string f = ToU16(timeFormat);
    std::u16string result;
    for (std::size_t i = 0; i < f.size(); ++i) {
        result += f[i];
        if (f[i] != u'S') continue;
        const bool plain = i >= 1 && f[i - 1] == u'%';
        const bool hashed = i >= 2 && f[i - 1] == u'#' && f[i - 2] == u'%';
        if (plain || hashed) result += insert;
    }
    timeFormat = TqmWString(result.c_str());
}

TqmWString& AbsTimeToString(TqmWString& out, AbsTime time, const wchar16* dateFormat, const wchar16* timeFormat,
                            unsigned fractionDigits, int zoneMode, bool timeFirst, const wchar16* suffix) {
    if (fractionDigits > 3) ThrowException(InvalidArgument(), kModule, __LINE__);
    if (time == AbsTime::NoTime) {
        out = TqmWString();
        return out;
    }
    TqmWString date = dateFormat ? TqmWString(dateFormat) : GetSystemDateFormat();
    TqmWString clock = timeFormat ? TqmWString(timeFormat) : GetSystemTimeFormat();
    if (suffix && suffix[0] && !clock.empty()) {
        // The suffix joins the format, not the finished text, so it passes through strftime with
        // the clock and stays beside it whichever part comes first.
        clock.append(u" ");
        clock.append(suffix);
    }
    // Changes the by-value time, so it must run before the conversion below for a carried second
    // to reach the fields.
    if (fractionDigits > 0 && !clock.empty()) InsertFractionalSeconds(clock, time, fractionDigits);
    const TqmWString& first = timeFirst ? clock : date;
    const TqmWString& second = timeFirst ? date : clock;
    TqmWString format(first);
    if (!first.empty() && !second.empty()) format.append(u" ");
    format.append(second);

    std::tm fields{};
    if (zoneMode == TIME_ZONE_UTC) {
        AbsTimeToUtcTm(time, fields, fractionDigits == 0);
    } else if (zoneMode == TIME_ZONE_LOCAL_SYSTEM) {
        AbsTimeToLocalTm(time, fields, fractionDigits == 0);
    } else {
        // Rounding to nearest is asked for only when no fraction is requested. On this route
        // 10:00:05.7 then shows second 6, while with one digit the second must stay at 5 to read
        // 5.7.
        AbsTimeToLocalTmByCrt(time, fields, fractionDigits == 0);
    }
    auto narrow = WideToAnsi(format.c_str(), format.c_str() + format.length(), "");
    out = Widen(Strftime(narrow.get(), fields));
    return out;
}

}  // namespace kv::tqm::osdep
