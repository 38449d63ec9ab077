/*
 * Checks date conversion, date parsing and duration text against fixed strings and epoch values.
 * Tests that read local time first pin the zone with a ScopedTimeZone, so the host's own zone does
 * not matter. The setter tests carry one object through a chain of calls, and a later step starts
 * from the fields the previous one left, so reordering them changes the expected values. Parsing
 * runs through tables whose rows hold the input, the expected result and the expected fields.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/DateTime.h"
#include "core/util/wString.h"
#include "tests/support/TestSupport.h"

using vz::test::ScopedTimeZone;

TEST(DateTimeMS, SetEpochFillsBothParts) {
    ScopedTimeZone tz("Europe/Stockholm");
    DateTimeMS dt;
    // The epoch splits into 1700000000 s and 123 ms. The milliseconds appear in the full texts but
    // not in the separate time texts. Stockholm is at UTC+1 in November, so UTC hour 22 is local
    // hour 23.
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1700000000123ull));
    EXPECT_STREQ("2023-11-14 22:13:20.123", dt.m_UTCText);
    EXPECT_STREQ("2023-11-14", dt.m_UTCDate);
    EXPECT_STREQ("22:13:20", dt.m_UTCTime);
    EXPECT_STREQ("2023-11-14 23:13:20.123", dt.m_LocalText);
    EXPECT_STREQ("2023-11-14", dt.m_LocalDate);
    EXPECT_STREQ("23:13:20", dt.m_LocalTime);
    EXPECT_EQ(22, dt.m_UTC.tm_hour);
    EXPECT_EQ(23, dt.m_Local.tm_hour);
    EXPECT_EQ(1700000000123ull, dt.m_Epoch);

    // Year 10000 no longer fits the 19-character text.
    EXPECT_EQ(-3, DateTimeMS_SetEpoch(&dt, 253402300800000ull));
}

TEST(DateTimeMS, SettersAndStepsAcrossDaylightSaving) {
    ScopedTimeZone tz("Europe/Stockholm");
    DateTimeMS dt;
    // 2024-03-30 12:00:00.500 local (CET); the clocks go forward in the night to 03-31.
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1711796400500ull));
    ASSERT_STREQ("2024-03-30 12:00:00.500", dt.m_LocalText);
    ASSERT_EQ(0, DateTimeMS_AddDays(&dt, 1));
    EXPECT_STREQ("2024-03-31 12:00:00.500", dt.m_LocalText) << "time of day kept";
    // Noon on March 30 is 11:00 UTC, noon on March 31 is 10:00 UTC. Keeping the local time of day
    // therefore moves the epoch by 23 hours, not 24.
    EXPECT_EQ(1711796400500ull + 23ull * 3600000ull, dt.m_Epoch);
    // March 31 plus 32 days is March 63; less 31 that is April 32, less 30 it is May 2.
    ASSERT_EQ(0, DateTimeMS_AddDays(&dt, 32));
    EXPECT_STREQ("2024-05-02 12:00:00.500", dt.m_LocalText) << "month rolls over";

    ASSERT_EQ(0, DateTimeMS_AddHours(&dt));
    EXPECT_STREQ("2024-05-02 13:00:00.500", dt.m_LocalText);

    // The day, hour, minute and second are replaced; May 2024 stays from the step before. The last
    // argument 0 means local time.
    ASSERT_EQ(0, DateTimeMS_Set(&dt, 10, 8, 30, 15, 0));
    EXPECT_STREQ("2024-05-10 08:30:15.000", dt.m_LocalText) << "ms become 0";
    // A -1 keeps that field, and the last argument 1 selects the UTC part. That part stood at
    // 06:30:15 on May 10, so hour 23 gives 23:30:15 UTC, which is already May 11 at UTC+2.
    ASSERT_EQ(0, DateTimeMS_Set(&dt, -1, 23, -1, -1, 1));
    EXPECT_STREQ("2024-05-10 23:30:15.000", dt.m_UTCText) << "the hour of the UTC part";
    EXPECT_STREQ("2024-05-11 01:30:15.000", dt.m_LocalText);
    // The values follow struct tm: month 0 is January and year 125 is 2025.
    ASSERT_EQ(0, DateTimeMS_SetTM(&dt, 0, 0, 0, 1, 0, 125, 1));
    EXPECT_STREQ("2025-01-01 00:00:00.000", dt.m_UTCText);
    // The local part is 01:00 on January 1 here, so the kept hour is 1. February 2025 has 28 days,
    // which turns day 31 into March 3.
    ASSERT_EQ(0, DateTimeMS_SetTM(&dt, -1, -1, -1, 31, 1, -1, 0));
    EXPECT_STREQ("2025-03-03 01:00:00.000", dt.m_LocalText) << "February 31 normalised by the library";

    // Start of the local hour, also in a zone offset by 45 minutes.
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1700000000123ull));
    ASSERT_EQ(0, DateTimeMS_StartOfHour(&dt));
    EXPECT_STREQ("2023-11-14 23:00:00.000", dt.m_LocalText);
    // The epoch is set again so that the local fields are filled under the new zone, UTC+5:45.
    // Cutting the epoch to a whole UTC hour would give 22:00 UTC, which is 03:45 here, so the hour
    // has to be cut in local time.
    ScopedTimeZone kathmandu("Asia/Kathmandu");
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1700000000123ull));
    EXPECT_STREQ("2023-11-15 03:58:20.123", dt.m_LocalText);
    ASSERT_EQ(0, DateTimeMS_StartOfHour(&dt));
    EXPECT_STREQ("2023-11-15 03:00:00.000", dt.m_LocalText);
    EXPECT_STREQ("2023-11-14 21:15:00.000", dt.m_UTCText);
}

TEST(DateTime, ParseRefusesImpossibleDatesAndTimes) {
    ScopedTimeZone tz("Europe/Stockholm");
    struct Case {
        const char* text;
        int result;
        const char* local;   // expected local text on success
        int64_t epoch;
    };
    // A time without a date falls on 1970-01-01: local noon at UTC+1 is 11:00 UTC, or 39600 s. In
    // the July row the offset is two hours, so midnight lies 7200 s before UTC midnight.
    const Case cases[] = {
        {"2024-02-29 13:45:10", 0, "2024-02-29 13:45:10", 1709210710},
        {"2024-02-29 13:45", 0, "2024-02-29 13:45:00", 1709210700},
        {"2024-07-01", 0, "2024-07-01 00:00:00", 1719784800},
        {"12:00:00", 0, "1970-01-01 12:00:00", 39600},
        {"2024-02-30", -3, nullptr, 0},
        {"2023-02-29", -3, nullptr, 0},
        {"2024-13-01", -3, nullptr, 0},
        {"2024-00-10", -3, nullptr, 0},
        {"2024-04-31 10:00", -3, nullptr, 0},
        {"2024-01-01 25:00:00", -4, nullptr, 0},
        {"2024-01-01 23:60", -4, nullptr, 0},
        {"25:00:00", -4, nullptr, 0},
        {"23:59:60", -4, nullptr, 0},
        {"2024-01-01 +1:00:00", -3, nullptr, 0},
        {"2024/01/01", -3, nullptr, 0},
        {"2024-01-01 10.00:00", -2, nullptr, 0},
        {"2024-01-01T10:00", -2, nullptr, 0},
        {"2024-1-1", -4, nullptr, 0},  // eight characters are a time
        {"2024-01-1", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        DateTime dt;
        // The fill pattern makes a text or epoch that a successful parse forgot to set show up as
        // a mismatch.
        std::memset(&dt, 0x55, sizeof(dt));
        EXPECT_EQ(c.result, DateTime_Parse(&dt, c.text)) << c.text;
        // After a refusal just the code is compared; nothing is expected of the object's contents.
        if (c.result == 0) {
            EXPECT_STREQ(c.local, dt.m_LocalText) << c.text;
            EXPECT_EQ(c.epoch, dt.m_Epoch) << c.text;
        }
    }
    DateTime dt;
    ASSERT_EQ(0, DateTime_Parse(&dt, "2024-07-01 12:00:00"));
    EXPECT_STREQ("2024-07-01 10:00:00", dt.m_UTCText);
    EXPECT_STREQ("2024-07-01", dt.m_LocalDate);
    EXPECT_STREQ("12:00:00", dt.m_LocalTime);
    EXPECT_EQ(-1, DateTime_Parse(&dt, nullptr));
}

TEST(DateTime, SetNewAndAddDays) {
    ScopedTimeZone tz("Europe/Stockholm");
    DateTime dt;
    // Unlike the struct tm style setter, this one takes the full year and months from 1, so 10 is
    // October.
    ASSERT_EQ(0, DateTime_New(&dt, 2024, 10, 26, 9, 15, 0));
    EXPECT_STREQ("2024-10-26 09:15:00", dt.m_LocalText);
    EXPECT_STREQ("2024-10-26 07:15:00", dt.m_UTCText);
    ASSERT_EQ(0, DateTime_AddDays(&dt, 1));  // the clocks go back in this night
    EXPECT_STREQ("2024-10-27 09:15:00", dt.m_LocalText);
    // The UTC hour moves from 7 to 8 because this local day lasts 25 hours.
    EXPECT_STREQ("2024-10-27 08:15:00", dt.m_UTCText);
    ASSERT_EQ(0, DateTime_Set(&dt, -1, 12, 31, 23, 59, 59));
    EXPECT_STREQ("2024-12-31 23:59:59", dt.m_LocalText);
    ASSERT_EQ(0, DateTime_AddDays(&dt, 1));
    EXPECT_STREQ("2025-01-01 23:59:59", dt.m_LocalText);
    // This epoch is signed and in seconds, so -1 is the last second of 1969.
    ASSERT_EQ(0, DateTime_SetEpoch(&dt, -1));
    EXPECT_STREQ("1969-12-31 23:59:59", dt.m_UTCText);
}

TEST(TimeText, FormatsDurationsAndTimes) {
    struct Case {
        uint32_t seconds;
        const char* text;
    };
    // Units above the largest non-zero one are left out, but those below it are printed even at
    // zero. The largest input is 49710 days plus 23295 s, and that rest is 6 h 28 m 15 s.
    const Case cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"},
                          {3661, "1h 1m 1s"}, {86400, "1d 0h 0m 0s"}, {90061, "1d 1h 1m 1s"},
                          {4294967295u, "49710d 6h 28m 15s"}};
    for (const Case& c : cases) EXPECT_STREQ(c.text, seconds_to_string(c.seconds)) << c.seconds;

    // The same texts appended to a growing text; the shared time text is not touched.
    const char* shared = seconds_to_string(7);
    wString s;
    ASSERT_EQ(0, wString_Initialize(&s, 4));
    ASSERT_EQ(0, wString_Put(&s, "Avslutas om "));
    ASSERT_EQ(0, time_PrintFromSeconds(&s, 90061));
    EXPECT_STREQ("Avslutas om 1d 1h 1m 1s", s.text);
    ASSERT_EQ(0, time_PrintFromSeconds(&s, 59));
    EXPECT_STREQ("Avslutas om 1d 1h 1m 1s59s", s.text);
    EXPECT_STREQ("7s", shared);
    wString_Dispose(&s);

    ScopedTimeZone tz("Europe/Stockholm");
    // A null format gives the full date and time, and the third argument picks UTC (1) or local
    // (0). The 999 ms are dropped, not rounded up.
    EXPECT_STREQ("2023-11-14 22:13:20", ms_time_to_string(nullptr, 1700000000999ull, 1, nullptr, 0));
    EXPECT_STREQ("2023-11-14 23:13:20", ms_time_to_string(nullptr, 1700000000999ull, 0, nullptr, 0));
    const char* buffer = ms_time_to_string("%H", 0, 1, nullptr, 0);
    // The pointers are compared, not the texts: the second call overwrites the first result, so a
    // caller that needs it longer must copy it.
    EXPECT_EQ(buffer, seconds_to_string(1)) << "one shared buffer";
    char small[6];
    // "2023-11" needs eight bytes with its terminator and the array has six. The caller's buffer
    // is still what comes back.
    EXPECT_EQ(small, ms_time_to_string("%Y-%m", 1700000000000ull, 1, small, sizeof(small)));
    EXPECT_STREQ("", small) << "does not fit: left empty";
    char buf[16];
    EXPECT_STREQ("2023-11", ms_time_to_string("%Y-%m", 1700000000000ull, 1, buf, sizeof(buf)));
}

TEST(TimeText, StrptimeTable) {
    struct Case {
        const char* text;
        const char* format;
        bool ok;
        const char* rest;
        int mday, mon, year, hour, min, sec;
    };
    // Months count from 0 and years from 1900, so "05" under %y becomes 105 (2005) while "99"
    // stays 99 (1999). In rows that must fail, the numbers are fillers that are not compared.
    const Case cases[] = {
        {"12/Mar/2024", "%d/%b/%Y", true, "", 12, 2, 124, -1, -1, -1},
        {"12/Mar/2024", "%d-%b-%Y", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"12/mAR/2024 rest", "%d/%b/%Y", true, " rest", 12, 2, 124, -1, -1, -1},
        {"Tue, 05 Nov 2024 07:08:09 GMT", "%a, %d %b %Y %H:%M:%S", true, " GMT", 5, 10, 124, 7, 8, 9},
        {"2024-11-05", "%Y-%m-%d", true, "", 5, 10, 124, -1, -1, -1},
        {"99", "%y", true, "", -1, -1, 99, -1, -1, -1},
        {"05", "%y", true, "", -1, -1, 105, -1, -1, -1},
        {"100%", "%d%%", false, nullptr, 0, 0, 0, 0, 0, 0},   // day 100
        {"10%", "%d%%", true, "", 10, -1, -1, -1, -1, -1},
        {"Xyz 5", "%b %d", false, nullptr, 0, 0, 0, 0, 0, 0},  // no month: nothing consumed, then "X" != " "
        {"Xyz5", "Xyz%d", true, "", 5, -1, -1, -1, -1, -1},
        {"32", "%d", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"0", "%d", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"25:00", "%H:%M", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"23:60", "%H:%M", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"13", "%m", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"x1", "%d", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"1", "%q", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"1", "%", false, nullptr, 0, 0, 0, 0, 0, 0},
        {"12345678901", "%Y", false, nullptr, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        struct tm t;
        std::memset(&t, 0xFF, sizeof(t));  // untouched fields stay -1
        // Success answers a pointer to the first unread character, which is how trailing text such
        // as " GMT" is seen.
        const char* rest = my_strptime(c.text, c.format, &t);
        if (!c.ok) {
            EXPECT_EQ(nullptr, rest) << c.text << " / " << c.format;
            continue;
        }
        ASSERT_NE(nullptr, rest) << c.text << " / " << c.format;
        EXPECT_STREQ(c.rest, rest) << c.text;
        EXPECT_EQ(c.mday, t.tm_mday) << c.text;
        EXPECT_EQ(c.mon, t.tm_mon) << c.text;
        EXPECT_EQ(c.year, t.tm_year) << c.text;
        EXPECT_EQ(c.hour, t.tm_hour) << c.text;
        EXPECT_EQ(c.min, t.tm_min) << c.text;
        EXPECT_EQ(c.sec, t.tm_sec) << c.text;
    }
    // Here the struct starts at zero, so 6 must come from the parse. It also shows that %A takes
    // the short day name.
    struct tm t {};
    ASSERT_NE(nullptr, my_strptime("Sat", "%A", &t));
    EXPECT_EQ(6, t.tm_wday);
}
