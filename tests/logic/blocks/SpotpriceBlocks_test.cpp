// The spot-price blocks Spotprice and SpotpriceDisplacement over a spot-price service made in the
// test (start-up makes none): the figures of each mode, spans given as times, the position of the
// current price, and the outputs without a service.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "core/StateMachineWorker.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "services/spotprice/Spotprice.h"
#include "tests/logic/blocks/BlockTestUtil.h"

using namespace vz::test;

namespace {

constexpr uint32_t kSpotprice = 1401;
constexpr uint32_t kDisplacement = 1402;
// 2024-01-10 00:00 local time (CET).
constexpr uint64_t kDay = 1704841200000ull;
constexpr uint64_t kHour = 3600000ull;
constexpr double kDaySeconds = kDay / 1000.0;

class SpotpriceBlocks : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        h.SetWallTime(kDay + 10 * kHour + 15 * 60000);  // 10:15 local
    }
    void TearDown() override {
        h.Unload();
        StopService();
        unsetenv("TZ");
        tzset();
    }
    // Today (the 10th) costs 10 + h öre an hour except a dear 18:00 (95) and a cheap 03:00 (2);
    // tomorrow 50 all day except 04:00 (1); earlier this month 120 at 01:00 on the 2nd.
    void StartService() {
        SilenceStdout quiet;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Z2EZDevice_InitializePtr("Z2EZ", "Lab", nullptr, &g_Z2EZDevice), 0);
        ASSERT_EQ(Spotprice_InitializeGlobal(nullptr, holder), 0);
        for (int i = 0; i < 24; ++i) Put(kDay + i * kHour, i == 18 ? 95.0f : i == 3 ? 2.0f : 10.0f + i);
        for (int i = 0; i < 24; ++i) Put(kDay + (24 + i) * kHour, i == 4 ? 1.0f : 50.0f);
        Put(kDay - 8 * 24 * kHour + kHour, 120);
        Spotprice_UpdateGIOS(g_Spotprice);
    }
    void StopService() {
        SilenceStdout quiet;
        Spotprice_DisposeGlobal(holder);
        Z2EZDevice_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    void Put(uint64_t t, float price) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, price, 1);
        ASSERT_EQ(DovivoVE_SetValue(g_Spotprice->m_Store, &t, &v, 1), 0);
    }
    void Run() { h.PassAt(1.0, 1); }

    LogicHarness h;
    void* holder[1] = {nullptr};
};

}  // namespace

TEST_F(SpotpriceBlocks, WithoutTheServiceOutputsAreClearedAndErrorIsSet) {
    SilenceStdout quiet;
    ASSERT_EQ(h.Load(BlockList({BlockJson(1, kSpotprice, ConstantMembers("\"Type\": 1")), BlockJson(2, kDisplacement)})), 2);
    ExpectExactlyThesePorts(h.Block(1), {{"DEC", "Type", true}, {"DEC", "StartTime", true}, {"DEC", "EndTime", true},
                                         {"DEC", "Price", false}, {"DEC", "Time", false},
                                         {"DEC", "TimeToPrice", false}, {"BOOL", "Error", false}});
    ExpectExactlyThesePorts(h.Block(2), {{"DEC", "Lower", false}, {"DEC", "Higher", false}, {"DEC", "Value", false},
                                         {"BOOL", "Error", false}});
    h.SetDec(1, "StartTime", kDaySeconds);
    h.SetDec(1, "EndTime", kDaySeconds + 86400);
    Run();
    for (const char* out : {"Price", "Time", "TimeToPrice"}) EXPECT_EQ(h.Dec(1, out), 0) << out;
    EXPECT_EQ(h.Bool(1, "Error"), 1);
    for (const char* out : {"Lower", "Higher", "Value"}) EXPECT_EQ(h.Dec(2, out), 0) << out;
    EXPECT_EQ(h.Bool(2, "Error"), 1);

    // A service made after the blocks were loaded is found on the next run.
    StartService();
    Run();
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    EXPECT_FLOAT_EQ(h.Dec(1, "Price"), 2);  // span minimum, 03:00 today
    EXPECT_EQ(h.Bool(2, "Error"), 0);
}

TEST_F(SpotpriceBlocks, EachTypeGivesItsFigureAndTheHourOfMinimaAndMaxima) {
    StartService();
    LoadOne(h, kSpotprice);
    const double now = (kDay + 10 * kHour + 15 * 60000) / 1000.0;
    struct Case {
        std::optional<double> type;  // nullopt: unwired (the constant, 0)
        double price;
        std::optional<int64_t> hour;  // hours after today 00:00 of the figure, when it has a time
    } cases[] = {
        {std::nullopt, 20, std::nullopt},  // current price, 10:00
        {1, 1, 28},                        // ahead minimum: 04:00 tomorrow
        {2, 48, std::nullopt},             // ahead midpoint (1 + 95) / 2
        {4, 95, 18},                       // ahead maximum
        {5, 2, 3},                         // today
        {6, 48.5, std::nullopt},
        {8, 95, 18},
        {9, 1, 28},                        // as 1
        {12, 95, 18},                      // as 4
        {13, 2, 3},                        // month: today's 03:00 is below the 120 of the 2nd
        {16, 120, -8 * 24 + 1},
        {17, 20, std::nullopt},            // out of range counts as 0
        {-1, 20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type ? *c.type : -100);
        FeedDec(h, 1, "Type", c.type);
        Run();
        EXPECT_EQ(h.Bool(1, "Error"), 0);
        EXPECT_FLOAT_EQ(h.Dec(1, "Price"), c.price);
        if (c.hour) {
            const double t = (static_cast<double>(kDay) + static_cast<double>(*c.hour) * kHour) / 1000.0;
            EXPECT_DOUBLE_EQ(h.Dec(1, "Time"), t);
            EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToPrice"), t - now);
        } else {
            EXPECT_EQ(h.Dec(1, "Time"), 0);
            EXPECT_EQ(h.Dec(1, "TimeToPrice"), 0);
        }
    }
    // The mean of today: (sum of 10 + h over 22 hours, plus 2 and 95) / 24, read live.
    h.SetDec(1, "Type", 7);
    Run();
    double sum = 97;
    for (int i = 0; i < 24; ++i) sum += (i == 3 || i == 18) ? 0 : 10 + i;
    EXPECT_NEAR(h.Dec(1, "Price"), sum / 24, 1e-4);
    g_Spotprice->m_Today.mean = 33;
    Run();
    EXPECT_FLOAT_EQ(h.Dec(1, "Price"), 33);
}

TEST_F(SpotpriceBlocks, SpansGivenAsTimesAreCutToHoursAndReadOnce) {
    StartService();
    LoadOne(h, kSpotprice);
    struct Case {
        double type;
        double start, end;  // hours after today 00:00, the start with 20 minutes more
        double price;
        uint8_t error;
        double timeHour;  // -1: no time
    } cases[] = {
        {0, 2, 6, 12, 0, -1},      // the start hour's price
        {1, 2, 6, 2, 0, 3},        // minimum
        {2, 2, 6, 8.5, 0, -1},     // (2 + 15) / 2
        {3, 4, 6, 14.5, 0, -1},    // mean of 14 and 15
        {4, 17, 30, 95, 0, 18},    // maximum across midnight
        {5, 2, 6, 0, 1, -1},       // no such span figure
        {1, 60, 70, 0, 1, -1},     // no price in the span
        {1, 6, 6, 0, 1, -1},       // empty span
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        h.SetDec(1, "Type", c.type);
        h.SetDec(1, "StartTime", kDaySeconds + c.start * 3600 + 1200);
        h.SetDec(1, "EndTime", kDaySeconds + c.end * 3600);
        Run();
        EXPECT_FLOAT_EQ(h.Dec(1, "Price"), c.price);
        EXPECT_EQ(h.Bool(1, "Error"), c.error);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Time"), c.timeHour < 0 ? 0 : kDaySeconds + c.timeHour * 3600);
    }
    // An unchanged span is not scanned again: a price written later shows once the span moves.
    h.SetDec(1, "Type", 4);
    h.SetDec(1, "StartTime", kDaySeconds + 2 * 3600);
    h.SetDec(1, "EndTime", kDaySeconds + 6 * 3600);
    Run();
    EXPECT_FLOAT_EQ(h.Dec(1, "Price"), 15);
    Put(kDay + 5 * kHour, 70);
    Run();
    EXPECT_FLOAT_EQ(h.Dec(1, "Price"), 15);
    h.SetDec(1, "EndTime", kDaySeconds + 7 * 3600);
    Run();
    EXPECT_FLOAT_EQ(h.Dec(1, "Price"), 70);
}

TEST_F(SpotpriceBlocks, DisplacementPlacesTheCurrentPriceBetweenCheapestAndDearest) {
    StartService();
    LoadOne(h, kDisplacement);
    // Cheapest of today and ahead: 1 (tomorrow 04:00); dearest: 95.
    struct Case {
        float current;
        double lower, higher, value;
    } cases[] = {
        {1, 0, 100, 100},
        {48, 0, 0, 0},
        {95, 100, 0, -100},
        {24.5f, 0, 50, 50},
        {71.5f, 50, 0, -50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        g_Spotprice->m_CurrentPrice = c.current;
        Run();
        EXPECT_EQ(h.Bool(1, "Error"), 0);
        EXPECT_NEAR(h.Dec(1, "Lower"), c.lower, 1e-4);
        EXPECT_NEAR(h.Dec(1, "Higher"), c.higher, 1e-4);
        EXPECT_NEAR(h.Dec(1, "Value"), c.value, 1e-4);
    }
    // A flat day, or no prices at all, gives no position.
    for (float today : {40.0f, 9999999.0f}) {
        g_Spotprice->m_Today.minimum = today;
        g_Spotprice->m_Today.maximum = today == 40 ? 40 : -9999999.0f;
        g_Spotprice->m_Ahead.minimum = today == 40 ? 1 : 9999999.0f;
        g_Spotprice->m_Ahead.maximum = today == 40 ? 95 : -9999999.0f;
        g_Spotprice->m_CurrentPrice = 30;
        Run();
        EXPECT_EQ(h.Dec(1, "Value"), 0);
        EXPECT_EQ(h.Dec(1, "Lower"), 0);
        EXPECT_EQ(h.Dec(1, "Higher"), 0);
        EXPECT_EQ(h.Bool(1, "Error"), 0);
    }
}

// ---- SpotpriceSelector ----

namespace {

constexpr uint32_t kSelector = 1403;

std::string Map(const char* marks) { return std::string(marks) + std::string(24 - std::strlen(marks), '0'); }

}  // namespace

TEST_F(SpotpriceBlocks, SelectorWithoutTheServiceShowsQuestionMarksAndError) {
    SilenceStdout quiet;
    ASSERT_EQ(h.Load(BlockList({BlockJson(1, kSelector, ConstantMembers("\"DefaultState\": true"))})), 1);
    ExpectExactlyThesePorts(h.Block(1), {{"DEC", "Hours", true}, {"DEC", "Time", true}, {"BOOL", "Output", false},
                                         {"DEC", "NextOn", false}, {"DEC", "NextOff", false},
                                         {"DEC", "TimeToNextOn", false}, {"DEC", "TimeToNextOff", false},
                                         {"STRING", "MapToday", false}, {"STRING", "MapTomorrow", false},
                                         {"BOOL", "Error", false}});
    EXPECT_EQ(h.String(1, "MapToday"), "");
    Run();
    EXPECT_EQ(h.Bool(1, "Output"), 0) << "the default state is for a run with prices";
    for (const char* out : {"NextOn", "NextOff", "TimeToNextOn", "TimeToNextOff"}) EXPECT_EQ(h.Dec(1, out), 0) << out;
    EXPECT_EQ(h.String(1, "MapToday"), std::string(24, '?'));
    EXPECT_EQ(h.String(1, "MapTomorrow"), std::string(24, '?'));
    EXPECT_EQ(h.Bool(1, "Error"), 1);

    // A service made later is found on the next run.
    StartService();
    Run();
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    EXPECT_EQ(h.String(1, "MapToday"), Map("11111"));
}

TEST_F(SpotpriceBlocks, SelectorPicksTheCheapestHoursAndGivesTheNextSwitchingTimes) {
    StartService();
    LoadOne(h, kSelector);
    const double t = (kDay + 10 * kHour + 15 * 60000) / 1000.0;  // 10:15 today
    Run();
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    // Today: 03:00 (2), then 00:00 to 02:00 and 04:00 (10 + h). Tomorrow: 04:00 (1), then the
    // earliest of the hours at 50.
    EXPECT_EQ(h.String(1, "MapToday"), Map("11111"));
    EXPECT_EQ(h.String(1, "MapTomorrow"), Map("11111"));
    // 10:00 is not selected; the next selected hour is tomorrow 00:00.
    EXPECT_EQ(h.Bool(1, "Output"), 0);
    EXPECT_DOUBLE_EQ(h.Dec(1, "NextOn"), kDaySeconds + 86400);
    EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToNextOn"), kDaySeconds + 86400 - t);
    EXPECT_DOUBLE_EQ(h.Dec(1, "NextOff"), kDaySeconds + 10 * 3600);
    EXPECT_EQ(h.Dec(1, "TimeToNextOff"), 0);

    struct Case {
        double hours, at;  // at: hours after today 00:00
        std::string today;
        uint8_t output;
        double nextOn, toOn, nextOff, toOff;  // hours after today 00:00 / seconds
    } cases[] = {
        {5, 3.5, Map("11111"), 1, 3, 0, 5, 5400},
        {2.9, 3.5, Map("1001"), 1, 3, 0, 4, 1800},   // 2 hours
        {2.9, 1.25, Map("1001"), 0, 3, 6300, 1, 0},  // the current hour is not selected
        {30, 3.5, std::string(24, '1'), 1, 3, 0, 0, 0},  // every priced hour of both days: never off
        {0, 3.5, Map(""), 0, 0, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hours) + " at " + std::to_string(c.at));
        h.SetDec(1, "Hours", c.hours);
        h.SetDec(1, "Time", kDaySeconds + c.at * 3600);
        Run();
        EXPECT_EQ(h.String(1, "MapToday"), c.today);
        EXPECT_EQ(h.Bool(1, "Output"), c.output);
        EXPECT_DOUBLE_EQ(h.Dec(1, "NextOn"), c.toOn == 0 && c.output == 0 ? 0 : kDaySeconds + c.nextOn * 3600);
        EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToNextOn"), c.toOn);
        EXPECT_DOUBLE_EQ(h.Dec(1, "NextOff"), c.nextOff == 0 ? 0 : kDaySeconds + c.nextOff * 3600);
        EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToNextOff"), c.toOff);
    }

    // A day with all its prices is not read again: a price changed in the store later does not
    // move the selection.
    h.SetDec(1, "Hours", 5);
    h.SetDec(1, "Time", kDaySeconds + 3.5 * 3600);
    Run();
    Put(kDay + 20 * kHour, 0);
    Run();
    EXPECT_EQ(h.String(1, "MapToday"), Map("11111"));
}

TEST_F(SpotpriceBlocks, SelectorHoursWithoutPricesAreNeverSelectedAndAFailedStoreKeepsTheMarks) {
    StartService();
    LoadOne(h, kSelector, ConstantMembers("\"Hours\": 24, \"DefaultState\": true"));
    // Tomorrow 10:15: its day after has no prices.
    const double tomorrow = kDaySeconds + 86400;
    h.SetDec(1, "Time", tomorrow + 10.25 * 3600);
    Run();
    EXPECT_EQ(h.String(1, "MapToday"), std::string(24, '1'));
    EXPECT_EQ(h.String(1, "MapTomorrow"), std::string(24, '?'));
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    EXPECT_DOUBLE_EQ(h.Dec(1, "NextOn"), tomorrow + 10 * 3600);
    EXPECT_DOUBLE_EQ(h.Dec(1, "NextOff"), tomorrow + 86400) << "the first hour without a price";
    EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToNextOff"), 86400 - 10.25 * 3600);
    // A day with missing prices is read again on every run: a price published later shows.
    Put(kDay + (48 + 5) * kHour, 7);
    Run();
    EXPECT_EQ(h.String(1, "MapTomorrow"), std::string(5, '?') + "1" + std::string(18, '?'));
    EXPECT_DOUBLE_EQ(h.Dec(1, "NextOff"), tomorrow + 86400);

    // The store cannot be read: the maps say so, the last marks still give the outputs.
    DovivoVE* store = g_Spotprice->m_Store;
    g_Spotprice->m_Store = nullptr;
    h.SetDec(1, "Time", tomorrow + 12.5 * 3600);
    Run();
    g_Spotprice->m_Store = store;
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    EXPECT_EQ(h.String(1, "MapToday"), std::string(24, '1')) << "a complete day needs no store";
    EXPECT_EQ(h.String(1, "MapTomorrow"), std::string(24, '!'));
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    EXPECT_DOUBLE_EQ(h.Dec(1, "NextOn"), tomorrow + 12 * 3600);
}
