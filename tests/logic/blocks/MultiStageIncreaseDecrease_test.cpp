// The stage sequence block MultiStage and the actuator drive IncreaseDecrease, run through the
// logic harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "logic/LogicsBlock.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"

using vz::test::ConstantMembers;
using vz::test::FeedBool;
using vz::test::FeedDec;
using vz::test::kUnwired;
using vz::test::LoadOne;
using vz::test::LogicHarness;
using vz::test::PortCase;

namespace {

constexpr uint32_t kIncreaseDecrease = 607;
constexpr uint32_t kMultiStage = 610;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The stage that is on (1..8), 0 when none is, -1 when more than one is.
int StageOn(LogicHarness& h) {
    int on = 0;
    for (int i = 1; i <= 8; ++i) {
        // Once a stage has been found, each further one gives -1, and -1 stays because it is not 0
        // either. Stages 2, 5 and 7 together give 2, then -1, then -1.
        if (h.Bool(1, ("Stage" + std::to_string(i)).c_str())) on = on == 0 ? i : -1;
    }
    return on;
}

// What MultiStage shows after a pass.
struct StageView {
    int stageOn;  // as StageOn
    // CurrentStage can differ from the stage that is on: during the delay every stage is off, but
    // this still names the one that has just ended.
    double current;
    // Counts to the start of the next stage, so while a stage runs it includes the delay: 10 s of
    // stage and 1 s of delay show as 11.
    double timeToNext;
    uint8_t active;
};

void ExpectStages(LogicHarness& h, const StageView& v) {
    EXPECT_EQ(StageOn(h), v.stageOn);
    EXPECT_DOUBLE_EQ(h.Dec(1, "CurrentStage"), v.current);
    EXPECT_DOUBLE_EQ(h.Dec(1, "TimeToNext"), v.timeToNext);
    EXPECT_EQ(h.Bool(1, "Active"), v.active);
}

// Passes at the given times with the inputs left as they are.
struct TimedView {
    double t;
    StageView view;
    const char* why;
};

// The block carries its state from one pass to the next, so the steps are one story in rising time
// and cannot be reordered. A later call goes on from where the last one ended.
void RunStages(LogicHarness& h, const std::vector<TimedView>& steps) {
    for (const TimedView& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        h.PassAt(s.t, -1);
        ExpectStages(h, s.view);
    }
}

// The first entry belongs to Stage1. StageTimes({2, 3}) names only Stage1Time and Stage2Time, and
// stages left out keep their default of 10 s, so a stage that must not run needs an explicit 0.
std::string StageTimes(const std::vector<double>& times) {
    std::string s;
    for (size_t i = 0; i < times.size(); ++i)
        s += (i ? ", " : "") + std::string("\"Stage") + std::to_string(i + 1) + "Time\": " + std::to_string(times[i]);
    return s;
}

}  // namespace

TEST(MultiStageAndIncreaseDecrease, PortsAreExactlyTheirTablesOnes) {
    std::vector<PortCase> multi = {{"BOOL", "Enabled", true},      {"BOOL", "Pause", true},
                                   {"BOOL", "NextStage", true},    {"BOOL", "Inhibit", true},
                                   {"DEC", "ForceStage", true},    {"BOOL", "Active", false},
                                   {"DEC", "CurrentStage", false}, {"DEC", "TimeToNext", false}};
    static const char* const kTimes[] = {"Stage1Time", "Stage2Time", "Stage3Time", "Stage4Time",
                                         "Stage5Time", "Stage6Time", "Stage7Time", "Stage8Time"};
    static const char* const kStages[] = {"Stage1", "Stage2", "Stage3", "Stage4",
                                          "Stage5", "Stage6", "Stage7", "Stage8"};
    // Adds one time input and one output for each stage to the eight ports above, which makes 24.
    // The last member of a PortCase is true for an input and false for an output.
    for (int i = 0; i < 8; ++i) {
        multi.push_back({"DEC", kTimes[i], true});
        multi.push_back({"BOOL", kStages[i], false});
    }
    const struct {
        uint32_t type;
        std::vector<PortCase> ports;
    } cases[] = {
        {kMultiStage, multi},
        {kIncreaseDecrease,
         {{"DEC", "Input", true},
          {"BOOL", "Disable", true},
          {"DEC", "Position", false},
          {"BOOL", "Increase", false},
          {"BOOL", "Decrease", false},
          {"DEC", "Startup", false}}},
    };
    for (const auto& c : cases) {
        LogicHarness h;
        LoadOne(h, c.type);
        vz::test::ExpectExactlyThesePorts(h.Block(1), c.ports);
    }
    LogicHarness h;
    LoadOne(h, kMultiStage);
    void** slot = nullptr;
    // The number in a port name has to be exactly one digit from 1 to 8 with nothing around it.
    // These near misses would slip through a lookup that only parsed the number or compared a
    // prefix.
    for (const char* name : {"Stage0", "Stage9", "Stage01", "Stage1x", "Stage"})
        EXPECT_EQ(h.OutputAddress(1, "BOOL", name), nullptr) << name;
    for (const char* name : {"Stage0Time", "Stage9Time", "Stage1time", "Stage1Time "})
        EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), "DEC", name, &slot), 0) << name;
}

// ---- MultiStage ----

TEST(MultiStage, RunsTheStagesInTurnWithADelayBetweenThem) {
    LogicHarness h;
    LoadOne(h, kMultiStage);
    RunStages(h, {
                     {100.0, {1, 1, 11, 1}, "Stage1 for 10 s, then 1 s of delay"},
                     {105.0, {1, 1, 6, 1}, ""},
                     {110.0, {0, 1, 1, 1}, "the delay: every stage off"},
                     {110.5, {0, 1, 0.5, 1}, ""},
                     {111.0, {2, 2, 11, 1}, "Stage2"},
                 });
    // Stages 3 to 8 and back to Stage1, 11 s apart.
    for (int k = 3; k <= 9; ++k) {
        // Stage2 began at 111, so Stage3 begins at 122 and, for k = 9, Stage1 again at 188.
        // CurrentStage is still 8 in the delay before that last start.
        const double start = 111.0 + (k - 2) * 11.0;
        const int stage = k == 9 ? 1 : k;
        const double before = k - 1;
        SCOPED_TRACE(stage);
        h.PassAt(start - 1.0, -1);
        ExpectStages(h, {0, before, 1, 1});
        h.PassAt(start - 0.5, -1);
        ExpectStages(h, {0, before, 0.5, 1});
        h.PassAt(start, -1);
        ExpectStages(h, {stage, double(stage), 11, 1});
    }
}

TEST(MultiStage, StageTimesFromConstantsAndInputs) {
    LogicHarness h;
    // With a Delay of 0.5 the first stage shows 4 + 0.5 = 4.5 s. Stage3 gets 1 s for its -5, hence
    // 1.5. Since stages 4 to 8 are 0, the sequence goes from Stage3 back to Stage1.
    LoadOne(h, kMultiStage, ConstantMembers(StageTimes({4, 0, -5, 0, 0, 0, 0, 0}) + ", \"Delay\": 0.5"));
    RunStages(h, {
                     {10.0, {1, 1, 4.5, 1}, "Stage1 for 4 s"},
                     {14.0, {0, 1, 0.5, 1}, ""},
                     {14.5, {3, 3, 1.5, 1}, "Stage2 (time 0) skipped; a negative time gives 1 s"},
                     {15.5, {0, 3, 0.5, 1}, ""},
                 });
    h.SetDec(1, "Stage1Time", 2.0);
    // If NaN counted as a time, Stage4 would follow Stage3 at 16.0. The next check sees Stage1
    // there instead, so NaN leaves the stage skipped.
    h.SetDec(1, "Stage4Time", kNaN);
    RunStages(h, {
                     {16.0, {1, 1, 2.5, 1}, "a wired Stage1Time; a time that is no number stays 0"},
                 });
    // Stage1 has been running since 16.0 with 2 s. It still ends at 18.0, which shows that a stage
    // takes its time when it starts and that a later change counts from its next turn.
    h.SetDec(1, "Stage1Time", 0.0);
    h.SetDec(1, "Stage4Time", 3.0);
    RunStages(h, {
                     {18.0, {0, 1, 0.5, 1}, "Stage1 ends; its time is 0 now"},
                     {18.5, {3, 3, 1.5, 1}, ""},
                     {19.5, {0, 3, 0.5, 1}, ""},
                     {20.0, {4, 4, 3.5, 1}, "the wired Stage4Time"},
                 });
}

TEST(MultiStage, WithoutStageTimesNoStageRunsAndItTriesAgainEveryTwoSeconds) {
    LogicHarness h;
    LoadOne(h, kMultiStage, ConstantMembers(StageTimes({0, 0, 0, 0, 0, 0, 0, 0})));
    // Tries fall at 50, 52 and so on up to 58, and between them nothing changes. Steps of 0.5 are
    // exact in binary, so the times carry no rounding error.
    for (double t = 50.0; t < 60.0; t += 0.5) {
        SCOPED_TRACE(t);
        h.PassAt(t, -1);
        ExpectStages(h, {0, 0, 0, 1});
    }
    // The stage times come on: the next try finds Stage5.
    h.SetDec(1, "Stage5Time", 6.0);
    RunStages(h, {
                     {60.0, {5, 5, 7, 1}, "the next try finds Stage5"},
                 });
}

TEST(MultiStage, ASingleStageAlternatesWithNoStageOfItsLength) {
    // One stage in the middle and the last one, so that the search for the next stage is also
    // tried where it has to wrap around.
    for (int only : {3, 8}) {
        SCOPED_TRACE(only);
        std::vector<double> times(8, 0.0);
        times[only - 1] = 4.0;
        LogicHarness h;
        LoadOne(h, kMultiStage, ConstantMembers(StageTimes(times)));
        const double o = only;
        // With 4 s for the only stage, one round takes 10 s: the stage, 1 s of delay, 4 s with no
        // stage and 1 s of delay. The gap without a stage at the very start is only 1 s long,
        // because no stage has run yet whose time it could take.
        RunStages(h, {
                         {100.0, {0, 0, 0, 1}, "a fresh start tries Stage1 only"},
                         {101.0, {0, 0, 0, 1}, "delay"},
                         {102.0, {only, o, 5, 1}, "from no stage every stage is a candidate"},
                         {106.0, {0, o, 1, 1}, "delay"},
                         {107.0, {0, 0, 0, 1}, "no stage, for the stage's own time"},
                         {111.0, {0, 0, 0, 1}, "delay"},
                         {112.0, {only, o, 5, 1}, "again"},
                     });
    }
}

TEST(MultiStage, DelayZeroOrNegativeGoesToTheNextStageInTheSamePass) {
    for (const char* delay : {"0", "-3"}) {
        SCOPED_TRACE(delay);
        LogicHarness h;
        // Without a delay TimeToNext is the stage time alone, so Stage1 starts with 2 and not 3.
        // Stage3 is not in the list and runs for its default 10 s.
        LoadOne(h, kMultiStage, ConstantMembers(StageTimes({2, 3}) + ", \"Delay\": " + delay));
        RunStages(h, {
                         {10.0, {1, 1, 2, 1}, ""},
                         {11.5, {1, 1, 0.5, 1}, ""},
                         {12.0, {2, 2, 3, 1}, "straight into Stage2"},
                         {15.0, {3, 3, 10, 1}, ""},
                     });
    }
}

TEST(MultiStage, NextStageEndsTheRunningStageOnItsRisingEdge) {
    LogicHarness h;
    LoadOne(h, kMultiStage);
    // Wired at 0 from the start, so that the 1 set later is a rising edge seen by the block.
    h.SetBool(1, "NextStage", 0);
    RunStages(h, {{100.0, {1, 1, 11, 1}, ""}, {110.0, {0, 1, 1, 1}, ""}, {111.0, {2, 2, 11, 1}, ""},
                  {121.0, {0, 2, 1, 1}, ""},  {122.0, {3, 3, 11, 1}, "Stage3"},   {126.0, {3, 3, 7, 1}, ""}});
    h.SetBool(1, "NextStage", 1);
    RunStages(h, {
                     {126.5, {0, 3, 1, 1}, "ended at once: the delay follows"},
                     {127.0, {0, 3, 0.5, 1}, "held on: no further effect"},
                     {127.5, {4, 4, 11, 1}, "Stage4"},
                     {130.0, {4, 4, 8.5, 1}, ""},
                 });
    h.SetBool(1, "NextStage", 0);
    // This pass is needed: the block sees an input only when it runs. Without it NextStage would
    // go from 1 to 1 and there would be no new edge.
    h.PassAt(130.5, -1);
    h.SetBool(1, "NextStage", 1);
    RunStages(h, {{131.0, {0, 4, 1, 1}, "a new rising edge"}});
}

TEST(MultiStage, PauseAndInhibitHoldTheStagesTime) {
    // Both inputs stop the time of a running stage, but they look different: Pause leaves the
    // stage on and Active at 1, while Inhibit turns every stage off and shows 0 for CurrentStage
    // and Active. Neither stops a delay that is already running.
    LogicHarness h;
    LoadOne(h, kMultiStage);
    h.SetBool(1, "Pause", 0);
    RunStages(h, {{100.0, {1, 1, 11, 1}, ""}, {106.0, {1, 1, 5, 1}, "4 s left"}});
    // The time left is taken at the first paused pass, not when the input was set: at 106.5 that
    // is 3.5 s of stage and 1 s of delay. After the release at 136.5 the stage therefore ends at
    // 140.0.
    h.SetBool(1, "Pause", 1);
    RunStages(h, {
                     {106.5, {1, 1, 4.5, 1}, "the pause takes the time left"},
                     {120.0, {1, 1, 4.5, 1}, "the stage stays on, its time stands"},
                     {136.5, {1, 1, 4.5, 1}, "30 s of pause"},
                 });
    h.SetBool(1, "Pause", 0);
    RunStages(h, {
                     {136.5, {1, 1, 4.5, 1}, "the pause ends: the same time left"},
                     {139.5, {1, 1, 1.5, 1}, ""},
                     {140.0, {0, 1, 1, 1}, "the stage ends 3.5 s of stage time later"},
                 });
    // Set while the delay that began at 140.0 is still running. The delay ends on time at 141.0,
    // and only then does the hold apply, to the full 10 s of Stage2.
    h.SetBool(1, "Inhibit", 1);
    RunStages(h, {
                     {140.5, {0, 0, 0.5, 0}, "a delay goes on during a hold"},
                     {141.0, {0, 0, 11, 0}, "Stage2 begins, inhibited: every stage off, its time held"},
                     {160.0, {0, 0, 11, 0}, "held at its full time"},
                 });
    h.SetBool(1, "Inhibit", 0);
    RunStages(h, {
                     {160.0, {2, 2, 11, 1}, "released"},
                     {169.5, {2, 2, 1.5, 1}, ""},
                 });
    // Stage2 was released at 160.0 with 10 s left, so its time is up at 170.0, the very pass that
    // first sees the pause. The end of the stage wins over the hold.
    h.SetBool(1, "Pause", 1);
    RunStages(h, {
                     {170.0, {0, 2, 1, 1}, "a stage whose time is up as the pause begins ends"},
                     {171.0, {3, 3, 11, 1}, "and the next one begins after the delay"},
                     {180.0, {3, 3, 11, 1}, "held from its start"},
                 });
}

TEST(MultiStage, ForceStageShowsOneStageWhileTheSequenceStandsStill) {
    LogicHarness h;
    LoadOne(h, kMultiStage);
    RunStages(h, {{100.0, {1, 1, 11, 1}, ""}});
    // A value from 1 to 8 forces, and 0, 9, -1 and NaN do not. 2.5 lies in the range and so forces
    // as well, but matches no stage: it appears in CurrentStage with every output off. TimeToNext
    // is 0 while forced. Stage1 keeps its own clock, so at 105 it shows 110 + 1 - 105 = 6.
    const struct {
        double t;
        double force;
        StageView view;
        const char* why;
    } steps[] = {
        {102.0, 3.0, {3, 3, 0, 1}, "ForceStage 3: Stage3 alone"},
        {103.0, 2.5, {0, 2.5, 0, 1}, "2.5: every stage off"},
        {104.0, 8.0, {8, 8, 0, 1}, "8"},
        {105.0, 9.0, {1, 1, 6, 1}, "9 is no stage: the sequence goes on, its timing ran meanwhile"},
        {106.0, 0.0, {1, 1, 5, 1}, ""},
        {107.0, kNaN, {1, 1, 4, 1}, "not a number: no forcing"},
        {108.0, 1.0, {1, 1, 0, 1}, ""},
        {110.0, 1.0, {1, 1, 0, 1}, "Stage1's time runs out while forced"},
        {111.0, -1.0, {0, 1, 0, 1}, "released: the stage's time ran out, the delay follows"},
        {112.0, -1.0, {2, 2, 11, 1}, "Stage2"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        h.SetDec(1, "ForceStage", s.force);
        h.PassAt(s.t, -1);
        ExpectStages(h, s.view);
    }
}

TEST(MultiStage, EnabledOffStopsTheSequenceAndItStartsAgainAtStage1) {
    LogicHarness h;
    LoadOne(h, kMultiStage);
    const struct {
        double t;
        // An int and not a byte, because the column also has to hold kUnwired. Of the bytes used
        // here only 1 counts as on.
        int enabled;
        StageView view;
        const char* why;
    } steps[] = {
        {100.0, kUnwired, {1, 1, 11, 1}, "unwired Enabled is on"},
        {110.0, kUnwired, {0, 1, 1, 1}, ""},
        {111.0, kUnwired, {2, 2, 11, 1}, ""},
        {115.0, 0, {0, 0, 0, 0}, "Enabled off"},
        {130.0, 0, {0, 0, 0, 0}, ""},
        {131.0, 1, {1, 1, 11, 1}, "starts again at Stage1"},
        {135.0, 2, {0, 0, 0, 0}, "a byte of 2 is off"},
        {136.0, 1, {1, 1, 11, 1}, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        // Fed before each pass, so switching off at 115 interrupts Stage2 in the middle of its
        // time. The restart at 131 shows Stage1 with its full 11 s: nothing of the old position is
        // kept.
        FeedBool(h, 1, "Enabled", s.enabled);
        h.PassAt(s.t, -1);
        ExpectStages(h, s.view);
    }
}

// ---- IncreaseDecrease ----

// What IncreaseDecrease shows after a pass.
struct DriveView {
    // The position the block calculates from its running time. No feedback from a drive is wired
    // in.
    double position;
    uint8_t increase;
    uint8_t decrease;
    // The seconds left of the start-up run, 0 once it is over.
    double startup;
};

void ExpectDrive(LogicHarness& h, const DriveView& v) {
    EXPECT_DOUBLE_EQ(h.Dec(1, "Position"), v.position);
    EXPECT_EQ(h.Bool(1, "Increase"), v.increase);
    EXPECT_EQ(h.Bool(1, "Decrease"), v.decrease);
    EXPECT_DOUBLE_EQ(h.Dec(1, "Startup"), v.startup);
}

TEST(IncreaseDecrease, WithTheDefaultsRunsTheStartupThenDrivesToTheInput) {
    LogicHarness h;
    LoadOne(h, kIncreaseDecrease);
    h.SetDec(1, "Input", 50.0);
    // The first pass only starts the run: Startup already shows the default Time of 120, but
    // Decrease comes on with the next pass. The run then ends at 10 + 120 = 130.
    h.PassAt(10.0, -1);
    ExpectDrive(h, {0, 0, 0, 120});
    for (double t = 10.5; t < 130.0; t += 0.5) {
        SCOPED_TRACE(t);
        h.PassAt(t, -1);
        ExpectDrive(h, {0, 0, 1, 130.0 - t});
    }
    h.PassAt(130.0, -1);
    ExpectDrive(h, {0, 0, 0, 0});
    // 50 of a 100 span run in 120 s: about 60 s of Increase.
    double increaseUntil = 0;
    for (double t = 130.5; t <= 200.0; t += 0.5) {
        h.PassAt(t, -1);
        EXPECT_EQ(h.Bool(1, "Decrease"), 0) << t;
        if (h.Bool(1, "Increase")) increaseUntil = t;
    }
    // The model starts at 130 and covers 100 / 120 per second, so 50 is reached after 60 s, at
    // 190. The limits allow one pass of 0.5 s to either side.
    EXPECT_GE(increaseUntil, 189.5);
    EXPECT_LE(increaseUntil, 190.5);
    EXPECT_EQ(h.Dec(1, "Position"), 50.0);
}

TEST(IncreaseDecrease, DrivesTheModelDrivesIntoTheEndStopsAndHoldsWhileDisabled) {
    LogicHarness h;
    // 2 per second over the span; a movement starts at a deviation above 1; the end stops are
    // driven for targets within 2 of them.
    LoadOne(h, kIncreaseDecrease, ConstantMembers(R"("Time": 50, "DeadZone": 1, "Edges": 2)"));
    // Each pass moves the model by the time since the pass before, at 2 per second. The run is
    // held with 25 s left, goes on from the pass at 65 and ends at 90. Disabled passes keep that
    // time up to date, so at 130.0 the model moves by only 0.5 s, from 40 to 41. An output is
    // still on in the pass that reaches the target and goes off in the next.
    const struct {
        double t;
        // An empty optional leaves the input unwired, which is not the same as feeding 0: a target
        // of 0 would lie within Edges of Min and drive Decrease.
        std::optional<double> input;
        int disable;
        DriveView view;
        const char* why;
    } steps[] = {
        {10.0, 50.0, 0, {0, 0, 0, 50}, "the start-up run begins"},
        {20.0, 50.0, 0, {0, 0, 1, 40}, "Decrease for Time seconds"},
        {35.0, 50.0, 1, {0, 0, 0, 25}, "Disable holds the run with its time left"},
        {65.0, 50.0, 1, {0, 0, 0, 25}, ""},
        {66.0, 50.0, 0, {0, 0, 1, 24}, "the run goes on"},
        {90.0, 50.0, 0, {0, 0, 0, 0}, "run over; the model starts now"},
        {91.0, 50.0, 0, {2, 1, 0, 0}, "Increase"},
        {100.0, 50.0, 0, {20, 1, 0, 0}, ""},
        {110.0, 50.0, 0, {40, 1, 0, 0}, ""},
        {110.0, 50.0, 1, {40, 0, 0, 0}, "Disable stops both outputs at once"},
        {129.5, 50.0, 1, {40, 0, 0, 0}, "and freezes the model"},
        {130.0, 50.0, 0, {41, 1, 0, 0}, "no jump afterwards"},
        {134.5, 50.0, 0, {50, 1, 0, 0}, "reached"},
        {135.0, 50.0, 0, {50, 0, 0, 0}, ""},
        {135.5, 50.8, 0, {50, 0, 0, 0}, "within the dead zone"},
        {136.0, 48.0, 0, {49, 0, 1, 0}, "outside it: Decrease"},
        {137.0, 48.0, 0, {48, 0, 1, 0}, "reached"},
        {137.5, kNaN, 0, {48, 0, 0, 0}, "an input that is no number drives nothing"},
        {138.0, 1.0, 0, {47, 0, 1, 0}, "a target within Edges of Min"},
        {161.0, 1.0, 0, {1, 0, 1, 0}, "reached, still driving into the end stop"},
        {170.0, 1.0, 0, {1, 0, 1, 0}, ""},
        {171.0, -20.0, 0, {1, 0, 1, 0}, "below Min: the target is Min, within the dead zone"},
        {172.0, 150.0, 0, {3, 1, 0, 0}, "above Max: the target is Max"},
        {220.5, 150.0, 0, {100, 1, 0, 0}, "reached, driving into the upper end stop"},
        {230.0, 99.0, 0, {100, 1, 0, 0}, "within Edges of Max and the dead zone"},
        {231.0, {}, 0, {100, 0, 0, 0}, "unwired: no driving"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        FeedDec(h, 1, "Input", s.input);
        FeedBool(h, 1, "Disable", s.disable);
        h.PassAt(s.t, -1);
        ExpectDrive(h, s.view);
    }
}

TEST(IncreaseDecrease, NeverDrivesBothWays) {
    // Without a dead zone a small target next to Min starts a movement up while the end stop
    // drive pulls down: only the end stop drive is on.
    LogicHarness h;
    LoadOne(h, kIncreaseDecrease, ConstantMembers(R"("Time": 100, "DeadZone": 0, "Edges": 2)"));
    h.SetDec(1, "Input", 1.5);
    h.PassAt(10.0, -1);
    // The first pass starts the run and this one ends it, 100 s later. Passes in between are not
    // needed, since the run goes by the clock.
    h.PassAt(110.0, -1);  // the start-up run is over
    for (double t = 110.25; t <= 112.0; t += 0.25) {
        SCOPED_TRACE(t);
        h.PassAt(t, -1);
        EXPECT_EQ(h.Bool(1, "Increase"), 0);
        EXPECT_EQ(h.Bool(1, "Decrease"), 1);
    }
    // The model moves 1 per second from 110, so it reaches 1.5 at 111.5, inside the loop. It
    // follows the target upwards even though the Increase output stays off.
    EXPECT_EQ(h.Dec(1, "Position"), 1.5);
}

TEST(IncreaseDecrease, ConstantsTimeAndDeadZone) {
    // The position after 1 s gives the speed, the span divided by Time: 100 / 120 by default and
    // 20 / 20 = 1 for the last row. A Time of 0 or below falls back to 120. With a dead zone of
    // 0.5 a deviation of 0.3 starts nothing; with the default 0.2 it does, and at 5 per second the
    // model stops on the target 0.3.
    const struct {
        const char* constants;
        double input;
        double startup;   // shown on the first pass
        double position;  // 1 s after the model started
        uint8_t increase;
    } cases[] = {
        {"", 50, 120, 100.0 / 120, 1},
        {R"("Time": 0)", 50, 120, 100.0 / 120, 1},
        {R"("Time": -5)", 50, 120, 100.0 / 120, 1},
        {R"("Time": 20, "DeadZone": 0.5)", 0.3, 20, 0, 0},
        {R"("Time": 20, "DeadZone": -1)", 0.3, 20, 0.3, 1},  // the default 0.2: a movement, to the target
        {R"("Time": 20, "Min": 10, "Max": 30)", 20, 20, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicHarness h;
        // Edges is 0 in every row, because an input of 0.3 lies close to Min and the end stop
        // drive could otherwise decide the outputs. The comma is added only after a non-empty
        // string, as a leading one would break the JSON.
        LoadOne(h, kIncreaseDecrease, ConstantMembers(std::string(c.constants) + (*c.constants ? ", " : "") +
                                                      "\"Edges\": 0"));
        h.SetDec(1, "Input", c.input);
        h.PassAt(1000.0, -1);
        EXPECT_EQ(h.Dec(1, "Startup"), c.startup);
        // Startup doubles as the length of the run, so the same two passes fit every row: this one
        // ends the run and the next comes 1 s into the movement.
        h.PassAt(1000.0 + c.startup, -1);  // the run ends, the model starts
        h.PassAt(1001.0 + c.startup, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Position"), c.position);
        EXPECT_EQ(h.Bool(1, "Increase"), c.increase);
    }
}
