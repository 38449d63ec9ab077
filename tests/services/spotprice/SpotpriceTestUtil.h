#pragma once
// The spot-price service under test: a working folder, a driven clock at 2024-01-01 00:00 UTC in
// Central European time (01:00 local), the worker and the point device the service's points join.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/StateMachineWorker.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "services/spotprice/Spotprice.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

// 2024-01-01 00:00 local (CET, UTC+1).
inline constexpr uint64_t kLocalMidnight = 1704067200000ull - 3600000ull;
inline constexpr uint64_t kHour = 3600000ull;

class SpotpriceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        CaptureStdout quiet;
        ASSERT_EQ(Z2EZDevice_InitializePtr("Z2EZ", "Lab", nullptr, &g_Z2EZDevice), 0);
    }
    void TearDown() override {
        CaptureStdout quiet;
        Spotprice_DisposePtr(&service);
        Z2EZDevice_DisposeGlobal();
        StateMachineWorker_Dispose();
        unsetenv("TZ");
        tzset();
    }
    void Start() {
        CaptureStdout quiet;
        ASSERT_EQ(Spotprice_InitializePtr(nullptr, &service), 0);
        ASSERT_NE(service->m_Store, nullptr);
    }
    void Put(uint64_t wallMS, float price) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, price, 1);
        uint64_t t = wallMS;
        ASSERT_EQ(DovivoVE_SetValue(service->m_Store, &t, &v, 1), 0);
    }
    // The stored price of the hour, or -1000 when there is none.
    float Price(uint64_t wallMS) {
        DateTimeMS t;
        (void)DateTimeMS_SetEpoch(&t, wallMS);
        float p = -1000;
        return SpotpriceServer_GetValue(service, &t, &p) == 0 ? p : -1000;
    }

    TempWorkDir dir;
    TestClock clock;
    Spotprice* service = nullptr;
};

}  // namespace vz::test
