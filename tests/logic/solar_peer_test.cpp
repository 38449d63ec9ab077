// The sun module against PyEphem (python3-ephem): sunrise and sunset of UTC days at places
// from the equator to Svalbard over several years, days with the Sun up or down all day, and
// the night test against the Sun's computed elevation at random moments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "logic/solar.h"
#include "tests/support/TestSupport.h"

using vz::test::RunCommand;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

namespace {

// Reads "E lat lon year month day" and "A lat lon moment" lines. For E it prints the UTC
// seconds of the day of the first sunrise and sunset after midnight ("none" when it falls on a
// later day, "up" or "down" for a circumpolar Sun); for A the altitude in degrees of the Sun's
// upper limb above the rise-and-set horizon of -0:34 (no refraction model beyond that).
const char* kEphemScript = R"PY(
import sys, math, datetime, ephem
sun = ephem.Sun()
def observer(lat, lon):
    o = ephem.Observer()
    o.lat = ephem.degrees(math.radians(float(lat)))
    o.lon = ephem.degrees(math.radians(float(lon)))
    o.pressure = 0
    o.horizon = '-0:34'
    o.elevation = 0
    return o
for line in sys.stdin:
    f = line.split()
    if f[0] == 'E':
        o = observer(f[1], f[2])
        start = ephem.Date(datetime.datetime(int(f[3]), int(f[4]), int(f[5])))
        out = []
        for fn in (o.next_rising, o.next_setting):
            o.date = start
            try:
                s = (fn(sun) - start) * 86400.0
                out.append('%.1f' % s if s < 86400.0 else 'none')
            except ephem.AlwaysUpError:
                out.append('up')
            except ephem.NeverUpError:
                out.append('down')
        print(' '.join(out))
    else:
        o = observer(f[1], f[2])
        o.date = ephem.Date(datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=float(f[3])))
        sun.compute(o)
        print('%.6f' % (math.degrees(sun.alt) + math.degrees(sun.radius) + 34.0 / 60.0))
)PY";

std::vector<std::string> RunEphem(const std::string& input) {
    EXPECT_TRUE(WriteFile("ephem_peer.py", kEphemScript));
    EXPECT_TRUE(WriteFile("ephem_input.txt", input));
    int status = -1;
    const std::string out = RunCommand("/usr/bin/python3 ephem_peer.py < ephem_input.txt", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Place {
    const char* name;
    double latitude;
    double longitude;
};

struct Day {
    long year;
    int month;
    int day;
};

}  // namespace

TEST(SolarEphem, SunriseAndSunsetAgreeWithEphemFromTheEquatorToThePolarCircle) {
    TempWorkDir dir;
    // Places below 65 degrees have a sunrise and a sunset every day; over a grid of days in three
    // years both events must agree to within half a minute (a minute beyond 60 degrees, where the Sun
    // crosses the horizon at a shallow angle).
    const Place places[] = {
        {"Greenwich equator", 0.0, 0.0},     {"Quito", -0.18, -78.47},     {"Singapore", 1.35, 103.82},
        {"Stockholm", 59.33, 18.07},         {"Reykjavik", 64.15, -21.94}, {"New York", 40.71, -74.01},
        {"Sydney", -33.87, 151.21},          {"Tokyo", 35.68, 139.69},     {"Ushuaia", -54.80, -68.30},
        {"Honolulu", 21.31, -157.86},        {"Auckland", -36.85, 174.76}, {"Los Angeles", 34.05, -118.24},
    };
    std::vector<Day> days;
    for (long year : {1995L, 2024L, 2037L})
        for (int month = 1; month <= 12; ++month)
            for (int day : {3, 17}) days.push_back({year, month, day});

    std::string input;
    for (const Place& p : places)
        for (const Day& d : days)
            input += "E " + std::to_string(p.latitude) + " " + std::to_string(p.longitude) + " " +
                     std::to_string(d.year) + " " + std::to_string(d.month) + " " + std::to_string(d.day) + "\n";
    const std::vector<std::string> lines = RunEphem(input);
    ASSERT_EQ(lines.size(), std::size(places) * days.size());

    size_t i = 0, compared = 0, nearMidnight = 0;
    double worst = 0.0;
    for (const Place& p : places) {
        for (const Day& d : days) {
            std::istringstream fields(lines[i++]);
            std::string reference[2];
            fields >> reference[0] >> reference[1];
            for (int k = 0; k < 2; ++k) {
                const int rise = k == 0 ? 1 : 0;
                SCOPED_TRACE(testing::Message() << p.name << " " << d.year << "-" << d.month << "-" << d.day
                                                << (rise ? " sunrise " : " sunset ") << reference[k]);
                double hours = -1.0;
                const int rc = RiseSet(d.year, d.month, d.day, p.latitude, p.longitude, &hours, rise, 0);
                if (reference[k] == "none") {
                    // The event falls on the day before and after but not in this UTC day: the
                    // module must say so with the code of a missing event.
                    EXPECT_EQ(rc, rise ? 1 : 2);
                    continue;
                }
                ASSERT_NE(reference[k], "up");
                ASSERT_NE(reference[k], "down");
                const double seconds = std::stod(reference[k]);
                if (seconds < 300.0 || seconds > 86100.0) {
                    // Within five minutes of midnight the day may hold the event twice or not at
                    // all by the one and by the other; only a found event is compared.
                    ++nearMidnight;
                    if (rc != 0) continue;
                    const double diff = std::fabs(std::remainder(hours * 3600.0 - seconds, 86400.0));
                    EXPECT_LT(diff, 120.0);
                    continue;
                }
                ASSERT_EQ(rc, 0);
                const double diff = std::fabs(hours * 3600.0 - seconds);
                EXPECT_LT(diff, std::fabs(p.latitude) > 60.0 ? 60.0 : 30.0);
                worst = std::max(worst, diff);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 500u);
    EXPECT_LT(nearMidnight, 20u);
    RecordProperty("worst_seconds", std::to_string(worst));
}

TEST(SolarEphem, PolarDaysAgreeWithEphemAndAreFarFromTheirEdgesAsTheModuleAnswers) {
    TempWorkDir dir;
    const struct {
        Place place;
        Day day;
    } cases[] = {
        {{"70 north", 70.0, 20.0}, {2024, 6, 25}},        {{"70 north", 70.0, 20.0}, {2024, 12, 20}},
        {{"70 north", 70.0, 20.0}, {2024, 3, 15}},        {{"70 north", 70.0, 20.0}, {2024, 9, 20}},
        {{"Svalbard", 78.22, 15.65}, {2024, 5, 10}},      {{"Svalbard", 78.22, 15.65}, {2024, 7, 20}},
        {{"Svalbard", 78.22, 15.65}, {2024, 11, 30}},     {{"Svalbard", 78.22, 15.65}, {2025, 1, 20}},
        {{"Svalbard", 78.22, 15.65}, {2024, 3, 20}},      {{"70 south", -70.0, -60.0}, {2024, 6, 21}},
        {{"70 south", -70.0, -60.0}, {2024, 12, 21}},     {{"Utqiagvik", 71.29, -156.79}, {2024, 7, 1}},
        {{"Utqiagvik", 71.29, -156.79}, {2024, 12, 25}},
    };
    std::string input;
    for (const auto& c : cases)
        input += "E " + std::to_string(c.place.latitude) + " " + std::to_string(c.place.longitude) + " " +
                 std::to_string(c.day.year) + " " + std::to_string(c.day.month) + " " + std::to_string(c.day.day) + "\n";
    const std::vector<std::string> lines = RunEphem(input);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& c = cases[i];
        std::istringstream fields(lines[i]);
        std::string reference[2];
        fields >> reference[0] >> reference[1];
        for (int k = 0; k < 2; ++k) {
            const int rise = k == 0 ? 1 : 0;
            SCOPED_TRACE(testing::Message() << c.place.name << " " << c.day.year << "-" << c.day.month << "-"
                                            << c.day.day << (rise ? " sunrise " : " sunset ") << reference[k]);
            double hours = -1.0;
            const int rc = RiseSet(c.day.year, c.day.month, c.day.day, c.place.latitude, c.place.longitude, &hours,
                                   rise, 0);
            if (reference[k] == "up") {
                EXPECT_EQ(rc, 1);
            } else if (reference[k] == "down") {
                EXPECT_EQ(rc, 2);
            } else if (reference[k] == "none") {
                EXPECT_NE(rc, 0);
            } else {
                ASSERT_EQ(rc, 0);
                EXPECT_LT(std::fabs(hours * 3600.0 - std::stod(reference[k])), 300.0);
            }
        }
    }
}

TEST(SolarEphem, NightIsWhenEphemPutsTheSunsUpperLimbBelowTheHorizon) {
    TempWorkDir dir;
    const Place places[] = {
        {"Greenwich equator", 0.0, 0.0}, {"Stockholm", 59.33, 18.07}, {"Sydney", -33.87, 151.21},
        {"New York", 40.71, -74.01},     {"Tokyo", 35.68, 139.69},    {"Honolulu", 21.31, -157.86},
        {"70 north", 70.0, 20.0},
    };
    std::mt19937_64 rng(5137);
    // Moments from 1990 to 2040.
    std::uniform_real_distribution<double> moment(631152000.0, 2208988800.0);
    struct Probe {
        const Place* place;
        double moment;
    };
    std::vector<Probe> probes;
    for (const Place& p : places)
        for (int i = 0; i < 150; ++i) probes.push_back({&p, std::floor(moment(rng))});
    std::string input;
    for (const Probe& pr : probes)
        input += "A " + std::to_string(pr.place->latitude) + " " + std::to_string(pr.place->longitude) + " " +
                 std::to_string(static_cast<long long>(pr.moment)) + "\n";
    const std::vector<std::string> lines = RunEphem(input);
    ASSERT_EQ(lines.size(), probes.size());
    size_t compared = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
        const double altitude = std::stod(lines[i]);
        // Within a quarter of a degree of the horizon the two may fall either side of it.
        if (std::fabs(altitude) < 0.25) continue;
        SCOPED_TRACE(testing::Message() << probes[i].place->name << " at " << static_cast<long long>(probes[i].moment)
                                        << ": upper limb " << altitude << " degrees above the horizon");
        EXPECT_EQ(isNightPeriod(probes[i].moment, probes[i].place->latitude, probes[i].place->longitude),
                  altitude < 0.0 ? 1 : 0);
        ++compared;
    }
    EXPECT_GT(compared, probes.size() * 9 / 10);
}
