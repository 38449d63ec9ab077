// The spot-price service without its web service: the store it keeps, the queries the blocks
// use, the statistics it publishes, the walk's requests refused for an unset area.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/File.h"
#include "tests/services/spotprice/SpotpriceTestUtil.h"

using namespace vz::test;

namespace {

// The hour counts from local midnight of 1 January. With found false the flags stay 0, which marks
// the price as missing whatever value says.
SpotpriceServer_HourlyEntry Entry(uint64_t hour, float value, bool found) {
    SpotpriceServer_HourlyEntry e{};
    (void)DateTimeMS_SetEpoch(&e.time, kLocalMidnight + hour * kHour);
    e.value = value;
    e.flags = found ? SpotpriceServer_Flag_Found : 0;
    return e;
}

std::vector<uint64_t> Hours(const std::vector<SpotpriceServer_HourlyEntry>& v) {
    std::vector<uint64_t> out;
    // The subtraction is unsigned, so an entry before kLocalMidnight would give a huge number
    // instead of a negative hour.
    for (const auto& e : v) out.push_back((e.time.m_Epoch - kLocalMidnight) / kHour);
    return out;
}

}  // namespace

TEST(SpotpriceSort, OrdersByValueOrTimeKeepingEqualKeysAndPuttingMissingPricesLast) {
    struct Case {
        int byTime, order;
        std::vector<uint64_t> expected;  // hours after sorting
    } cases[] = {
        {0, 0, {2, 0, 3, 4, 1}},  // ascending by value; the hour without a price last
        {0, 1, {3, 4, 0, 2, 1}},  // descending; the equal prices of hours 3 and 4 keep their order
        {0, 7, {0, 2, 3, 4, 1}},  // unknown order: only the missing price moves to the end
        {1, 0, {0, 1, 2, 3, 4}},
        {1, 1, {4, 3, 2, 1, 0}},
        {1, 7, {3, 1, 0, 4, 2}},  // unknown order by time: untouched
    };
    for (const Case& c : cases) {
        // The input is deliberately in neither order: hours 3, 1, 0, 4, 2 with prices 50, none,
        // 20, 50, 10.
        std::vector<SpotpriceServer_HourlyEntry> v = {Entry(3, 50, true), Entry(1, 0, false), Entry(0, 20, true),
                                                      Entry(4, 50, true), Entry(2, 10, true)};
        // Sorting by time first gives hours 0 to 4 a known order, so the tie at 50 has one right
        // result: 3 before 4. The cases by time skip this, which is why the unknown order there
        // expects the raw input 3, 1, 0, 4, 2.
        if (c.byTime == 0) {  // by value, from time order
            SpotpriceServer_Sortvalues(v.data(), 5, 1, 0);
        }
        SpotpriceServer_Sortvalues(v.data(), static_cast<uint32_t>(v.size()), c.byTime, c.order);
        EXPECT_EQ(Hours(v), c.expected) << "byTime " << c.byTime << " order " << c.order;
    }
}

TEST(SpotpriceGlobal, HoldersKeepTheInstanceAndTheNullInstanceAnswersNothing) {
    Spotprice** global = nullptr;
    // The caller gets the address of the global pointer, not the instance, so a holder of it sees
    // the service appear or go later.
    ASSERT_EQ(Spotprice_GetGlobalInstance(&global), 0);
    EXPECT_EQ(global, &g_Spotprice);
    EXPECT_EQ(*global, nullptr);  // start-up does not make the service
    DateTimeMS t;
    (void)DateTimeMS_SetEpoch(&t, kLocalMidnight);
    float p = 1;
    SpotpriceServer_SpanStats st;
    SpotpriceServer_HourlyEntry e[2];
    // A null service is refused with a code instead of being dereferenced, and the code differs:
    // -2 for the single price, -1 for the range and the statistics.
    EXPECT_EQ(SpotpriceServer_GetValue(*global, &t, &p), -2);
    EXPECT_EQ(SpotpriceServer_Getvalues(*global, &t, e, 2), -1);
    EXPECT_EQ(SpotpriceServer_GetSpanStats(*global, &t, nullptr, &st), -1);
}

TEST_F(SpotpriceFixture, GlobalLivesWhileAHolderIsListed) {
    // Each holder is a one-element array whose slot starts with its own address. That value is
    // neither null nor the instance, so the checks below prove that the slot was overwritten.
    void* a[1] = {&a};
    void* b[1] = {&b};
    {
        CaptureStdout quiet;
        ASSERT_EQ(Spotprice_InitializeGlobal(nullptr, a), 0);
        // The second call must not make another instance; it fills b with the one that a already
        // has.
        ASSERT_EQ(Spotprice_InitializeGlobal(nullptr, b), 0);
    }
    ASSERT_NE(g_Spotprice, nullptr);
    EXPECT_EQ(a[0], g_Spotprice);
    EXPECT_EQ(b[0], g_Spotprice);
    CaptureStdout out;
    // Only a's slot is cleared, as b is still listed. Releasing the last holder destroys the
    // service and sets the global pointer back to null.
    Spotprice_DisposeGlobal(a);
    EXPECT_EQ(a[0], nullptr);
    EXPECT_NE(g_Spotprice, nullptr);
    Spotprice_DisposeGlobal(b);
    EXPECT_EQ(g_Spotprice, nullptr);
    EXPECT_NE(out.Stop().find("Spotprice_Dispose: "), std::string::npos);
}

TEST_F(SpotpriceFixture, StoreIsCreatedOnceAndLoadedAfterwards) {
    CaptureStdout out;
    // Called directly instead of through Start, because Start swallows the output that this test
    // has to read.
    ASSERT_EQ(Spotprice_InitializePtr(nullptr, &service), 0);
    EXPECT_NE(out.Text().find("CDB created on disk"), std::string::npos);
    EXPECT_TRUE(FileExists("cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb"));
    EXPECT_EQ(service->m_Store->m_StartTime, 1199059200000ull);
    EXPECT_EQ(service->m_Store->m_Interval, 3600000ull);
    EXPECT_EQ(service->m_Store->m_Type, ComValue_Type_FLOAT);
    EXPECT_STREQ(service->m_Store->m_Unit, "öre/kWh");
    Put(kLocalMidnight + 5 * kHour, 42.5f);
    // Disposing and initializing again makes the price come from the file and not from memory.
    Spotprice_DisposePtr(&service);
    ASSERT_EQ(Spotprice_InitializePtr(nullptr, &service), 0);
    EXPECT_NE(out.Stop().find("CDB loaded from disk"), std::string::npos);
    // The extra 1234 ms fall within the same hour, so the query finds the 05:00 slot.
    EXPECT_FLOAT_EQ(Price(kLocalMidnight + 5 * kHour + 1234), 42.5f);
}

TEST_F(SpotpriceFixture, QueriesCutToLocalHoursAndReportFoundPrices) {
    Start();
    Put(kLocalMidnight + 1 * kHour, 30);
    Put(kLocalMidnight + 2 * kHour, 10);
    DateTimeMS t;
    (void)DateTimeMS_SetEpoch(&t, kLocalMidnight + 2 * kHour + 59 * 60000);
    float p = 0;
    // 02:59 is cut to 02:00, and the cut time is written back into t. A caller that needs its
    // original time must keep a copy.
    ASSERT_EQ(SpotpriceServer_GetValue(service, &t, &p), 0);
    EXPECT_FLOAT_EQ(p, 10);
    EXPECT_EQ(t.m_Epoch, kLocalMidnight + 2 * kHour);
    (void)DateTimeMS_SetEpoch(&t, kLocalMidnight + 3 * kHour);
    EXPECT_EQ(SpotpriceServer_GetValue(service, &t, &p), -1);

    SpotpriceServer_HourlyEntry e[3];
    // Setting all bits beforehand shows that the query clears the found flag as well as setting
    // it: the entry for 03:00 must end up without it.
    for (auto& x : e) x.flags = 0xFF;
    (void)DateTimeMS_SetEpoch(&t, kLocalMidnight + 1 * kHour + 1800000);
    // The start 01:30 is cut to 01:00, so the three entries cover 01:00, 02:00 and 03:00.
    ASSERT_EQ(SpotpriceServer_Getvalues(service, &t, e, 3), 0);
    EXPECT_EQ(e[0].time.m_Epoch, kLocalMidnight + 1 * kHour);
    EXPECT_EQ(e[2].time.m_Epoch, kLocalMidnight + 3 * kHour);
    EXPECT_FLOAT_EQ(e[0].value, 30);
    EXPECT_FLOAT_EQ(e[1].value, 10);
    // A missing hour reads as 0, which is also a possible price; only the flag tells the two
    // apart.
    EXPECT_FLOAT_EQ(e[2].value, 0);
    EXPECT_EQ(e[0].flags & 0xC0, SpotpriceServer_Flag_Found);
    EXPECT_EQ(e[1].flags & 0xC0, SpotpriceServer_Flag_Found);
    EXPECT_EQ(e[2].flags & 0xC0, 0);
}

TEST_F(SpotpriceFixture, SpanStatisticsKeepTheEarliestTieAndRefuseEmptySpans) {
    Start();
    // Both extremes occur twice: 10 at hours 1 and 3, 70 at hours 2 and 4. The earlier hour has to
    // be reported for each.
    const float prices[] = {40, 10, 70, 10, 70, 25};
    for (int h = 0; h < 6; ++h) Put(kLocalMidnight + h * kHour, prices[h]);
    DateTimeMS a, b;
    (void)DateTimeMS_SetEpoch(&a, kLocalMidnight);
    (void)DateTimeMS_SetEpoch(&b, kLocalMidnight + 6 * kHour);
    SpotpriceServer_SpanStats s;
    ASSERT_EQ(SpotpriceServer_GetSpanStats(service, &a, &b, &s), 0);
    EXPECT_FLOAT_EQ(s.minimum, 10);
    EXPECT_EQ(s.minimumTime.m_Epoch, kLocalMidnight + 1 * kHour);
    EXPECT_FLOAT_EQ(s.maximum, 70);
    EXPECT_EQ(s.maximumTime.m_Epoch, kLocalMidnight + 2 * kHour);
    // The midpoint is halfway between the extremes, (10 + 70) / 2 = 40, while the mean is 225 / 6
    // = 37.5 over all six hours.
    EXPECT_FLOAT_EQ(s.midpoint, 40);
    EXPECT_FLOAT_EQ(s.mean, 225.0f / 6);
    // The end is exclusive; null start and end give an empty span.
    (void)DateTimeMS_SetEpoch(&b, kLocalMidnight + 1 * kHour);
    ASSERT_EQ(SpotpriceServer_GetSpanStats(service, &a, &b, &s), 0);
    EXPECT_FLOAT_EQ(s.maximum, 40);
    EXPECT_EQ(SpotpriceServer_GetSpanStats(service, nullptr, nullptr, &s), -1);
    (void)DateTimeMS_SetEpoch(&a, kLocalMidnight + 10 * kHour);
    (void)DateTimeMS_SetEpoch(&b, kLocalMidnight + 12 * kHour);
    // Hours 10 and 11 have no price, so the call fails but still writes to s: the extremes keep
    // their start values and the mean is not a number. Callers must check the result before using
    // the statistics.
    EXPECT_EQ(SpotpriceServer_GetSpanStats(service, &a, &b, &s), -1);
    EXPECT_FLOAT_EQ(s.minimum, 9999999.0f);
    EXPECT_FLOAT_EQ(s.maximum, -9999999.0f);
    EXPECT_TRUE(std::isnan(s.mean));
}

TEST_F(SpotpriceFixture, StatisticsPublishTheCurrentPriceAndTheThreeSpans) {
    Start();
    clock.SetWall(kLocalMidnight + 30 * kHour + 1200000);  // 2024-01-02 06:20 local
    Put(kLocalMidnight - 5 * kHour, 1);                   // December: outside every span
    Put(kLocalMidnight + 2 * kHour, 3);                   // yesterday: month only
    Put(kLocalMidnight + 26 * kHour, 80);                 // today, before now: today and month
    Put(kLocalMidnight + 30 * kHour, 50);                 // the current hour
    Put(kLocalMidnight + 40 * kHour, 20);                 // today, ahead
    Put(kLocalMidnight + 60 * kHour, 90);                 // tomorrow
    {
        CaptureStdout quiet;
        // Reads the clock and the store together, so both have to be set up before this call.
        Spotprice_UpdateGIOS(service);
    }
    EXPECT_FLOAT_EQ(service->m_CurrentPrice, 50);
    EXPECT_FLOAT_EQ(service->m_Today.minimum, 20);
    EXPECT_FLOAT_EQ(service->m_Today.maximum, 80);
    EXPECT_FLOAT_EQ(service->m_Ahead.minimum, 20);
    // The span ahead runs past midnight: 90 belongs to tomorrow, while today's maximum stays at
    // 80.
    EXPECT_FLOAT_EQ(service->m_Ahead.maximum, 90);
    EXPECT_EQ(service->m_Ahead.maximumTime.m_Epoch, kLocalMidnight + 60 * kHour);
    EXPECT_FLOAT_EQ(service->m_Month.minimum, 3);
    EXPECT_FLOAT_EQ(service->m_Month.maximum, 80);
    // The month ends with the current hour. The 20 at hour 40 is in the same month but still
    // ahead, and including it would give 38.25 instead of 44.33.
    EXPECT_FLOAT_EQ(service->m_Month.mean, (3 + 80 + 50) / 3.0f);
    EXPECT_EQ(service->m_Now.m_Value.type, ComValue_Type_FLOAT);
    EXPECT_FLOAT_EQ(service->m_Now.m_Value.value.f, 50);
    // An hour without a price keeps the last known one.
    clock.SetWall(kLocalMidnight + 31 * kHour);
    CaptureStdout out;
    // 07:00 has no price. The failed lookup is printed, and m_Now keeps the 50 published for 06:00
    // instead of dropping to 0.
    Spotprice_UpdateGIOS(service);
    EXPECT_NE(out.Stop().find("DovivoVE_GetValue(-3): "), std::string::npos);
    EXPECT_FLOAT_EQ(service->m_Now.m_Value.value.f, 50);
}

TEST_F(SpotpriceFixture, WalkWithoutAreaRequestsNothingAndEndsAtTheTenMinuteMark) {
    Start();
    // Hour h costs h, so a published price also tells which hour it was taken from.
    for (int h = 0; h < 48; ++h) Put(kLocalMidnight + h * kHour, static_cast<float>(h));
    CaptureStdout out;
    int steps = 0;
    while (Spotprice_Update(service) == 1 && steps < 100) ++steps;
    // Each call that returns 1 moves the walk on by one hour, giving 24 + 24 steps; the limit of
    // 100 only stops a walk that would never end.
    EXPECT_EQ(steps, 48);  // every hour of today and tomorrow was there
    // The clock stands at 01:00 local, so the next ten-minute mark is still in the same hour.
    EXPECT_EQ(service->m_NextRun.m_Epoch, kLocalMidnight + 1 * kHour + 10 * 60000);  // 01:10 local
    EXPECT_FLOAT_EQ(service->m_Now.m_Value.value.f, 1);
    // Before the next run nothing starts; a missing hour with area 0 sends no request.
    EXPECT_EQ(Spotprice_Update(service), 0);
    Spotprice_DisposePtr(&service);
    // With the file left in place, Start would load the 48 prices again and no hour would be
    // missing. The service is disposed first, so it no longer uses the file.
    ASSERT_EQ(std::remove("cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb"), 0);
    Start();
    // The new service has no next run set, so its walk starts at once. The refused request doesn't
    // end the walk: the step still returns 1.
    EXPECT_EQ(Spotprice_Update(service), 1);
    const std::string text = out.Stop();
    EXPECT_NE(text.find("Spotprice: Finished\r\n"), std::string::npos);
    EXPECT_NE(text.find("Spotprice: Invalid area (0)\r\n"), std::string::npos);
    EXPECT_NE(text.find("SpotpriceServer_PollCurrent: -1\r\n"), std::string::npos);
    EXPECT_EQ(service->m_Clients.count, 0u);
}

TEST_F(SpotpriceFixture, DiscoverAnswersTheVersion) {
    Start();
    // The method is the message's, as for every service; the body's "method" key is no method.
    struct Case {
        const char* what;
        const char* method;
        const char* body;
        bool answered;
    };
    const Case cases[] = {
        {"Discover", "Discover", "{}", true},
        {"another method", "GetList", "{}", false},
        {"a body naming Discover", "GetList", R"({"method":"Discover"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComMessage m{};
        ASSERT_EQ(0, ComMessage_Initialize(&m, 8, 16));
        ASSERT_EQ(0, ComValue_SetString(&m.method, c.method, 0));
        json_t* body = json_loads(c.body, 0, nullptr);
        json_t* data = nullptr;
        // The result is 0 whether or not the method is known; only data shows that there is an
        // answer, so it has to start as null.
        EXPECT_EQ(Spotprice_JSONMessageReceived(service, &m, body, &data), 0);
        EXPECT_EQ(c.answered, data != nullptr);
        if (data) { EXPECT_EQ(json_integer_value(json_object_get(data, "version")), 1); }
        // The test owns both references. json_decref accepts null, so the unanswered cases need no
        // branch.
        json_decref(data);
        json_decref(body);
        ComMessage_Dispose(&m);
    }
    json_t* data = nullptr;
    // A missing message and body are taken as nothing to answer, not as an error.
    EXPECT_EQ(Spotprice_JSONMessageReceived(service, nullptr, nullptr, &data), 0);
    EXPECT_EQ(nullptr, data);
}
