// The points' "Update" reports on the relay network's core channel, as the relay server receives
// them: when they are due, what they carry, and nothing while there is no channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSubLayer.h"
#include "tests/devices/z2ez/Z2EZTestUtil.h"
#include "tests/network/relay/RelayNetworkTestUtil.h"

namespace {
using namespace vz::test;
using namespace vz::test::relay;

constexpr char kNetworkUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";

class Z2EZReportTest : public Z2EZTest {
  protected:
    void SetUp() override {
        Z2EZTest::SetUp();
        UseSampleHandshakeSettings();
        s_.c.Connect();
        wNetworkLayer_Registered(&s_.network);
        network_ = wNetworkLayer_CreateNetwork(&s_.network, "abc", 3, 0xFFFF, kNetworkUUID);
        ASSERT_NE(nullptr, network_);
        channel_ = wNetworkSubLayer_Listen(network_, 115, nullptr, nullptr);
        ASSERT_NE(nullptr, channel_);
        s_.Pass();
        s_.Inject(ServerPacket(3, "VNW_RESP", {0, 0, 12}, 0, "abc", 0xFFFF));
        s_.Pass();
        s_.Pass();
        s_.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, 115));
        s_.Pass();
        ASSERT_EQ(wNetworkChannel_State_Registered, channel_->m_State);
        (void)s_.Sent();
    }
    void TearDown() override {
        g_RoreRava.coreChannel = nullptr;
        Z2EZTest::TearDown();
        Args_Dispose();
    }
    // The "Update" payloads the relay server got from one device pass.
    std::vector<std::string> Updates() {
        Pass();
        s_.Pass();
        std::vector<std::string> out;
        for (const Packet& p : s_.Sent())
            if (p.method == "Update") out.emplace_back(p.payload.begin(), p.payload.end());
        return out;
    }

    Stack s_;
    wNetworkSubLayer* network_ = nullptr;
    wNetworkChannel* channel_ = nullptr;
};

TEST_F(Z2EZReportTest, ReportWaitsForTheChannelThenCarriesNamePathUnitAndValue) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32, 5, R"j({"path":"Hall \"A\"","unit":"C"})j");
    ASSERT_NE(nullptr, p);
    ComValue v = Val("I32(21)");
    (void)Z2EZ_SetValue(p, &v);
    // The test clock starts past the first marks: a report is due at once.
    ASSERT_GT(clock_.Monotonic(), Z2EZ_ReportIdleMS);
    EXPECT_TRUE(Updates().empty());  // no core channel yet
    g_RoreRava.coreChannel = channel_;
    const std::vector<std::string> first = Updates();
    ASSERT_EQ(1u, first.size());
    // Quotes in the texts stay inside their fields.
    EXPECT_EQ(R"({"name":"Lab@Hall \"A\"","unit":"C","value":"21"})", first[0]);
    EXPECT_TRUE(Updates().empty());
}

TEST_F(Z2EZReportTest, UnchangedValuesEveryTenMinutesChangedAfterFourOrFasterInHighspeed) {
    g_RoreRava.coreChannel = channel_;
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32, 5);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(1u, Updates().size());
    // The relay link would fall silent over minutes of test time: the last report is moved back
    // instead, by the time that is to have passed since it.
    const struct {
        uint64_t since;     // ms since the last report
        const char* value;  // null: unchanged
        bool highspeed;
        size_t reports;
    } cases[] = {
        {Z2EZ_ReportIdleMS - 1, nullptr, false, 0},        {Z2EZ_ReportIdleMS, nullptr, false, 1},
        {Z2EZ_ReportChangedMS - 1, "I32(1)", false, 0},    {Z2EZ_ReportChangedMS, "I32(2)", false, 1},
        {Z2EZ_ReportChangedFastMS - 1, "I32(3)", true, 0}, {Z2EZ_ReportChangedFastMS, "I32(4)", true, 1},
        {Z2EZ_ReportIdleFastMS - 1, nullptr, true, 0},     {Z2EZ_ReportIdleFastMS, nullptr, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.since) + (c.highspeed ? " highspeed" : ""));
        if (c.value) {
            ComValue v = Val(c.value);
            (void)Z2EZ_SetValue(p, &v);
        }
        clock_.Advance(10);
        p->m_LastReport = clock_.Monotonic() - c.since;
        if (c.highspeed)
            Z2EZDevice_UpdateHighspeed(g_Z2EZDevice, clock_.Monotonic());
        else
            g_Z2EZDevice->m_HighspeedTime = 0;
        EXPECT_EQ(c.reports, Updates().size());
    }
}

}  // namespace
