// The Alarm block: its alarm in the alarm service, keyed by the block's uuid (so a reload finds
// the same alarm and its file), the inputs it feeds in, the outputs that mirror the alarm, and
// the block without a service, or whose service was stopped under it.
#include <gtest/gtest.h>

#include <string>

#include "core/StateMachineWorker.h"
#include "services/alarms/wAlarms.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"

using namespace vz::test;

namespace {

constexpr uint32_t kAlarmType = 502;
constexpr char kController[] = "c0a1b2c3-0000-4000-8000-0000000000c0";

int Quiet(const uint8_t*, const char*, const char*) { return 0; }

class AlarmBlock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        wAlarms_SetNotifier(Quiet);
        SilenceStdout quiet;
        ASSERT_EQ(0, wAlarms_InitializePtr("alarms", kController, "Hus", "Pannrum", &g_Alarms));
    }
    void TearDown() override {
        {
            SilenceStdout quiet;
            h.reset();
            wAlarms_DisposeGlobal();
        }
        wAlarms_SetNotifier(nullptr);
        StateMachineWorker_Dispose();
    }
    void Load(const std::string& constants) {
        SilenceStdout quiet;
        ASSERT_EQ(1, h->Load(BlockList({BlockJson(1, kAlarmType, ConstantMembers(constants))})));
    }
    wAlarm* Alarm() { return wAlarms_GetAlarm(g_Alarms, BlockUuid(1).c_str()); }
    void Pass(uint64_t advanceMS = 1000) {
        SilenceStdout quiet;
        h->AdvanceMS(advanceMS);
        h->PassAt(h->Clock().Monotonic() / 1000.0, -1);
        wAlarms_Work(g_Alarms->m_Task, h->Clock().Monotonic());
        h->PassAt(h->Clock().Monotonic() / 1000.0, -1);
    }
    std::string File() { return ReadFile("alarms/internal/" + BlockUuid(1) + ".json"); }

    std::unique_ptr<LogicHarness> h = std::make_unique<LogicHarness>();
};

TEST_F(AlarmBlock, RegistersItsAlarmWithTheConstantsAndKeepsItAcrossReloads) {
    Load(R"("Title": "Pump \"P1\"", "Description": "Stopped", "Delay": 0)");
    wAlarm* a = Alarm();
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("Pump \\\"P1\\\"", a->m_Title.text);
    EXPECT_STREQ("Uncategorized", a->m_Path.text);
    EXPECT_NE(std::string::npos, File().find("\"title\":\"Pump \\\"P1\\\"\""));  // saved when new
    h->SetBool(1, "State", 1);
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Active"));
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h->Reload());
    }
    ASSERT_NE(nullptr, Alarm());
    EXPECT_EQ(1, Alarm()->m_Active);  // from the alarm's file
    EXPECT_EQ(1u, g_Alarms->m_Alarms.count);
}

TEST_F(AlarmBlock, DelayOutputCountsDownThenTheAlarmIsActive) {
    Load(R"("Title": "T", "Delay": 5)");
    h->SetBool(1, "State", 1);
    Pass(0);
    EXPECT_EQ(5.0, h->Dec(1, "Delay"));
    EXPECT_EQ(0, h->Bool(1, "Active"));
    for (double left : {4.0, 3.0, 2.0, 1.0}) {
        Pass();
        EXPECT_EQ(left, h->Dec(1, "Delay"));
        EXPECT_EQ(0, h->Bool(1, "Active"));
    }
    Pass();
    EXPECT_EQ(0.0, h->Dec(1, "Delay"));
    EXPECT_EQ(1, h->Bool(1, "Active"));
}

TEST_F(AlarmBlock, SignAndBlockActOnChangesOnly) {
    Load(R"("Title": "T")");
    h->SetBool(1, "State", 1);
    h->SetBool(1, "Sign", 1);
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Signed"));
    h->SetBool(1, "State", 0);  // signed and back: idle
    Pass();
    EXPECT_EQ(0, h->Bool(1, "Active"));
    h->SetBool(1, "State", 1);  // a new episode; Sign still held at 1 does not sign it
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Active"));
    EXPECT_EQ(0, h->Bool(1, "Signed"));
    h->SetBool(1, "Sign", 0);
    Pass();
    h->SetBool(1, "Sign", 1);
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Signed"));
    h->SetBool(1, "Block", 1);
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Blocked"));
    EXPECT_EQ(0, h->Bool(1, "Active"));
}

TEST_F(AlarmBlock, WithoutTheServiceTheBlockStaysInert) {
    Load(R"("Title": "T")");
    ASSERT_NE(nullptr, Alarm());
    {
        SilenceStdout quiet;
        wAlarms_DisposeGlobal();
    }
    h->SetBool(1, "State", 1);
    {
        SilenceStdout quiet;
        h->PassAt(1.0, -1);
    }
    EXPECT_EQ(0, h->Bool(1, "Active"));
    // A program loaded while there is no service has no alarm.
    Load(R"("Title": "T")");
    h->SetBool(1, "State", 1);
    {
        SilenceStdout quiet;
        h->PassAt(2.0, -1);
    }
    EXPECT_EQ(0, h->Bool(1, "Active"));
}

}  // namespace
