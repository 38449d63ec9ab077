#include "core/DateTime.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/util/wString.h"

namespace {

char s_TimeText[64];

constexpr const char* kTextFormat = "%Y-%m-%d %H:%M:%S";

// Fills one part (text, date, time, broken-down) from a broken-down time. Answers the length
// of the text before any suffix, 0 when the time cannot be broken down.
size_t FillPart(const struct tm* t, char* text, size_t textSize, char* date, char* tod) {
    const size_t n = std::strftime(text, textSize, kTextFormat, t);
    if (std::strftime(date, 11, "%Y-%m-%d", t) == 0) date[0] = '\0';
    if (std::strftime(tod, 9, "%H:%M:%S", t) == 0) tod[0] = '\0';
    return n;
}

bool IsLeap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(long year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

long OffsetAt(time_t at) {
    struct tm l {};
    if (!localtime_r(&at, &l)) return 0;
    return l.tm_gmtoff;
}

// Local fields to seconds, one rule for the two nights a year the clocks change. The library's
// mktime picks the copy of the repeated autumn hour from whatever it converted last, so the same
// text could name two moments: here it is always the earlier copy. A time in the hour skipped in
// spring is taken with the offset before the change (02:30 is 03:30), as the library does.
time_t LocalSeconds(struct tm t) {
    t.tm_isdst = 0;
    const time_t asUTC = timegm(&t);  // normalises the fields as mktime would
    // Changes are months apart: the offsets a day either side are the only two in play.
    const long before = OffsetAt(asUTC - 86400);
    const long after = OffsetAt(asUTC + 86400);
    const time_t withBefore = asUTC - before;
    const time_t withAfter = asUTC - after;
    const bool beforeFits = OffsetAt(withBefore) == before;
    const bool afterFits = OffsetAt(withAfter) == after;
    if (beforeFits && afterFits) return withBefore < withAfter ? withBefore : withAfter;
    if (afterFits) return withAfter;
    return withBefore;
}

}  // namespace

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t ms) {
    std::memset(dt, 0, sizeof(*dt));
    dt->m_Epoch = ms;
    const time_t secs = static_cast<time_t>(ms / 1000u);
    const unsigned frac = static_cast<unsigned>(ms % 1000u);
    size_t localLen = 0, utcLen = 0;
    if (localtime_r(&secs, &dt->m_Local))
        localLen = FillPart(&dt->m_Local, dt->m_LocalText, sizeof(dt->m_LocalText), dt->m_LocalDate, dt->m_LocalTime);
    if (gmtime_r(&secs, &dt->m_UTC))
        utcLen = FillPart(&dt->m_UTC, dt->m_UTCText, sizeof(dt->m_UTCText), dt->m_UTCDate, dt->m_UTCTime);
    if (localLen != 19) return -3;
    if (utcLen != 19) return -4;
    std::snprintf(dt->m_LocalText + 19, sizeof(dt->m_LocalText) - 19, ".%03u", frac);
    std::snprintf(dt->m_UTCText + 19, sizeof(dt->m_UTCText) - 19, ".%03u", frac);
    return 0;
}

int DateTimeMS_SetTM(DateTimeMS* dt, int second, int minute, int hour, int day, int month, int year, int utc) {
    struct tm t = utc ? dt->m_UTC : dt->m_Local;
    if (second != -1) t.tm_sec = second;
    if (minute != -1) t.tm_min = minute;
    if (hour != -1) t.tm_hour = hour;
    if (day != -1) t.tm_mday = day;
    if (month != -1) t.tm_mon = month;
    if (year != -1) t.tm_year = year;
    const time_t secs = utc ? timegm(&t) : LocalSeconds(t);
    return DateTimeMS_SetEpoch(dt, static_cast<uint64_t>(secs) * 1000u);
}

int DateTimeMS_Set(DateTimeMS* dt, int day, int hour, int minute, int second, int utc) {
    return DateTimeMS_SetTM(dt, second, minute, hour, day, -1, -1, utc);
}

int DateTimeMS_AddHours(DateTimeMS* dt) { return DateTimeMS_SetEpoch(dt, dt->m_Epoch + 3600000u); }

int DateTimeMS_AddDays(DateTimeMS* dt, int n) {
    struct tm t = dt->m_Local;
    t.tm_mday += n;
    // The daylight-saving flag is the library's to decide: keeping the old one would move the
    // time of day by an hour on the days the clocks change.
    const time_t secs = LocalSeconds(t);
    return DateTimeMS_SetEpoch(dt, static_cast<uint64_t>(secs) * 1000u + dt->m_Epoch % 1000u);
}

int DateTimeMS_StartOfHour(DateTimeMS* dt) {
    // Going back by the local minutes and seconds is exact also in zones whose offset is not
    // whole hours, and it cannot land in the other of two repeated hours.
    const uint64_t back = static_cast<uint64_t>(dt->m_Local.tm_min * 60 + dt->m_Local.tm_sec) * 1000u + dt->m_Epoch % 1000u;
    return DateTimeMS_SetEpoch(dt, dt->m_Epoch > back ? dt->m_Epoch - back : 0);
}

int DateTime_SetEpoch(DateTime* dt, int64_t seconds) {
    std::memset(dt, 0, sizeof(*dt));
    dt->m_Epoch = seconds;
    const time_t secs = static_cast<time_t>(seconds);
    size_t localLen = 0, utcLen = 0;
    if (localtime_r(&secs, &dt->m_Local))
        localLen = FillPart(&dt->m_Local, dt->m_LocalText, sizeof(dt->m_LocalText), dt->m_LocalDate, dt->m_LocalTime);
    if (gmtime_r(&secs, &dt->m_UTC))
        utcLen = FillPart(&dt->m_UTC, dt->m_UTCText, sizeof(dt->m_UTCText), dt->m_UTCDate, dt->m_UTCTime);
    return (localLen == 19 && utcLen == 19) ? 0 : -3;
}

int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second) {
    struct tm t = dt->m_Local;
    if (year != -1) t.tm_year = year - 1900;
    if (month != -1) t.tm_mon = month - 1;
    if (day != -1) t.tm_mday = day;
    if (hour != -1) t.tm_hour = hour;
    if (minute != -1) t.tm_min = minute;
    if (second != -1) t.tm_sec = second;
    return DateTime_SetEpoch(dt, static_cast<int64_t>(LocalSeconds(t)));
}

int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second) {
    std::memset(dt, 0, sizeof(*dt));
    return DateTime_Set(dt, year, month, day, hour, minute, second);
}

int DateTime_AddDays(DateTime* dt, int n) {
    struct tm t = dt->m_Local;
    t.tm_mday += n;
    return DateTime_SetEpoch(dt, static_cast<int64_t>(LocalSeconds(t)));
}

int DateTime_Parse(DateTime* dt, const char* text) {
    if (!text) return -1;
    const size_t len = std::strlen(text);
    unsigned y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    char rest;
    switch (len) {
        case 19:
            if (std::sscanf(text, "%u-%u-%u %u:%u:%u%c", &y, &mo, &d, &h, &mi, &s, &rest) != 6) return -2;
            break;
        case 16:
            if (std::sscanf(text, "%u-%u-%u %u:%u%c", &y, &mo, &d, &h, &mi, &rest) != 5) return -2;
            break;
        case 10:
            if (std::sscanf(text, "%u-%u-%u%c", &y, &mo, &d, &rest) != 3) return -3;
            break;
        case 8:
            if (std::sscanf(text, "%u:%u:%u%c", &h, &mi, &s, &rest) != 3) return -4;
            break;
        default:
            return -1;
    }
    // A date or time that does not exist is refused rather than moved by the library.
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != ':' && c != ' ') return len == 8 ? -4 : -3;
    }
    if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > static_cast<unsigned>(DaysInMonth(y, static_cast<int>(mo))))
        return -3;
    if (h > 23 || mi > 59 || s > 59) return -4;

    std::memset(dt, 0, sizeof(*dt));
    struct tm t {};
    t.tm_year = static_cast<int>(y) - 1900;
    t.tm_mon = static_cast<int>(mo) - 1;
    t.tm_mday = static_cast<int>(d);
    t.tm_hour = static_cast<int>(h);
    t.tm_min = static_cast<int>(mi);
    t.tm_sec = static_cast<int>(s);
    const time_t secs = LocalSeconds(t);
    dt->m_Epoch = static_cast<int64_t>(secs);
    localtime_r(&secs, &dt->m_Local);
    // The local date and time texts are the text's own parts (or the defaults).
    const char* date = len == 8 ? "1970-01-01" : text;
    std::memcpy(dt->m_LocalDate, date, 10);
    if (len == 10) std::memcpy(dt->m_LocalTime, "00:00:00", 8);
    else if (len == 8) std::memcpy(dt->m_LocalTime, text, 8);
    else if (len == 16) std::snprintf(dt->m_LocalTime, sizeof(dt->m_LocalTime), "%.5s:00", text + 11);
    else std::memcpy(dt->m_LocalTime, text + 11, 8);
    std::snprintf(dt->m_LocalText, sizeof(dt->m_LocalText), "%s %s", dt->m_LocalDate, dt->m_LocalTime);
    size_t utcLen = 0;
    if (gmtime_r(&secs, &dt->m_UTC))
        utcLen = FillPart(&dt->m_UTC, dt->m_UTCText, sizeof(dt->m_UTCText), dt->m_UTCDate, dt->m_UTCTime);
    return utcLen == 19 ? 0 : -5;
}

const char* ms_time_to_string(const char* format, uint64_t ms, int utc, char* out, size_t size) {
    if (!out) {
        out = s_TimeText;
        size = sizeof(s_TimeText);
    }
    if (size == 0) return out;
    out[0] = '\0';
    const time_t secs = static_cast<time_t>(ms / 1000u);
    struct tm t {};
    if (!(utc == 1 ? gmtime_r(&secs, &t) : localtime_r(&secs, &t))) return out;
    if (std::strftime(out, size, format ? format : kTextFormat, &t) == 0) out[0] = '\0';
    return out;
}

namespace {
void FormatDuration(char* out, size_t size, uint32_t seconds) {
    const unsigned d = seconds / 86400u, h = seconds / 3600u % 24u, m = seconds / 60u % 60u, s = seconds % 60u;
    if (d) std::snprintf(out, size, "%ud %uh %um %us", d, h, m, s);
    else if (h) std::snprintf(out, size, "%uh %um %us", h, m, s);
    else if (m) std::snprintf(out, size, "%um %us", m, s);
    else std::snprintf(out, size, "%us", s);
}
}  // namespace

const char* seconds_to_string(uint32_t seconds) {
    FormatDuration(s_TimeText, sizeof(s_TimeText), seconds);
    return s_TimeText;
}

int time_PrintFromSeconds(wString* s, uint32_t seconds) {
    char text[32];
    FormatDuration(text, sizeof(text), seconds);
    return wString_Put(s, text);
}

namespace {

// Reads a decimal number of at most 9 digits; NULL when there is no digit or too many.
const char* ReadNumber(const char* p, int* out) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
    int v = 0, digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (++digits > 9) return nullptr;
        v = v * 10 + (*p++ - '0');
    }
    *out = v;
    return p;
}

// A three-letter name from the table (case-insensitive); the index, or -1.
int MatchName(const char* p, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (strncasecmp(p, names[i], 3) == 0) return i;
    return -1;
}

}  // namespace

const char* my_strptime(const char* text, const char* format, struct tm* tm) {
    static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text || !format || !tm) return nullptr;
    const char* p = text;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            if (*p != *f) return nullptr;
            ++p;
            continue;
        }
        const char conv = *++f;
        int v = 0;
        switch (conv) {
            case '%':
                if (*p != '%') return nullptr;
                ++p;
                break;
            case 'a':
            case 'A': {
                const int i = MatchName(p, kDays, 7);
                if (i >= 0) {
                    tm->tm_wday = i;
                    p += 3;
                }
                break;
            }
            case 'b':
            case 'B':
            case 'h': {
                const int i = MatchName(p, kMonths, 12);
                if (i >= 0) {
                    tm->tm_mon = i;
                    p += 3;
                }
                break;
            }
            case 'd':
            case 'e':
                if (!(p = ReadNumber(p, &v)) || v < 1 || v > 31) return nullptr;
                tm->tm_mday = v;
                break;
            case 'H':
                if (!(p = ReadNumber(p, &v)) || v > 23) return nullptr;
                tm->tm_hour = v;
                break;
            case 'M':
                if (!(p = ReadNumber(p, &v)) || v > 59) return nullptr;
                tm->tm_min = v;
                break;
            case 'S':
                if (!(p = ReadNumber(p, &v)) || v > 60) return nullptr;
                tm->tm_sec = v;
                break;
            case 'Y':
                if (!(p = ReadNumber(p, &v)) || v > 9999) return nullptr;
                tm->tm_year = v - 1900;
                break;
            case 'm':
                if (!(p = ReadNumber(p, &v)) || v < 1 || v > 12) return nullptr;
                tm->tm_mon = v - 1;
                break;
            case 'y':
                if (!(p = ReadNumber(p, &v)) || v > 99) return nullptr;
                tm->tm_year = v < 69 ? v + 100 : v;
                break;
            default:
                return nullptr;  // also a "%" at the end of the format
        }
    }
    return p;
}
