/*
 * Checks calendar arithmetic, formatting, zone names and compact date parsing against gmtime_r,
 * strftime and tables of worked values. Times are seconds since 1970 held in a double, so
 * fractions and moments before 1970 are covered as well. Tests that depend on the current time pin
 * it with a test clock, and those that depend on the local zone set it for a scope. The rest use
 * UTC or an explicit zone number and don't depend on the machine's settings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "tests/support/TestSupport.h"

namespace {
// Formats in UTC, which is what the last argument 0 selects. Output longer than 255 characters
// would be cut.
std::string Print(double t, const char* format) {
    char out[256];
    Clock_Print(out, sizeof(out), t, format, 0);
    return out;
}
}  // namespace

// For each sampled day the conversions run both ways: day count to year and day of year, then to
// month and day, and from the date back to seconds. An error in one direction can't be hidden by
// the same error in the other, as gmtime_r supplies the fields.
TEST(Clock, CalendarArithmeticAgreesWithTheLibrary) {
    // Every 37th day over ±2200 years, with the 400-year reduction on both sides.
    for (long days = -800000; days <= 800000; days += 37) {
        const time_t t = static_cast<time_t>(days) * 86400;
        struct tm ref {};
        ASSERT_NE(nullptr, gmtime_r(&t, &ref));
        int yday;
        long year;
        // The year comes back in full while tm_year counts from 1900. The day of the year starts
        // at 0 on both sides.
        Clock_Epoch2YearDay(days, &yday, &year);
        ASSERT_EQ(ref.tm_year + 1900L, year) << days;
        ASSERT_EQ(ref.tm_yday, yday) << days;
        ASSERT_EQ(ref.tm_mon + 1, Clock_MonthNum(yday, year)) << days;
        // The last argument picks the result: 1 gives the day of the year counted from 0, 0 gives
        // the number of days in the month.
        ASSERT_EQ(ref.tm_yday, Clock_NumDay(ref.tm_mon + 1, ref.tm_mday, year, 1)) << days;
        long y;
        int mo, d, h, mi, s;
        // 45296.75 is 12 * 3600 + 34 * 60 + 56 plus a fraction. The fraction must be dropped, not
        // rounded up to second 57.
        Clock_PrintDate(static_cast<double>(t) + 45296.75, &y, &mo, &d, &h, &mi, &s);
        ASSERT_EQ(ref.tm_mday, d) << days;
        ASSERT_EQ(12, h);
        ASSERT_EQ(34, mi);
        ASSERT_EQ(56, s);
        ASSERT_EQ(static_cast<double>(t), Clock_ScanDate(year, ref.tm_mon + 1, ref.tm_mday)) << days;
    }
    // Of the century years only those divisible by 400 are leap years, so 2000 has 29 days in
    // February and 1900 has 28.
    EXPECT_EQ(29, Clock_NumDay(2, 1, 2000, 0));
    EXPECT_EQ(28, Clock_NumDay(2, 1, 1900, 0));
    EXPECT_EQ(29, Clock_NumDay(2, 1, 2024, 0));
    EXPECT_EQ(31, Clock_NumDay(12, 1, 2023, 0));
    // Counted from 0, the last day of a leap year is 365.
    EXPECT_EQ(365, Clock_NumDay(12, 31, 2024, 1));

    long y;
    int mo, d, h, mi, s;
    // One second before 1970 must borrow from the previous day, month and year.
    Clock_PrintDate(-1.0, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ((std::vector<long>{1969, 12, 31, 23, 59, 59}), (std::vector<long>{y, mo, d, h, mi, s}));
}

TEST(Clock, FixedDaylightSavingRule) {
    // 2026 begins on a Thursday: the first Sunday of April is the 5th, the last of October the 25th.
    const double oct24 = Clock_ScanDate(2026, 10, 24) + 12 * 3600;
    const double oct25 = Clock_ScanDate(2026, 10, 25) + 12 * 3600;
    // Noon on the day before the change and on the day itself shows that the last Sunday of
    // October is picked.
    EXPECT_EQ(1, Clock_IsDaylightSaving2(oct24, 0));
    EXPECT_EQ(0, Clock_IsDaylightSaving2(oct25, 0));
    // Both bounds are in standard time: 02:00 in April and 01:00 in October, which is 02:00 on the
    // daylight saving clock.
    const double start = Clock_ScanDate(2026, 4, 5) + 2 * 3600;
    const double end = Clock_ScanDate(2026, 10, 25) + 1 * 3600;
    struct Case {
        double t;
        int zone;
        int dst;
    };
    // Both bounds are included, so end still gives 1 and end + 1 gives 0. With zone 5 the start
    // comes five hours later in UTC, with zone -1 one hour earlier.
    const Case cases[] = {
        {start - 1, 0, 0}, {start, 0, 1}, {end, 0, 1}, {end + 1, 0, 0},
        // The zone shifts the bounds: local standard time = t - zone hours.
        {start + 5 * 3600 - 1, 5, 0}, {start + 5 * 3600, 5, 1}, {start - 3600, -1, 1}, {start - 3601, -1, 0},
        {Clock_ScanDate(1969, 7, 1), 0, 0},  // before 1970
        {Clock_ScanDate(2026, 1, 15), 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.dst, Clock_IsDaylightSaving2(c.t, c.zone)) << static_cast<long long>(c.t) << " zone " << c.zone;
}

TEST(Clock, FormatConversions) {
    // The quarter second separates %S, which prints "05", from %f, which prints "05.25".
    const double t = Clock_ScanDate(2024, 11, 28) + 15 * 3600 + 4 * 60 + 5.25;  // Thanksgiving, a Thursday
    struct Case {
        const char* format;
        const char* text;
    };
    // Several letters differ from strftime: %E is the month number, %G the hour and %f the seconds
    // with a fraction. An unknown letter prints a text instead of failing, and a lone percent sign
    // at the end is kept.
    const Case cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2024-11-28 15:04:05"},
        {"%A %a %B %b %h", "Thursday Thu November Nov Nov"},
        {"%D|%e|%E|%G|%I|%p|%j", "11/28/2024|28|11|15|03|PM|333"},
        {"%R %r %T", "15:04 03:04:05 PM 15:04:05"},
        {"%f|%w|%y|%%|%n|%t", "05.25|4|24|%|\n|\t"},
        {"%v", "Thanksgiving Day"},
        {"%U %W", "48 48"},
        {"%q", "unknown q"},
        {"plain", "plain"},
        {"end%", "end%"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, Print(t, c.format)) << c.format;

    struct Holiday {
        int y, m, d;
        const char* name;
    };
    // The plain Mondays are near misses: 20 May 2024 is followed by another Monday in May, and 8
    // January is only the second Monday. Both must fall back to the weekday name.
    const Holiday holidays[] = {
        {2024, 1, 1, "New Years Day"},      {2024, 1, 15, "Martin Luther King Jr Day"}, {2024, 2, 19, "Presidents Day"},
        {2024, 5, 27, "Memorial Day"},      {2024, 7, 4, "Independence Day"},           {2024, 9, 2, "Labor Day"},
        {2024, 10, 14, "Columbus Day"},     {2024, 11, 11, "Veterans Day"},             {2024, 12, 25, "Christmas Day"},
        {2024, 5, 20, "Monday"},            {2024, 1, 8, "Monday"},                     {2026, 5, 25, "Memorial Day"},
    };
    for (const Holiday& h : holidays) EXPECT_EQ(h.name, Print(Clock_ScanDate(h.y, h.m, h.d), "%v")) << h.y << "-" << h.m << "-" << h.d;

    // Midnight and noon on the 12-hour clock; the output is cut at its size.
    EXPECT_EQ("12 AM", Print(Clock_ScanDate(2024, 1, 2), "%I %p"));
    EXPECT_EQ("12 PM", Print(Clock_ScanDate(2024, 1, 2) + 12 * 3600, "%I %p"));
    // Eight bytes hold seven characters and the terminator, so "2024-11-28" is cut to "2024-11".
    char small[8];
    Clock_Print(small, sizeof(small), t, "%Y-%m-%d", 0);
    EXPECT_STREQ("2024-11", small);
    // Zone 5 without daylight saving takes five hours off 15:04.
    Clock_Print2(small, sizeof(small), t, "%H:%M", 5, 0);
    EXPECT_STREQ("10:04", small);
    // In New York's zone with the fixed rule: 2005-07-01 12:00 UTC is 08:00 EDT.
    char out[32];
    Clock_Print2(out, sizeof(out), Clock_ScanDate(2005, 7, 1) + 12 * 3600, "%H:%M", 5, 1);
    EXPECT_STREQ("08:00", out);
}

TEST(Clock, WeekNumbersNeverNegativeAndMatchStrftime) {
    // Years beginning on each weekday, common and leap.
    for (long year = 2015; year <= 2030; ++year) {
        // NumDay returns the last day counted from 0, so adding 1 gives the 365 or 366 days of the
        // year.
        for (int yday = 0; yday < Clock_NumDay(12, 31, year, 1) + 1; ++yday) {
            const double t = Clock_ScanDate(year, 1, 1) + yday * 86400.0;
            const time_t tt = static_cast<time_t>(t);
            struct tm ref {};
            gmtime_r(&tt, &ref);
            char expect[8];
            std::strftime(expect, sizeof(expect), "%W", &ref);
            ASSERT_EQ(expect, Print(t, "%W")) << year << " day " << yday;
            // Steps back from today's weekday to that of 1 January. The added 7 is needed because
            // % keeps the sign in C++: for Thursday 28 November 2024, (4 - 332) % 7 is -6, and
            // adding 7 gives 1, a Monday.
            const int wdayJan1 = ((ref.tm_wday - yday) % 7 + 7) % 7;
            char u[16];
            // Weeks start on Sunday and the first, even if partial, is 1. In 2015, which began on
            // a Thursday, Sunday 4 January gives (3 + 4) / 7 + 1 = 2.
            std::snprintf(u, sizeof(u), "%02d", (yday + wdayJan1) / 7 + 1);
            ASSERT_EQ(u, Print(t, "%U")) << year << " day " << yday;
        }
    }
}

// Expected values are minutes west of UTC, so zones east of it are negative.
TEST(Clock, TimeZoneFollowsTheCurrentStandardOffset) {
    struct Case {
        const char* zone;
        int minutes;
    };
    // Zones whose offset is not whole hours, south and north of the equator, and zones whose
    // standard offset today differs from that of 1970 (Kathmandu +5:30 then, Apia -11 then).
    const Case cases[] = {
        {"UTC", 0},           {"Europe/Stockholm", -60}, {"America/New_York", 300}, {"Asia/Kolkata", -330},
        {"Asia/Kathmandu", -345}, {"Australia/Adelaide", -570}, {"America/St_Johns", 210}, {"Pacific/Apia", -780},
    };
    // Stockholm and New York have daylight saving in July, Adelaide in January. Asking in both
    // months catches an offset that includes the extra hour on either side of the equator.
    for (uint64_t wall : {1704067200000ull /* 2024-01-01 */, 1719792000000ull /* 2024-07-01 */}) {
        vz::test::TestClock clock(1000, wall);
        for (const Case& c : cases) {
            vz::test::ScopedTimeZone tz(c.zone);
            EXPECT_EQ(c.minutes, Clock_GetTimeZone()) << c.zone << " at " << wall;
        }
    }
    // Local standard time in the formatter: 2024-07-01 12:00 UTC in Kolkata is 17:30.
    vz::test::ScopedTimeZone tz("Asia/Kolkata");
    char out[16];
    Clock_Print(out, sizeof(out), 1719835200.0, "%H:%M", 2);
    EXPECT_STREQ("17:30", out);
}

TEST(Clock, NamesAndCompactDates) {
    char out[16];
    struct Zone {
        int zone, dst;
        const char* name;
    };
    const Zone zones[] = {{0, 0, "UTC"}, {5, 0, "EST"}, {5, 1, "EDT"}, {6, 1, "CDT"}, {7, 0, "MST"}, {8, 1, "PDT"}, {9, 0, "YST"}};
    // Each name is printed and then scanned back, so the two tables of names must agree.
    for (const Zone& z : zones) {
        ASSERT_EQ(0, Clock_PrintZone2(out, z.zone, z.dst));
        EXPECT_STREQ(z.name, out);
        int zone = -1, dst = -1;
        ASSERT_EQ(0, Clock_ScanZone2(z.name, &zone, &dst)) << z.name;
        EXPECT_EQ(z.zone, zone);
        EXPECT_EQ(z.zone == 0 ? 0 : z.dst, dst);
    }
    // A zone number without a name fails and clears the buffer, so the name left by the loop
    // doesn't survive.
    EXPECT_EQ(-1, Clock_PrintZone2(out, 3, 0));
    EXPECT_STREQ("", out);
    int zone = -1, dst = -1;
    EXPECT_EQ(0, Clock_ScanZone2("Z", &zone, &dst));
    EXPECT_EQ(0, zone);
    EXPECT_EQ(0, Clock_ScanZone2("GMT", &zone, &dst));
    EXPECT_EQ(-1, Clock_ScanZone2("CET", &zone, &dst));

    EXPECT_EQ(1, Clock_ScanMonth("JAN"));
    EXPECT_EQ(1, Clock_ScanMonth("JANUARY"));
    EXPECT_EQ(9, Clock_ScanMonth("SEPTEMBER"));
    EXPECT_EQ(12, Clock_ScanMonth("DEC"));
    // Matching is by case and whole word: the three-letter and the full upper-case names count,
    // "Jan" and "JANU" do not.
    EXPECT_EQ(-1, Clock_ScanMonth("Jan"));
    EXPECT_EQ(-1, Clock_ScanMonth("JANU"));
    EXPECT_EQ(0, Clock_PrintMonth(9, out));
    EXPECT_STREQ("September", out);
    EXPECT_EQ(0, Clock_PrintMonth3(2, out));
    EXPECT_STREQ("FEB", out);
    EXPECT_EQ(-1, Clock_PrintMonth(13, out));
    EXPECT_EQ(-1, Clock_PrintMonth3(0, out));

    // A date that doesn't exist gives 0.0, which is also the value of 1 January 1970, so the
    // result alone can't tell the two apart.
    EXPECT_EQ(0.0, Clock_ScanDate(2024, 13, 1));
    EXPECT_EQ(0.0, Clock_ScanDate(2023, 2, 29));
    EXPECT_EQ(1709164800.0, Clock_ScanDate(2024, 2, 29));

    struct Compact {
        const char* text;
        int result;
        double t;
    };
    // The length is judged first: anything but 4, 6, 8, 10, 12 or 14 characters returns 1. A
    // fitting length with a field out of range or a character that is no digit returns 2, as
    // "2024-2" does with its six characters. Parts left out take their lowest value, so "2024"
    // means midnight on 1 January.
    const Compact compact[] = {
        {"2024", 0, 1704067200.0},          {"202402", 0, 1706745600.0},        {"20240229", 0, 1709164800.0},
        {"2024022913", 0, 1709211600.0},    {"202402291345", 0, 1709214300.0},  {"20240229134510", 0, 1709214310.0},
        {"202", 1, 0},                      {"20240", 1, 0},                    {"2024022913451", 1, 0},
        {"202402291345100", 1, 0},          {"202413", 2, 0},                   {"20230229", 2, 0},
        {"2024022924", 2, 0},               {"202402291360", 2, 0},             {"2024-2", 2, 0},
        {"", 1, 0},
    };
    for (const Compact& c : compact) {
        double t = -1;
        EXPECT_EQ(c.result, Clock_ScanDateNumber(c.text, &t)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.t, t) << c.text;
        }
    }

    // The null pointer ends the table, since no length is passed. Only whole strings match, so "b"
    // doesn't find "bb", and a miss sets the index to -1 as well as returning it.
    const char* table[] = {"a", "bb", "ccc", nullptr};
    int index = 7;
    EXPECT_EQ(1, GetIndexFromStr("bb", table, &index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(-1, GetIndexFromStr("b", table, &index));
    EXPECT_EQ(-1, index);
}

TEST(Clock, FixedCurrentTime) {
    vz::test::TestClock clock(1000, 1704067200000ull);
    double t = 0;
    // The last argument 0 reads the fixed time and 1 sets it; the result tells whether one is set.
    // Until then Clock_Seconds follows the test clock, with its milliseconds turned into seconds.
    EXPECT_EQ(0, Clock_SetSeconds(&t, 0));
    EXPECT_EQ(0.0, t);
    EXPECT_EQ(1704067200.0, Clock_Seconds());
    t = 12345.5;
    EXPECT_EQ(1, Clock_SetSeconds(&t, 1));
    double back = 0;
    EXPECT_EQ(1, Clock_SetSeconds(&back, 0));
    EXPECT_EQ(12345.5, back);
    // Once set, the fixed time takes precedence over the test clock.
    EXPECT_EQ(12345.5, Clock_Seconds());
    EXPECT_GE(Clock_Clicks(), 0.0);
}
