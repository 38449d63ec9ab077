#pragma once
// Broken-down date-time records and time texts.
//
// DateTimeMS (ms) and DateTime (s) hold one moment both as UTC and as local time: a text
// "%Y-%m-%d %H:%M:%S" (DateTimeMS adds ".%03u"), the date "%Y-%m-%d", the time "%H:%M:%S" and
// the library's broken-down record. Local time is the system's configured time zone.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

struct wString;

struct DateTimeMS {
    char m_UTCText[24];
    char m_UTCDate[11];
    char m_UTCTime[9];
    struct tm m_UTC;
    char m_LocalText[24];
    char m_LocalDate[11];
    char m_LocalTime[9];
    struct tm m_Local;
    uint64_t m_Epoch;  // ms since 1970 UTC
};
static_assert(std::is_trivially_copyable_v<DateTimeMS>);

struct DateTime {
    char m_UTCText[20];
    char m_UTCDate[11];
    char m_UTCTime[9];
    struct tm m_UTC;
    char m_LocalText[20];
    char m_LocalDate[11];
    char m_LocalTime[9];
    struct tm m_Local;
    int64_t m_Epoch;  // s since 1970 UTC
};
static_assert(std::is_trivially_copyable_v<DateTime>);

// Clears the record and fills both parts from the epoch. 0; -3 the local text is not 19
// characters (before the ms suffix); -4 the UTC text's length differs.
[[nodiscard]] int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t ms);
// Changes the given fields (-1 keeps one; month 0..11, year - 1900) of the UTC part (utc 1) or
// of the local part (utc 0, daylight saving decided by the library); ms become 0.
// DateTimeMS_SetEpoch's result.
[[nodiscard]] int DateTimeMS_SetTM(DateTimeMS* dt, int second, int minute, int hour, int day, int month, int year, int utc);
// DateTimeMS_SetTM with year and month kept.
[[nodiscard]] int DateTimeMS_Set(DateTimeMS* dt, int day, int hour, int minute, int second, int utc);
// One hour (3600000 ms) later.
[[nodiscard]] int DateTimeMS_AddHours(DateTimeMS* dt);
// n local days later (month and year roll over), the local time of day kept across a
// daylight-saving change.
[[nodiscard]] int DateTimeMS_AddDays(DateTimeMS* dt, int n);
// The start of the local hour: local minutes, seconds and ms 0.
[[nodiscard]] int DateTimeMS_StartOfHour(DateTimeMS* dt);

// As DateTimeMS_SetEpoch without ms: 0, or -3 when a text is not 19 characters.
[[nodiscard]] int DateTime_SetEpoch(DateTime* dt, int64_t seconds);
// Changes the local fields (month 1..12; -1 keeps one) and recomputes (daylight saving decided by
// the library). DateTime_SetEpoch's result.
[[nodiscard]] int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second);
// Clears the record, then DateTime_Set.
[[nodiscard]] int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second);
// n local days later, the local time of day kept.
[[nodiscard]] int DateTime_AddDays(DateTime* dt, int n);
// Parses a local "YYYY-MM-DD HH:MM:SS" (19 characters), "YYYY-MM-DD HH:MM" (16), "YYYY-MM-DD" (10,
// time 00:00:00) or "HH:MM:SS" (8, date 1970-01-01). 0; -1 bad length; -2 fields missing;
// -3 bad or impossible date (2024-02-30); -4 bad or impossible time (25:00:00); -5 the UTC
// text is not 19 characters.
[[nodiscard]] int DateTime_Parse(DateTime* dt, const char* text);

// strftime of ms / 1000 (format NULL: "%Y-%m-%d %H:%M:%S"), UTC when utc is 1, else local, into
// out (size bytes) or, with out NULL, into the shared 64-byte time text.
const char* ms_time_to_string(const char* format, uint64_t ms, int utc, char* out, size_t size);
// A duration in the shared time text: "1d 2h 3m 4s", "1h 1m 1s", "2m 5s" or "59s".
const char* seconds_to_string(uint32_t seconds);
// Appends the same duration text to s (the shared time text is left alone). wString_Put's result.
int time_PrintFromSeconds(wString* s, uint32_t seconds);
// A small strptime: %% %a %A %b %B %h %d %e %H %M %S %Y %m %y. A literal must match; a number
// conversion needs a digit and a value in its range (day 1..31, hour 0..23, minute 0..59,
// second 0..60, month 1..12, year 0..9999). Answers the text after the last match, or NULL.
const char* my_strptime(const char* text, const char* format, struct tm* tm);
