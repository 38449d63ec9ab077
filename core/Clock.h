#pragma once
// A small calendar library on seconds since 1970 UTC held as a double. Day numbers are whole
// days since 1970-01-01 (negative before it). Its own Gregorian arithmetic, a fixed
// daylight-saving rule (United States, 1987-2006: first Sunday of April 02:00 to last Sunday of
// October 01:00 local standard time), a strftime-like formatter that also names United States
// federal holidays, and parsers for month names, zone names and compact date texts.
#include <cstddef>

// Room Clock_FormatParse needs for one conversion (the longest holiday name, a long year).
inline constexpr size_t CLOCK_FORMAT_MAX = 32;

// Day of the year (0-based) and year of a day number.
void Clock_Epoch2YearDay(long days, int* dayOfYear, long* year);
// Month 1..12 of a 0-based day of the year.
int Clock_MonthNum(int dayOfYear, long year);
// mode 1: the 0-based day of the year of the date; other modes: the number of days of the month.
int Clock_NumDay(int month, int day, long year, int mode);
// Splits a time at whole days (floor); fractions of a second are dropped.
void Clock_PrintDate(double t, long* year, int* month, int* day, int* hour, int* minute, int* second);
// UTC minus the local standard time now, in minutes (east of Greenwich negative: -60 in
// Stockholm, -330 in India, 300 in New York).
int Clock_GetTimeZone();
// 1 when the fixed rule has daylight saving at time t in the zone (hours west of UTC).
int Clock_IsDaylightSaving2(double t, int zoneHours);
// Formats t: mode 0 UTC; otherwise local standard time, plus one hour when mode is 1 and the
// fixed rule has daylight saving. "%x" conversions as Clock_FormatParse; cut at size.
void Clock_Print(char* out, size_t size, double t, const char* format, int mode);
// Formats t shifted by -zoneHours hours, plus one hour when dst is set and the fixed rule has
// daylight saving then.
void Clock_Print2(char* out, size_t size, double t, const char* format, int zoneHours, int dst);
// One conversion into out (CLOCK_FORMAT_MAX bytes): the date is given as its day number, year,
// month 1..12 and 0-based day of the year; the time of day as whole seconds and a fraction.
void Clock_FormatParse(char* out, long secondsOfDay, double fraction, long days, long year, int month, int dayOfYear,
                       char conversion);
// Processor time as clock() ticks.
double Clock_Clicks();
// set 1: *t becomes the fixed "current time". set 0: *t receives the fixed time when one is set.
// Answers 1 when a fixed time is set.
int Clock_SetSeconds(double* t, int set);
// The fixed time when one is set, else the wall clock.
double Clock_Seconds();
// The name of a zone (0 UTC, 5 EST/EDT, 6 CST/CDT, 7 MST/MDT, 8 PST/PDT, 9 YST/YDT) into out
// (at least 4 bytes). 0, or -1 with "" for another zone.
int Clock_PrintZone2(char* out, int zone, int dst);
// The inverse: "UTC", "GMT" and "Z" are zone 0. 0, or -1 for an unknown name.
int Clock_ScanZone2(const char* text, int* zone, int* dst);
// "JAN" or "JANUARY" .. "DEC" or "DECEMBER" (upper case) to 1..12; -1 otherwise.
int Clock_ScanMonth(const char* text);
// "January".."December" into out (at least 10 bytes); 0, or -1 with "" for another month.
int Clock_PrintMonth(int month, char* out);
// "JAN".."DEC" into out (at least 4 bytes); 0, or -1 with "" for another month.
int Clock_PrintMonth3(int month, char* out);
// 00:00 UTC of the date; 0 for a month outside 1..12 or a day outside the month.
double Clock_ScanDate(long year, int month, int day);
// Digits YYYY[MM[DD[hh[mm[ss]]]]] to a time (missing month and day 1, missing time 0).
// 0; 1 bad length; 2 not digits, or a field outside its range (month 13, hour 24).
int Clock_ScanDateNumber(const char* text, double* t);
// The index of text in a NULL-terminated table, also stored through index when given; -1.
int GetIndexFromStr(const char* text, const char* const* table, int* index);
