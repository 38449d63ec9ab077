// The dimmer and the stage switching blocks Dimmer, Sequencer and BinarySequencer, run through
// the logic harness.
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

// Drives the blocks through passes at chosen times and compares their output ports with tables of
// expected values. A timed test loads one block as id 1, wires or unwires its inputs, runs a pass
// at a time in seconds and reads the outputs back. The block keeps its state between passes, so a
// row of such a table builds on the rows before it and the times must keep rising. Tables of
// independent cases load a new harness for each row instead. The dimmer tests share helpers that
// feed its inputs and check its outputs, while the sequencer tests do both inline.
constexpr uint32_t kBinarySequencer = 306;
constexpr uint32_t kDimmer = 307;
constexpr uint32_t kSequencer = 310;

// Fed to inputs to check what a block does with a value that is no number. Comparisons such as
// less than and greater than are false for it, so a plain range check alone does not catch it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the dimmer shows after a pass.
struct DimmerView {
    double level;
    // In the push button rows this is 1 exactly where the level is above 0.
    uint8_t active;
    // Can be on together with atMin, when the two working limits are the same value.
    uint8_t atMax;
    // Tells that the level stands at MinValue, not that the dimmer is off: with the default limits
    // an off dimmer at 0 shows 0 here.
    uint8_t atMin;
    // Seconds left of the running wait: the hold time, the click window or the wait at a limit.
    // The pass that sees the press or the release still shows 0, while the pass that starts the
    // wait at a limit shows the full time.
    double delay;
};

// Reads the outputs of block 1, so the block under test must be loaded under that id. The two
// decimals are compared with the few units of rounding tolerance of EXPECT_DOUBLE_EQ, because
// fading adds up fractions of a second.
void ExpectDimmer(LogicHarness& h, const DimmerView& v) {
    EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), v.level);
    EXPECT_EQ(h.Bool(1, "Active"), v.active);
    EXPECT_EQ(h.Bool(1, "AtMax"), v.atMax);
    EXPECT_EQ(h.Bool(1, "AtMin"), v.atMin);
    EXPECT_DOUBLE_EQ(h.Dec(1, "Delay"), v.delay);
}

// One pass of the push button at time t.
struct PushStep {
    // Seconds. Only the differences to the other steps matter for the expected values, and they
    // are chosen as binary fractions such as 0.25 so that the sums stay exact.
    double t;
    int push;
    DimmerView view;
    const char* why;
};

// Plays the steps on one harness without resetting it, so a state set up by the caller before the
// call carries into the first step.
void RunPush(LogicHarness& h, const std::vector<PushStep>& steps) {
    for (const PushStep& s : steps) {
        // The trace names the step in a failure message, since the checks inside ExpectDimmer
        // share the same source lines for all steps.
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        FeedBool(h, 1, "Push", s.push);
        h.PassAt(s.t, -1);
        ExpectDimmer(h, s.view);
    }
}

// The dimmer's command inputs by name, with their values for one pass.
struct Commands {
    // Inputs that are not named here are fed 0. A name must match an entry of kCommandInputs
    // exactly, or its value is not fed at all.
    std::vector<std::pair<const char*, int>> bools;
    // Empty leaves Input unwired, which differs from feeding 0: SetInput and HoldInput then leave
    // the level alone.
    std::optional<double> input;
};

// These are port names and must match the block letter by letter. "Toogle" is the name the block
// knows; the port test checks that "Toggle" is not found. Push is not in the list, so tests that
// use only Command leave it unwired.
constexpr const char* kCommandInputs[] = {"Toogle",  "Up",     "Down",     "SetMax",    "SetMin",   "SetLast",
                                          "SetOff",  "SetInput", "HoldInput", "TempInput"};

// Sets the whole list on each call, not just the named inputs. A command given in one pass thus
// falls back to 0 in the next unless it is named again, which gives the edge driven commands a new
// rising edge later.
void Command(LogicHarness& h, const Commands& c) {
    for (const char* name : kCommandInputs) {
        int value = 0;
        // The names are compared as text, because comparing two const char pointers would compare
        // addresses. If a name is given twice, the later value wins.
        for (const auto& [n, v] : c.bools)
            if (std::string(n) == name) value = v;
        // This runs for unnamed inputs too, with 0, so nothing is left over from the pass before.
        FeedBool(h, 1, name, value);
    }
    FeedDec(h, 1, "Input", c.input);
}

}  // namespace

// ---- ports ----

TEST(DimmerAndSequencers, PortsAreExactlyTheirTablesOnes) {
    // Each table lists the ports of one block type; the flag is true for an input and false for an
    // output. Adding, renaming or retyping a port of a block means changing its table here.
    const struct {
        uint32_t type;
        std::vector<PortCase> ports;
    } cases[] = {
        {kDimmer,
         {{"BOOL", "Push", true},      {"BOOL", "Toogle", true},    {"BOOL", "Up", true},
          {"BOOL", "Down", true},      {"BOOL", "SetMax", true},    {"BOOL", "SetMin", true},
          {"BOOL", "SetLast", true},   {"BOOL", "SetOff", true},    {"BOOL", "SetInput", true},
          {"BOOL", "HoldInput", true}, {"BOOL", "TempInput", true}, {"DEC", "Input", true},
          {"DEC", "MaxValue", true},   {"DEC", "MinValue", true},   {"DEC", "Speed", true},
          {"DEC", "Output", false},    {"BOOL", "Active", false},   {"BOOL", "AtMax", false},
          {"BOOL", "AtMin", false},    {"DEC", "Delay", false}}},
        {kSequencer,
         {{"BOOL", "Enable", true},
          {"DEC", "Input", true},
          {"BOOL", "Enabled", false},
          {"BOOL", "Stage1", false},
          {"BOOL", "Stage2", false},
          {"BOOL", "Stage3", false},
          {"BOOL", "Stage4", false},
          {"BOOL", "Stage5", false},
          {"BOOL", "Stage6", false},
          {"DEC", "StageCount", false}}},
        {kBinarySequencer,
         {{"DEC", "Input", true},
          {"BOOL", "Disable", true},
          {"DEC", "StageNumber", true},
          {"BOOL", "Stage1", false},
          {"BOOL", "Stage2", false},
          {"BOOL", "Stage3", false},
          {"BOOL", "Stage4", false},
          {"DEC", "Effective", false},
          {"DEC", "Remaining", false}}},
    };
    for (const auto& c : cases) {
        // A harness of its own per type, so the block can be id 1 each time.
        LogicHarness h;
        LoadOne(h, c.type);
        vz::test::ExpectExactlyThesePorts(h.Block(1), c.ports);
    }
    // Stage numbers outside the block's range, and the toggle spelled right, are no ports.
    LogicHarness h;
    {
        // The inner scope limits the silencer to the load, so the checks after it run with it
        // already destroyed.
        vz::test::SilenceStdout quiet;
        ASSERT_EQ(h.Load(vz::test::BlockList({vz::test::BlockJson(1, kSequencer),
                                              vz::test::BlockJson(2, kBinarySequencer),
                                              vz::test::BlockJson(3, kDimmer)})),
                  3);
    }
    // Block 1 is the Sequencer, whose stages run from 1 to 6. Its neighbours 0 and 7 are tried to
    // catch a lookup that is off by one.
    EXPECT_EQ(h.OutputAddress(1, "BOOL", "Stage0"), nullptr);
    EXPECT_EQ(h.OutputAddress(1, "BOOL", "Stage7"), nullptr);
    // Block 2 is the BinarySequencer, which ends at Stage4, although the same name exists on the
    // Sequencer.
    EXPECT_EQ(h.OutputAddress(2, "BOOL", "Stage5"), nullptr);
    void** slot = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(h.Block(3), "BOOL", "Toggle", &slot), 0);
}

// ---- Dimmer: the push button ----

TEST(Dimmer, AShortPressSwitchesOnToAtLeastMinValueAndAnotherOffAfterTheClickWindow) {
    // With the default times a press shorter than 1 s is a click, and it takes effect only once
    // 0.5 s have passed since the release. Released at 11.0, the level is still 0 at 11.25 with
    // 0.25 s left and becomes 10 at 11.5.
    LogicHarness h;
    LoadOne(h, kDimmer);
    RunPush(h, {
                   {10.0, 0, {0, 0, 0, 0, 0}, "off"},
                   {10.25, 1, {0, 0, 0, 0, 0}, "press"},
                   {10.75, 1, {0, 0, 0, 0, 0.5}, "the hold time counts down"},
                   {11.0, 0, {0, 0, 0, 0, 0}, "released before the hold time: a short press"},
                   {11.25, 0, {0, 0, 0, 0, 0.25}, "the click window counts down"},
                   {11.5, 0, {10, 1, 0, 1, 0}, "window passed: on at MinValue (the last level starts at 0)"},
                   {12.0, 0, {10, 1, 0, 1, 0}, ""},
                   {13.0, 1, {10, 1, 0, 1, 0}, "second short press"},
                   {13.25, 0, {10, 1, 0, 1, 0}, ""},
                   {13.5, 0, {10, 1, 0, 1, 0.25}, ""},
                   {13.75, 0, {0, 0, 0, 0, 0}, "off"},
                   {14.0, 1, {0, 0, 0, 0, 0}, "third"},
                   {14.5, 0, {0, 0, 0, 0, 0}, ""},
                   {15.0, 0, {10, 1, 0, 1, 0}, "back to the last level"},
               });
}

// Covers the direction of the fade. The click at 20.0 followed by a press inside its window turns
// the direction up instead of switching off. The fade then runs at (100 - 10) / 5 = 18 per second:
// 10 at 21.5, 28 at 22.5, 64 at 24.5 and 100 at 26.5. Each turn at a limit costs the wait of 1 s
// plus one pass that only takes the time for the next step.
TEST(Dimmer, ALongPressFadesWaitsAtTheEndAndFadesBack) {
    LogicHarness h;
    LoadOne(h, kDimmer);
    RunPush(h, {
                   {10.0, 1, {0, 0, 0, 0, 0}, "short press to switch on"},
                   {10.25, 0, {0, 0, 0, 0, 0}, ""},
                   {10.75, 0, {10, 1, 0, 1, 0}, "on at 10, fading down next"},
                   {20.0, 1, {10, 1, 0, 1, 0}, "a click ..."},
                   {20.25, 0, {10, 1, 0, 1, 0}, ""},
                   {20.5, 1, {10, 1, 0, 1, 0}, "... and a press within its window: the direction is now up"},
                   {21.0, 1, {10, 1, 0, 1, 0.5}, "held"},
                   {21.5, 1, {10, 1, 0, 1, 0}, "a long press: the first fade step takes the time"},
                   {22.5, 1, {28, 1, 0, 0, 0}, "18 per second (90 over 5 s)"},
                   {24.5, 1, {64, 1, 0, 0, 0}, ""},
                   {26.5, 1, {100, 1, 1, 0, 0}, "at MaxValue"},
                   {27.0, 1, {100, 1, 1, 0, 1}, "the wait at the end counts 1 s"},
                   {27.5, 1, {100, 1, 1, 0, 0.5}, ""},
                   {28.0, 1, {100, 1, 1, 0, 0}, "the wait passed: the direction turns"},
                   {28.5, 1, {100, 1, 1, 0, 0}, "the first step down takes the time"},
                   {29.5, 1, {82, 1, 0, 0, 0}, "falling"},
                   {33.5, 1, {10, 1, 0, 1, 0}, "down to MinValue, not off"},
                   {34.0, 1, {10, 1, 0, 1, 1}, "the wait at MinValue"},
                   {35.0, 1, {10, 1, 0, 1, 0}, "turns up"},
                   {35.5, 1, {10, 1, 0, 1, 0}, ""},
                   {36.0, 1, {19, 1, 0, 0, 0}, "rising again"},
                   {36.25, 0, {19, 1, 0, 0, 0}, "released after a long press: the level stays"},
                   {40.0, 0, {19, 1, 0, 0, 0}, ""},
               });
}

// The hold time and the wait at the limit both follow the Delay constant, here 0.5 s. The first
// fade direction is down, and an off dimmer has nowhere to go, so it waits and turns before it
// rises. The first real step is 0.25 s at 10 per second, or 2.5, which is lifted to MinValue 30
// because levels between off and MinValue are not used.
TEST(Dimmer, ALongPressFromOffFadesUpFromMinValue) {
    LogicHarness h;
    LoadOne(h, kDimmer, ConstantMembers(R"("Delay": 0.5, "Speed": 2, "MaxValue": 50, "MinValue": 30)"));
    RunPush(h, {
                   {10.0, 1, {0, 0, 0, 0, 0}, "press"},
                   {10.5, 1, {0, 0, 0, 0, 0.5}, "hold time over; fading down from off: at the limit, waits"},
                   {10.75, 1, {0, 0, 0, 0, 0.25}, ""},
                   {11.0, 1, {0, 0, 0, 0, 0}, "turns up"},
                   {11.25, 1, {0, 0, 0, 0, 0}, "the first step takes the time"},
                   {11.5, 1, {30, 1, 0, 1, 0}, "a step of 2.5 from off lands on MinValue"},
                   {12.5, 1, {40, 1, 0, 0, 0}, "10 per second (20 over 2 s)"},
               });
}

// ---- Dimmer: the commands ----

TEST(Dimmer, CommandsInTheirOrderLaterOnesWin) {
    // Each row gives the commands of a single pass and the level after it. The start level 40
    // differs from the limits, the last level 70 and off, so a command that did nothing shows up
    // as 40.
    const struct {
        Commands commands;
        double level;
        const char* why;
    } cases[] = {
        {{{{"SetMax", 1}}, {}}, 100, "SetMax"},
        {{{{"SetMin", 1}}, {}}, 10, "SetMin"},
        {{{{"SetLast", 1}}, {}}, 70, "SetLast: the last level"},
        {{{{"SetOff", 1}}, {}}, 0, "SetOff"},
        {{{{"SetMax", 1}, {"SetOff", 1}}, {}}, 0, "SetOff after SetMax"},
        {{{{"SetOff", 1}, {"SetLast", 1}}, {}}, 0, "SetOff after SetLast"},
        {{{{"SetMax", 1}, {"SetMin", 1}}, {}}, 10, "SetMin after SetMax"},
        {{{{"SetMax", 1}, {"HoldInput", 1}}, 55.0}, 55, "HoldInput after SetMax"},
        {{{{"SetOff", 1}, {"SetInput", 1}}, 33.0}, 33, "SetInput after SetOff"},
        {{{{"HoldInput", 1}, {"SetInput", 1}}, {}}, 40, "the input commands need Input"},
        {{{{"SetMax", 2}}, {}}, 40, "a byte of 2 is off"},
        {{{{"HoldInput", 1}}, 150.0}, 100, "above MaxValue: MaxValue"},
        {{{{"HoldInput", 1}}, 5.0}, 10, "between off and MinValue: MinValue"},
        {{{{"HoldInput", 1}}, -5.0}, 0, "below OffValue: OffValue"},
        {{{{"HoldInput", 1}}, kNaN}, 0, "not a number: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Reloaded for each row, since both the level and the last level are left over from
        // earlier commands.
        LogicHarness h;
        LoadOne(h, kDimmer);
        // Level 70 with the last level 70, then 40 (the last level stays 70).
        Command(h, {{{"SetInput", 1}}, 70.0});
        // SetInput acts on its rising edge, so this first pass with it on is enough to reach 70.
        h.PassAt(10.0, -1);
        Command(h, {{{"Toogle", 1}}, {}});
        h.PassAt(10.5, -1);
        // Must hold before going on: the pass that switches off at 70 is what makes 70 the last
        // level.
        ASSERT_EQ(h.Dec(1, "Output"), 0.0);
        // HoldInput moves the level to 40 without touching the last level, which keeps the SetLast
        // row apart from the rows where nothing changes.
        Command(h, {{{"HoldInput", 1}}, 40.0});
        h.PassAt(11.0, -1);
        ASSERT_EQ(h.Dec(1, "Output"), 40.0);

        // HoldInput goes back to 0 here unless the row names it, so it does not override the
        // commands under test.
        Command(h, c.commands);
        h.PassAt(12.0, -1);
        // Exact comparison works because the commands set a level directly, with no fade
        // arithmetic.
        EXPECT_EQ(h.Dec(1, "Output"), c.level);
    }
}

// Runs one dimmer through a sequence where most of the meaning lies in what stays on between
// passes. Input changes while a command is held, for example from 70 to 80 under SetInput, so that
// taking it twice would show. In the fade rows 18 per second gives 70 - 18 = 52 after 1 s, 16
// after 2 s more, and 16 - 9 = 7 after another 0.5 s, which is held at MinValue 10.
TEST(Dimmer, EdgeCommandsActOnceAndTempInputReturnsToTheLevelBefore) {
    LogicHarness h;
    LoadOne(h, kDimmer);
    const struct {
        double t;
        Commands commands;
        double level;
        const char* why;
    } steps[] = {
        {10.0, {{{"SetInput", 1}}, 70.0}, 70, "SetInput takes the input on its rising edge"},
        {10.5, {{{"SetInput", 1}}, 80.0}, 70, "... and only then"},
        {11.0, {{{"TempInput", 1}}, 40.0}, 40, "TempInput: the input"},
        {11.5, {{{"TempInput", 1}}, 45.0}, 40, "while it stays on nothing more happens"},
        {12.0, {{}, 45.0}, 70, "off again: the level from before"},
        {12.5, {{{"Toogle", 1}}, 45.0}, 0, "Toogle switches off"},
        {13.0, {{{"Toogle", 1}}, 45.0}, 0, "held: once"},
        {13.5, {{}, 45.0}, 0, ""},
        {14.0, {{{"Toogle", 1}}, 45.0}, 70, "on again, at the level it had"},
        {14.5, {{{"Down", 1}}, 45.0}, 70, "Down: the first step takes the time"},
        {15.5, {{{"Down", 1}}, 45.0}, 52, "18 per second"},
        {17.5, {{{"Down", 1}}, 45.0}, 16, ""},
        {18.0, {{{"Down", 1}}, 45.0}, 10, "stops at MinValue"},
        {18.5, {{{"Down", 1}}, 45.0}, 10, ""},
        {19.0, {{}, 45.0}, 10, ""},
        {19.5, {{{"Up", 1}}, 45.0}, 10, "Up: a new first step"},
        {20.0, {{{"Up", 1}}, 45.0}, 19, ""},
        {30.0, {{{"Up", 1}}, 45.0}, 100, "stops at MaxValue"},
        {31.0, {{{"SetOff", 1}}, 45.0}, 0, ""},
        {31.5, {{{"Up", 1}}, 45.0}, 0, "Up from off: the first step"},
        {31.75, {{{"Up", 1}}, 45.0}, 10, "4.5 up from off lands on MinValue"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        // Rows with an empty command list are needed between two uses of a command: they bring it
        // back to 0, and the next row can then give a new rising edge.
        Command(h, s.commands);
        h.PassAt(s.t, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), s.level);
    }
}

// The limits come from the constants, and a wired number replaces them. Conflicts are settled
// upwards from the bottom: OffValue 20 lifts MinValue 10 to 20, and MinValue 10 lifts a wired
// MaxValue of 5 to 10. When limits meet, the flags overlap, so SetMax in the first row reports
// both AtMax and AtMin, and SetOff with OffValue 20 reports AtMin.
TEST(Dimmer, WorkingLimitsFromConstantsAndInputs) {
    const struct {
        const char* constants;
        // Empty leaves the input unwired, so the constant counts.
        std::optional<double> maxIn;
        std::optional<double> minIn;
        const char* command;
        double level;
        uint8_t atMax;
        uint8_t atMin;
        const char* why;
    } cases[] = {
        {"", 5.0, {}, "SetMax", 10, 1, 1, "a wired MaxValue below MinValue is raised to it"},
        {"", 60.0, 20.0, "SetMax", 60, 1, 0, "wired limits"},
        {"", 60.0, 20.0, "SetMin", 20, 0, 1, ""},
        {"", kNaN, kNaN, "SetMax", 100, 1, 0, "limits that are no numbers keep the constants"},
        {"", kNaN, kNaN, "SetMin", 10, 0, 1, ""},
        {R"("OffValue": 20)", {}, {}, "SetMin", 20, 0, 1, "OffValue above MinValue raises MinValue"},
        {R"("OffValue": 20)", {}, {}, "SetOff", 20, 0, 1, ""},
        {R"("MaxValue": 80, "MinValue": "25")", {}, {}, "SetMax", 80, 1, 0, "constants"},
        {R"("MaxValue": 80, "MinValue": "25")", {}, {}, "SetLast", 25, 0, 1, "the last level is at least MinValue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LogicHarness h;
        LoadOne(h, kDimmer, ConstantMembers(c.constants));
        FeedDec(h, 1, "MaxValue", c.maxIn);
        FeedDec(h, 1, "MinValue", c.minIn);
        // Only the command of the row is wired; the last level is still its start value 0, which
        // is why SetLast gives MinValue 25 in the last row.
        h.SetBool(1, c.command, 1);
        h.PassAt(10.0, -1);
        EXPECT_EQ(h.Dec(1, "Output"), c.level);
        EXPECT_EQ(h.Bool(1, "AtMax"), c.atMax);
        EXPECT_EQ(h.Bool(1, "AtMin"), c.atMin);
    }
}

// Speed is the time in seconds for the whole way between the limits. For 0.5 s of fading up from
// 10, Speed 5 gives 90 / 5 * 0.5 = 9, so 19; Speed 1 gives 45, so 55; Speed 9 gives 5, so 15. Zero
// and below reach the limit in one step, and an input that is no number leaves the constant in
// force.
TEST(Dimmer, SpeedSetsTheFadeAndASpeedOfZeroFadesAtOnce) {
    const struct {
        const char* constants;
        std::optional<double> speedIn;
        double level;  // after Up from 10 for 0.5 s
    } cases[] = {
        {"", {}, 19.0},
        {R"("Speed": 1)", {}, 55.0},
        {"", 9.0, 15.0},
        {"", kNaN, 19.0},
        {R"("Speed": 0)", {}, 100.0},
        {"", 0.0, 100.0},
        {"", -3.0, 100.0},
    };
    for (const auto& c : cases) {
        // The -1 only stands in the message for an unwired input; the optional may not be read
        // while it is empty.
        SCOPED_TRACE(testing::Message() << c.constants << " input " << (c.speedIn ? *c.speedIn : -1));
        LogicHarness h;
        LoadOne(h, kDimmer, ConstantMembers(c.constants));
        FeedDec(h, 1, "Speed", c.speedIn);
        // Puts the level at MinValue 10 first, so the fade starts from a known level and not from
        // off.
        h.SetBool(1, "SetMin", 1);
        h.PassAt(10.0, -1);
        // Released before Up is given, since the level must be free to leave MinValue.
        h.SetBool(1, "SetMin", 0);
        h.SetBool(1, "Up", 1);
        h.PassAt(10.5, -1);
        // The first pass with Up only notes the time. The fade is measured from here to the pass
        // at 11.0, which makes the 0.5 s.
        ASSERT_EQ(h.Dec(1, "Output"), 10.0);
        h.PassAt(11.0, -1);
        EXPECT_EQ(h.Dec(1, "Output"), c.level);
    }
}

// With no hold time the pass after the press already counts as a long press. The turn at the limit
// also needs no wait, yet turning and taking the time still cost a pass each, so the level first
// moves at 12.0, by 18 * 0.5 = 9.
TEST(Dimmer, ANegativeDelayIsNoHoldTime) {
    LogicHarness h;
    LoadOne(h, kDimmer, ConstantMembers(R"("Delay": -2)"));
    // Switches on first, so the long press meets a dimmer at MinValue and not an off one.
    h.SetBool(1, "SetMin", 1);
    h.PassAt(10.0, -1);
    h.SetBool(1, "SetMin", 0);
    RunPush(h, {
                   {10.5, 1, {10, 1, 0, 1, 0}, "press"},
                   {11.0, 1, {10, 1, 0, 1, 0}, "a long press at once; at MinValue fading down: no wait, turns"},
                   {11.5, 1, {10, 1, 0, 1, 0}, "first step"},
                   {12.0, 1, {19, 1, 0, 0, 0}, "rising"},
                   {12.5, 0, {19, 1, 0, 0, 0}, "no click window"},
                   {20.0, 0, {19, 1, 0, 0, 0}, ""},
               });
}

// ---- Sequencer ----

TEST(Sequencer, StagesSwitchAtTheirLevelsWithMinimumTimesAndDelaysBetweenStages) {
    // One run through the whole timing, where the rows depend on each other. The defaults seen
    // here are 2 s between switching on two stages, 1 s between switching two off, and at least 1
    // s on. The first input of 15 lies between the levels of the three usable stages, so no stage
    // moves. Stage2 comes on at 102.5, so at 103.0 it is still held; Stage1 went off at 103.0, so
    // Stage2 follows at 104.0.
    LogicHarness h;
    // Stage1 and Stage2 switch on at rising values, Stage4 at falling ones; Stage5 (equal
    // levels) and the stages without levels never switch.
    LoadOne(h, kSequencer,
            ConstantMembers(R"("Stage1_ON": 20, "Stage1_OFF": 10, "Stage2_ON": 30, "Stage2_OFF": "15",
                               "Stage4_ON": 5, "Stage4_OFF": 25, "Stage5_ON": 7, "Stage5_OFF": 7)"));
    const struct {
        double t;
        // Empty means unwired, and the block is then disabled even when Enable is on.
        std::optional<double> input;
        // Either kUnwired or the byte to feed. Unwired is not the same as 0: without a wired
        // Enable the block is enabled by a wired Input alone.
        int enable;
        uint8_t stages[6];
        uint8_t enabled;
        const char* why;
    } steps[] = {
        {100.0, 15.0, kUnwired, {0, 0, 0, 0, 0, 0}, 1, "enabled because Input is wired"},
        {100.5, 40.0, kUnwired, {1, 0, 0, 0, 0, 0}, 1, "both cross their ON levels: Stage1 now"},
        {101.5, 40.0, kUnwired, {1, 0, 0, 0, 0, 0}, 1, "Stage2 waits StageDelayOn"},
        {102.5, 40.0, kUnwired, {1, 1, 0, 0, 0, 0}, 1, "... 2 s after Stage1"},
        {103.0, 0.0, kUnwired, {0, 1, 0, 0, 0, 0}, 1, "Stage1 off below 10; Stage2 is within MinOn"},
        {103.5, 0.0, kUnwired, {0, 1, 0, 0, 0, 0}, 1, "Stage2's MinOn ends: it keeps its state this pass"},
        {104.0, 0.0, kUnwired, {0, 0, 0, 0, 0, 0}, 1, "Stage2 off StageDelayOff after Stage1; Stage4 waits"},
        {104.5, 0.0, kUnwired, {0, 0, 0, 1, 0, 0}, 1, "Stage4 on below 5, StageDelayOn after Stage2"},
        {105.0, 30.0, kUnwired, {0, 0, 0, 1, 0, 0}, 1, "Stage4 within MinOn; the others wait StageDelayOn"},
        {105.5, 30.0, kUnwired, {0, 0, 0, 1, 0, 0}, 1, "Stage4's MinOn ends"},
        {106.0, 30.0, kUnwired, {0, 0, 0, 0, 0, 0}, 1, "Stage4 off at 25 or more"},
        {106.5, 30.0, kUnwired, {1, 0, 0, 0, 0, 0}, 1, "Stage1 on"},
        {108.5, 30.0, kUnwired, {1, 1, 0, 0, 0, 0}, 1, "Stage2 on at exactly its ON level"},
        {109.0, 30.0, 0, {0, 0, 0, 0, 0, 0}, 0, "Enable off clears every stage at once, whatever MinOn says"},
        {109.5, 30.0, 1, {0, 0, 0, 0, 0, 0}, 1, "enabled again: the delay between stages still runs"},
        {110.5, 30.0, 1, {1, 0, 0, 0, 0, 0}, 1, ""},
        {111.0, 30.0, 2, {0, 0, 0, 0, 0, 0}, 0, "an Enable byte of 2 is off"},
        {112.0, {}, kUnwired, {0, 0, 0, 0, 0, 0}, 0, "neither wired: disabled"},
        {113.0, {}, 1, {0, 0, 0, 0, 0, 0}, 0, "Enable on without Input: disabled, nothing to compare"},
        {114.0, 30.0, 1, {1, 0, 0, 0, 0, 0}, 1, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        FeedDec(h, 1, "Input", s.input);
        FeedBool(h, 1, "Enable", s.enable);
        h.PassAt(s.t, -1);
        // A double because StageCount is a decimal port. It is summed from the expected stages,
        // not from the read ones, so a wrong stage cannot hide a wrong count.
        double count = 0;
        for (int i = 0; i < 6; ++i) {
            const std::string name = "Stage" + std::to_string(i + 1);
            EXPECT_EQ(h.Bool(1, name.c_str()), s.stages[i]) << name;
            count += s.stages[i];
        }
        EXPECT_EQ(h.Dec(1, "StageCount"), count);
        EXPECT_EQ(h.Bool(1, "Enabled"), s.enabled);
    }
}

// The constants differ from the default times, so a block that ignored them would fail. Stage3
// comes on at 10.0 and is held for 3 s to 13.0, a pass in which it still keeps its state, so it
// goes off at 13.25. Stage6 follows the same pattern from 10.5, going off at 13.75.
TEST(Sequencer, TimesComeFromTheConstants) {
    LogicHarness h;
    LoadOne(h, kSequencer,
            ConstantMembers(R"("MinOn": 3, "MinOff": 0, "StageDelayOn": 0.5, "StageDelayOff": 0,
                               "Stage3_ON": 50, "Stage3_OFF": 40, "Stage6_ON": 60, "Stage6_OFF": 40)"));
    const struct {
        double t;
        double input;
        uint8_t stage3;
        uint8_t stage6;
    } steps[] = {
        {10.0, 70.0, 1, 0},   // Stage3 first; Stage6 StageDelayOn later
        {10.5, 70.0, 1, 1},   //
        {12.5, 0.0, 1, 1},    // MinOn is 3 s
        {13.0, 0.0, 1, 1},    // Stage3's MinOn ends; it keeps its state in this pass
        {13.25, 0.0, 0, 1},   // Stage3 off; Stage6 is within its MinOn
        {13.5, 0.0, 0, 1},    // Stage6's MinOn ends
        {13.75, 0.0, 0, 0},   // Stage6 off: no delay between switch-offs
        {14.0, 70.0, 1, 0},   // MinOff 0: Stage3 back on
        {14.5, 70.0, 1, 1},   //
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t);
        h.SetDec(1, "Input", s.input);
        h.PassAt(s.t, -1);
        EXPECT_EQ(h.Bool(1, "Stage3"), s.stage3);
        EXPECT_EQ(h.Bool(1, "Stage6"), s.stage6);
    }
}

// ---- BinarySequencer ----

TEST(BinarySequencer, MapsTheDemandOntoBinaryWeightedStages) {
    // With n stages there are 2^n - 1 steps, and Effective is the step times 100 / (2^n - 1). Type
    // 1 rounds up: 50 with n 3 is 3.5 steps, so step 4, which is Stage3 alone. The rows that round
    // down fit bands of 100 / 2^n: with n 2 the bands are 25 wide, so 30 gives step 1 and 20 gives
    // step 0, and 30 still yields an Effective of 33.3.
    const struct {
        const char* constants;
        // Empty leaves the input unwired and the constant counts. A wired value replaces it and
        // loses its fraction: 2.9 works as 2.
        std::optional<double> stageNumber;
        int disable;
        double demand;
        uint8_t stages[4];
        double effective;
        // The sign depends on the rounding: Effective minus demand when rounding up, demand minus
        // Effective when rounding down. The demand is first limited to 0 to 100, so 150 leaves 0
        // and not -50. With the block off or fewer than two stages it is 0.
        double remaining;
        const char* why;
    } cases[] = {
        {R"("StageNumber": 2, "Type": 1)", {}, kUnwired, 30, {1, 0, 0, 0}, 100.0 / 3, 100.0 / 3 - 30, "round up"},
        {R"("StageNumber": 2)", {}, kUnwired, 30, {1, 0, 0, 0}, 100.0 / 3, 30 - 100.0 / 3, "round down"},
        {R"("StageNumber": 2)", {}, kUnwired, 20, {0, 0, 0, 0}, 0, 20, "below the first step"},
        {R"("StageNumber": 3, "Type": 1)", {}, kUnwired, 50, {0, 0, 1, 0}, 400.0 / 7, 400.0 / 7 - 50, "n 3"},
        {R"("StageNumber": 4, "Type": 1)", {}, kUnwired, 0, {1, 0, 0, 0}, 100.0 / 15, 100.0 / 15, "0 switches Stage1"},
        {R"("StageNumber": 4)", {}, kUnwired, 99, {1, 1, 1, 1}, 100, -1, "the last step below 100"},
        {R"("StageNumber": 2)", {}, kUnwired, 100, {1, 1, 0, 0}, 100, 0, "full demand, n 2"},
        {R"("StageNumber": 3, "Type": 1)", {}, kUnwired, 150, {1, 1, 1, 0}, 100, 0, "above 100, n 3"},
        {R"("StageNumber": 6, "Type": 1)", {}, kUnwired, 100, {1, 1, 1, 1}, 100, 0, "n above 4 is 4"},
        {R"("StageNumber": 6)", {}, kUnwired, 50, {0, 0, 0, 1}, 800.0 / 15, 50 - 800.0 / 15, "n 4 at 50"},
        {R"("StageNumber": 1, "Type": 1)", {}, kUnwired, 80, {0, 0, 0, 0}, 0, 0, "one stage: all off"},
        {R"("Type": 1)", {}, kUnwired, 80, {0, 0, 0, 0}, 0, 0, "the default StageNumber 0: all off"},
        {R"("StageNumber": 2, "Type": 1)", {}, kUnwired, -5, {1, 0, 0, 0}, 100.0 / 3, 100.0 / 3, "below 0 is 0"},
        {R"("StageNumber": 2)", {}, kUnwired, -5, {0, 0, 0, 0}, 0, 0, "below 0 is 0, rounding down"},
        {R"("StageNumber": 3, "Type": 1)", {}, kUnwired, kNaN, {1, 0, 0, 0}, 100.0 / 7, 100.0 / 7, "NaN is 0"},
        {R"("StageNumber": 4)", 2.9, kUnwired, 80, {1, 1, 0, 0}, 100, -20, "a wired StageNumber, whole stages"},
        {R"("StageNumber": 4)", 1.0, kUnwired, 80, {0, 0, 0, 0}, 0, 0, "a wired StageNumber of 1"},
        {R"("StageNumber": 3)", {}, 1, 50, {0, 0, 0, 0}, 0, 0, "Disable"},
        {R"("StageNumber": 3)", {}, 0, 50, {0, 0, 1, 0}, 400.0 / 7, 50 - 400.0 / 7, "Disable off"},
        {R"("StageNumber": 2, "Type": 7)", {}, kUnwired, 30, {1, 0, 0, 0}, 100.0 / 3, 30 - 100.0 / 3, "Type 7"},
        {R"("StageNumber": 2, "Type": 1.9)", {}, kUnwired, 30, {1, 0, 0, 0}, 100.0 / 3, 100.0 / 3 - 30, "Type 1.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LogicHarness h;
        LoadOne(h, kBinarySequencer, ConstantMembers(c.constants));
        FeedDec(h, 1, "StageNumber", c.stageNumber);
        FeedBool(h, 1, "Disable", c.disable);
        h.SetDec(1, "Input", c.demand);
        h.PassAt(10.0, -1);
        for (int k = 0; k < 4; ++k) {
            const std::string name = "Stage" + std::to_string(k + 1);
            EXPECT_EQ(h.Bool(1, name.c_str()), c.stages[k]) << name;
        }
        // The tolerance matters here, as 800.0 / 15 and eight times 100.0 / 15 can differ in their
        // last bits.
        EXPECT_DOUBLE_EQ(h.Dec(1, "Effective"), c.effective);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Remaining"), c.remaining);
    }
}

// A single block is kept through all steps, so stages must go off as well as on: from step 3 to
// step 4, Stage1 and Stage2 go off while Stage3 comes on.
TEST(BinarySequencer, FollowsAChangingDemandAndHoldsWithoutInput) {
    LogicHarness h;
    LoadOne(h, kBinarySequencer, ConstantMembers(R"("StageNumber": 3, "Type": 1)"));
    // Seven steps of 100/7: step c switches the stages of the bits of c.
    for (int c = 1; c <= 7; ++c) {
        SCOPED_TRACE(c);
        // The middle of a step, well away from its borders, so rounding up gives c without
        // depending on the last bits. For c = 3 this is 2.5 * 100 / 7 = 35.7, which gives step 3:
        // Stage1 and Stage2 on, Effective 42.9.
        h.SetDec(1, "Input", (c - 0.5) * 100.0 / 7);
        h.PassAt(10.0 + c, -1);
        EXPECT_EQ(h.Bool(1, "Stage1"), c & 1);
        EXPECT_EQ(h.Bool(1, "Stage2"), (c >> 1) & 1);
        EXPECT_EQ(h.Bool(1, "Stage3"), (c >> 2) & 1);
        // Stays off because three stages are configured, though the block has the port.
        EXPECT_EQ(h.Bool(1, "Stage4"), 0);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Effective"), c * (100.0 / 7));
    }
    // The loop ended at step 7, with three stages on and Effective 100. These values must still be
    // there after a pass without Input, unlike the reset that Disable causes.
    h.Unwire(1, "DEC", "Input");
    h.PassAt(20.0, -1);
    EXPECT_EQ(h.Bool(1, "Stage3"), 1) << "unwired: the block does nothing";
    EXPECT_DOUBLE_EQ(h.Dec(1, "Effective"), 100.0);
}
