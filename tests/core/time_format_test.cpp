/*
 * Checks how a point in time becomes text: locale pictures turn into strftime formats, file times
 * into calendar fields, and AbsTimeToString produces the finished string. Times are seconds since
 * 1904 with a 64-bit binary fraction. Some tests depend on process-wide state, namely TZ, the
 * user's locale values in the registry and the clock source, so they set it for themselves and
 * restore it or start from a fresh one.
 */
#include "core/osdep/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/osdep/winerror.h"
#include "platform/os/filetime.h"
#include "platform/os/registry.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kv::tqm::osdep;
using kv::tqm::TqmWString;

std::string Narrow(const TqmWString& s) {
    std::string out;
    for (std::size_t i = 0; i < s.length(); ++i) out += static_cast<char>(s[i]);
    return out;
}

std::string Picture(const char* p) { return Narrow(LocalePictureToStrftime(p, static_cast<int>(std::strlen(p) + 1))); }

// 1904-based seconds of a UTC calendar time.
AbsTime Utc(int y, int mo, int d, int h, int mi, int s, u64 fraction = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // From 1904 to 1970 there are 66 years with 17 leap days, which makes 24107 days or 2082844800
    // seconds. timegm reads the fields as UTC whatever TZ says, so the result does not change
    // under ScopedTz.
    return AbsTime(static_cast<i64>(timegm(&t)) + 2082844800LL, fraction);
}

std::string Format(AbsTime t, const char16_t* date, const char16_t* time, unsigned digits, int zone,
                   bool timeFirst = false, const char16_t* suffix = nullptr) {
    // Null and empty formats differ: null asks for the user's locale format, empty leaves that
    // part out.
    TqmWString out;
    AbsTimeToString(out, t, date, time, digits, zone, timeFirst, suffix);
    return Narrow(out);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // A copy is needed because the pointer from getenv may no longer be valid after setenv.
        // had_ separates an unset TZ from an empty one, so each is restored as it was.
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

void SetLocaleValue(const char* name, const char* value) {
    wxos::HKEY key = nullptr;
    // A failed ASSERT leaves only this helper; the calling test goes on with the value it had.
    ASSERT_EQ(wxos::RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, wxos::KEY_ALL_ACCESS,
                                    &key, nullptr),
              0);
    ASSERT_EQ(wxos::RegSetValueExA(key, name, 0, wxos::REG_SZ, reinterpret_cast<const u8*>(value),
                                   static_cast<u32>(std::strlen(value) + 1)),
              0);
    wxos::RegCloseKey(key);
}

TEST(LocalePicture, Table) {
    // The number of letters picks the form: one drops the leading zero through #, two keep it,
    // three or four give names of days and months. Runs without a meaning, such as yyy or gg,
    // vanish. Quoted text is copied, a doubled quote inside it gives one quote, an open quote runs
    // to the end, and a literal % is doubled so that strftime prints it.
    struct Case { const char* picture; const char* format; } cases[] = {
        {"h:mm:ss tt", "%#I:%M:%S %p"},
        {"dd/MM/yyyy", "%d/%m/%Y"},
        {"M/d/yyyy", "%#m/%#d/%Y"},
        {"HH:mm", "%H:%M"},
        {"H:m:s", "%#H:%#M:%#S"},
        {"yyy", ""},
        {"yy-y", "%y-%#y"},
        {"ddd, dddd MMM MMMM", "%a, %A %b %B"},
        {"ddddd", ""},
        {"'Day' d", "Day %#d"},
        {"gg yyyy", " %Y"},
        {"'open", "open"},
        {"d 'o''clock'", "%#d o'clock"},
        {"100% d", "100%% %#d"},
        {"t", "%p"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Picture(c.picture), c.format) << c.picture;
    // The picture ends at its terminator even when length says more.
    EXPECT_EQ(Narrow(LocalePictureToStrftime("d\0M", 4)), "%#d");
}

TEST(DayOfYear, CommonAndLeapYears) {
    EXPECT_EQ(DayOfYear(1, 1, 2001), 0);
    // Days count from 0, so 1 March is 31 + 28 = 59 in a common year and 60 in a leap year. 1900
    // is divisible by 100 but not by 400, so it has no 29 February.
    EXPECT_EQ(DayOfYear(1, 3, 2001), 59);
    EXPECT_EQ(DayOfYear(1, 3, 2000), 60);
    EXPECT_EQ(DayOfYear(1, 3, 1900), 59);
    EXPECT_EQ(DayOfYear(31, 12, 2004), 365);
}

TEST(FileTimeToTm, FieldsAndLimits) {
    std::tm t{};
    FileTimeToTm(0, t);  // 1601-01-01, a Monday
    EXPECT_EQ(t.tm_year, 1601 - 1900);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_wday, 1);
    EXPECT_EQ(t.tm_isdst, -1);
    // Units are 100 ns: 59 days reach 1 March, 3661 seconds are 1:01:01, and the extra 9999999
    // units are one short of a full second and must not round it up.
    FileTimeToTm(wxos::UNIX_EPOCH_FILETIME + 10000000ull * (86400ull * 59 + 3661) + 9999999, t);
    EXPECT_EQ(t.tm_year, 70);
    EXPECT_EQ(t.tm_mon, 2);  // 1970-03-01 01:01:01, milliseconds dropped
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 1);
    EXPECT_EQ(t.tm_min, 1);
    EXPECT_EQ(t.tm_sec, 1);
    EXPECT_EQ(t.tm_wday, 0);  // a Sunday
    EXPECT_EQ(t.tm_yday, 59);
    FileTimeToTm(2650467743999999999ull, t);  // 9999-12-31 23:59:59.9999999
    EXPECT_EQ(t.tm_year, 9999 - 1900);
    EXPECT_THROW(FileTimeToTm(2650467744000000000ull, t), kv::tqm::exception::OutOfRange);
    EXPECT_THROW(FileTimeToTm(0x8000000000000000ull, t), kv::tqm::exception::OutOfRange);
}

class TimeFormatTest : public ::testing::Test {
protected:
    wxtest::ScopedStateRoot root_;  // a fresh registry: the default locale values
};

TEST_F(TimeFormatTest, UtcTexts) {
    const AbsTime epoch(0);
    struct Case {
        AbsTime t;
        const char16_t* date;
        const char16_t* time;
        // Digits of the fraction, placed after a seconds field and not after minutes: with one
        // digit and half a second, "%S|%#S|%M" gives "00.5|0.5|00".
        unsigned digits;
        bool timeFirst;
        // Belongs to the time: it follows the time even when that comes first, and is left out
        // when the time format is empty.
        const char16_t* suffix;
        const char* text;
    } cases[] = {
        {epoch, u"%Y-%m-%d", u"%H:%M:%S", 3, false, nullptr, "1904-01-01 00:00:00.000"},
        {AbsTime(0, 0xFFE5C91D14E3BCD3ull), u"%Y-%m-%d", u"%H:%M:%S", 3, false, nullptr, "1904-01-01 00:00:01.000"},
        {AbsTime(0, 0x0BC6A7EF9DB22D0Eull), u"", u"%H:%M:%#S", 2, false, nullptr, "00:00:0.05"},
        {epoch, u"", u"%H:%M", 0, false, nullptr, "00:00"},
        {epoch, u"%d.%m.%Y", u"", 0, false, nullptr, "01.01.1904"},
        {epoch, u"%Y", u"%H", 0, true, nullptr, "00 1904"},
        {epoch, u"%Y", u"%H", 0, false, u"UTC", "1904 00 UTC"},
        {epoch, u"%Y", u"", 0, false, u"UTC", "1904"},
        {epoch, u"%Y-%m-%d", u"%H:%M:%S", 3, true, u"UTC", "00:00:00.000 UTC 1904-01-01"},
        {AbsTime(0, 0x8000000000000000ull), u"", u"%S|%#S|%M", 1, false, nullptr, "00.5|0.5|00"},
        {epoch, u"%a %A %b %B", u"%I %p", 0, false, nullptr, "Fri Friday Jan January 12 AM"},
        {Utc(2026, 7, 4, 15, 5, 9), u"%#d/%#m/%#y", u"%#I:%M:%#S %p", 0, false, nullptr, "4/7/26 3:05:9 PM"},
        {Utc(2026, 7, 4, 15, 5, 9), u"%c", u"", 0, false, nullptr, "07/04/26 15:05:09"},
        {Utc(2026, 7, 4, 15, 5, 9), u"%j %%", u"", 0, false, nullptr, "185 %"},
    };
    // The second row's fraction is about 0.9996; to three digits that is 1.000, so the carry has
    // to reach the seconds field and give 00:00:01.000. The third row's, about 0.046, rounds to
    // .05 and must keep its leading zero.
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.t, c.date, c.time, c.digits, TIME_ZONE_UTC, c.timeFirst, c.suffix), c.text) << c.text;
    }
}

TEST_F(TimeFormatTest, NoTimeIsEmptyWhateverTheFormats) {
    EXPECT_EQ(Format(AbsTime::NoTime, u"%Y", u"%H", 3, TIME_ZONE_UTC), "");
    EXPECT_EQ(Format(AbsTime::NoTime, nullptr, nullptr, 0, TIME_ZONE_LOCAL_CRT), "");
}

TEST_F(TimeFormatTest, SystemFormatsComeFromTheUserLocale) {
    const AbsTime t = Utc(2026, 7, 4, 15, 5, 9, 0x8000000000000000ull);
    EXPECT_EQ(Format(t, nullptr, nullptr, 0, TIME_ZONE_UTC), "7/4/2026 3:05:09 PM");
    EXPECT_EQ(Format(t, nullptr, nullptr, 1, TIME_ZONE_UTC), "7/4/2026 3:05:09.5 PM");
    // The values change between calls in one process, so they must be read afresh, or the next
    // check would still see the defaults.
    SetLocaleValue("sShortDate", "dd.MM.yyyy");
    SetLocaleValue("sTimeFormat", "HH:mm:ss");
    SetLocaleValue("sDecimal", ",");
    EXPECT_EQ(Format(t, nullptr, nullptr, 3, TIME_ZONE_UTC), "04.07.2026 15:05:09,500");
    EXPECT_EQ(Narrow(GetSystemTimeFormat()), "%H:%M:%S");
    // A separator that does not fit the locale buffer is a failure of the locale.
    SetLocaleValue("sDecimal", "abcde");
    EXPECT_THROW(Format(t, nullptr, nullptr, 3, TIME_ZONE_UTC), WinError);
    // ...and never a printf format.
    SetLocaleValue("sDecimal", "%n");
    EXPECT_EQ(Format(t, u"", u"%S", 1, TIME_ZONE_UTC), "09%n5");
}

TEST_F(TimeFormatTest, Errors) {
    EXPECT_THROW(Format(AbsTime(0), u"%Y", u"%H", 4, TIME_ZONE_UTC), kv::tqm::exception::InvalidArgument);
    EXPECT_THROW(Format(Utc(1600, 12, 31, 0, 0, 0), u"%Y", u"", 0, TIME_ZONE_UTC), kv::tqm::exception::OutOfRange);
    // One second past the last accepted time; together with the final check it pins the limit from
    // both sides.
    const AbsTime year10000 = Utc(9999, 12, 31, 23, 59, 59) + AbsTime(1);
    EXPECT_THROW(Format(year10000, u"%Y", u"", 0, TIME_ZONE_UTC), kv::tqm::exception::OutOfRange);
    EXPECT_THROW(Format(year10000, u"%Y", u"", 0, TIME_ZONE_LOCAL_CRT), kv::tqm::exception::OutOfRange);
    EXPECT_EQ(Format(Utc(9999, 12, 31, 23, 59, 59), u"%Y", u"", 0, TIME_ZONE_UTC), "9999");
}

TEST_F(TimeFormatTest, LocalZonePaths) {
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // "Now" is a winter day: the system path applies the winter offset to every date.
    wxos::SetFileTimeSourceForTesting([] { return wxos::UNIX_EPOCH_FILETIME + 10000000ull * 1736000000ull; });
    const AbsTime summer = Utc(2005, 7, 1, 12, 0, 0);
    // The C library path uses the offset in force on the date itself, summer time, so 12 + 2 = 14.
    // The system path uses the winter offset of "now", so 12 + 1 = 13.
    EXPECT_EQ(Format(summer, u"%Y-%m-%d", u"%H:%M", 0, TIME_ZONE_LOCAL_CRT), "2005-07-01 14:00");
    EXPECT_EQ(Format(summer, u"%Y-%m-%d", u"%H:%M", 0, TIME_ZONE_LOCAL_SYSTEM), "2005-07-01 13:00");
    EXPECT_EQ(Format(summer, u"%Y-%m-%d", u"%H:%M", 0, 7), "2005-07-01 14:00");  // other modes act as 1
    // Beyond the C library's 32-bit range (2100, and before 1970) the system path answers.
    EXPECT_EQ(Format(Utc(2100, 7, 1, 12, 0, 0), u"%Y", u"%H", 0, TIME_ZONE_LOCAL_CRT), "2100 13");
    EXPECT_EQ(Format(Utc(1950, 7, 1, 12, 0, 0), u"%Y", u"%H", 0, TIME_ZONE_LOCAL_CRT), "1950 13");
    // Without fraction digits the C library's path rounds to the nearest second.
    EXPECT_EQ(Format(Utc(2005, 7, 1, 12, 0, 0, 0xC000000000000000ull), u"", u"%S", 0, TIME_ZONE_LOCAL_CRT), "01");
    // On the UTC path the same three quarters of a second are dropped, not rounded up.
    EXPECT_EQ(Format(Utc(2005, 7, 1, 12, 0, 0, 0xC000000000000000ull), u"", u"%S", 0, TIME_ZONE_UTC), "00");
    // The replaced clock source would otherwise stay in force after this test and fix the time for
    // later ones.
    wxos::SetFileTimeSourceForTesting({});
}

}  // namespace
