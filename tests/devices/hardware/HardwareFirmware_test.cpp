// The board model with its firmware updater: boot loader heartbeats reach the updater, and while
// it erases and programs the board the model sends it nothing else.
#include <gtest/gtest.h>

#include <string>

#include "core/types/ComMessage.h"
#include "devices/hardware/Hardware.h"
#include "tests/devices/hardware/BoardTestUtil.h"
#include "tests/devices/hardware/FirmwareImage.h"

using namespace vz::test;

namespace {

constexpr uint64_t kBoardTime = 1700000000000ull;

TEST(BoardFirmware, WhileTheBoardIsProgrammedOnlyBootLoaderMessagesGoToIt) {
    BoardLink b;
    b.sim.Add(Record(kBoardTime, 3, 1, 2, "DO1", DigitalData(0)));
    b.sim.settings.saveTime = kBoardTime;
    ASSERT_EQ(b.initResult, 0);
    ASSERT_TRUE(b.RunUntilSynced());
    Hardware* hw = b.hw();
    ASSERT_NE(hw->m_Firmware, nullptr);

    Heartbeat h;  // running firmware 11, fixed target 12
    ASSERT_TRUE(WriteFile("HW/IOB4_v4_stable_stable_12.ofw", FirmwareImage().Bytes()));
    const std::string hb = h.Bytes();
    TestMessage beat(5, "Heartbeat", std::vector<uint8_t>(hb.begin(), hb.end()));
    (void)ComValue_SetString(&beat.m.sessionID, ZevediziVavevudura_SessionID, 0);
    EXPECT_EQ(Hardware_MessageReceived(hw, &beat.m, b.Now()), 0);
    EXPECT_EQ(hw->m_HWInfo.fwVersion, 11u);
    EXPECT_EQ(hw->m_Firmware->state, ZevediziVavevuduraClient_State_Starting);

    ASSERT_TRUE(b.RunUntil([&] { return hw->m_Firmware->state == ZevediziVavevuduraClient_State_Erasing; }, 1000));
    // A value due now does not go out while the board is being erased: only the erase request,
    // resent every half second.
    Peripheral* out = Hardware_GetPeripheral(hw, 0);
    ASSERT_NE(out, nullptr);
    ComValue on;
    ComValue_Clear(&on);
    on.type = ComValue_Type_BOOL;
    on.length = 1;
    on.value.boolean = 1;
    (void)Peripheral_SetValue(out, &on);
    int erases = 0;
    for (int i = 0; i < 200; ++i) {
        TestMessage next(5, nullptr, {});
        b.clock.Advance(10);
        if (Hardware_NextMessage(hw, &next.m, b.Now()) == 1) {
            ASSERT_EQ(next.m.method.type, ComValue_Type_STRING) << "a value message went out";
            EXPECT_STREQ(next.m.method.value.text, "Erase");
            ++erases;
        }
    }
    EXPECT_EQ(erases, 4);  // 2000 ms at one every 500 ms
}

}  // namespace
