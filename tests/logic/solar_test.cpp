// The sun module: dates to moments, sunrise and sunset against almanac times, days without a
// sunrise or a sunset, time-zone offsets that move an event across midnight, and the night test
// in UTC days that hold the sunset before the sunrise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "logic/solar.h"

namespace {

// Seconds of a UTC time of day.
constexpr int Hms(int h, int m, int s) { return h * 3600 + m * 60 + s; }

struct Place {
    double latitude;
    double longitude;
};
constexpr Place kGreenwichEquator{0.0, 0.0};
constexpr Place kStockholm{59.33, 18.07};
constexpr Place kSydney{-33.87, 150.0};
constexpr Place kArctic{70.0, 20.0};

int SunTimeSeconds(long y, int m, int d, Place p, int rise, int* rc) {
    int h = -1, mi = -1, s = -1;
    *rc = sunTime(y, m, d, p.latitude, p.longitude, rise, &h, &mi, &s);
    return Hms(h, mi, s);
}

}  // namespace

TEST(Solar, AbsTimeIsTheUtcMomentOfADateAndCarriesOverOutOfRangeFields) {
    const struct {
        long year;
        int month, day, hour, minute;
        int64_t moment;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0},
        {2000, 1, 1, 12, 0, 946728000},      // the epoch of the formulas
        {2024, 2, 29, 23, 59, 1709251140},   // a leap day
        {2100, 12, 31, 23, 59, 4133980740},  // 2100 is no leap year; past 32-bit seconds
        {1969, 12, 31, 0, 0, -86400},
        {1900, 3, 1, 6, 30, -2203867800},
        {2024, 13, 1, 0, 0, 1735689600},     // month 13: January 2025
        {2025, 0, 1, 0, 0, 1733011200},      // month 0: December 2024
        {2024, 3, 0, 0, 0, 1709164800},      // day 0: 29 February
        {2024, 6, 21, 24, 0, 1719014400},    // hour 24: the next midnight
        {2025, -10, 1, 0, 0, 1706745600},    // eleven months before January: February 2024
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute);
        EXPECT_EQ(AbsTime(c.year, c.month, c.day, c.hour, c.minute), c.moment);
    }
}

TEST(Solar, SunriseAndSunsetMatchTheAlmanacWithinAMinute) {
    // Reference times: the apparent upper limb at -0:34, no atmosphere model beyond that.
    const struct {
        const char* what;
        Place place;
        long year;
        int month, day;
        int sunrise, sunset;  // UTC seconds of the day
    } cases[] = {
        {"equinox on the equator at Greenwich", kGreenwichEquator, 2024, 3, 20, Hms(6, 4, 3), Hms(18, 10, 33)},
        {"midsummer in Stockholm", kStockholm, 2024, 6, 21, Hms(1, 31, 2), Hms(20, 8, 10)},
        {"the day before", kStockholm, 2024, 6, 20, Hms(1, 30, 50), Hms(20, 8, 0)},
        {"winter in Stockholm", kStockholm, 2024, 1, 15, Hms(7, 31, 6), Hms(14, 23, 16)},
        {"Sydney's longitude: the sunset comes first in the UTC day", kSydney, 2024, 6, 21, Hms(21, 5, 8),
         Hms(6, 58, 43)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = -1;
        EXPECT_NEAR(SunTimeSeconds(c.year, c.month, c.day, c.place, 1, &rc), c.sunrise, 60);
        EXPECT_EQ(rc, 0);
        EXPECT_NEAR(SunTimeSeconds(c.year, c.month, c.day, c.place, 0, &rc), c.sunset, 60);
        EXPECT_EQ(rc, 0);
        // RiseSet gives the same event in hours; sunTime truncates it to whole seconds.
        double hours = -1.0;
        ASSERT_EQ(RiseSet(c.year, c.month, c.day, c.place.latitude, c.place.longitude, &hours, 1, 0), 0);
        int h = 0, m = 0, s = 0;
        ASSERT_EQ(sunTime(c.year, c.month, c.day, c.place.latitude, c.place.longitude, 1, &h, &m, &s), 0);
        EXPECT_EQ(Hms(h, m, s), static_cast<int>(hours * 3600.0));
    }
}

TEST(Solar, PolarDaysAnswerTheirCodesAndNoTime) {
    // RiseSet: 1 up all day, 2 down all day; sunTime answers them the other way round.
    const struct {
        const char* what;
        long year;
        int month, day;
        int riseSet;  // RiseSet's code, for the sunrise and the sunset alike
        int sunTimeCode;
        double calc;  // CalcTime's answer
    } cases[] = {
        {"late June at 70 north: no sunset", 2024, 6, 25, 1, 2, 180.0},
        {"late December at 70 north: no sunrise", 2024, 12, 20, 2, 1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int rise : {1, 0}) {
            double out = 123.0;
            EXPECT_EQ(RiseSet(c.year, c.month, c.day, kArctic.latitude, kArctic.longitude, &out, rise, 0), c.riseSet);
            EXPECT_EQ(out, 123.0) << "no time is given for a day without the event";
            int h = -1, m = -1, s = -1;
            EXPECT_EQ(sunTime(c.year, c.month, c.day, kArctic.latitude, kArctic.longitude, rise, &h, &m, &s),
                      c.sunTimeCode);
            EXPECT_EQ(Hms(h, m, s), 0);
            const double T = (static_cast<double>(AbsTime(c.year, c.month, c.day, 10, 0)) - 946728000.0) / 3155673600.0;
            EXPECT_EQ(CalcTime(T, kArctic.latitude, kArctic.longitude, rise, 10.0), c.calc);
        }
    }
    // Night and day follow: the midnight sun is day at midnight, the polar night is night at noon.
    EXPECT_EQ(isNightPeriod(static_cast<double>(AbsTime(2024, 6, 25, 0, 0)), kArctic.latitude, kArctic.longitude), 0);
    EXPECT_EQ(isNightPeriod(static_cast<double>(AbsTime(2024, 12, 20, 12, 0)), kArctic.latitude, kArctic.longitude), 1);
}

TEST(Solar, ATimeZoneOffsetThatCarriesAnEventPastMidnightTakesTheNeighbouringDays) {
    double sunset21 = 0, sunset20 = 0, sunrise21 = 0, sunrise22 = 0;
    ASSERT_EQ(RiseSet(2024, 6, 21, kStockholm.latitude, kStockholm.longitude, &sunset21, 0, 0), 0);
    ASSERT_EQ(RiseSet(2024, 6, 20, kStockholm.latitude, kStockholm.longitude, &sunset20, 0, 0), 0);
    ASSERT_EQ(RiseSet(2024, 6, 21, kStockholm.latitude, kStockholm.longitude, &sunrise21, 1, 0), 0);
    ASSERT_EQ(RiseSet(2024, 6, 22, kStockholm.latitude, kStockholm.longitude, &sunrise22, 1, 0), 0);

    double out = -1;
    // Local summer time (UTC+2): the same events two hours later.
    ASSERT_EQ(RiseSet(2024, 6, 21, kStockholm.latitude, kStockholm.longitude, &out, 1, 2), 0);
    EXPECT_DOUBLE_EQ(out, sunrise21 + 2.0);
    ASSERT_EQ(RiseSet(2024, 6, 21, kStockholm.latitude, kStockholm.longitude, &out, 0, 2), 0);
    EXPECT_DOUBLE_EQ(out, sunset21 + 2.0);
    // UTC+5 puts the sunset past midnight: the day's sunset is the one of the evening before,
    // shortly after 01:00.
    ASSERT_EQ(RiseSet(2024, 6, 21, kStockholm.latitude, kStockholm.longitude, &out, 0, 5), 0);
    EXPECT_NEAR(out, sunset20 + 5.0 - 24.0, 1e-3);
    EXPECT_GT(out, 1.0);
    // UTC-3 puts the sunrise before midnight: the day's sunrise is the one of the next morning,
    // at about 22:30.
    ASSERT_EQ(RiseSet(2024, 6, 21, kStockholm.latitude, kStockholm.longitude, &out, 1, -3), 0);
    EXPECT_NEAR(out, sunrise22 - 3.0 + 24.0, 1e-3);
    EXPECT_LT(out, 23.0);
}

TEST(Solar, NightFollowsTheDaysSunriseAndSunsetAlsoWhenTheSunsetComesFirst) {
    const struct {
        const char* what;
        Place place;
        int hour, minute;
        int night;
    } cases[] = {
        // Stockholm, 21 June 2024: sunrise 01:31, sunset 20:08 UTC.
        {"Stockholm before sunrise", kStockholm, 1, 0, 1},
        {"Stockholm after sunrise", kStockholm, 1, 40, 0},
        {"Stockholm at noon", kStockholm, 12, 0, 0},
        {"Stockholm just before sunset", kStockholm, 20, 0, 0},
        {"Stockholm after sunset", kStockholm, 20, 20, 1},
        // 150 east, 21 June 2024: sunset 06:59, sunrise 21:05 UTC; day outside that span.
        {"150 east in the morning UTC", kSydney, 2, 0, 0},
        {"150 east after its sunset", kSydney, 7, 10, 1},
        {"150 east at noon UTC", kSydney, 12, 0, 1},
        {"150 east after its sunrise", kSydney, 21, 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double moment = static_cast<double>(AbsTime(2024, 6, 21, c.hour, c.minute));
        EXPECT_EQ(isNightPeriod(moment, c.place.latitude, c.place.longitude), c.night);
    }
}

TEST(Solar, ADayWhoseSunsetDriftsAcrossUtcMidnightIsNightOnlyBeforeItsSunrise) {
    // New York, 9 May 2025: the evening before set at 23:59:42 UTC on the 8th, this evening sets
    // at 00:00:42 UTC on the 10th, so the UTC day of the 9th holds a sunrise (09:45) and no
    // sunset. The Sun is up from the sunrise to the end of that day.
    constexpr Place kNewYork{40.71, -74.01};
    double hours = -1;
    EXPECT_EQ(RiseSet(2025, 5, 9, kNewYork.latitude, kNewYork.longitude, &hours, 0, 0), 2);
    ASSERT_EQ(RiseSet(2025, 5, 9, kNewYork.latitude, kNewYork.longitude, &hours, 1, 0), 0);
    EXPECT_NEAR(hours * 3600.0, Hms(9, 44, 49), 60);
    const struct {
        int hour, minute;
        int night;
    } cases[] = {{0, 30, 1}, {9, 30, 1}, {10, 0, 0}, {20, 11, 0}, {23, 59, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute);
        const double moment = static_cast<double>(AbsTime(2025, 5, 9, c.hour, c.minute));
        EXPECT_EQ(isNightPeriod(moment, kNewYork.latitude, kNewYork.longitude), c.night);
    }
    // The days either side have both events and the ordinary answers.
    EXPECT_EQ(isNightPeriod(static_cast<double>(AbsTime(2025, 5, 8, 23, 59)) + 50, kNewYork.latitude,
                            kNewYork.longitude),
              1);
    EXPECT_EQ(isNightPeriod(static_cast<double>(AbsTime(2025, 5, 10, 0, 10)), kNewYork.latitude, kNewYork.longitude),
              1);
    EXPECT_EQ(isNightPeriod(static_cast<double>(AbsTime(2025, 5, 10, 0, 0)), kNewYork.latitude, kNewYork.longitude),
              0);
}

TEST(Solar, APlaceThatIsNotANumberHasNoEvents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (Place p : {Place{nan, 0.0}, Place{0.0, nan}, Place{inf, 0.0}, Place{0.0, -inf}}) {
        double out = 7.0;
        EXPECT_EQ(RiseSet(2024, 3, 20, p.latitude, p.longitude, &out, 1, 0), 2);
        EXPECT_EQ(out, 7.0);
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(sunTime(2024, 3, 20, p.latitude, p.longitude, 0, &h, &m, &s), 1);
        EXPECT_EQ(Hms(h, m, s), 0);
    }
}

TEST(Solar, RadianAndDegreeConvertAngles) {
    EXPECT_DOUBLE_EQ(radian(180.0), std::numbers::pi);
    EXPECT_DOUBLE_EQ(radian(-90.0), -std::numbers::pi / 2);
    EXPECT_DOUBLE_EQ(degree(std::numbers::pi / 4), 45.0);
    EXPECT_DOUBLE_EQ(degree(radian(123.25)), 123.25);
}
