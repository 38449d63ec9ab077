#pragma once
// solar: the times of sunrise and sunset for a date and a place, and whether a moment falls in
// the night. The low-precision formulas for the Sun (mean longitude and mean anomaly from the
// epoch 2000-01-01 12:00 UTC, the equation of time, the Sun's distance), with a rise-and-set
// altitude that allows for the Sun's semi-diameter and 34 minutes of arc of refraction, refined
// by iteration. Everything is UTC; degrees, latitude positive to the north, longitude positive
// to the east. The module keeps no state and reads no time zone.
//
// A moment is a double of seconds since 1970 (UTC); a time of day a double of hours. T, the
// time argument of the formulas, counts units of 36524 days from 2000-01-01 12:00 UTC:
// T = (moment - 946728000) / 3155673600.
#include <cstdint>

// The moment of that UTC date and time (seconds 0), in whole seconds since 1970. Months and
// days outside their ranges carry over (month 13 is January of the next year, day 0 the last
// day of the month before, hour 24 the next midnight).
int64_t AbsTime(long year, int month, int day, int hour, int minute);

// The UTC time of day in hours of the sunrise (rise not 0) or the sunset (rise 0) near the time
// T; firstGuess is an estimate of the answer in hours. 0.0 when the Sun stays below the
// rise-and-set altitude all day, 180.0 when it stays above it all day. The answer may lie
// outside 0..24 (the event then belongs to the day before or after).
double CalcTime(double T, double latitude, double longitude, int rise, double firstGuess);

// The sunrise (rise not 0) or sunset of a UTC date: 0 and *out = its time of day in hours (UTC
// plus timeZone hours), 0 <= *out < 24; 1 when the Sun is up all day, or a sunrise does not fall
// within the day; 2 when the Sun is down all day, or a sunset does not fall within the day. A
// place that is not a finite number has no events (2).
int RiseSet(long year, int month, int day, double latitude, double longitude, double* out, int rise, int timeZone);

// The event's UTC time of day: 0 with the time; 1 when RiseSet answered 2 and 2 when it
// answered 1 (the time is then 0:00:00).
int sunTime(long year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute,
            int* second);

// 1 when the moment falls in the night at the place, 0 in the day: by the sunrise and the
// sunset of the moment's UTC day. A day whose sunrise or sunset falls just outside it (the event
// drifts across UTC midnight) is taken to begin or end with the Sun up, so that such a day is
// not night from end to end.
int isNightPeriod(double moment, double latitude, double longitude);

// Degrees to radians and back.
double radian(double degrees);
double degree(double radians);
