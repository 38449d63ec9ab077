// The calendar checked against date, zdump and Python's time module: UTC and local texts around
// every daylight-saving change, the fixed rule against the real New York changes of 1987-2006,
// the formatter against strftime, the parser against date, the zone offset against tzdata.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/DateTime.h"
#include "tests/support/TestSupport.h"

using vz::test::RunCommand;
using vz::test::ScopedTimeZone;

namespace {

// A final newline adds no empty element, so the element count equals the number of records a
// script printed. The tests rely on that when they pair results with inputs by index.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// Empty pieces between separators are kept, but one after the last separator is not: "a||b" gives
// three pieces and "a|" gives one.
std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> v;
    std::string piece;
    std::istringstream in(line);
    while (std::getline(in, piece, sep)) v.push_back(piece);
    return v;
}

// zdump's transitions of a zone as "epoch|local text|isdst", one line each.
const char* kZdumpScript = R"PY(
import sys, subprocess, datetime
zone, first, last = sys.argv[1], sys.argv[2], sys.argv[3]
out = subprocess.run(['zdump', '-v', '-c', first + ',' + last, zone], capture_output=True, text=True, check=True).stdout
for line in out.splitlines():
    parts = line.split()
    if len(parts) < 14 or parts[6] != 'UT':
        continue
    ut = datetime.datetime.strptime(' '.join(parts[1:6]), '%a %b %d %H:%M:%S %Y').replace(tzinfo=datetime.timezone.utc)
    local = datetime.datetime.strptime(' '.join(parts[8:13]), '%a %b %d %H:%M:%S %Y')
    print('%d|%s|%s' % (int(ut.timestamp()), local.strftime('%Y-%m-%d %H:%M:%S'), parts[14].split('=')[1]))
)PY";

}  // namespace

// Two sources are compared: zdump for the seconds around each offset change, where a wrong offset
// shows first, and date for scattered moments far from them.
TEST(CalendarTools, LocalAndUtcTextsMatchZdumpAndDate) {
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("zdump.py", kZdumpScript));
    int status = -1;
    const auto transitions = Lines(RunCommand("/usr/bin/python3 zdump.py Europe/Stockholm 1970 2038", &status));
    ASSERT_EQ(0, status);
    ASSERT_GT(transitions.size(), 200u) << "two changes a year since 1980, each with the second before";

    // SetEpoch fills the local fields under the zone of the process, so the zone has to be in
    // force before the first call.
    ScopedTimeZone tz("Europe/Stockholm");
    for (const std::string& line : transitions) {
        const auto f = Split(line, '|');
        ASSERT_EQ(3u, f.size()) << line;
        const long long epoch = std::stoll(f[0]);
        DateTimeMS dt;
        // Milliseconds are the unit here, so 250 must come back as ".250" without moving the
        // second.
        ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, static_cast<uint64_t>(epoch) * 1000u + 250u)) << line;
        EXPECT_EQ(f[1] + ".250", dt.m_LocalText) << line;
        EXPECT_EQ(std::stoi(f[2]), dt.m_Local.tm_isdst) << line;
    }

    // Random moments, before 1970 too (DateTime keeps signed seconds), against date.
    std::mt19937_64 rng(1109);
    std::vector<long long> moments = {0, -1, 1, 86399, 951782400 /* 2000-02-29 */, 4102444800 /* 2100-01-01 */};
    // The range runs from -2000000000 to 5999999999 seconds, about 1906 to 2160. The fixed seed
    // gives the same moments on every run, so a failure can be repeated.
    for (int i = 0; i < 300; ++i) moments.push_back(static_cast<long long>(rng() % 8000000000ull) - 2000000000ll);
    std::string list;
    // The "@" makes date read the number as seconds since 1970. One moment per line keeps output
    // line i paired with moments[i].
    for (long long m : moments) list += "@" + std::to_string(m) + "\n";
    ASSERT_TRUE(vz::test::WriteFile("moments.txt", list));
    const auto utc = Lines(RunCommand("date -u -f moments.txt '+%Y-%m-%d %H:%M:%S'", &status));
    ASSERT_EQ(0, status);
    const auto local = Lines(RunCommand("TZ=Europe/Stockholm date -f moments.txt '+%Y-%m-%d %H:%M:%S'", &status));
    ASSERT_EQ(0, status);
    // Both sizes are asserted before the loop, because it indexes the three vectors together.
    ASSERT_EQ(moments.size(), utc.size());
    ASSERT_EQ(moments.size(), local.size());
    for (size_t i = 0; i < moments.size(); ++i) {
        DateTime dt;
        ASSERT_EQ(0, DateTime_SetEpoch(&dt, moments[i])) << moments[i];
        EXPECT_EQ(utc[i], dt.m_UTCText) << moments[i];
        EXPECT_EQ(local[i], dt.m_LocalText) << moments[i];
        // In "YYYY-MM-DD hh:mm:ss" the first 10 characters are the date, and the time starts at
        // index 11, after the space.
        EXPECT_EQ(utc[i].substr(0, 10), dt.m_UTCDate);
        EXPECT_EQ(local[i].substr(11), dt.m_LocalTime);
        // DateTimeMS takes unsigned milliseconds, so moments before 1970 are left to DateTime
        // alone. The 7 checks zero padding: it must read ".007".
        if (moments[i] >= 0) {
            DateTimeMS ms;
            ASSERT_EQ(0, DateTimeMS_SetEpoch(&ms, static_cast<uint64_t>(moments[i]) * 1000u + 7u));
            EXPECT_EQ(utc[i] + ".007", ms.m_UTCText);
            EXPECT_EQ(local[i] + ".007", ms.m_LocalText);
        }
        long y;
        int mo, d, h, mi, s;
        // PrintDate works in UTC and has to round down for negative input: -1 is 23:59:59 on 31
        // December 1969, not a time on 1 January 1970.
        Clock_PrintDate(static_cast<double>(moments[i]), &y, &mo, &d, &h, &mi, &s);
        char text[40];
        std::snprintf(text, sizeof(text), "%04ld-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        EXPECT_EQ(utc[i], text) << moments[i];
    }
}

// The fixed rule takes hours west of UTC, 5 for New York, and knows nothing of tzdata. It is
// compared only over the years in which New York really changed on the first Sunday of April and
// the last Sunday of October.
TEST(CalendarTools, FixedRuleMatchesNewYorkChanges1987To2006) {
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("zdump.py", kZdumpScript));
    int status = -1;
    const auto transitions = Lines(RunCommand("/usr/bin/python3 zdump.py America/New_York 1987 2007", &status));
    ASSERT_EQ(0, status);
    int starts = 0, ends = 0;
    for (const std::string& line : transitions) {
        const auto f = Split(line, '|');
        ASSERT_EQ(3u, f.size());
        const double t = std::stod(f[0]);
        // zdump lists the last second before each change and the change itself.
        if (f[1].substr(11) != "03:00:00" && f[1].substr(11) != "01:00:00") continue;
        // Here t is the first second under the new offset. In spring the wall clock jumps from
        // 01:59:59 to 03:00:00, in autumn it falls back from 01:59:59 to 01:00:00, so the lines
        // for the last second before a change have been skipped.
        if (f[2] == "1") {
            ++starts;
            EXPECT_EQ(0, Clock_IsDaylightSaving2(t - 1, 5)) << line;
            // The spring bound is exact: t - 1 is 01:59:59 standard time and t is 02:00:00, the
            // first second that counts as daylight saving.
            EXPECT_EQ(1, Clock_IsDaylightSaving2(t, 5)) << line;
        } else {
            ++ends;
            // The rule's end bound (01:00 standard time) is included.
            EXPECT_EQ(1, Clock_IsDaylightSaving2(t - 1, 5)) << line;
            EXPECT_EQ(0, Clock_IsDaylightSaving2(t + 1, 5)) << line;
        }
        // The formatter with the fixed rule shows New York's wall clock on both sides.
        char mine[32];
        // Half an hour past the change steps clear of the included end bound. The texts read
        // 03:30:00 in spring and 01:30:00 in autumn.
        Clock_Print2(mine, sizeof(mine), t + 1800, "%Y-%m-%d %H:%M:%S", 5, 1);
        const std::string wall = RunCommand("TZ=America/New_York date -d @" + std::to_string(static_cast<long long>(t) + 1800) +
                                            " '+%Y-%m-%d %H:%M:%S' | tr -d '\\n'");
        EXPECT_EQ(wall, mine) << line;
    }
    // One change each way in each of the 20 years from 1987 to 2006. The counts also fail if the
    // filter above skips every line, which would otherwise let the loop pass without checking
    // anything.
    EXPECT_EQ(20, starts);
    EXPECT_EQ(20, ends);
}

// fmt.py and Clock_Print each turn the same moment into one line in UTC, and the lines must be
// equal as a whole.
TEST(CalendarTools, FormatterMatchesStrftime) {
    vz::test::TempWorkDir dir;
    std::mt19937_64 rng(47);
    // The two outer values are the first day and the last second that Python's datetime can hold,
    // so the list can't be widened without changing the script.
    std::vector<long long> moments = {0, -1, 951782400, 253402300799 /* 9999-12-31 23:59:59 */, -62135596800 /* 0001-01-01 */};
    // Gives -10000000000 to 29999999999 seconds, about the years 1653 to 2920, so century years
    // with and without a leap day fall inside the range.
    for (int i = 0; i < 400; ++i) moments.push_back(static_cast<long long>(rng() % 40000000000ull) - 10000000000ll);
    // Python: strftime for the standard conversions, the formula for %U, the holiday rules for %v.
    const char* script = R"PY(
import sys, time, calendar, datetime
def holiday(d):
    nth = (d.day - 1) // 7 + 1
    wd = d.weekday()  # Monday 0
    last = d.day + 7 > calendar.monthrange(d.year, d.month)[1]
    rules = [((1, 1), 'New Years Day'), ((7, 4), 'Independence Day'), ((11, 11), 'Veterans Day'), ((12, 25), 'Christmas Day')]
    for (m, day), name in rules:
        if (d.month, d.day) == (m, day):
            return name
    if d.month == 1 and wd == 0 and nth == 3: return 'Martin Luther King Jr Day'
    if d.month == 2 and wd == 0 and nth == 3: return 'Presidents Day'
    if d.month == 5 and wd == 0 and last: return 'Memorial Day'
    if d.month == 9 and wd == 0 and nth == 1: return 'Labor Day'
    if d.month == 10 and wd == 0 and nth == 2: return 'Columbus Day'
    if d.month == 11 and wd == 3 and nth == 4: return 'Thanksgiving Day'
    return d.strftime('%A')
epoch = datetime.datetime(1970, 1, 1)
for a in sys.argv[1:]:
    d = epoch + datetime.timedelta(seconds=int(a))
    jan1 = datetime.datetime(d.year, 1, 1)
    yday = d.timetuple().tm_yday - 1
    u = (yday + (jan1.weekday() + 1) % 7) // 7 + 1
    print('%04d-%s|%s|%02d|%s' % (d.year, d.strftime('%m-%d %H:%M:%S %A %a %B %b %j %I %p %w %W %M'), '%02d' % (d.year % 100), u, holiday(d)))
)PY";
    // The script adds seconds to a plain 1970 date, so negative values work and no time zone takes
    // part. Its %U counts weeks that start on Sunday, beginning at 1: for 28 November 2024, day
    // 332 of a year that began on a Monday, it is (332 + 1) / 7 + 1 = 48.
    ASSERT_TRUE(vz::test::WriteFile("fmt.py", script));
    std::string args;
    for (long long m : moments) args += " " + std::to_string(m);
    int status = -1;
    const auto lines = Lines(RunCommand("/usr/bin/python3 fmt.py" + args, &status));
    ASSERT_EQ(0, status);
    ASSERT_EQ(moments.size(), lines.size());
    for (size_t i = 0; i < moments.size(); ++i) {
        char mine[200];
        // The conversions and the bars must stay in the order the script prints them.
        Clock_Print(mine, sizeof(mine), static_cast<double>(moments[i]), "%Y-%m-%d %H:%M:%S %A %a %B %b %j %I %p %w %W %M|%y|%U|%v", 0);
        EXPECT_EQ(lines[i], mine) << moments[i];
    }
}

// Texts carry no zone and are read as local time, so the parser and date must both run under
// Stockholm.
TEST(CalendarTools, ParserAgreesWithDateAndRefusesWhatDateRefuses) {
    ScopedTimeZone tz("Europe/Stockholm");
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        char t[32];
        // Hours from 04 on: the repeated and the skipped hour of a change night are the library's call.
        auto r = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        // Years run from 1971 to 2090, and days stop at 28 so that every month has them. C++
        // leaves the order of these r() calls open, so another compiler may build other texts; the
        // expected value is computed from the text itself and follows along.
        std::snprintf(t, sizeof(t), "%04u-%02u-%02u %02u:%02u:%02u", 1971 + r(120), 1 + r(12), 1 + r(28), 4 + r(20), r(60), r(60));
        texts.push_back(t);
    }
    texts.push_back("2024-02-29 12:00:00");
    texts.push_back("2000-02-29 23:59:59");
    for (const std::string& t : texts) {
        int status = -1;
        const std::string expect = RunCommand("TZ=Europe/Stockholm date -d " + vz::test::ShellQuote(t) + " +%s", &status);
        ASSERT_EQ(0, status) << t;
        DateTime dt;
        ASSERT_EQ(0, DateTime_Parse(&dt, t.c_str())) << t;
        EXPECT_EQ(std::stoll(expect), dt.m_Epoch) << t;
        // Parsing and formatting must also round-trip: the local text built from the epoch equals
        // the input.
        EXPECT_EQ(t, dt.m_LocalText);
    }
    // Each text has one field out of range, spread over the date-only form and the forms with and
    // without seconds.
    for (const char* t : {"2024-02-30", "2023-02-29", "2024-04-31 10:00", "2024-01-01 25:00:00", "2024-13-01", "2024-06-01 12:61"}) {
        int status = 0;
        RunCommand(std::string("TZ=Europe/Stockholm date -d ") + vz::test::ShellQuote(t) + " +%s 2>/dev/null", &status);
        // This first confirms that date refuses the text too, so the list can't drift from the
        // tool it claims to follow.
        EXPECT_NE(0, status) << "date takes " << t;
        DateTime dt;
        EXPECT_LT(DateTime_Parse(&dt, t), 0) << t;
    }
}

// Clock_GetTimeZone counts minutes west of UTC as positive, the reverse of tm_gmtoff, so the
// script negates: Kolkata's 19800 seconds become -330.
TEST(CalendarTools, TimeZoneMatchesTzdataStandardOffsets) {
    const char* zones[] = {"UTC", "Europe/Stockholm", "Europe/London", "Europe/Moscow", "America/New_York",
                           "America/Los_Angeles", "America/St_Johns", "America/Sao_Paulo", "Asia/Kolkata", "Asia/Kathmandu",
                           "Asia/Tehran", "Asia/Tokyo", "Australia/Adelaide", "Australia/Lord_Howe", "Australia/Eucla",
                           "Pacific/Chatham", "Pacific/Apia", "Pacific/Kiritimati", "Africa/Casablanca", "Asia/Pyongyang"};
    // Python reads the offsets of 15 January and 15 July; the standard one is the one without
    // daylight saving.
    const char* script = R"PY(
import os, sys, time
for zone in sys.argv[1:]:
    os.environ['TZ'] = zone
    time.tzset()
    winter, summer = time.localtime(1705320000), time.localtime(1721044800)
    std = [t.tm_gmtoff for t in (winter, summer) if t.tm_isdst == 0]
    print(-(std[0] if std else winter.tm_gmtoff) // 60)
)PY";
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("tz.py", script));
    std::string args;
    for (const char* z : zones) args += std::string(" ") + z;
    int status = -1;
    const auto lines = Lines(RunCommand("/usr/bin/python3 tz.py" + args, &status));
    ASSERT_EQ(0, status);
    ASSERT_EQ(std::size(zones), lines.size());
    // The moments are noon UTC on 15 January and 15 July 2024. The expected offset is the same for
    // both, so daylight saving in force at the current time must not change the answer.
    for (uint64_t wall : {1705320000000ull, 1721044800000ull}) {
        vz::test::TestClock clock(1000, wall);
        for (size_t i = 0; i < std::size(zones); ++i) {
            ScopedTimeZone tz(zones[i]);
            EXPECT_EQ(std::stoi(lines[i]), Clock_GetTimeZone()) << zones[i] << " at " << wall;
        }
    }
}
