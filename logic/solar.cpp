#include "logic/solar.h"

#include <cmath>
#include <numbers>

#include "core/Clock.h"
#include "core/util/Saturate.h"

namespace {

constexpr double kEpoch2000 = 946728000.0;     // 2000-01-01 12:00 UTC, seconds since 1970
constexpr double kSecondsPerT = 3155673600.0;  // 36524 days
constexpr double kHoursPerT = 876576.0;        // 24 x 36524
constexpr double kDayInT = 1.0 / 36524.0;
constexpr double kConvergence = 0.0016667;     // hours (6 seconds)
constexpr int kMaxPasses = 10;
constexpr double kRefraction = 0.5666667;      // degrees (34 minutes of arc)
constexpr double kSemiDiameter = 0.2666;       // degrees at one astronomical unit

// The "all day" answers of CalcTime.
constexpr double kDownAllDay = 0.0;
constexpr double kUpAllDay = 180.0;

double Wrap(double value, double span) {
    double v = std::fmod(value, span);
    if (v < 0.0) v += span;
    if (v >= span) v -= span;  // a tiny negative value plus the span rounds to the span
    return v;
}

// Whole days from 1970-01-01 to a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The T of a UTC date at the hour of local noon, and that hour (the first guess of CalcTime).
double DayT(long year, int month, int day, double longitude, double* guess) {
    *guess = 12.0 - longitude / 15.0;
    return (static_cast<double>(AbsTime(year, month, day, Saturate_ToInt32(*guess), 0)) - kEpoch2000) / kSecondsPerT;
}

// For the night test: the time of day of an event, or the edge of the day when the event does
// not fall within it although the Sun rises and sets that day (the event drifts across UTC
// midnight, once or twice a year wherever it comes near it). A day without a sunrise then
// begins with the Sun up (0.0), a day without a sunset ends with it up (24.0). Answers 0 with
// the time, -1 when the Sun stays down all day, 1 when it stays up all day.
int NightTestEvent(long year, int month, int day, double latitude, double longitude, int rise, double* hours) {
    const int rc = RiseSet(year, month, day, latitude, longitude, hours, rise, 0);
    if (rc == 0) return 0;
    double guess = 0.0;
    const double T = DayT(year, month, day, longitude, &guess);
    const double ut = CalcTime(T, latitude, longitude, rise, guess);
    if (!std::isfinite(ut) || ut == kDownAllDay) return -1;
    if (ut == kUpAllDay) return 1;
    *hours = rise ? 0.0 : 24.0;
    return 0;
}

// CalcTime of the day before (-1) or after (+1) the T of a RiseSet.
double OtherDay(double T, int days, double latitude, double longitude, int rise, double guess) {
    return CalcTime(T + days * kDayInT, latitude, longitude, rise, guess);
}

}  // namespace

double radian(double degrees) { return degrees * std::numbers::pi / 180.0; }

double degree(double radians) { return radians * 180.0 / std::numbers::pi; }

int64_t AbsTime(long year, int month, int day, int hour, int minute) {
    // Carry whole years out of the month so that the calendar arithmetic sees 1..12.
    int64_t y = year;
    int64_t m = static_cast<int64_t>(month) - 1;
    y += (m >= 0 ? m : m - 11) / 12;
    m = m - ((m >= 0 ? m : m - 11) / 12) * 12 + 1;
    const int64_t days = DaysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1);
    return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60;
}

double CalcTime(double T, double latitude, double longitude, int rise, double firstGuess) {
    const double phi = radian(latitude);
    double previous = firstGuess;
    double ut = firstGuess;
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
        const double L = Wrap(280.46 + 35999.7856376 * T, 360.0);
        const double g = radian(Wrap(357.528 + 35998.0653572 * T, 360.0));
        const double lambda = radian(L + 1.915 * std::sin(g) + 0.02 * std::sin(2.0 * g));
        const double epsilon = radian(23.439 - 0.0146096 * T);
        const double y = std::pow(std::tan(epsilon / 2.0), 2.0);
        const double E =
            L - degree(lambda - y * std::sin(2.0 * lambda) + 0.5 * y * y * std::sin(4.0 * lambda));
        const double delta = std::asin(std::sin(epsilon) * std::sin(lambda));
        const double R = 1.00014 - 0.01671 * std::cos(g) - 0.00014 * std::cos(2.0 * g);
        const double h0 = radian(-(kSemiDiameter / R + kRefraction));
        const double x = std::sin(h0) / (std::cos(delta) * std::cos(phi)) - std::tan(delta) * std::tan(phi);
        if (x >= 1.0) return kDownAllDay;
        if (x <= -1.0) return kUpAllDay;
        const double H0 = degree(std::acos(x));
        const double H = rise ? H0 : -H0;
        ut = 12.0 - (E + longitude + H) / 15.0;
        const double d = ut - previous;
        T += d / kHoursPerT;
        previous = ut;
        if (std::fabs(d) < kConvergence) break;
    }
    return ut;
}

int RiseSet(long year, int month, int day, double latitude, double longitude, double* out, int rise, int timeZone) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return 2;
    const int notWithinDay = rise ? 1 : 2;
    double guess = 0.0;
    const double T = DayT(year, month, day, longitude, &guess);
    const double tz = timeZone;
    double ut = CalcTime(T, latitude, longitude, rise, guess);
    if (!std::isfinite(ut) || ut == kDownAllDay) return 2;
    if (ut == kUpAllDay) {
        // Up all day here, but the day before's event may run past midnight into this day.
        const double before = OtherDay(T, -1, latitude, longitude, rise, guess);
        if (before == kDownAllDay) return 2;
        if (before == kUpAllDay) return 1;
        if (tz + before >= 24.0) {
            if (out) *out = tz + before - 24.0;
            return 0;
        }
        return 1;
    }
    const double u = tz + ut;
    if (u > 24.0) {
        const double before = OtherDay(T, -1, latitude, longitude, rise, guess);
        if (before == kDownAllDay) return 2;
        if (before == kUpAllDay) return 1;
        if (tz + before < 24.0) return notWithinDay;
        ut = before;
    } else if (u < 0.0) {
        const double after = OtherDay(T, 1, latitude, longitude, rise, guess);
        // A day after with the Sun down all day has no event to lend this day either (taken as
        // one at 0:00 it would invent a sunrise or sunset).
        if (after == kDownAllDay) return 2;
        if (tz + after > 0.0) return notWithinDay;
        ut = after;
    }
    if (out) *out = Wrap(tz + ut, 24.0);
    return 0;
}

int sunTime(long year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute,
            int* second) {
    double hours = 0.0;
    const int rc = RiseSet(year, month, day, latitude, longitude, &hours, rise, 0);
    int32_t s = 0;
    if (rc == 0) s = Saturate_ToInt32(hours * 3600.0);
    if (hour) *hour = s / 3600;
    if (minute) *minute = s % 3600 / 60;
    if (second) *second = s % 60;
    if (rc == 0) return 0;
    return rc == 2 ? 1 : 2;
}

int isNightPeriod(double moment, double latitude, double longitude) {
    long year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    Clock_PrintDate(moment, &year, &month, &day, &hour, &minute, &second);
    const double now = hour + minute / 60.0 + second / 3600.0;
    double sunrise = 0.0, sunset = 0.0;
    int rc = NightTestEvent(year, month, day, latitude, longitude, 1, &sunrise);
    if (rc != 0) return rc == 1 ? 0 : 1;
    rc = NightTestEvent(year, month, day, latitude, longitude, 0, &sunset);
    if (rc != 0) return rc == 1 ? 0 : 1;
    if (sunrise < sunset) return (now < sunrise || now >= sunset) ? 1 : 0;
    // The UTC day holds the sunset before the sunrise (far east or west of Greenwich).
    return (sunset <= now && now < sunrise) ? 1 : 0;
}
