// The alarm blocks. BinaryAlarm, AnalogAlarm and MoldRisk as inputs over time -> outputs; the
// Alarm block: its alarm in the alarm service, keyed by the block's uuid (so a reload finds
// the same alarm and its file), the inputs it feeds in, the outputs that mirror the alarm, and
// the block without a service, or whose service was stopped under it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "services/alarms/wAlarms.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"

using namespace vz::test;

namespace {

constexpr uint32_t kAlarmType = 502;
constexpr char kController[] = "c0a1b2c3-0000-4000-8000-0000000000c0";

// Notifier that ignores its arguments and returns 0, so an alarm raised in these tests notifies
// nobody.
int Quiet(const uint8_t*, const char*, const char*) { return 0; }

// Runs a test against a live global alarm service, g_Alarms. The harness is built with the
// fixture, before SetUp, but a program is loaded into it only after the worker and the service
// have started.
class AlarmBlock : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, yet gtest still calls TearDown.
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        wAlarms_SetNotifier(Quiet);
        SilenceStdout quiet;
        ASSERT_EQ(0, wAlarms_InitializePtr("alarms", kController, "Hus", "Pannrum", &g_Alarms));
    }
    // The harness goes first, so its block is released while the service still stands, and the
    // worker goes last because SetUp started it first. After the test that disposes of the service
    // itself, the dispose call here is the second one.
    void TearDown() override {
        {
            SilenceStdout quiet;
            h.reset();
            wAlarms_DisposeGlobal();
        }
        wAlarms_SetNotifier(nullptr);
        StateMachineWorker_Dispose();
    }
    // Takes the bare members of the block's constant object and loads one block with id 1, the id
    // that the other helpers assume. The ASSERT leaves only this helper: a failed load marks the
    // test failed but does not stop it.
    void Load(const std::string& constants) {
        SilenceStdout quiet;
        ASSERT_EQ(1, h->Load(BlockList({BlockJson(1, kAlarmType, ConstantMembers(constants))})));
    }
    // Looks the alarm up by uuid on each call, so a test need not carry a pointer across a reload.
    wAlarm* Alarm() { return wAlarms_GetAlarm(g_Alarms, BlockUuid(1).c_str()); }
    // One full round: the first pass hands the inputs to the alarm, the service then works on it,
    // and the second pass, at the same clock time, brings the result to the outputs. With a single
    // pass the outputs would lag a round behind.
    void Pass(uint64_t advanceMS = 1000) {
        SilenceStdout quiet;
        h->AdvanceMS(advanceMS);
        h->PassAt(h->Clock().Monotonic() / 1000.0, -1);
        // The service takes the clock in milliseconds, whereas PassAt takes seconds, hence the
        // division by 1000 around it.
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
    // The title keeps the backslashes before its quotes, so the same escaped text is expected in
    // the saved JSON file.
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
    // Still one alarm: the reload found the existing one by uuid instead of adding a second.
    EXPECT_EQ(1u, g_Alarms->m_Alarms.count);
}

TEST_F(AlarmBlock, DelayOutputCountsDownThenTheAlarmIsActive) {
    Load(R"("Title": "T", "Delay": 5)");
    h->SetBool(1, "State", 1);
    // A round without any time passing: the countdown starts at the full 5 seconds.
    Pass(0);
    EXPECT_EQ(5.0, h->Dec(1, "Delay"));
    EXPECT_EQ(0, h->Bool(1, "Active"));
    for (double left : {4.0, 3.0, 2.0, 1.0}) {
        Pass();
        EXPECT_EQ(left, h->Dec(1, "Delay"));
        EXPECT_EQ(0, h->Bool(1, "Active"));
    }
    // The fifth second since the countdown began: 5 x 1000 ms use up the Delay of 5.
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
    // Sign has to be seen at 0 by a pass before the next 1 counts as a change.
    h->SetBool(1, "Sign", 0);
    Pass();
    h->SetBool(1, "Sign", 1);
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Signed"));
    h->SetBool(1, "Block", 1);
    Pass();
    EXPECT_EQ(1, h->Bool(1, "Blocked"));
    // State is still 1 here, so it is the blocking that takes Active down.
    EXPECT_EQ(0, h->Bool(1, "Active"));
}

TEST_F(AlarmBlock, WithoutTheServiceTheBlockStaysInert) {
    Load(R"("Title": "T")");
    // Makes sure the block really holds an alarm before the service is taken away from under it.
    ASSERT_NE(nullptr, Alarm());
    {
        SilenceStdout quiet;
        wAlarms_DisposeGlobal();
    }
    h->SetBool(1, "State", 1);
    {
        SilenceStdout quiet;
        // Calls PassAt directly, because the fixture's Pass reads g_Alarms->m_Task and so needs a
        // live service.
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

// ---- the local alarm blocks ----

constexpr uint32_t kBinaryAlarm = 305;
constexpr uint32_t kAnalogAlarm = 1303;
constexpr uint32_t kMoldRisk = 1304;

// Runs one pass at an explicit time in seconds, which lets the tables below choose their own
// times.
void PassQuiet(LogicHarness& h, double now) {
    SilenceStdout quiet;
    h.PassAt(now, -1);
}

// The window opens at 0 and lasts 10 seconds, so the timer reads 9 at time 1. The rising edges at
// 1, 3 and 5 make three, which latches with 5 seconds left. From then on Status stays 1 with the
// input at 0, and timer and counter read the same at 6 and at 20. Reset clears all four outputs.
TEST(BinaryAlarmBlock, EdgesWithinOneWindowLatchUntilReset) {
    LogicHarness h;
    LoadOne(h, kBinaryAlarm, ConstantMembers(R"("LatchTime": 10, "LatchCount": 3)"));
    struct Step {
        double now;
        int input, reset;
        uint8_t status, latch;
        double timer, counter;
    } steps[] = {
        {0, 0, kUnwired, 0, 0, 10, 0},  // opens the window only
        {1, 1, kUnwired, 1, 0, 9, 1},   {2, 0, kUnwired, 0, 0, 8, 1},  {3, 1, kUnwired, 1, 0, 7, 2},
        {4, 0, kUnwired, 0, 0, 6, 2},   {5, 1, kUnwired, 1, 1, 5, 3},  {6, 0, kUnwired, 1, 1, 10, 4},
        {20, 0, kUnwired, 1, 1, 10, 4}, {21, 0, 1, 0, 0, 0, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.now);
        FeedBool(h, 1, "Input", st.input);
        FeedBool(h, 1, "Reset", st.reset);
        PassQuiet(h, st.now);
        EXPECT_EQ(st.status, h.Bool(1, "Status"));
        EXPECT_EQ(st.latch, h.Bool(1, "Latch"));
        EXPECT_EQ(st.timer, h.Dec(1, "LatchTimer"));
        EXPECT_EQ(st.counter, h.Dec(1, "LatchCounter"));
    }
}

TEST(BinaryAlarmBlock, EdgesInASpentWindowDoNotCountAndNoTimeCountsForever) {
    {
        LogicHarness h;
        LoadOne(h, kBinaryAlarm, ConstantMembers(R"("LatchTime": 10, "LatchCount": 2)"));
        // The edges at 1 and 11 are ten seconds apart, but the window opened at 0 is spent by the
        // pass at 10, so the second edge starts over at a count of 1.
        const std::vector<std::pair<double, int>> feed = {{0, 0}, {1, 1}, {2, 0}, {10, 0}, {11, 1}};
        for (auto [now, in] : feed) {
            h.SetBool(1, "Input", static_cast<uint8_t>(in));
            PassQuiet(h, now);
        }
        EXPECT_EQ(0, h.Bool(1, "Latch"));  // one edge per window
        EXPECT_EQ(1.0, h.Dec(1, "LatchCounter"));
    }
    LogicHarness h;
    LoadOne(h, kBinaryAlarm, ConstantMembers(R"("LatchCount": 3)"));
    // Without LatchTime, the rising edges at 1000, 3000 and 5000 seconds still add up to the three
    // needed.
    for (int i = 0; i < 6; ++i) {
        h.SetBool(1, "Input", static_cast<uint8_t>(i % 2));
        PassQuiet(h, 1000.0 * i);
    }
    EXPECT_EQ(1, h.Bool(1, "Latch"));
    EXPECT_EQ(0.0, h.Dec(1, "LatchTimer"));
}

// The status turns on one pass after the input reaches 20, so the first 20 still expects 0. It
// then holds down to 18.5 and goes off at 18, which is Reference 20 minus Differential 2.
TEST(AnalogAlarmBlock, HighAlarmWithHysteresis) {
    LogicHarness h;
    LoadOne(h, kAnalogAlarm, ConstantMembers(R"("Type": 0, "Reference": 20, "Differential": 2)"));
    struct Step {
        double input;
        uint8_t status;
    } steps[] = {{19.9, 0}, {20, 0}, {20, 1}, {19, 1}, {18.5, 1}, {18, 0}, {25, 0}, {25, 1}};
    double now = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(now);
        h.SetDec(1, "Input", st.input);
        PassQuiet(h, now++);
        EXPECT_EQ(st.status, h.Bool(1, "Status"));
    }
    h.SetBool(1, "Disable", 1);
    PassQuiet(h, now);
    EXPECT_EQ(0, h.Bool(1, "Status"));
}

// The countdown from 30 is down to 1 at 29 when an input of 6, above the reference of 5, breaks
// the condition. It starts again in full at 30, so the alarm comes at 60 and not at 30.
TEST(AnalogAlarmBlock, LowAlarmDelayCountsDownAndRestartsWhenTheConditionBreaks) {
    LogicHarness h;
    LoadOne(h, kAnalogAlarm, ConstantMembers(R"("Type": 1, "Reference": 5, "DelayTime": 30)"));
    struct Step {
        double now, input;
        uint8_t status;
        double timeToAlarm;
    } steps[] = {{0, 4, 0, 30}, {10, 4, 0, 20}, {29, 4, 0, 1}, {29.5, 6, 0, 0},
                 {30, 4, 0, 30}, {59, 4, 0, 1}, {60, 4, 1, 0}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.now);
        h.SetDec(1, "Input", st.input);
        PassQuiet(h, st.now);
        EXPECT_EQ(st.status, h.Bool(1, "Status"));
        EXPECT_EQ(st.timeToAlarm, h.Dec(1, "TimeToAlarm"));
    }
    // A wired reference replaces the constant: 4 is no longer at or below 3.
    h.SetDec(1, "Reference", 2);
    // The shift adds to the wired reference: 2 + 1 = 3.
    h.SetDec(1, "ReferenceShift", 1);
    PassQuiet(h, 61);
    EXPECT_EQ(0, h.Bool(1, "Status"));
}

TEST(MoldRiskBlock, StatusFollowsTheThresholdWithTheRiskModelAtZero) {
    struct Case {
        // With the risk at 0, a threshold of -1 is exceeded at once, while the default threshold
        // is not.
        const char* constants;
        uint8_t status;
    } cases[] = {{R"("TrigThreshold": -1)", 1}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicHarness h;
        LoadOne(h, kMoldRisk, ConstantMembers(c.constants));
        h.SetDec(1, "Temperature", 25);
        h.SetDec(1, "Humidity", 90);
        PassQuiet(h, 0);
        EXPECT_EQ(0, h.Bool(1, "Alarm"));  // the first pass only notes the time
        std::string printed;
        {
            CaptureStdout out;
            h.PassAt(1, -1);
            printed = out.Stop();
        }
        // The output is asked for as "AnyName" here and as "Alarm" in the other checks, and must
        // give the status under both.
        EXPECT_EQ(c.status, h.Bool(1, "AnyName"));
        EXPECT_EQ(c.status ? "ALARM ON: 0.00\r\n" : "", printed);
        EXPECT_EQ(0.0, h.Dec(1, "Cumulative"));
        // Reset takes the alarm down even in the case where the risk of 0 still lies above the
        // threshold of -1.
        h.SetBool(1, "Reset", 1);
        PassQuiet(h, 2);
        EXPECT_EQ(0, h.Bool(1, "Alarm"));
    }
}

}  // namespace
