// The engine's App: its session on the cloud network, tried again with the App framework's
// back-off when it cannot be created at the start.
#include "logic/LogicsVAPP.h"

#include <gtest/gtest.h>

#include <string>

#include "core/WAllocator.h"
#include "logic/Logics.h"
#include "network/apps/Apps.h"
#include "network/servers/CloudClientNetwork.h"
#include "tests/logic/LogicsTestUtil.h"
#include "tests/network/rozo/DeviceTestUtil.h"

using namespace vz::test;

namespace {

class LogicsAppHolder : public LogicsTest {
protected:
    void SetUp() override {
        LogicsTest::SetUp();
        SilenceStdout quiet;
        ASSERT_EQ(0, Apps_InitializeGlobal());
        ASSERT_EQ(0, LogicsVAPP_Initialize());
        cloud_.m_Device = node_.Device(UUIDValue("0a1b2c3d-0000-4000-8000-000000000001"));
        g_CloudNetwork = &cloud_;
    }
    void TearDown() override {
        WAllocator_FailAfter(0);
        {
            SilenceStdout quiet;
            LogicsVAPP_Dispose();
            Apps_DisposeGlobal();
        }
        if (g_CloudNetwork == &cloud_) g_CloudNetwork = nullptr;
        LogicsTest::TearDown();
    }
    static wComSession* Session() { return g_LogicsVAPP->engine ? g_LogicsVAPP->engine->session : nullptr; }
    // One work; `failAfter` makes that allocation of it fail.
    void Work(std::string* printed = nullptr, uint64_t failAfter = 0) {
        CaptureStdout out;
        WAllocator_FailAfter(failAfter);
        LogicsVAPP_Work(nullptr, clock_.Monotonic());
        WAllocator_FailAfter(0);
        if (printed) *printed = out.Stop();
    }

    Node node_;
    CloudClientNetwork cloud_{};
};

}  // namespace

TEST_F(LogicsAppHolder, ASessionThatCannotBeCreatedAtTheStartIsTriedAgainWithBackOff) {
    // Counted on a warm start: the session's creation is the last thing a start allocates for.
    uint64_t start = 0, session = 0;
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, LogicsVAPP_Start());
        ASSERT_EQ(0, LogicsVAPP_Stop());
        WAllocator_ResetStats();
        ASSERT_EQ(0, LogicsVAPP_Start());
        start = WAllocator_GetStats().allocations;
        WAllocator_ResetStats();
        ASSERT_EQ(0, Logics_OpenSession(g_LogicsVAPP->engine, cloud_.m_Device));
        session = WAllocator_GetStats().allocations;
        ASSERT_EQ(0, LogicsVAPP_Stop());
    }
    ASSERT_GT(start, session);
    std::string printed;
    {
        CaptureStdout out;
        WAllocator_FailAfter(start - session + 1);
        EXPECT_EQ(0, LogicsVAPP_Start());
        WAllocator_FailAfter(0);
        printed = out.Stop();
    }
    ASSERT_NE(nullptr, g_LogicsVAPP->engine);
    ASSERT_EQ(nullptr, Session());
    EXPECT_NE(std::string::npos, printed.find("Failed to initialize session for Logics!")) << printed;
    // Not before the framework's first pause; then again, and a second failure doubles it.
    clock_.Advance(App_RetryPause(1) - 1);
    Work();
    EXPECT_EQ(nullptr, Session());
    clock_.Advance(1);
    Work(&printed, 1);
    EXPECT_EQ(nullptr, Session());
    EXPECT_NE(std::string::npos, printed.find("Failed to initialize session for Logics!")) << printed;
    clock_.Advance(App_RetryPause(2) - 1);
    Work();
    EXPECT_EQ(nullptr, Session());
    clock_.Advance(1);
    Work();
    ASSERT_NE(nullptr, Session());
    EXPECT_STREQ(Logics_SessionType, Session()->m_Type.text);
    // Once open, it is left alone.
    wComSession* open = Session();
    clock_.Advance(App_RetryMaxMS);
    Work();
    EXPECT_EQ(open, Session());
    EXPECT_EQ(1u, cloud_.m_Device->m_Sessions.count);
}
