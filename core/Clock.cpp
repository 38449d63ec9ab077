/*
 * Converts between seconds since 1970 held as a double and calendar fields, and formats and parses
 * dates on top of that. A time is cut by SplitTime into a day number and a second of the day;
 * Clock_Epoch2YearDay and Clock_MonthNum then turn the day number into year, day of year and
 * month, which Format hands to Clock_FormatParse for one conversion at a time. The way back adds
 * YearStart and Clock_NumDay. Zone and daylight shifts are applied to the time before it is split,
 * so the calendar steps know nothing of zones. The only state kept between calls is the fixed
 * time.
 */
#include "core/Clock.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/SystemClock.h"

namespace {

constexpr long kDay = 86400;
// 400 * 365 days plus 97 leap days. Leap years repeat exactly after this span, so whole cycles can
// be skipped without changing the day of the year.
constexpr long kCycleDays = 146097;  // days of 400 Gregorian years

constexpr const char* kWeekdays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[13] = {"January", "February", "March",     "April",   "May",      "June", "July",
                                     "August",  "September", "October", "November", "December", nullptr};
// GetIndexFromStr compares case exactly, so parsing needs this upper-case copy of kMonths. The
// closing null ends its search.
constexpr const char* kMonthsUpper[13] = {"JANUARY", "FEBRUARY", "MARCH",   "APRIL",    "MAY",      "JUNE", "JULY",
                                          "AUGUST",  "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER", nullptr};
constexpr const char* kMonths3[13] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL",
                                      "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};

// 2000 is a leap year and 1900 is not. Negative years work too, because the remainder of an exact
// multiple is 0 for either sign.
bool IsLeap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int YearDays(long y) { return IsLeap(y) ? 366 : 365; }

// Day number of 1 January of a year.
long YearStart(long year) {
    long days = 0;
    long y = 1970;
    // The division truncates toward zero, so the loops below walk fewer than 400 years in either
    // direction. For 1500 it gives -1: y becomes 1570, days -146097, and the second loop goes back
    // the other 70 years.
    const long cycles = (year - 1970) / 400;
    y += cycles * 400;
    days += cycles * kCycleDays;
    while (y < year) days += YearDays(y++);
    while (y > year) days -= YearDays(--y);
    return days;
}

// Weekday 0 (Sunday) .. 6 of a day number; 1970-01-01 was a Thursday.
int Weekday(long days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

// Whole days and seconds of the day of a time. Times beyond about a million years either side
// are held at that bound so that the conversions stay defined on the board's 32-bit long.
constexpr double kTimeBound = 3.0e13;
void SplitTime(double t, long* days, long* secs, double* fraction) {
    // Written as a negated comparison because a comparison with NaN is false; NaN therefore lands
    // on the lower bound instead of reaching the cast to long, where it would be undefined.
    if (!(t > -kTimeBound)) t = -kTimeBound;  // also NaN
    if (t > kTimeBound) t = kTimeBound;
    const double whole = std::floor(t);
    const double d = std::floor(whole / kDay);
    *days = static_cast<long>(d);
    *secs = static_cast<long>(whole - d * kDay);
    if (fraction) *fraction = t - whole;
}

// Daylight saving by the fixed rule at a local standard time.
int DaylightAtLocalStandard(double local) {
    long days, secs;
    SplitTime(local, &days, &secs, nullptr);
    int yday;
    long year;
    Clock_Epoch2YearDay(days, &yday, &year);
    // Years before 1970 have no daylight saving under this rule.
    if (year < 1970) return 0;
    const long jan1 = YearStart(year);
    const double sinceYear = local - static_cast<double>(jan1) * kDay;
    // First Sunday of April, last Sunday of October, as days of the year.
    const int apr1 = Clock_NumDay(4, 1, year, 1);
    // The inner sum is the day number of 1 April, and the outer remainder keeps that day when it
    // is already a Sunday. In 2000 it was a Saturday (6), so one day is added, giving 2 April.
    const int firstSunday = apr1 + (7 - Weekday(jan1 + apr1)) % 7;
    const int oct31 = Clock_NumDay(10, 31, year, 1);
    // Steps back by the weekday number: 31 October 2000 was a Tuesday (2), which gives 29 October.
    const int lastSunday = oct31 - Weekday(jan1 + oct31);
    const double start = firstSunday * static_cast<double>(kDay) + 2 * 3600;
    // 01:00 standard time is 02:00 on a clock showing daylight time. The comparison below uses
    // standard time throughout, so callers must not add the hour first.
    const double end = lastSunday * static_cast<double>(kDay) + 1 * 3600;
    return sinceYear >= start && sinceYear <= end ? 1 : 0;
}

// The holiday of a date, or NULL.
const char* Holiday(int month, int day, int wday) {
    // Days 1 to 7 give 1, 8 to 14 give 2, and 15 to 21 give 3, whatever weekday the month starts
    // on.
    const int nth = (day - 1) / 7 + 1;  // which such weekday of the month
    if (month == 1 && day == 1) return "New Years Day";
    if (month == 1 && wday == 1 && nth == 3) return "Martin Luther King Jr Day";
    if (month == 2 && wday == 1 && nth == 3) return "Presidents Day";
    // The last Monday: another one a week later would fall outside the 31 days of May, so only
    // days 25 to 31 match.
    if (month == 5 && wday == 1 && day + 7 > 31) return "Memorial Day";
    if (month == 7 && day == 4) return "Independence Day";
    if (month == 9 && wday == 1 && nth == 1) return "Labor Day";
    if (month == 10 && wday == 1 && nth == 2) return "Columbus Day";
    if (month == 11 && day == 11) return "Veterans Day";
    if (month == 11 && wday == 4 && nth == 4) return "Thanksgiving Day";
    if (month == 12 && day == 25) return "Christmas Day";
    return nullptr;
}

// Expands the format into out and ends it with a zero byte whenever size is at least 1. A null
// format gives an empty text.
void Format(char* out, size_t size, double t, const char* format) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!format) return;
    long days, secs;
    double fraction;
    SplitTime(t, &days, &secs, &fraction);
    int yday;
    long year;
    Clock_Epoch2YearDay(days, &yday, &year);
    const int month = Clock_MonthNum(yday, year);
    size_t len = 0;
    // Stopping at len + 1 keeps the last byte for the terminator. A conversion that does not fit
    // is cut in the middle.
    for (const char* f = format; *f && len + 1 < size; ++f) {
        // A percent sign at the very end has no conversion letter and is copied as it is, which
        // also keeps the increment below from stepping past the terminator.
        if (*f != '%' || f[1] == '\0') {
            out[len++] = *f;
            continue;
        }
        char piece[CLOCK_FORMAT_MAX];
        Clock_FormatParse(piece, secs, fraction, days, year, month, yday, *++f);
        for (const char* p = piece; *p && len + 1 < size; ++p) out[len++] = *p;
    }
    out[len] = '\0';
}

double s_FixedTime = 0;
// Tells a fixed time of 0, which is a valid time, from none set. Once true it stays true; later
// calls can only replace the value.
bool s_FixedSet = false;

}  // namespace

void Clock_Epoch2YearDay(long days, int* dayOfYear, long* year) {
    long y = 1970;
    // Brings large day numbers within one cycle of 1970 so that the loops below stay short. Day
    // 146097 becomes day 0 of 2370. Day -1 skips this step and becomes day 364 of 1969, which is
    // 31 December.
    if (days > kCycleDays - 1 || days < -(kCycleDays - 1)) {
        const long cycles = days / kCycleDays;
        y += cycles * 400;
        days -= cycles * kCycleDays;
    }
    while (days < 0) days += YearDays(--y);
    while (days >= YearDays(y)) days -= YearDays(y++);
    if (dayOfYear) *dayOfYear = static_cast<int>(days);
    if (year) *year = y;
}

// Moves on while the first day of the next month has been reached. Day 59 is 1 March in a common
// year but 29 February in a leap year. A day past the end of the year stays in December.
int Clock_MonthNum(int dayOfYear, long year) {
    int month = 1;
    while (month < 12 && dayOfYear >= Clock_NumDay(month + 1, 1, year, 1)) ++month;
    return month;
}

int Clock_NumDay(int month, int day, long year, int mode) {
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month 13 must not index the table; both modes answer 0 for it.
    if (month < 1 || month > 12) return 0;
    if (mode == 1) {
        // The day itself is not checked here. Callers that take dates from outside, such as
        // Clock_ScanDate, compare it with the month length first.
        int yday = day - 1;
        for (int m = 1; m < month; ++m) yday += (m == 2 && IsLeap(year)) ? 29 : kLengths[m - 1];
        return yday;
    }
    return (month == 2 && IsLeap(year)) ? 29 : kLengths[month - 1];
}

// Any of the output pointers may be null; the parts are computed independently of which are
// wanted.
void Clock_PrintDate(double t, long* year, int* month, int* day, int* hour, int* minute, int* second) {
    long days, secs;
    SplitTime(t, &days, &secs, nullptr);
    int yday;
    long y;
    Clock_Epoch2YearDay(days, &yday, &y);
    const int m = Clock_MonthNum(yday, y);
    if (year) *year = y;
    if (month) *month = m;
    if (day) *day = yday - Clock_NumDay(m, 1, y, 1) + 1;
    if (hour) *hour = static_cast<int>(secs / 3600);
    if (minute) *minute = static_cast<int>(secs / 60 % 60);
    if (second) *second = static_cast<int>(secs % 60);
}

int Clock_GetTimeZone() {
    // The standard offset in force now: of now, 1 January and 1 July of this year, the first
    // moment the library does not count as daylight saving. This follows zones whose offset
    // changed over the years and those offset by half or quarter hours.
    const time_t now = SystemTime();
    struct tm t {};
    gmtime_r(&now, &t);
    struct tm jan {};
    jan.tm_year = t.tm_year;
    jan.tm_mday = 1;
    struct tm jul = jan;
    // tm_mon counts from 0, so 6 is July, and the zeroed field in jan is January.
    jul.tm_mon = 6;
    // The present comes first so that its offset wins when it is standard time. January and July
    // follow because daylight saving covers one or the other, depending on the hemisphere.
    const time_t candidates[3] = {now, timegm(&jan), timegm(&jul)};
    long offset = 0;
    bool found = false;
    for (time_t c : candidates) {
        struct tm local {};
        if (!localtime_r(&c, &local)) continue;
        // Only the first time that converts sets the fallback. If none converts, the offset stays
        // 0, as for UTC.
        if (!found) offset = local.tm_gmtoff;  // fallback: a zone that is always on daylight time
        if (local.tm_isdst == 0) {
            offset = local.tm_gmtoff;
            break;
        }
        found = true;
    }
    // tm_gmtoff counts seconds east of Greenwich, hence the sign change: 20700 (5 h 45 min east)
    // gives -345.
    return static_cast<int>(-offset / 60);
}

int Clock_IsDaylightSaving2(double t, int zoneHours) { return DaylightAtLocalStandard(t - zoneHours * 3600.0); }

void Clock_Print(char* out, size_t size, double t, const char* format, int mode) {
    if (mode != 0) {
        // The offset is the one in force now, even when t lies years away. The daylight test must
        // follow this shift and precede the added hour, because the rule is stated in local
        // standard time.
        t -= Clock_GetTimeZone() * 60.0;
        if (mode == 1 && DaylightAtLocalStandard(t)) t += 3600;
    }
    Format(out, size, t, format);
}

void Clock_Print2(char* out, size_t size, double t, const char* format, int zoneHours, int dst) {
    t -= zoneHours * 3600.0;
    if (dst && DaylightAtLocalStandard(t)) t += 3600;
    Format(out, size, t, format);
}

void Clock_FormatParse(char* out, long secondsOfDay, double fraction, long days, long year, int month, int dayOfYear,
                       char conversion) {
    const size_t n = CLOCK_FORMAT_MAX;
    const int hour = static_cast<int>(secondsOfDay / 3600);
    const int minute = static_cast<int>(secondsOfDay / 60 % 60);
    const int second = static_cast<int>(secondsOfDay % 60);
    const int mday = dayOfYear - Clock_NumDay(month, 1, year, 1) + 1;
    const int wday = Weekday(days);
    // Going back dayOfYear days from the date reaches 1 January; the week numbers below depend on
    // its weekday.
    const int wdayJan1 = Weekday(days - dayOfYear);
    // Keeps the month name lookup inside the table. The numeric conversions print month as it was
    // passed.
    const int m = (month >= 1 && month <= 12) ? month : 1;
    // Midnight and noon both show as 12, and 13 shows as 1.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    switch (conversion) {
        case '%': std::snprintf(out, n, "%%"); break;
        case 'A': std::snprintf(out, n, "%s", kWeekdays[wday]); break;
        case 'a': std::snprintf(out, n, "%.3s", kWeekdays[wday]); break;
        case 'B': std::snprintf(out, n, "%s", kMonths[m - 1]); break;
        case 'b':
        case 'h': std::snprintf(out, n, "%.3s", kMonths[m - 1]); break;
        case 'D': std::snprintf(out, n, "%02d/%02d/%04ld", month, mday, year); break;
        case 'd': std::snprintf(out, n, "%02d", mday); break;
        case 'E': std::snprintf(out, n, "%2d", month); break;
        case 'e': std::snprintf(out, n, "%d", mday); break;
        // The width of 5 includes the point and both decimals, so 7.25 seconds prints as 07.25.
        case 'f': std::snprintf(out, n, "%05.2f", second + fraction); break;
        case 'G': std::snprintf(out, n, "%2d", hour); break;
        case 'H': std::snprintf(out, n, "%02d", hour); break;
        case 'I': std::snprintf(out, n, "%02d", hour12); break;
        case 'j': std::snprintf(out, n, "%03d", dayOfYear + 1); break;
        case 'M': std::snprintf(out, n, "%02d", minute); break;
        case 'm': std::snprintf(out, n, "%02d", month); break;
        case 'n': std::snprintf(out, n, "\n"); break;
        case 'p': std::snprintf(out, n, "%s", hour < 12 ? "AM" : "PM"); break;
        case 'R': std::snprintf(out, n, "%02d:%02d", hour, minute); break;
        case 'r': std::snprintf(out, n, "%02d:%02d:%02d %s", hour12, minute, second, hour < 12 ? "AM" : "PM"); break;
        case 'S': std::snprintf(out, n, "%02d", second); break;
        case 'T': std::snprintf(out, n, "%02d:%02d:%02d", hour, minute, second); break;
        case 't': std::snprintf(out, n, "\t"); break;
        // Weeks start on Sunday and the one holding 1 January is 01. In 2000 that day was a
        // Saturday (6): day 0 gives 6 / 7 + 1 = 1, and Sunday 2 January gives 7 / 7 + 1 = 2.
        case 'U': std::snprintf(out, n, "%02d", (dayOfYear + wdayJan1) / 7 + 1); break;
        case 'W': {
            // The day of the year of the first Monday; days before it are week 00.
            const int k = ((1 - wdayJan1) % 7 + 7) % 7;
            std::snprintf(out, n, "%02d", dayOfYear < k ? 0 : (dayOfYear - k) / 7 + 1);
            break;
        }
        case 'w': std::snprintf(out, n, "%d", wday); break;
        case 'v': {
            const char* h = Holiday(month, mday, wday);
            std::snprintf(out, n, "%s", h ? h : kWeekdays[wday]);
            break;
        }
        case 'Y': std::snprintf(out, n, "%04ld", year); break;
        // The second remainder keeps years below zero in 0 to 99: -1 gives 99.
        case 'y': std::snprintf(out, n, "%02d", static_cast<int>((year % 100 + 100) % 100)); break;
        default: std::snprintf(out, n, "unknown %c", conversion); break;
    }
}

double Clock_Clicks() { return static_cast<double>(std::clock()); }

// Setting with a null t changes nothing. When no fixed time is set, reading leaves *t untouched,
// so the caller must look at the answer before using it.
int Clock_SetSeconds(double* t, int set) {
    if (set) {
        if (t) {
            s_FixedTime = *t;
            s_FixedSet = true;
        }
    } else if (s_FixedSet && t) {
        *t = s_FixedTime;
    }
    return s_FixedSet ? 1 : 0;
}

// A fixed time does not advance between calls. Clock_GetTimeZone reads SystemTime directly and is
// not affected by it.
double Clock_Seconds() {
    if (s_FixedSet) return s_FixedTime;
    return static_cast<double>(SystemTime());
}

int Clock_PrintZone2(char* out, int zone, int dst) {
    static constexpr const char* kStandard[] = {"EST", "CST", "MST", "PST", "YST"};
    static constexpr const char* kDaylight[] = {"EDT", "CDT", "MDT", "PDT", "YDT"};
    if (!out) return -1;
    if (zone == 0) {
        std::strcpy(out, "UTC");
        return 0;
    }
    // The zone number is hours west of UTC, so 5 selects the first entry of either table.
    if (zone >= 5 && zone <= 9) {
        std::strcpy(out, dst ? kDaylight[zone - 5] : kStandard[zone - 5]);
        return 0;
    }
    out[0] = '\0';
    return -1;
}

int Clock_ScanZone2(const char* text, int* zone, int* dst) {
    static constexpr const char* kNames[] = {"UTC", "GMT", "Z",   "EST", "EDT", "CST", "CDT",
                                             "MST", "MDT", "PST", "PDT", "YST", "YDT", nullptr};
    static constexpr int kZones[] = {0, 0, 0, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9};
    static constexpr int kDst[] = {0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    // The three tables are parallel: a new name needs its zone and daylight flag at the same
    // index. EDT is at index 4, which gives zone 5 with daylight 1. An unknown name leaves both
    // outputs unchanged.
    const int i = GetIndexFromStr(text, kNames, nullptr);
    if (i < 0) return -1;
    if (zone) *zone = kZones[i];
    if (dst) *dst = kDst[i];
    return 0;
}

int Clock_ScanMonth(const char* text) {
    // Short names are tried first, then full ones; mixed case such as "Mar" matches neither.
    int i = GetIndexFromStr(text, kMonths3, nullptr);
    if (i < 0) i = GetIndexFromStr(text, kMonthsUpper, nullptr);
    return i < 0 ? -1 : i + 1;
}

int Clock_PrintMonth(int month, char* out) {
    if (!out) return -1;
    if (month < 1 || month > 12) {
        out[0] = '\0';
        return -1;
    }
    std::strcpy(out, kMonths[month - 1]);
    return 0;
}

int Clock_PrintMonth3(int month, char* out) {
    if (!out) return -1;
    if (month < 1 || month > 12) {
        out[0] = '\0';
        return -1;
    }
    std::strcpy(out, kMonths3[month - 1]);
    return 0;
}

// The error answer 0 is also the correct time of 1970-01-01, so a caller that must tell them apart
// has to check the date itself, as Clock_ScanDateNumber does.
double Clock_ScanDate(long year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > Clock_NumDay(month, 1, year, 0)) return 0;
    // The sum is made a double before multiplying, since seconds could overflow a 32-bit long. For
    // 1 March 2000 it is (10957 + 60) * 86400 = 951868800.
    return static_cast<double>(YearStart(year) + Clock_NumDay(month, day, year, 1)) * kDay;
}

int Clock_ScanDateNumber(const char* text, double* t) {
    if (!text) return 1;
    const size_t len = std::strlen(text);
    // Four year digits followed by pairs always make an even length, so each later field is either
    // wholly there or wholly absent.
    if (len < 4 || len > 14 || len % 2 != 0) return 1;
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9') return 2;
    // Reads width digits from a position, or answers the fallback when the text ends before them.
    // The digits were checked above, so the value cannot be negative and hour, minute and second
    // need only an upper limit.
    auto field = [&](size_t at, size_t width, int fallback) {
        if (at + width > len) return fallback;
        int v = 0;
        for (size_t i = at; i < at + width; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const long year = field(0, 4, 1970);
    const int month = field(4, 2, 1), day = field(6, 2, 1);
    const int hour = field(8, 2, 0), minute = field(10, 2, 0), second = field(12, 2, 0);
    if (month < 1 || month > 12 || day < 1 || day > Clock_NumDay(month, 1, year, 0) || hour > 23 || minute > 59 ||
        second > 59)
        return 2;
    // Written only on success. "2000030112" gives 951868800 + 12 * 3600 = 951912000.
    if (t) *t = Clock_ScanDate(year, month, day) + hour * 3600.0 + minute * 60.0 + second;
    return 0;
}

// The first exact match wins. The table must end with a null entry, as nothing else stops the
// loop; a null text or table counts as not found.
int GetIndexFromStr(const char* text, const char* const* table, int* index) {
    int found = -1;
    if (text && table) {
        for (int i = 0; table[i]; ++i) {
            if (std::strcmp(text, table[i]) == 0) {
                found = i;
                break;
            }
        }
    }
    if (index) *index = found;
    return found;
}
