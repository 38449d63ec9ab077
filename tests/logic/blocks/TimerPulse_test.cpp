// The timer and pulse blocks Timer, Pulser, PWM and MinOnMinOff, run through the logic harness:
// inputs over engine time (wall time for MinOnMinOff) against exact outputs, stored values and
// printed texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logic/LogicsBlock.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::BlockList;
using vz::test::CaptureStdout;
using vz::test::ConstantMembers;
using vz::test::FeedBool;
using vz::test::kUnwired;
using vz::test::LogicHarness;
using vz::test::SilenceStdout;

namespace {

// Type numbers of the four blocks. BlockJson puts them into each program, so they must match the
// numbers the loader knows.
constexpr uint32_t kTimer = 601;
constexpr uint32_t kPulser = 602;
constexpr uint32_t kPWM = 606;
constexpr uint32_t kMinOnMinOff = 614;

// Short alias that keeps the step tables readable; FeedBool takes it as "leave this input
// unwired".
constexpr int U = kUnwired;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The guard stays alive until Load has returned its count, so the lines printed by the load are
// swallowed and the caller still gets the number of blocks.
int LoadQuiet(LogicHarness& h, const std::string& json) {
    SilenceStdout quiet;
    return h.Load(json);
}

int ReloadQuiet(LogicHarness& h) {
    SilenceStdout quiet;
    return h.Reload();
}

// ---- Timer ----

struct TimerStep {
    // Engine time in seconds, handed to PassAt as it stands, so the rows must be in rising order.
    double now;
    int enabled;  // byte, or U
    int reset;    // byte, or U
    int active;
    double time;
};

// The number goes into the "Type" constant and chooses the timer's mode; the delay is 5 s in every
// case, which RunTimer sets.
struct TimerCase {
    const char* what;
    int type;
    std::vector<TimerStep> steps;
};

// Runs one case on a block of its own. A failed load leaves only this function, so the cases after
// it still run. Time is compared exactly, which works because the tables use whole and half
// seconds that a double holds without rounding.
void RunTimer(const TimerCase& c) {
    SCOPED_TRACE(c.what);
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kTimer, ConstantMembers("\"Type\": " + std::to_string(c.type) +
                                                                            ", \"Time\": 5"))})),
              1);
    for (const TimerStep& s : c.steps) {
        SCOPED_TRACE(testing::Message() << "now " << s.now);
        FeedBool(h, 1, "Enabled", s.enabled);
        FeedBool(h, 1, "Reset", s.reset);
        h.PassAt(s.now, -1);
        EXPECT_EQ(h.Bool(1, "Active"), s.active);
        EXPECT_EQ(h.Dec(1, "Time"), s.time);
    }
}

}  // namespace

// Columns are now, Enabled, Reset, Active, Time. Unwired, the pulse starts at 100 and again at
// 101, so it ends at 106: that pass still shows Active with 0 left, and 106.5 is the first one
// off. In the second case the trigger returning at 102 moves the end to 107. Holding it does not
// start another pulse; the trigger must be seen off first, as at 121, before 123 can start one.
TEST(Timer, RetriggerablePulse) {
    const TimerCase cases[] = {
        {"an unwired trigger gives one pulse after creation, restarted once by the second pass",
         1,
         {{100, U, U, 1, 5},
          {101, U, U, 1, 5},
          {103, U, U, 1, 3},
          {106, U, U, 1, 0},
          {106.5, U, U, 0, 0},
          {200, U, U, 0, 0},
          {5000, U, U, 0, 0}}},
        {"a trigger going off and on again within the pulse starts it again; off after it ends rearms",
         1,
         {{100, 1, 0, 1, 5},
          {101, 0, 0, 1, 4},
          {102, 1, 0, 1, 5},
          {103, 1, 0, 1, 4},
          {107, 1, 0, 1, 0},
          {107.5, 1, 0, 0, 0},
          {120, 1, 0, 0, 0},
          {121, 0, 0, 0, 0},
          {122, 0, 0, 0, 5},
          {123, 1, 0, 1, 5}}},
        {"Reset stops the pulse, and only Reset and trigger both off arm it again",
         1,
         {{100, 1, 0, 1, 5},
          {101, 0, 1, 0, 5},
          {102, 1, 0, 0, 5},
          {103, 0, 1, 0, 5},
          {104, 1, 1, 0, 5},
          {105, 0, 0, 0, 5},
          {106, 1, 0, 1, 5}}},
    };
    for (const TimerCase& c : cases) RunTimer(c);
}

// The end must be passed, not just reached: a trigger at 101 gives 0 left at 106 and Active at
// 106.5. In the Reset case 103 stops the delay, 104 starts it anew because Reset is not read while
// idle, 105 stops it again, and 106 starts the one that runs out after 111. In mode 3 the delay
// runs on without its trigger, and the output then stays until Reset.
TEST(Timer, OnDelayAndLatchingOnDelay) {
    const TimerCase cases[] = {
        {"mode 2 switches on T after the trigger and off with it",
         2,
         {{100, 0, U, 0, 5},
          {101, 1, U, 0, 5},
          {103, 1, U, 0, 3},
          {106, 1, U, 0, 0},
          {106.5, 1, U, 1, 0},
          {150, 1, U, 1, 0},
          {151, 0, U, 0, 0},
          {152, 0, U, 0, 5}}},
        {"mode 2: a trigger shorter than T gives nothing, the next one times from its own start",
         2,
         {{100, 1, U, 0, 5}, {103, 0, U, 0, 0}, {104, 1, U, 0, 5}, {108, 1, U, 0, 1}, {109.5, 1, U, 1, 0}}},
        {"mode 2: Reset stops the delay; while not running it is not read",
         2,
         {{100, 1, 0, 0, 5}, {103, 1, 1, 0, 5}, {104, 1, 1, 0, 5}, {105, 1, 1, 0, 5}, {106, 1, 0, 0, 5},
          {108, 1, 0, 0, 3}, {111.5, 1, 0, 1, 0}}},
        {"mode 3: a trigger of one pass switches on after T and holds until Reset",
         3,
         {{100, 1, 0, 0, 5},
          {101, 0, 0, 0, 4},
          {104, 0, 0, 0, 1},
          {105.5, 0, 0, 1, 0},
          {300, 0, 0, 1, 0},
          {301, 1, 0, 1, 0},
          {302, 0, 1, 0, 5},
          {303, 0, 0, 0, 5},
          {304, 0, 0, 0, 5}}},
    };
    for (const TimerCase& c : cases) RunTimer(c);
}

// The end is counted from the last pass that saw the trigger on: on at 150 and off at 151 leaves 4
// s. The trigger at 153 moves the end to 158, and that very pass is already off, while the pulse
// of mode 1 is still on when it has 0 left. Reset beats the trigger only while it is held; at 103
// the trigger switches on again.
TEST(Timer, OffDelay) {
    const TimerCase cases[] = {
        {"on with the trigger, off T after its last pass; a trigger that stays on keeps Time at T",
         4,
         {{100, 0, 0, 0, 5},
          {101, 1, 0, 1, 5},
          {150, 1, 0, 1, 5},
          {151, 0, 0, 1, 4},
          {153, 1, 0, 1, 5},
          {154, 0, 0, 1, 4},
          {157.5, 0, 0, 1, 0.5},
          {158, 0, 0, 0, 0},
          {160, 0, 0, 0, 0},
          {161, 1, 0, 1, 5}}},
        {"Reset switches off at once, even with the trigger on",
         4,
         {{100, 1, 0, 1, 5}, {101, 1, 1, 0, 5}, {102, 1, 1, 0, 5}, {103, 1, 0, 1, 5}, {104, 0, 1, 0, 5},
          {105, 0, 0, 0, 5}}},
    };
    for (const TimerCase& c : cases) RunTimer(c);
}

// Mode 5 does not restart: the trigger at 104 finds 2 s left of the 5 begun at 101, and only its
// release at 108 ends the output. Mode 6 starts its hold at 103 and refuses the trigger until 108.
// Mode 7 cuts off at 106, 5 s after 101, and stays off until the trigger has been seen off at 111.
// While idle it shows Time 0, where modes 5 and 6 show the full 5.
TEST(Timer, MinimumOnMinimumOffAndMaximumOn) {
    const TimerCase cases[] = {
        {"mode 5 holds on for at least T; a longer trigger passes through; Reset is not read",
         5,
         {{100, 0, 1, 0, 5},
          {101, 1, 1, 1, 5},
          {102, 0, 1, 1, 4},
          {104, 1, 1, 1, 2},
          {107, 1, 1, 1, 0},
          {108, 0, 1, 0, 0},
          {109, 0, 1, 0, 5},
          {110, 1, 0, 1, 5},
          {111, 0, 0, 1, 4},
          {115, 0, 0, 0, 0}}},
        {"mode 6 holds off for at least T once the trigger went off; Reset is not read",
         6,
         {{100, 0, 1, 0, 5},
          {101, 1, 1, 1, 5},
          {102, 1, 1, 1, 5},
          {103, 0, 1, 0, 5},
          {104, 1, 1, 0, 4},
          {107.5, 1, 1, 0, 0.5},
          {108, 1, 1, 1, 5},
          {109, 0, 0, 0, 5},
          {112, 0, 0, 0, 2},
          {114, 0, 0, 0, 5},
          {115, 1, 0, 1, 5}}},
        {"mode 7 lets the trigger through for at most T; it must go off before the next on",
         7,
         {{100, 0, 1, 0, 0},
          {101, 1, 1, 1, 5},
          {103, 1, 1, 1, 3},
          {106, 1, 1, 0, 0},
          {110, 1, 0, 0, 0},
          {111, 0, 0, 0, 0},
          {112, 0, 0, 0, 0},
          {113, 1, 0, 1, 5},
          {114, 0, 0, 0, 0}}},
    };
    for (const TimerCase& c : cases) RunTimer(c);
}

// Time staying at 0 is the stronger check: most modes show the full 5 s when idle, so an unknown
// type that fell into one of them would be noticed even with Active off. The last type, 2^32, does
// not fit in 32 bits.
TEST(Timer, TypesOutsideOneToSevenLeaveTheOutputsAlone) {
    for (const char* type : {"0", "8", "-3", "4294967296"}) {
        SCOPED_TRACE(type);
        LogicHarness h;
        const std::string constants = std::string("\"Type\": ") + type + ", \"Time\": 5";
        ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kTimer, ConstantMembers(constants))})), 1);
        // Every mode would show T or switch on somewhere in these passes.
        const std::pair<double, int> passes[] = {{100, 0}, {101, 1}, {102, 0}, {120, 1}, {121, U}};
        for (const auto& [now, enabled] : passes) {
            SCOPED_TRACE(now);
            FeedBool(h, 1, "Enabled", enabled);
            h.SetBool(1, "Reset", 0);
            h.PassAt(now, -1);
            EXPECT_EQ(h.Bool(1, "Active"), 0);
            EXPECT_EQ(h.Dec(1, "Time"), 0.0);
        }
    }
}

TEST(Timer, DefaultsAreAPulseOfOneSecond) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kTimer)})), 1);
    EXPECT_EQ(h.Bool(1, "Active"), 0);
    EXPECT_EQ(h.Dec(1, "Time"), 0.0);
    h.PassAt(100, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 1);
    EXPECT_EQ(h.Dec(1, "Time"), 1.0);
    // The pulse started at 100 is started again here and now ends at 101.5, which is why 101.75 is
    // the first pass to find it off.
    h.PassAt(100.5, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 1.0) << "restarted once by the second pass";
    h.PassAt(101.75, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 0);
}

// The constant of 1 s differs from every wired time, so its use would show. With 5 s wired the
// first pass already gives 5, and NaN at 104 leaves the end at 105.
TEST(Timer, AWiredTimeReplacesTheConstantFromTheFirstPassAndStays) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kTimer, ConstantMembers(R"("Type": 2, "Time": 1)"))})), 1);
    h.SetDec(1, "Time", 5);
    h.SetBool(1, "Enabled", 1);
    h.PassAt(100, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 5.0);
    h.PassAt(103, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 2.0);
    EXPECT_EQ(h.Bool(1, "Active"), 0);
    // A time that is not a number is passed over: the delay keeps its last time.
    h.SetDec(1, "Time", kNaN);
    h.PassAt(104, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 1.0);
    h.PassAt(105.5, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 1);
    // A longer time while running moves the end at once.
    h.SetBool(1, "Enabled", 0);
    h.PassAt(106, -1);
    h.SetBool(1, "Enabled", 1);
    h.PassAt(107, -1);
    // The delay began at 107 with 5 s. Twenty seconds from the same start end at 127, so 17 are
    // left at 110; the start itself does not move.
    h.SetDec(1, "Time", 20);
    h.PassAt(110, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 17.0);
    // Unwired, the last time taken stays, not the constant.
    h.Unwire(1, "DEC", "Time");
    h.PassAt(120, -1);
    // Still 127 as the end. Had the constant of 1 s come back, the delay would have run out long
    // before and Active would be on.
    EXPECT_EQ(h.Dec(1, "Time"), 7.0);
    EXPECT_EQ(h.Bool(1, "Active"), 0);
}

// Passes are 1 s apart. Block 1 starts at 0 and again at 1, so it is last on at 3 with nothing
// left. Block 2 reads that output within the same pass, was last triggered at 3 and is off at 6,
// the seventh pair.
TEST(Timer, WiredToAnotherBlocksOutputInAProgram) {
    // Block 1 (mode 1 with its trigger unwired) pulses once; block 2 (off-delay) follows it and
    // holds on until 3 s after the last pass that saw it on.
    LogicHarness h;
    const std::string program = BlockList(
        {BlockJson(1, kTimer, ConstantMembers(R"("Type": 1, "Time": 2)")),
         BlockJson(2, kTimer,
                   ConstantMembers(R"("Type": 4, "Time": 3)") + ", \"input\": [" +
                       vz::test::WireJson("BOOL", "Enabled", 1, "Active") + "]")});
    ASSERT_EQ(LoadQuiet(h, program), 2);
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < 8; ++i) {
        h.Pass();
        seen.emplace_back(h.Bool(1, "Active"), h.Bool(2, "Active"));
        h.AdvanceMS(1000);
    }
    const std::vector<std::pair<int, int>> expected = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 0}, {0, 0}};
    EXPECT_EQ(seen, expected);
}

// ---- Pulser ----

namespace {

// Only the time of the coming switch is filled: during the on phase TimeToOn is 0, during the off
// phase TimeToOff is.
struct PulserStep {
    double now;
    int state;
    double timeToOn;
    double timeToOff;
};

// Can be called several times on one harness: the train goes on from the call before, so the times
// must keep rising across calls. The comparison allows for rounding, since times such as 118.6 are
// not exact in binary.
void ExpectPulser(LogicHarness& h, const std::vector<PulserStep>& steps) {
    for (const PulserStep& s : steps) {
        SCOPED_TRACE(testing::Message() << "now " << s.now);
        h.PassAt(s.now, -1);
        EXPECT_EQ(h.Bool(1, "State"), s.state);
        EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToOn"), s.timeToOn);
        EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToOff"), s.timeToOff);
    }
}

}  // namespace

// The pass at 105.5 comes half a second after the switch due at 105. It shows the full 2 s, yet
// the next switch stays at 107, as the 1 s left at 106 proves. Counting from the late pass would
// push each later switch back.
TEST(Pulser, BeginsWithItsOnPhaseAndSwitchesOnTheScheduleWithoutDrift) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPulser, ConstantMembers(R"("OnPeriod": 2, "OffPeriod": 3)"))})),
              1);
    ExpectPulser(h, {
                        {100, 1, 0, 2},
                        {101.5, 1, 0, 0.5},
                        {102, 0, 3, 0},     // 100 + 2
                        {104.75, 0, 0.25, 0},
                        {105.5, 1, 0, 2},   // late: the next switch stays at 105 + 2
                        {106, 1, 0, 1},
                        {107, 0, 3, 0},
                        {110, 1, 0, 2},
                    });
}

TEST(Pulser, DefaultsAndTheShortestPeriod) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPulser), BlockJson(2, kPulser, ConstantMembers(
                                                                                        R"("OnPeriod": 0, "OffPeriod": -4)"))})),
              2);
    ExpectPulser(h, {{100, 1, 0, 1}, {100.5, 1, 0, 0.5}, {101, 0, 1, 0}, {102, 1, 0, 1}});
    // Periods of 0 or less run at 0.001 s: with passes 10 ms apart the state changes on every pass.
    h.SetBool(2, "Enabled", 1);
    // The state left by the passes above, so the first pass of the loop already has something to
    // differ from.
    uint8_t last = h.Bool(2, "State");
    for (int i = 0; i < 20; ++i) {
        h.PassAt(200 + i * 0.01, -1);
        SCOPED_TRACE(i);
        EXPECT_NE(h.Bool(2, "State"), last);
        last = h.Bool(2, "State");
        // After a switch the new phase has its whole period left. An on phase shows it in
        // TimeToOff and an off phase in TimeToOn.
        EXPECT_DOUBLE_EQ(h.Dec(2, last ? "TimeToOff" : "TimeToOn"), 0.001);
    }
    // Disabling it clears all three outputs.
    h.SetBool(2, "Enabled", 0);
    h.PassAt(201, -1);
    EXPECT_EQ(h.Bool(2, "State"), 0);
    EXPECT_EQ(h.Dec(2, "TimeToOn"), 0.0);
    EXPECT_EQ(h.Dec(2, "TimeToOff"), 0.0);
}

// Disabling forgets the phase: enabled again at 112, the block starts a full on phase instead of
// resuming the off phase left at 103. Reset does the same without a gap, but only on the pass
// where it comes on. At 116 it is still held and the off phase begun at 115.5 simply runs down to
// 2.5. It must be seen off, as at 117, before it works again.
TEST(Pulser, EnabledOffStopsAndClearsAndResetRestartsOnItsRisingEdge) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPulser, ConstantMembers(R"("OnPeriod": 2, "OffPeriod": 3)"))})),
              1);
    h.SetBool(1, "Enabled", 1);
    h.SetBool(1, "Reset", 0);
    ExpectPulser(h, {{100, 1, 0, 2}, {102.5, 0, 3, 0}, {103, 0, 2, 0}});
    h.SetBool(1, "Enabled", 0);
    ExpectPulser(h, {{103.5, 0, 0, 0}, {110, 0, 0, 0}});
    h.SetBool(1, "Enabled", 2);  // only a byte of 1 is on
    ExpectPulser(h, {{111, 0, 0, 0}});
    h.SetBool(1, "Enabled", 1);
    ExpectPulser(h, {{112, 1, 0, 2}, {113, 1, 0, 1}});
    // Reset restarts the train in the same pass; held on it restarts nothing more.
    h.SetBool(1, "Reset", 1);
    ExpectPulser(h, {{113.5, 1, 0, 2}, {115.5, 0, 3, 0}, {116, 0, 2.5, 0}});
    h.SetBool(1, "Reset", 0);
    ExpectPulser(h, {{117, 0, 1.5, 0}});
    h.SetBool(1, "Reset", 1);
    ExpectPulser(h, {{117.5, 1, 0, 2}});
}

// When a new period is shorter than the time left, the rest is cut to that period counted from the
// current pass: at 103 there were 7 s left, now there are 3, so the switch comes at 106. The off
// phase is cut in the same way at 107 and ends at 111.
TEST(Pulser, WiredPeriodsReplaceTheConstantsAndAShorterOneActsAtOnce) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPulser, ConstantMembers(R"("OnPeriod": 10, "OffPeriod": 10)"))})),
              1);
    ExpectPulser(h, {{100, 1, 0, 10}, {102, 1, 0, 8}});
    h.SetDec(1, "OnPeriod", 3);
    ExpectPulser(h, {{103, 1, 0, 3}, {105, 1, 0, 1}, {106, 0, 10, 0}});
    h.SetDec(1, "OffPeriod", 4);
    ExpectPulser(h, {{107, 0, 4, 0}, {111, 1, 0, 3}});
    // A period that is not a number is passed over (it would stop the train for good).
    h.SetDec(1, "OnPeriod", kNaN);
    h.SetDec(1, "OffPeriod", kNaN);
    ExpectPulser(h, {{113, 1, 0, 1}, {114, 0, 4, 0}, {118, 1, 0, 3}});
    // Raised to the shortest period of 0.001 s. The running on phase is cut to that and has ended
    // by the next pass.
    h.SetDec(1, "OnPeriod", 0.0001);
    ExpectPulser(h, {{118.5, 1, 0, 0.001}, {118.6, 0, 4, 0}});
}

// ---- PWM ----

namespace {

// The duty is fed again before each pass, so a table can change or unwire it at any step. A
// switching pass shows TimeToNext 0, not the length of the phase it begins.
struct PwmStep {
    double now;
    std::optional<double> duty;  // nullopt: unwired
    int output;
    double timeToNext;
};

// Continues on the harness it is given, so a test can change Interval between two calls and watch
// the running phase react.
void RunPwm(LogicHarness& h, const std::vector<PwmStep>& steps) {
    for (const PwmStep& s : steps) {
        SCOPED_TRACE(testing::Message() << "now " << s.now);
        vz::test::FeedDec(h, 1, "Duty", s.duty);
        h.PassAt(s.now, -1);
        EXPECT_EQ(h.Bool(1, "Output"), s.output);
        EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToNext"), s.timeToNext);
    }
}

}  // namespace

// The on phase is duty percent of the interval and the off phase is the rest: 25 % of 8 s is 2 s
// on and 6 off. A phase under MinWidth is raised to it and the other shortened: 0.1 % of 240 s
// would be 0.24 s, so it becomes 1 s on and 239 off. Unlike the pulser, a late switch moves the
// cycle: due at 1005 but made at 1007, it puts the next one at 1012.
TEST(PWM, ModulatesTheDutyOverTheIntervalWithTheShortestPhaseMinWidth) {
    const struct {
        const char* what;
        std::string constants;
        std::vector<PwmStep> steps;
    } cases[] = {
        {"duty 25 over 8 s",
         R"("Interval": 8, "MinWidth": 1)",
         {{1000, 25, 1, 0}, {1001, 25, 1, 1}, {1002, 25, 0, 0}, {1007, 25, 0, 1}, {1008, 25, 1, 0},
          {1009.5, 25, 1, 0.5}, {1010, 25, 0, 0}}},
        {"duty 0.1 of 240 s: on for MinWidth 1 s, off for 239 s",
         R"("Interval": 240, "MinWidth": 1)",
         {{1000, 0.1, 1, 0}, {1000.5, 0.1, 1, 0.5}, {1001, 0.1, 0, 0}, {1100, 0.1, 0, 140}, {1240, 0.1, 1, 0},
          {1241, 0.1, 0, 0}}},
        {"duty 99.9 of 240 s: off for MinWidth 1 s, on for 239 s",
         R"("Interval": 240, "MinWidth": 1)",
         {{1000, 99.9, 1, 0}, {1200, 99.9, 1, 39}, {1239, 99.9, 0, 0}, {1239.5, 99.9, 0, 0.5}, {1240, 99.9, 1, 0}}},
        {"an unwired duty leaves the block idle",
         R"("Interval": 10)",
         {{1000, std::nullopt, 0, 0}, {1010, std::nullopt, 0, 0}}},
        {"a late pass switches from its own time",
         R"("Interval": 10)",
         {{1000, 50, 1, 0}, {1007, 50, 0, 0}, {1011, 50, 0, 1}, {1012, 50, 1, 0}}},
        {"defaults: 240 s, MinWidth 1",
         "",
         {{1000, 50, 1, 0}, {1100, 50, 1, 20}, {1120, 50, 0, 0}, {1240, 50, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPWM, ConstantMembers(c.constants))})), 1);
        RunPwm(h, c.steps);
    }
}

// A duty of 0 or less, or of 100 or more, sets the output without touching the time of the last
// switch. After the full duty, 50 % at 104 finds the on phase of 101 with 5 s due, so 2 are left;
// the off phase of 106 likewise has 3 left at 108.
TEST(PWM, FullAndNoDutyHoldTheOutputAndTheCycleContinuesFromItsLastSwitch) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPWM, ConstantMembers(R"("Interval": 10, "MinWidth": 1)"))})), 1);
    RunPwm(h, {
                  {100, 0, 0, 0},     // no duty before any switch
                  {101, 50, 1, 0},    // the first phase ends at once
                  {102, 100, 1, 0},
                  {103, 150, 1, 0},
                  {104, 50, 1, 2},    // still the on phase that began at 101
                  {106, 50, 0, 0},
                  {107, 0, 0, 0},
                  {107.5, -20, 0, 0},
                  {108, 50, 0, 3},    // the off phase that began at 106
                  {111, 50, 1, 0},
              });
}

TEST(PWM, AWiredIntervalReplacesTheConstant) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPWM, ConstantMembers(R"("Interval": 100, "MinWidth": 1)"))})),
              1);
    h.SetDec(1, "Interval", 4);
    RunPwm(h, {{100, 50, 1, 0}, {101, 50, 1, 1}, {102, 50, 0, 0}, {104, 50, 1, 0}});
    // Takes effect inside the running phase: on since 104, it now lasts 10 s instead of 2, so 9
    // are left at 105 and the switch comes at 114.
    h.SetDec(1, "Interval", 20);
    RunPwm(h, {{105, 50, 1, 9}, {114, 50, 0, 0}});
}

// At engine time 12 less than one phase has gone by since time 0, so a block that took 0 as its
// last switch would wait before coming on. Both StartMode values expect the same: on at 12 for 60
// s, then off for 180 s until 252.
TEST(PWM, StartsSwitchingOnAtTheFirstPassEvenSoonAfterBoot) {
    for (const char* startMode : {"false", "true"}) {
        SCOPED_TRACE(startMode);
        LogicHarness h;
        const std::string constants = std::string(R"("Interval": 240, "MinWidth": 1, "StartMode": )") + startMode;
        ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPWM, ConstantMembers(constants))})), 1);
        // Engine time is seconds since boot: a program may well start within the first minute.
        RunPwm(h, {{12, 25, 1, 0}, {50, 25, 1, 22}, {72, 25, 0, 0}, {200, 25, 0, 52}, {252, 25, 1, 0},
                   {312, 25, 0, 0}});
    }
}

TEST(PWM, ADutyOrIntervalThatIsNoNumberHoldsTheOutput) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, kPWM, ConstantMembers(R"("Interval": 10, "MinWidth": 1)"))})), 1);
    // The on phase is due to end at 105, but NaN freezes both outputs, so 106 still shows on with
    // 3 left. The infinite interval does the same at 107. With the constant of 10 s back, 107.5
    // makes the overdue switch and the off phase runs from there to 112.5.
    RunPwm(h, {{100, 50, 1, 0}, {102, 50, 1, 3}, {103, kNaN, 1, 3}, {106, kNaN, 1, 3}});
    h.SetDec(1, "Interval", std::numeric_limits<double>::infinity());
    RunPwm(h, {{107, 50, 1, 3}});
    h.Unwire(1, "DEC", "Interval");
    RunPwm(h, {{107.5, 50, 0, 0}, {108, 50, 0, 4.5}});
}

// ---- MinOnMinOff ----

namespace {

// The same instant in milliseconds and in seconds; the two must be changed together. The stored
// end of 1704067230.0 used further down is 30 s after it.
constexpr uint64_t kWall0 = 1704067200000ull;  // the harness clock's wall time, 2024-01-01 UTC
constexpr double kWall0s = 1704067200.0;

// Time since the step before, unlike the absolute times of the other step tables.
struct MinStep {
    uint64_t advanceMS;
    int input;
    int output;
    int blocked;
    double time;
};

void RunMin(LogicHarness& h, const std::vector<MinStep>& steps) {
    for (const MinStep& s : steps) {
        h.AdvanceMS(s.advanceMS);
        // A test sets the clock back a day, which puts it before the starting time. The unsigned
        // difference then wraps, and the cast turns it back into a negative number for the
        // message.
        SCOPED_TRACE(testing::Message() << "wall " << static_cast<int64_t>(h.Clock().Wall() - kWall0) << " ms");
        FeedBool(h, 1, "Input", s.input);
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Output"), s.output);
        EXPECT_EQ(h.Bool(1, "Blocked"), s.blocked);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Time"), s.time);
    }
}

std::string MinOnMinOffList(const std::string& constants = R"("MinOn": 60, "MinOff": 30)") {
    return BlockList({BlockJson(1, kMinOnMinOff, ConstantMembers(constants))});
}

}  // namespace

// Switched on at 0.5 s, the block holds until 60.5, so 50 s are left at 10.5. The pass at 61 only
// ends the hold; the waiting change is taken at 61.5 and starts 30 s of its own. A change is thus
// never taken in the pass that ends a hold, as the row at 91.5 shows again with the input on.
TEST(MinOnMinOff, HoldsEachSwitchForItsMinimumAndTakesAChangeAfterTheHold) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, MinOnMinOffList()), 1);
    RunMin(h, {
                  {0, 1, 0, 0, 0},         // the first pass only starts the block
                  {500, 1, 1, 1, 60},      // on, held on for 60 s
                  {10000, 0, 1, 1, 50},    // off after 10 s: still held
                  {30000, 1, 1, 1, 20},
                  {10000, 0, 1, 1, 10},
                  {10500, 0, 1, 0, 0},     // the hold ends; the change waits one more pass
                  {500, 0, 0, 1, 30},      // off, held off for 30 s
                  {15000, 1, 0, 1, 15},
                  {15000, 1, 0, 0, 0},
                  {500, 1, 1, 1, 60},
                  {60000, 1, 1, 0, 0},
                  {60000, 1, 1, 0, 0},     // a steady input makes no hold
                  {500, 2, 0, 1, 30},      // only a byte of 1 is on
              });
}

// The hold begins at 1 s and ends at 61. What is stored is that end as wall time, not the time
// left, so a restart needs no correction: at 23 s the new block still has 38 left. Each change
// appears in the file one pass after the outputs show it, hence the pass added before each storage
// check.
TEST(MinOnMinOff, AHoldIsStoredAtOnceAndSurvivesARestart) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, MinOnMinOffList()), 1);
    RunMin(h, {{0, 0, 0, 0, 0}, {1000, 1, 1, 1, 60}});
    LogicsBlock* block = h.Block(1);
    EXPECT_EQ(block->saveNow, 1) << "the new hold asks for an immediate write";
    RunMin(h, {{1000, 1, 1, 1, 59}});
    EXPECT_EQ(h.StoredValue(1, "currentOutput"), "true");
    EXPECT_EQ(h.StoredValue(1, "nextTime"), std::to_string(static_cast<int64_t>(kWall0s) + 61) + ".0");

    // A restart 20 s later: the output and the hold come back, the first pass only starts.
    h.AdvanceMS(20000);
    {
        CaptureStdout out;
        ASSERT_EQ(h.Reload(), 1);
        // Such a line would report a value that could not be read; none means that both came back
        // from the file.
        EXPECT_EQ(out.Stop().find("LogicsBlock_GetStorageValue"), std::string::npos);
    }
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    RunMin(h, {{0, 0, 1, 0, 0}, {1000, 0, 1, 1, 38}, {38000, 0, 1, 0, 0}});
    EXPECT_EQ(h.StoredValue(1, "nextTime"), std::to_string(static_cast<int64_t>(kWall0s) + 61) + ".0")
        << "the end of the hold is written on the next pass";
    RunMin(h, {{500, 0, 0, 1, 30}});
    // This pass wrote the end of the old hold, 0.0, while the switch it has just made is still to
    // be written. The next pass stores false and the new end, 91.5.
    EXPECT_EQ(h.StoredValue(1, "nextTime"), "0.0");
    EXPECT_EQ(h.StoredValue(1, "currentOutput"), "true");
    RunMin(h, {{500, 0, 0, 1, 29.5}});
    EXPECT_EQ(h.StoredValue(1, "currentOutput"), "false");
    EXPECT_EQ(h.StoredValue(1, "nextTime"), std::to_string(static_cast<int64_t>(kWall0s) + 91) + ".5");

    // Restarted after the hold ran out while the program was down: the next pass ends it.
    h.AdvanceMS(600000);
    ASSERT_EQ(ReloadQuiet(h), 1);
    EXPECT_EQ(h.Bool(1, "Output"), 0);
    // The hold ended during the pause, but a pass is needed to notice it. The first one only
    // starts the block, the second clears the expired hold, and the third takes the input.
    RunMin(h, {{0, 1, 0, 0, 0}, {500, 1, 0, 0, 0}, {500, 1, 1, 1, 60}});
}

// The two values are read separately, so one can be lost while the other is kept, and each lost
// one prints its own line. A value of the wrong kind is treated like an absent key (-2), while an
// integer 0 is good enough for nextTime.
TEST(MinOnMinOff, MissingOrUnusableStoredValuesArePrintedAndStartCleared) {
    const struct {
        const char* what;
        const char* storage;  // null: no file
        int output;
        const char* printed;  // what the load prints of the storage, in order
    } cases[] = {
        {"no file", nullptr, 0, "LogicsBlock_GetStorageValue: -1\r\n|LogicsBlock_GetStorageValue: -1\r\n"},
        {"both keys", R"({"currentOutput": true, "nextTime": 0.0})", 1, ""},
        {"no nextTime", R"({"currentOutput": true})", 1, "LogicsBlock_GetStorageValue: -2\r\n"},
        {"no currentOutput", R"({"nextTime": 0})", 0, "LogicsBlock_GetStorageValue: -2\r\n"},
        {"wrong kinds", R"({"currentOutput": "yes", "nextTime": "soon"})", 0,
         "LogicsBlock_GetStorageValue: -2\r\n|LogicsBlock_GetStorageValue: -2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        if (c.storage) vz::test::WriteBlockStorage(1, c.storage);
        CaptureStdout out;
        ASSERT_EQ(h.Load(MinOnMinOffList()), 1);
        const std::string text = out.Stop();
        EXPECT_EQ(h.Bool(1, "Output"), c.output);
        std::string printed;
        // Collects just the storage lines, each with its line end, and joins them with '|', so the
        // comparison covers their number and order and ignores the rest of the load's text.
        // Searching on from at + 1 keeps the loop from finding the same line again.
        for (size_t at = text.find("LogicsBlock_GetStorageValue"); at != std::string::npos;
             at = text.find("LogicsBlock_GetStorageValue", at + 1)) {
            const size_t end = text.find('\n', at);
            printed += (printed.empty() ? "" : "|") + text.substr(at, end - at + 1);
        }
        EXPECT_EQ(printed, c.printed) << text;
        // Not held: the first change after the starting pass is taken at once.
        RunMin(h, {{0, c.output ? 0 : 1, c.output, 0, 0}, {500, c.output ? 0 : 1, c.output ? 0 : 1, 1,
                                                              c.output ? 30.0 : 60.0}});
    }
}

TEST(MinOnMinOff, AnUnwiredInputClearsTheOutputsOnEveryPass) {
    LogicHarness h;
    // The hold ends 30 s after the harness clock's start. Unwired passes clear the outputs but
    // leave the hold alone, so at 1.5 s, the second working pass, 28.5 s remain.
    vz::test::WriteBlockStorage(1, R"({"currentOutput": true, "nextTime": 1704067230.0})");
    ASSERT_EQ(LoadQuiet(h, MinOnMinOffList()), 1);
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    RunMin(h, {{0, U, 0, 0, 0}, {500, U, 0, 0, 0}});
    EXPECT_EQ(h.StoredValue(1, "currentOutput"), "true") << "clearing the outputs stores nothing";
    // Wired again, the restored hold runs on (its first working pass only starts the block).
    RunMin(h, {{500, 0, 0, 0, 0}, {500, 0, 0, 1, 28.5}});
}

TEST(MinOnMinOff, WiredMinimumsReplaceTheConstants) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, MinOnMinOffList()), 1);
    h.SetDec(1, "MinOn", 5);
    h.SetDec(1, "MinOff", 2);
    // On at 0.5 s, the hold ends at 5.5 and not at 60.5. The change follows one pass later, at 6,
    // and is held for the wired 2 s.
    RunMin(h, {{0, 0, 0, 0, 0}, {500, 1, 1, 1, 5}, {5000, 0, 1, 0, 0}, {500, 0, 0, 1, 2}, {2000, 1, 0, 0, 0}});
    // A minimum that is no finite number would hold for ever: the constant stands in.
    h.SetDec(1, "MinOn", kNaN);
    RunMin(h, {{500, 1, 1, 1, 60}, {60000, 0, 1, 0, 0}});
    h.SetDec(1, "MinOff", std::numeric_limits<double>::infinity());
    RunMin(h, {{500, 0, 0, 1, 30}});
}

// The hold is kept as a wall time, so a clock set back has to move its end too. On at 0.5 s, it
// would end at 60.5; at 10.5, with 50 s left, the clock goes back a day.
TEST(MinOnMinOff, RunsOnTheWallClockAndAClockSetBackKeepsTheTimeLeft) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, MinOnMinOffList()), 1);
    RunMin(h, {{0, 0, 0, 0, 0}, {500, 1, 1, 1, 60}});
    // The engine clock alone moving changes nothing.
    h.SetEngineTime(h.EngineTime() + 3600);
    RunMin(h, {{0, 0, 1, 1, 60}});
    // The wall clock set back a day, 10 s into the hold: 50 s are left, not a day and 50 s.
    h.AdvanceMS(10000);
    h.SetWallTime(h.Clock().Wall() - 86400000ull);
    RunMin(h, {{0, 0, 1, 1, 50}, {1000, 0, 1, 1, 49}});
    // The end has moved back by the same day, to 60.5 s after the start of the day before, and was
    // stored in that form. A restart would therefore find the right time left as well.
    EXPECT_EQ(h.StoredValue(1, "nextTime"), std::to_string(static_cast<int64_t>(kWall0s) - 86400 + 60) + ".5");
    RunMin(h, {{49000, 0, 1, 0, 0}});
    // Set forward, a hold ends early (the wall clock is what it keeps).
    RunMin(h, {{500, 0, 0, 1, 30}});
    // 40 s is more than the 30 s of the hold, so the next pass finds its end behind it and
    // releases at once.
    h.SetWallTime(h.Clock().Wall() + 40000);
    RunMin(h, {{0, 0, 0, 0, 0}});
}

// ---- all four ----

TEST(TimerPulseBlocks, PortsAreExactlyTheirTablesOnes) {
    using Ports = std::vector<std::pair<const char*, const char*>>;
    const struct {
        uint32_t type;
        Ports inputs;
        Ports outputs;
    } blocks[] = {
        {kTimer, {{"BOOL", "Enabled"}, {"BOOL", "Reset"}, {"DEC", "Time"}}, {{"BOOL", "Active"}, {"DEC", "Time"}}},
        {kPulser,
         {{"BOOL", "Enabled"}, {"BOOL", "Reset"}, {"DEC", "OnPeriod"}, {"DEC", "OffPeriod"}},
         {{"BOOL", "State"}, {"DEC", "TimeToOn"}, {"DEC", "TimeToOff"}}},
        {kPWM, {{"DEC", "Duty"}, {"DEC", "Interval"}}, {{"BOOL", "Output"}, {"DEC", "TimeToNext"}}},
        {kMinOnMinOff,
         {{"BOOL", "Input"}, {"DEC", "MinOn"}, {"DEC", "MinOff"}},
         {{"BOOL", "Output"}, {"BOOL", "Blocked"}, {"DEC", "Time"}}},
    };
    const char* types[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE"};
    // Starts with near misses and with constants such as "Type" and "MinWidth", which must not be
    // reachable as ports.
    std::vector<const char*> names = {"enabled", "Time ", "Type", "MinWidth", "StartMode", "Output1", ""};
    // The names of all blocks are gathered before the first check, so each block is also asked for
    // the ports of the other three. Names shared by several blocks are simply asked for more than
    // once. "Time" is both an input and an output of the timer, so the two lookups are judged
    // against separate lists.
    for (const auto& b : blocks) {
        for (const auto& p : b.inputs) names.push_back(p.second);
        for (const auto& p : b.outputs) names.push_back(p.second);
    }
    // The parameters are wrapped in std::string because == on two const char* would compare
    // addresses, not text.
    auto has = [](const Ports& list, const char* type, const char* name) {
        for (const auto& p : list)
            if (std::string(p.first) == type && std::string(p.second) == name) return true;
        return false;
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.type);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, BlockList({BlockJson(1, b.type)})), 1);
        for (const char* name : names) {
            for (const char* type : types) {
                SCOPED_TRACE(testing::Message() << type << " \"" << name << "\"");
                void** slot = nullptr;
                void* out = nullptr;
                EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), type, name, &slot), has(b.inputs, type, name) ? 1 : 0);
                EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), type, name, &out), has(b.outputs, type, name) ? 1 : 0);
            }
        }
    }
}

TEST(TimerPulseBlocks, ARecordThatCannotBeAllocatedFailsTheLoadAndLeavesNothing) {
    for (uint32_t type : {kTimer, kPulser, kPWM, kMinOnMinOff}) {
        SCOPED_TRACE(type);
        LogicHarness h;
        // With a file present this block reads its stored values during the load, so the failing
        // allocations can also hit it there.
        if (type == kMinOnMinOff) vz::test::WriteBlockStorage(1, R"({"currentOutput": true, "nextTime": 0.0})");
        SilenceStdout quiet;
        // A count above 0 shows that allocations really were refused; without it the test could
        // pass with nothing tried. The block must then be there after all, so the failed attempts
        // have not spoiled the harness for a good load.
        EXPECT_GT(vz::test::LoadUnderAllocationFailures(h, BlockList({BlockJson(1, type)}), 1), 0);
        EXPECT_NE(h.Block(1), nullptr);
    }
}
