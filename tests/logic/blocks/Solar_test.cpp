// The Solar block, run through the logic harness: today's and the next sunrise and sunset over
// a day, days without them, the night and day flags with their offsets, a wired moment and
// place, and inputs that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "logic/LogicsBlock.h"
#include "logic/solar.h"
#include "tests/support/LogicHarness.h"

using vz::test::BlockJson;
using vz::test::LogicHarness;
using vz::test::SilenceStdout;

namespace {

// The type number that LoadOne puts into the block's JSON. The tests reach the block by its id, 1.
constexpr uint32_t kSolar = 609;

// The text in `more` goes inside the "constant" object right after Longitude, so it has to start
// with a comma, as in ", \"IsNightOffset\": 1800".
std::string Stockholm(const std::string& more = "") {
    return "\"constant\": {\"Latitude\": 59.33, \"Longitude\": 18.07" + more + "}";
}

// Returns the number of blocks loaded, which callers assert to be 1: the lookups by id 1 that
// follow need the block to be there.
int LoadOne(LogicHarness& h, const std::string& members) {
    SilenceStdout quiet;
    return h.Load("[" + BlockJson(1, kSolar, members) + "]");
}

// The moment of a day's event by the sun module.
double Event(long y, int m, int d, double latitude, double longitude, int rise) {
    // The expected times come from sunTime itself, so these tests check how the block picks and
    // shows events, not the astronomy. The time of day is added to that day's midnight. It must
    // not be used for a day without the event: a nonzero result from sunTime fails the
    // expectation.
    int hh = 0, mm = 0, ss = 0;
    EXPECT_EQ(sunTime(y, m, d, latitude, longitude, rise, &hh, &mm, &ss), 0);
    return static_cast<double>(AbsTime(y, m, d, 0, 0)) + hh * 3600 + mm * 60 + ss;
}

double Moment(long y, int m, int d, int hh, int mm) { return static_cast<double>(AbsTime(y, m, d, hh, mm)); }

// One working pass with the wall clock at `wall` seconds.
void PulseAt(LogicHarness& h, double wall) {
    // The cast drops fractions of a second before the change to milliseconds. The engine time and
    // the pulse number stay the same from call to call, so the wall clock is what moves the
    // outputs.
    h.SetWallTime(static_cast<uint64_t>(wall) * 1000u);
    h.PassAt(h.EngineTime(), 1);
}

// Filled by position, sunset values before sunrise values. Events are in seconds since the epoch,
// and the time to them is in seconds. -1 stands for an event that does not exist.
struct Outputs {
    double todaysSunset, nextSunset, timeToNextSunset;
    double todaysSunrise, nextSunrise, timeToNextSunrise;
    int isNight, isDay;
};

// Exact comparison works because the values are whole seconds, which a double holds without
// rounding.
void ExpectOutputs(LogicHarness& h, const Outputs& o) {
    EXPECT_EQ(h.Dec(1, "TodaysSunset"), o.todaysSunset);
    EXPECT_EQ(h.Dec(1, "NextSunset"), o.nextSunset);
    EXPECT_EQ(h.Dec(1, "TimeToNextSunset"), o.timeToNextSunset);
    EXPECT_EQ(h.Dec(1, "TodaysSunrise"), o.todaysSunrise);
    EXPECT_EQ(h.Dec(1, "NextSunrise"), o.nextSunrise);
    EXPECT_EQ(h.Dec(1, "TimeToNextSunrise"), o.timeToNextSunrise);
    EXPECT_EQ(h.Bool(1, "IsNight"), o.isNight);
    EXPECT_EQ(h.Bool(1, "IsDay"), o.isDay);
}

}  // namespace

TEST(SolarBlock, PortsAreExactlyItsTablesOnes) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, ""), 1);
    const std::vector<std::pair<const char*, const char*>> inputs = {
        {"DEC", "Time"}, {"DEC", "Latitude"}, {"DEC", "Longitude"}, {"DEC", "IsNightOffset"}, {"DEC", "IsDayOffset"}};
    const std::vector<std::pair<const char*, const char*>> outputs = {
        {"DEC", "SystemTime"},    {"DEC", "TodaysSunset"},  {"DEC", "NextSunset"},        {"DEC", "TimeToNextSunset"},
        {"DEC", "TodaysSunrise"}, {"DEC", "NextSunrise"},   {"DEC", "TimeToNextSunrise"}, {"BOOL", "IsNight"},
        {"BOOL", "IsDay"}};
    // The first five names must be refused under every type: they differ in case or belong to no
    // port of this block. The real port names follow, and each is asked for under three types and
    // in both directions, so an input offered as an output, or a DEC offered as a BOOL, fails as
    // well.
    std::vector<const char*> names = {"time", "Sunset", "isNight", "Output", ""};
    for (const auto& p : inputs) names.push_back(p.second);
    for (const auto& p : outputs) names.push_back(p.second);
    auto has = [](const auto& list, const std::string& type, const std::string& name) {
        for (const auto& p : list)
            if (type == p.first && name == p.second) return true;
        return false;
    };
    for (const char* name : names) {
        for (const char* type : {"BOOL", "DEC", "STRING"}) {
            SCOPED_TRACE(testing::Message() << type << " " << name);
            void** slot = nullptr;
            void* out = nullptr;
            // The lookup returns 1 for a port that exists and 0 for one that does not, so the
            // lists above decide both answers.
            EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), type, name, &slot), has(inputs, type, name) ? 1 : 0);
            EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), type, name, &out), has(outputs, type, name) ? 1 : 0);
        }
    }
}

TEST(SolarBlock, WorksOnlyOnPulsesAndShowsTheWallClock) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, Stockholm()), 1);
    h.SetWallTime(1718971200000ull);  // 2024-06-21 12:00 UTC
    h.PassAt(h.EngineTime(), -1);
    EXPECT_EQ(h.Dec(1, "SystemTime"), 0.0) << "no work between pulses";
    EXPECT_EQ(h.Dec(1, "TodaysSunset"), 0.0);
    EXPECT_EQ(h.Bool(1, "IsDay"), 0);
    // The extra 750 ms must not show: 1718971200750 ms gives 1718971200 s, cut off and not rounded
    // up.
    h.SetWallTime(1718971200750ull);
    h.PassAt(h.EngineTime(), 3);
    EXPECT_EQ(h.Dec(1, "SystemTime"), 1718971200.0) << "whole seconds of the wall clock";
    EXPECT_EQ(h.Bool(1, "IsDay"), 1);
    EXPECT_GT(h.Dec(1, "TodaysSunset"), 0.0);
}

TEST(SolarBlock, TodaysAndNextEventsMoveOnAsTheDayPasses) {
    const double lat = 59.33, lon = 18.07;
    // Two days are enough, because after an event has passed the next one is the following day's.
    const double r21 = Event(2024, 6, 21, lat, lon, 1), s21 = Event(2024, 6, 21, lat, lon, 0);
    const double r22 = Event(2024, 6, 22, lat, lon, 1), s22 = Event(2024, 6, 22, lat, lon, 0);
    // Anchors: 01:31 and 20:08 UTC.
    EXPECT_NEAR(r21, Moment(2024, 6, 21, 1, 31), 60);
    EXPECT_NEAR(s21, Moment(2024, 6, 21, 20, 8), 60);

    // One block runs through the rows in time order. Sunset and sunrise move on separately: at
    // 21:00 TodaysSunset is still the 21st's while TodaysSunrise is already the 22nd's. At the
    // sunset second itself the time left is 0 and the event still counts as ahead, so moving on
    // needs a later second.
    const struct {
        const char* what;
        double wall;
        Outputs out;
    } cases[] = {
        {"before the sunrise: both are today's", Moment(2024, 6, 21, 0, 30),
         {s21, s21, s21 - Moment(2024, 6, 21, 0, 30), r21, r21, r21 - Moment(2024, 6, 21, 0, 30), 1, 0}},
        {"at noon: the next sunrise is tomorrow's", Moment(2024, 6, 21, 12, 0),
         {s21, s21, s21 - Moment(2024, 6, 21, 12, 0), r21, r22, r22 - Moment(2024, 6, 21, 12, 0), 0, 1}},
        {"at the sunset itself (its whole second): still today's, and still day", s21,
         {s21, s21, 0.0, r21, r22, r22 - s21, 0, 1}},
        {"after the sunset: the day has moved on", Moment(2024, 6, 21, 21, 0),
         {s21, s22, s22 - Moment(2024, 6, 21, 21, 0), r22, r22, r22 - Moment(2024, 6, 21, 21, 0), 1, 0}},
    };
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, Stockholm()), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PulseAt(h, c.wall);
        EXPECT_EQ(h.Dec(1, "SystemTime"), c.wall);
        ExpectOutputs(h, c.out);
    }
}

TEST(SolarBlock, DaysWithoutASunsetOrASunriseShowMinusOne) {
    // With no events to compare against, the flags must come from whether the sun stays up or
    // down: day in June, night in December, while the six event outputs show -1.
    const struct {
        const char* what;
        double wall;
        int isNight, isDay;
    } cases[] = {
        {"midnight sun at 70 north", Moment(2024, 6, 25, 0, 0), 0, 1},
        {"polar night at 70 north", Moment(2024, 12, 20, 12, 0), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, "\"constant\": {\"Latitude\": 70, \"Longitude\": 20}"), 1);
        PulseAt(h, c.wall);
        ExpectOutputs(h, {-1, -1, -1, -1, -1, -1, c.isNight, c.isDay});
    }
}

TEST(SolarBlock, OffsetsMoveTheNightAndDayTestsApart) {
    const double s21 = Event(2024, 6, 21, 59.33, 18.07, 0);
    // Each offset is subtracted from the sunset. IsNightOffset 1800 starts the night at sunset -
    // 1800, so sunset - 1200 is night and sunset - 2400 is not. IsDayOffset -1800 ends the day at
    // sunset + 1800, so sunset + 1200 is still day and sunset + 2400 is not. The flags are
    // separate tests and can both be on.
    const struct {
        const char* what;
        const char* offsets;
        double wall;
        int isNight, isDay;
    } cases[] = {
        {"no offsets, 20 minutes before sunset", "", s21 - 1200, 0, 1},
        {"night half an hour early: on 20 minutes before sunset", ", \"IsNightOffset\": 1800", s21 - 1200, 1, 1},
        {"night half an hour early: off 40 minutes before sunset", ", \"IsNightOffset\": 1800", s21 - 2400, 0, 1},
        {"day half an hour longer: on 20 minutes after sunset", ", \"IsDayOffset\": -1800", s21 + 1200, 1, 1},
        {"day half an hour longer: off 40 minutes after sunset", ", \"IsDayOffset\": -1800", s21 + 2400, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, Stockholm(c.offsets)), 1);
        PulseAt(h, c.wall);
        EXPECT_EQ(h.Bool(1, "IsNight"), c.isNight);
        EXPECT_EQ(h.Bool(1, "IsDay"), c.isDay);
    }
    // Wired offsets replace the constants.
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, Stockholm()), 1);
    h.SetDec(1, "IsNightOffset", 1800);
    h.SetDec(1, "IsDayOffset", -1800);
    PulseAt(h, s21 - 1200);
    EXPECT_EQ(h.Bool(1, "IsNight"), 1);
    PulseAt(h, s21 + 1200);
    EXPECT_EQ(h.Bool(1, "IsDay"), 1);
}

TEST(SolarBlock, AWiredMomentChoosesTheDaysButTheWallClockMeasuresTheTimeToThem) {
    const double lat = 59.33, lon = 18.07;
    const double wall = Moment(2024, 6, 21, 12, 0);
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, Stockholm()), 1);
    // Time picks the calendar day, but the comparison with the wall clock goes on one day at most,
    // so NextSunset stops at 16 January and does not search ahead to June. The time to it is
    // therefore negative, about minus 157 days in seconds.
    h.SetDec(1, "Time", Moment(2024, 1, 15, 12, 0));
    PulseAt(h, wall);
    // January's sunset lies before the wall clock: the next one is the 16th's, already past too.
    const double s15 = Event(2024, 1, 15, lat, lon, 0), s16 = Event(2024, 1, 16, lat, lon, 0);
    const double r16 = Event(2024, 1, 16, lat, lon, 1), r17 = Event(2024, 1, 17, lat, lon, 1);
    ExpectOutputs(h, {s15, s16, s16 - wall, r16, r17, r17 - wall, 0, 1});
    EXPECT_EQ(h.Dec(1, "SystemTime"), wall);
}

TEST(SolarBlock, AWiredPlaceReplacesTheConstantsAndStaysWhenUnwired) {
    const double wall = Moment(2024, 6, 21, 12, 0);
    LogicHarness h;
    // The constants are a place far from the wired one, so falling back to them after unwiring
    // would give a different sunset and fail the last check.
    ASSERT_EQ(LoadOne(h, "\"constant\": {\"Latitude\": 0, \"Longitude\": 0}"), 1);
    PulseAt(h, wall);
    EXPECT_EQ(h.Dec(1, "TodaysSunset"), Event(2024, 6, 21, 0, 0, 0));
    h.SetDec(1, "Latitude", 59.33);
    h.SetDec(1, "Longitude", 18.07);
    PulseAt(h, wall);
    EXPECT_EQ(h.Dec(1, "TodaysSunset"), Event(2024, 6, 21, 59.33, 18.07, 0));
    h.Unwire(1, "DEC", "Latitude");
    h.Unwire(1, "DEC", "Longitude");
    PulseAt(h, wall);
    EXPECT_EQ(h.Dec(1, "TodaysSunset"), Event(2024, 6, 21, 59.33, 18.07, 0));
}

TEST(SolarBlock, AMomentOrPlaceThatIsNotANumberShowsNoEvents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* input;
        double value;
    } cases[] = {{"Time", nan}, {"Time", inf}, {"Latitude", nan}, {"Longitude", -inf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << " " << c.value);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, Stockholm()), 1);
        // A good pass comes first so that the outputs hold real events and IsDay is on. The -1s
        // and cleared flags afterwards then show that the bad value replaced them and that nothing
        // old was kept.
        PulseAt(h, Moment(2024, 6, 21, 12, 0));
        EXPECT_EQ(h.Bool(1, "IsDay"), 1);
        h.SetDec(1, c.input, c.value);
        PulseAt(h, Moment(2024, 6, 21, 12, 0));
        // Both flags are off here, unlike on a day without events, where one of them stays on.
        // SystemTime keeps showing the wall clock even when the bad value is in Time.
        ExpectOutputs(h, {-1, -1, -1, -1, -1, -1, 0, 0});
        EXPECT_EQ(h.Dec(1, "SystemTime"), Moment(2024, 6, 21, 12, 0));
    }
}
