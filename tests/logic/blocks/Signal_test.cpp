// The signal blocks PulseCounter, InstantaneousCounter, Damper, AnalogFilter and AnalogScaler,
// run through the logic harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::BlockList;
using vz::test::CaptureStdout;
using vz::test::ConstantMembers;
using vz::test::FeedBool;
using vz::test::FeedDec;
using vz::test::kUnwired;
using vz::test::LoadOne;
using vz::test::LogicHarness;
using vz::test::WriteBlockStorage;

namespace {

// These numbers go into the load JSON as the block's type and so select the code under test. A
// wrong one would run a test's cases against another block.
constexpr uint32_t kPulseCounter = 706;
constexpr uint32_t kDamper = 709;
constexpr uint32_t kAnalogScaler = 710;
constexpr uint32_t kInstantaneousCounter = 712;
constexpr uint32_t kAnalogFilter = 714;

// NaN compares unequal to everything, itself included, so if a block let it into a running total,
// the equality checks of that step and of later steps would fail too.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---- ports and stored outputs of all five ----

TEST(SignalBlocks, PortsAreExactlyTheirTablesOnes) {
    // The bool tells inputs (true) from outputs (false). The lists have to be complete, since the
    // check is for exactly these ports: a port added to a block needs a row here as well.
    const struct {
        uint32_t type;
        std::vector<vz::test::PortCase> ports;
    } cases[] = {
        {kPulseCounter, {{"BOOL", "Input", true}, {"BOOL", "Reset", true}, {"DEC", "Output", false}}},
        {kInstantaneousCounter,
         {{"BOOL", "Enable", true},
          {"DEC", "Value", true},
          {"DEC", "Factor", true},
          {"BOOL", "Reset", true},
          {"DEC", "Output", false}}},
        {kDamper,
         {{"DEC", "Input", true},
          {"BOOL", "Set", true},
          {"BOOL", "Pause", true},
          {"DEC", "Span", true},
          {"DEC", "Time", true},
          {"DEC", "Output", false}}},
        {kAnalogFilter,
         {{"DEC", "Input", true},
          {"BOOL", "Bypass", true},
          {"DEC", "Level", true},
          {"DEC", "Threshold", true},
          {"DEC", "Aggression", true},
          {"DEC", "Output", false},
          {"DEC", "Strength", false}}},
        {kAnalogScaler,
         {{"DEC", "Input", true},
          {"DEC", "Output", false},
          {"BOOL", "Error", false},
          {"BOOL", "SaturatedHigh", false},
          {"BOOL", "SaturatedLow", false}}},
    };
    for (const auto& c : cases) {
        // A new harness per type keeps the block under test at id 1, with nothing left from the
        // type before.
        LogicHarness h;
        LoadOne(h, c.type);
        vz::test::ExpectExactlyThesePorts(h.Block(1), c.ports);
    }
}

// Three block types share one restore rule: the number under the key "output" becomes the first
// Output, and anything else leaves 0. The printed code tells the failures apart: -1 when there is
// no storage file, -2 when the file has no usable number under that key. An integer is accepted
// like a real, so -12 comes back as -12.0.
TEST(SignalBlocks, CountersAndTheFilterRestoreTheirStoredOutputAndSayWhenThereIsNone) {
    const struct {
        const char* what;
        const char* file;  // nullptr: no storage file
        double output;
        const char* printed;  // nullptr: no storage message
    } cases[] = {
        {"no storage file", nullptr, 0.0, "LogicsBlock_GetStorageValue: -1\r\n"},
        {"no such key", R"({"value": 3})", 0.0, "LogicsBlock_GetStorageValue: -2\r\n"},
        {"stored real", R"({"output": 7.5})", 7.5, nullptr},
        {"stored integer", R"({"output": -12})", -12.0, nullptr},
        {"stored value is no number", R"({"output": "many"})", 0.0, "LogicsBlock_GetStorageValue: -2\r\n"},
    };
    for (uint32_t type : {kPulseCounter, kInstantaneousCounter, kAnalogFilter}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << type << ": " << c.what);
            LogicHarness h;
            // The storage has to exist before Load, because the value is restored while the block
            // loads. No pass runs in this test, so Output shows the restored value itself.
            if (c.file) WriteBlockStorage(1, c.file);
            CaptureStdout out;
            const int loaded = h.Load(BlockList({BlockJson(1, type)}));
            const std::string text = out.Stop();
            ASSERT_EQ(loaded, 1);
            EXPECT_EQ(h.Dec(1, "Output"), c.output);
            if (c.printed) {
                EXPECT_NE(text.find(c.printed), std::string::npos) << text;
            } else {
                // The search is for the function name without a code, so a message with whatever
                // code fails the case.
                EXPECT_EQ(text.find("LogicsBlock_GetStorageValue"), std::string::npos) << text;
            }
        }
    }
}

// ---- PulseCounter ----

TEST(PulseCounter, CountsRisingEdgesByFactorAndRestartsAtAutoResetAt) {
    // Counting runs on passes between pulses (-1), so short input changes are not tied to the
    // pulse. With Factor 0.5 the edges give 0.5, 1.0 and 1.5; the fourth would reach 2.0, which is
    // AutoResetAt, and shows 0 instead, so the limit itself never appears at Output.
    LogicHarness h;
    CaptureStdout out;
    const int loaded =
        h.Load(BlockList({BlockJson(1, kPulseCounter, ConstantMembers(R"("Factor": 0.5, "AutoResetAt": 2)"))}));
    EXPECT_NE(out.Stop().find("_PulseCounter->m_AutoResetAt: 2.00\r\n"), std::string::npos);
    ASSERT_EQ(loaded, 1);
    // The rows are one continuous story on one block, and each depends on the input level
    // remembered from the rows before. Going from 1 to 2 and back to 1 counts again because 2 is
    // taken as off. While Reset is on the remembered level does not follow the input, so an input
    // that rose meanwhile still gives an edge, and 0.5, once Reset goes off.
    const struct {
        int input;
        int reset;
        double output;
        const char* why;
    } steps[] = {
        {0, 0, 0.0, "off"},
        {1, 0, 0.5, "rising edge"},
        {1, 0, 0.5, "a held input counts once"},
        {0, 0, 0.5, "falling edge"},
        {1, 0, 1.0, "second edge"},
        {2, 0, 1.0, "a byte of 2 is off"},
        {1, 0, 1.5, "third edge"},
        {0, 0, 1.5, ""},
        {1, 0, 0.0, "reaching AutoResetAt starts again at 0"},
        {0, 0, 0.0, ""},
        {1, 0, 0.5, "counting again"},
        {0, 0, 0.5, ""},
        {0, 1, 0.0, "Reset clears"},
        {1, 1, 0.0, "edges while Reset is on do not count"},
        {0, 1, 0.0, ""},
        {1, 1, 0.0, "went on while Reset was on"},
        {1, 0, 0.5, "... and is still on when Reset goes off: counted now"},
        {1, 0, 0.5, "... once"},
        {1, kUnwired, 0.5, "unwired Reset is off"},
    };
    double t = 10.0;
    // Both inputs are fed before the pass, since a pass works on what is wired at that moment. The
    // time just moves forward by 10 ms; the count does not depend on it.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << t << ": " << s.why);
        FeedBool(h, 1, "Input", s.input);
        FeedBool(h, 1, "Reset", s.reset);
        h.PassAt(t, -1);
        EXPECT_EQ(h.Dec(1, "Output"), s.output);
        t += 0.01;
    }
}

// Input stays unwired here, and that alone stops the block: Reset is on, yet the restored 4 is
// kept. Real pulse numbers are used so that work tied to pulses would show up too.
TEST(PulseCounter, WithoutAnInputNothingHappensEvenOnReset) {
    LogicHarness h;
    WriteBlockStorage(1, R"({"output": 4})");
    LoadOne(h, kPulseCounter);
    h.SetBool(1, "Reset", 1);
    h.PassAt(10.0, 1);
    h.PassAt(11.0, 2);
    EXPECT_EQ(h.Dec(1, "Output"), 4.0);
}

TEST(PulseCounter, TheCountSurvivesARestartThroughTheStoredOutput) {
    LogicHarness h;
    // Factor is given under "persistent" here instead of "constant" and takes effect all the same:
    // three edges of 2 make 6.
    LoadOne(h, kPulseCounter, "\"persistent\": {\"Factor\": 2}");
    // The input has to fall between the counts, or the next 1 would be a held input. The edges
    // come at 10, 11 and 12 s and the falls half a second after each, so Output goes 2, 4, 6.
    for (int i = 0; i < 3; ++i) {
        h.SetBool(1, "Input", 1);
        h.PassAt(10.0 + i, -1);
        h.SetBool(1, "Input", 0);
        h.PassAt(10.5 + i, -1);
    }
    ASSERT_EQ(h.Dec(1, "Output"), 6.0);
    // The first change is written on the next pass; the later ones within the storage interval
    // wait for it.
    EXPECT_EQ(h.StoredValue(1, "output"), "2.0");
    // The first write came on the pass at 10.5 s, so a pass at 11 s plus the interval lies beyond
    // the waiting time and writes the latest value, 6.0, without the 4.0 in between.
    h.PassAt(10.0 + h.StorageInterval() + 1.0, -1);
    EXPECT_EQ(h.StoredValue(1, "output"), "6.0");

    // A restore that finds its value prints nothing, so the missing message shows that 6 came from
    // storage. The next edge then adds 2 to it, giving 8 rather than starting again at 2.
    CaptureStdout out;
    const int reloaded = h.Reload();
    EXPECT_EQ(out.Stop().find("LogicsBlock_GetStorageValue"), std::string::npos);
    ASSERT_EQ(reloaded, 1);
    EXPECT_EQ(h.Dec(1, "Output"), 6.0);
    h.SetBool(1, "Input", 1);
    h.PassAt(100.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), 8.0);
}

// ---- InstantaneousCounter ----

TEST(InstantaneousCounter, IntegratesTheRateOverTime) {
    // Each counting pass adds Value * Factor * seconds since the last time taken / Timeframe,
    // where Factor starts at 1 and Timeframe at 3600 s. From 1000 to 2800 s a Value of 2 adds 2 *
    // 1800 / 3600 = 1. With Factor 4, the 900 s up to 10000 s add 2 * 4 * 900 / 3600 = 2, taking
    // 2.5 to 4.5.
    LogicHarness h;
    LoadOne(h, kInstantaneousCounter);
    // Two kinds of idle time differ. With Enable off or a NaN rate the clock still moves on, so
    // that time is lost. With Value unwired it stands still: at 17200 s the elapsed time runs from
    // 15400 s, and 1 * 4 * 1800 / 3600 = 2 is added, twice what the last 900 s alone would give.
    const struct {
        double t;
        int enable;
        std::optional<double> value;
        std::optional<double> factor;
        int reset;
        double output;
        const char* why;
    } steps[] = {
        {1000.0, kUnwired, 2.0, {}, 0, 0.0, "the first pass only takes the time"},
        {2800.0, kUnwired, 2.0, {}, 0, 1.0, "2 per hour for half an hour"},
        {4600.0, 1, 2.0, {}, 0, 2.0, "another half hour, enabled"},
        {8200.0, 0, 2.0, {}, 0, 2.0, "Enable off: an hour passes without counting"},
        {9100.0, 1, 2.0, {}, 0, 2.5, "a quarter of an hour"},
        {10000.0, 1, 2.0, 4.0, 0, 4.5, "a wired Factor replaces the constant"},
        {10900.0, 1, -2.0, 4.0, 0, 2.5, "a negative rate counts down"},
        {11800.0, 1, kNaN, 4.0, 0, 2.5, "a rate that is not a number adds nothing"},
        {12700.0, 1, 2.0, kNaN, 0, 4.5, "a factor that is not a number keeps the last one"},
        {13600.0, 1, 2.0, 4.0, 1, 0.0, "Reset"},
        {14500.0, 2, 2.0, 4.0, 0, 0.0, "an Enable byte of 2 is off"},
        {15400.0, 1, 2.0, 4.0, 0, 2.0, "counting from 0 again"},
        {16300.0, 1, {}, 4.0, 0, 2.0, "unwired Value: nothing"},
        {17200.0, 1, 1.0, 4.0, 0, 4.0, "the unwired time counted at the old time"},
    };
    // An empty optional unwires the port, as kUnwired does for the bool inputs. Wiring is set anew
    // before each pass, so a row does not inherit it from the row before.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        FeedBool(h, 1, "Enable", s.enable);
        FeedDec(h, 1, "Value", s.value);
        FeedDec(h, 1, "Factor", s.factor);
        FeedBool(h, 1, "Reset", s.reset);
        h.PassAt(s.t, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), s.output);
    }
}

TEST(InstantaneousCounter, TimeframeAndFactorConstants) {
    // The expected value is 2 * 60 / Timeframe * Factor. A Timeframe of 30 gives 4, also when it
    // is written as a string. Zero and negative values fall back to 3600, which gives 120 / 3600 =
    // 2 / 60.
    const struct {
        const char* constants;
        double output;  // after a rate of 2 for 60 s
    } cases[] = {
        {R"("Timeframe": 60)", 2.0},
        {R"("Timeframe": 60, "Factor": 0.25)", 0.5},
        {R"("Timeframe": "30")", 4.0},
        {R"("Timeframe": 3600)", 2.0 / 60.0},
        {R"("Timeframe": 0)", 2.0 / 60.0},  // no division by zero: the default hour
        {R"("Timeframe": -60)", 2.0 / 60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicHarness h;
        LoadOne(h, kInstantaneousCounter, ConstantMembers(c.constants));
        h.SetDec(1, "Value", 2.0);
        // The first pass just notes the time, so it takes a second one, 60 s later, to add a
        // quantity.
        h.PassAt(500.0, -1);
        h.PassAt(560.0, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), c.output);
    }
}

TEST(InstantaneousCounter, StoresTheQuantityOnPulsePassesOnly) {
    LogicHarness h;
    LoadOne(h, kInstantaneousCounter, ConstantMembers(R"("Timeframe": 1)"));
    h.SetDec(1, "Value", 1.0);
    // Eleven passes give ten intervals of one second, and with a Timeframe of 1 each adds exactly
    // 1.
    for (int i = 0; i <= 10; ++i) h.PassAt(100.0 + i, -1);
    ASSERT_EQ(h.Dec(1, "Output"), 10.0);
    EXPECT_EQ(h.StorageText(1), "") << "passes between pulses store nothing";
    // Storing takes two steps: a pulse pass hands the value over, and the following pass writes it
    // to the file. That second pass runs at the same engine time, so no time elapses and the count
    // stays at 11.
    h.PassAt(111.0, 7);  // counts to 11 and stores it
    h.PassAt(111.0, -1);  // the framework writes it
    EXPECT_EQ(h.StoredValue(1, "output"), "11.0");
    ASSERT_EQ(h.Reload(), 1);
    EXPECT_EQ(h.Dec(1, "Output"), 11.0);
}

// ---- Damper ----

TEST(Damper, MovesTowardsTheInputAtSpanPerTime) {
    // The rate is the size of Span / Time, here 100 / 50 = 2 per second, and the outputs follow
    // from it alone although Acceleration and Break are given as well. From 102.5 to 106 s the
    // limit would allow 7 more than 5, but the output stops at the input, 10, and does not
    // overshoot.
    LogicHarness h;
    LoadOne(h, kDamper, ConstantMembers(R"("Span": 100, "Time": 50, "Acceleration": 3, "Break": 4)"));
    // Pause, Set and a NaN input still take the time of their pass. That is why the output moves
    // by just one second's worth, 8 to 6, at 138 s, and not by the 31 s since it last moved. A
    // wired Span of 10 over a Time of 1 gives 10 per second, so half a second takes 16 to 11.
    const struct {
        double t;
        std::optional<double> input;
        int set;
        int pause;
        std::optional<double> span;
        std::optional<double> time;
        double output;
        const char* why;
    } steps[] = {
        {100.0, 10.0, 0, 0, {}, {}, 0.0, "the first pass only takes the time"},
        {101.0, 10.0, 0, 0, {}, {}, 2.0, "2 per second"},
        {102.5, 10.0, 0, 0, {}, {}, 5.0, ""},
        {106.0, 10.0, 0, 0, {}, {}, 10.0, "stops at the input"},
        {107.0, -4.0, 0, 0, {}, {}, 8.0, "falls 2 per second"},
        {120.0, -4.0, 0, 1, {}, {}, 8.0, "Pause holds"},
        {137.0, -4.0, 0, 1, {}, {}, 8.0, ""},
        {138.0, -4.0, 0, 0, {}, {}, 6.0, "no jump when the pause ends"},
        {139.0, 20.0, 1, 0, {}, {}, 20.0, "Set jumps to the input"},
        {150.0, 20.0, 1, 0, {}, {}, 20.0, ""},
        {151.0, 0.0, 0, 0, {}, {}, 18.0, "the limit applies again from where Set ended"},
        {152.0, kNaN, 0, 0, {}, {}, 18.0, "an input that is not a number holds the output"},
        {153.0, 0.0, 0, 0, {}, {}, 16.0, "... and counts as held time"},
        {153.5, 0.0, 0, 0, 10.0, 1.0, 11.0, "wired Span and Time set the rate to 10 per second"},
        {154.0, 0.0, 0, 0, 10.0, kNaN, 6.0, "a Time that is not a number keeps the last one"},
        {155.0, 30.0, 0, 0, 10.0, 0.0, 30.0, "Time 0: the output follows at once"},
        {157.0, 0.0, 0, 0, 10.0, 4.0, 25.0, "2.5 per second from where it followed"},
        {158.0, 0.0, 0, 0, -10.0, 4.0, 22.5, "a negative Span still moves towards the input"},
        {159.0, {}, 0, 0, -10.0, 4.0, 22.5, "unwired input: nothing"},
    };
    // The state carries over from row to row: the output, the time of the last pass and the last
    // usable Time. A new row therefore changes the expected values of the rows after it.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pass at " << s.t << ": " << s.why);
        FeedDec(h, 1, "Input", s.input);
        FeedBool(h, 1, "Set", s.set);
        FeedBool(h, 1, "Pause", s.pause);
        FeedDec(h, 1, "Span", s.span);
        FeedDec(h, 1, "Time", s.time);
        h.PassAt(s.t, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), s.output);
    }
}

TEST(Damper, ConstantsSetTheRate) {
    // Each output is the rate times 2 s, at most the input of 10. Span 3 with Time "2" gives 1.5
    // per second and so 3. A zero in either Span or Time means no limit, and the output goes
    // straight to 10. A Time of -0.5 counts by its size: 1 / 0.5 = 2 per second, so 4.
    const struct {
        const char* constants;
        double output;  // input 10, one pass 2 s after the first
    } cases[] = {
        {"", 2.0},  // 1 per second
        {R"("Span": 3, "Time": "2")", 3.0},
        {R"("Span": 100, "Time": 0)", 10.0},
        {R"("Span": 0)", 10.0},
        {R"("Span": 1, "Time": -0.5)", 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicHarness h;
        LoadOne(h, kDamper, ConstantMembers(c.constants));
        h.SetDec(1, "Input", 10.0);
        h.PassAt(50.0, -1);
        h.PassAt(52.0, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), c.output);
    }
}

// ---- AnalogFilter ----

TEST(AnalogFilter, SmoothsSmallDeviationsHarderThanLargeOnesAfterTheStartup) {
    // The output moves by deviation / (L + 1), where L is what Strength shows: Level for a
    // deviation above Threshold, Level + Aggression for one below. The start-up counts from the
    // first pass, at 100 s, so 109.99 s is just inside it and 110 s is the first pass that
    // filters.
    LogicHarness h;
    LoadOne(h, kAnalogFilter);
    h.SetDec(1, "Input", 5.0);
    for (double t : {100.0, 105.0, 109.99}) {
        h.PassAt(t, -1);
        EXPECT_EQ(h.Dec(1, "Output"), 0.0) << "nothing changes during the first 10 s, at " << t;
    }
    // Passes at one engine time: the deviation is divided by exactly L + 1.
    h.PassAt(110.0, -1);
    const double first = 5.0 / 21.0;
    EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), first) << "a deviation of 5 (below Threshold 10) loses 1/21";
    // Strength is compared exactly, so the first filtering pass must count no elapsed time, even
    // though a pass ran at 109.99 s.
    EXPECT_EQ(h.Dec(1, "Strength"), 20.0);
    h.PassAt(110.0, -1);
    EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), first + (5.0 - first) / 21.0);

    // The input is set relative to the present output, because the deviation, not the input,
    // decides between the two strengths. Output has to be read before the pass, which replaces it.
    h.SetDec(1, "Input", 50.0 + h.Dec(1, "Output"));
    const double before = h.Dec(1, "Output");
    h.PassAt(110.0, -1);
    EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), before + 50.0 / 11.0) << "a deviation of 50 loses 1/11";
    EXPECT_EQ(h.Dec(1, "Strength"), 10.0);

    // 1000 s since the last pass doubles the strength: dt counts in thousands of seconds.
    const double at = h.Dec(1, "Output");
    // A deviation of 100 is above the threshold, so the base strength is 10. The 1000 s since the
    // last pass double it to 20, and the output moves by 100 / 21.
    h.SetDec(1, "Input", at + 100.0);
    h.PassAt(1110.0, -1);
    EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), at + 100.0 / 21.0);
    EXPECT_EQ(h.Dec(1, "Strength"), 20.0);
}

TEST(AnalogFilter, BypassParametersAndBadInputs) {
    LogicHarness h;
    // With a StartupTime of 0 the first pass still goes to beginning the start-up, so the first
    // row leaves Output and Strength at 0 despite an input of 10.
    LoadOne(h, kAnalogFilter, ConstantMembers(R"("StartupTime": 0, "Level": 4, "Threshold": 1, "Aggression": 5)"));
    // Traced: an input of 10 against 0 moves by 10 / (4 + 1) = 2. Then 2.5 is 0.5 away, below
    // Threshold, so L is 4 + 5 = 9 and the step is 0.05. Bypass sets the output but leaves
    // Strength as it was. A negative Level counts as 0, which divides by 1 and follows at once; -1
    // taken as it is would divide by 0.
    const struct {
        std::optional<double> input;
        int bypass;
        std::optional<double> level;
        std::optional<double> threshold;
        std::optional<double> aggression;
        double output;
        double strength;
        const char* why;
    } steps[] = {
        {10.0, 0, {}, {}, {}, 0.0, 0.0, "the start-up begins (0 s)"},
        {10.0, 0, {}, {}, {}, 2.0, 4.0, "deviation 10 above Threshold 1: Level 4"},
        {2.5, 0, {}, {}, {}, 2.05, 9.0, "deviation 0.5 below Threshold 1: Level + Aggression"},
        {7.0, 1, {}, {}, {}, 7.0, 9.0, "Bypass passes the input"},
        {17.0, 0, 1.0, {}, {}, 12.0, 1.0, "a wired Level"},
        {14.0, 0, 1.0, 3.0, 0.0, 13.0, 1.0, "wired Threshold and Aggression"},
        {23.0, 0, -1.0, {}, {}, 23.0, 0.0, "a Level of -1 follows instead of dividing by zero"},
        {33.0, 0, -0.5, {}, {}, 33.0, 0.0, "a negative Level does not amplify"},
        {kNaN, 0, 3.0, {}, {}, 33.0, 0.0, "an input that is not a number changes nothing"},
        {37.0, 0, 3.0, {}, {}, 34.0, 3.0, "deviation 4 above Threshold 3: Level 3"},
        {38.0, 0, kNaN, {}, {}, 35.0, 3.0, "a Level that is not a number keeps the last one"},
        {{}, 1, 3.0, {}, {}, 35.0, 3.0, "unwired input: nothing"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        FeedDec(h, 1, "Input", s.input);
        FeedBool(h, 1, "Bypass", s.bypass);
        FeedDec(h, 1, "Level", s.level);
        FeedDec(h, 1, "Threshold", s.threshold);
        FeedDec(h, 1, "Aggression", s.aggression);
        // The time stays at 200 s for the whole table, because elapsed time would raise the
        // strength and the expected values would no longer be round.
        h.PassAt(200.0, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), s.output);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Strength"), s.strength);
    }
}

TEST(AnalogFilter, ARestoredOutputWaitsForTheStartupAndIsStoredOnPulses) {
    LogicHarness h;
    WriteBlockStorage(1, R"({"output": 40})");
    // Level and Aggression of 0 make the divisor 1, so the first filtering pass takes the input
    // over completely. This makes the end of the start-up visible as a single step from 40 to 100.
    LoadOne(h, kAnalogFilter, ConstantMembers(R"("StartupTime": 5, "Level": 0, "Aggression": 0)"));
    h.SetDec(1, "Input", 100.0);
    h.PassAt(20.0, 1);
    h.PassAt(24.5, 2);
    EXPECT_EQ(h.Dec(1, "Output"), 40.0) << "the restored value holds through the start-up";
    h.PassAt(25.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), 100.0);
    // This pass would write the 100 if the pass at 25 s had handed it over. The text is still "40"
    // as the test wrote it, not "40.0", so the pulses during the start-up did not rewrite it
    // either.
    h.PassAt(25.5, -1);
    EXPECT_EQ(h.StoredValue(1, "output"), "40") << "not stored between pulses";
    h.PassAt(26.0, 3);
    h.PassAt(26.5, -1);
    EXPECT_EQ(h.StoredValue(1, "output"), "100.0");
}

// ---- AnalogScaler ----

TEST(AnalogScaler, MapsThroughTheCurveAndSaysWhenItSaturates) {
    // A curve is a list of "x>y" points in whatever order, sorted by x and joined by straight
    // lines. For the four-point curve at 30, the neighbours are 20>40 and 40>-20, so the output is
    // 40 + 10 * (-60 / 20) = 10. The saturation flags tell which end the input has passed, not
    // whether the output is large: 45 gives the lowest value, -20, with SaturatedHigh on. An input
    // exactly on an end point is not saturated.
    const struct {
        const char* curve;
        double input;
        double output;
        uint8_t high;
        uint8_t low;
    } cases[] = {
        {"0>0;10>100", 5.0, 50.0, 0, 0},
        {"0>0;10>100", 20.0, 100.0, 1, 0},
        {"0>0;10>100", -5.0, 0.0, 0, 1},
        {"0>0;10>100", 0.0, 0.0, 0, 0},
        {"0>0;10>100", 10.0, 100.0, 0, 0},
        {"0>0;10>100", 2.5, 25.0, 0, 0},
        {"10>100;0>0", 5.0, 50.0, 0, 0},
        {"10>100;0>0", 20.0, 100.0, 1, 0},
        {"10>100;0>0", -5.0, 0.0, 0, 1},
        {"-10>20;0>0;40>-20;20>40", -5.0, 10.0, 0, 0},
        {"-10>20;0>0;40>-20;20>40", 10.0, 20.0, 0, 0},
        {"-10>20;0>0;40>-20;20>40", 30.0, 10.0, 0, 0},
        {"-10>20;0>0;40>-20;20>40", 45.0, -20.0, 1, 0},
        {"-10>20;0>0;40>-20;20>40", -10.0, 20.0, 0, 0},
        {"4>7", 4.0, 7.0, 0, 0},
        {"4>7", 3.0, 7.0, 0, 1},
        {"4>7", 5.0, 7.0, 1, 0},
        {"0.5>1e2; 1.5>-1e2", 1.0, 0.0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.curve << " at " << c.input);
        LogicHarness h;
        LoadOne(h, kAnalogScaler, std::string("\"constant\": {\"Curve\": \"") + c.curve + "\"}");
        h.SetDec(1, "Input", c.input);
        h.PassAt(10.0, -1);
        EXPECT_DOUBLE_EQ(h.Dec(1, "Output"), c.output);
        EXPECT_EQ(h.Bool(1, "SaturatedHigh"), c.high);
        EXPECT_EQ(h.Bool(1, "SaturatedLow"), c.low);
        EXPECT_EQ(h.Bool(1, "Error"), 0);
    }
}

// The error is reported when an input is wired, not at load: the load succeeds and a pass without
// input leaves Error off. One bad piece rejects the whole curve, so the good points beside it are
// not used and Output stays at 0.
TEST(AnalogScaler, AMalformedCurveIsAnErrorOnEveryPass) {
    const char* curves[] = {
        "",            // empty
        "0>0;0>5",     // x given twice
        "0>0;x",       // a piece without two numbers
        "0>0;10>100;", // an empty last piece
        "0>0;;10>100", // an empty piece
        "0>0;5",       // one number only
        "0;0>1",       //
        "nan>1;0>0",   // numbers must be finite
        "0>0;10>inf",  //
        "0 >0;1>1",    // the ">" follows the number directly
    };
    for (const char* curve : curves) {
        SCOPED_TRACE(std::string("curve \"") + curve + "\"");
        LogicHarness h;
        LoadOne(h, kAnalogScaler, std::string("\"constant\": {\"Curve\": \"") + curve + "\"}");
        h.PassAt(10.0, -1);
        EXPECT_EQ(h.Bool(1, "Error"), 0) << "unwired input: nothing";
        for (double input : {0.0, 5.0, 100.0}) {
            h.SetDec(1, "Input", input);
            // Adding the input to the time gives passes at 11, 16 and 111 s, so the engine time
            // never runs backwards.
            h.PassAt(11.0 + input, -1);
            EXPECT_EQ(h.Bool(1, "Error"), 1);
            EXPECT_EQ(h.Dec(1, "Output"), 0.0);
            EXPECT_EQ(h.Bool(1, "SaturatedHigh"), 0);
            EXPECT_EQ(h.Bool(1, "SaturatedLow"), 0);
        }
    }
    // A curve that is no text at all is no curve.
    LogicHarness h;
    LoadOne(h, kAnalogScaler, ConstantMembers(R"("Curve": 5)"));
    h.SetDec(1, "Input", 5.0);
    h.PassAt(10.0, -1);
    EXPECT_EQ(h.Bool(1, "Error"), 1);
}

TEST(AnalogScaler, AnInputThatIsNoNumberIsAnErrorAndTheOutputHolds) {
    LogicHarness h;
    LoadOne(h, kAnalogScaler, ConstantMembers(R"("Curve": "0>0;10>100")"));
    // An input of 30 lies past the last point, so the block starts from Output 100 with
    // SaturatedHigh on. The NaN pass must then clear the flag but keep the 100, which a block
    // still at its initial values could not show.
    h.SetDec(1, "Input", 30.0);
    h.PassAt(10.0, -1);
    ASSERT_EQ(h.Bool(1, "SaturatedHigh"), 1);
    h.SetDec(1, "Input", kNaN);
    h.PassAt(11.0, -1);
    EXPECT_EQ(h.Bool(1, "Error"), 1);
    EXPECT_EQ(h.Bool(1, "SaturatedHigh"), 0);
    EXPECT_EQ(h.Dec(1, "Output"), 100.0);
    // This error does not stick: the next usable number clears it and is mapped as usual, 7.5 to
    // 75.
    h.SetDec(1, "Input", 7.5);
    h.PassAt(12.0, -1);
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    EXPECT_EQ(h.Dec(1, "Output"), 75.0);
}

TEST(AnalogScaler, AllocationFailuresLeakNothingAndAPointThatCannotBeMadeIsACurveError) {
    LogicHarness h;
    const std::string list = BlockList({BlockJson(1, kAnalogScaler, ConstantMembers(R"("Curve": "0>0;10>100")"))});
    {
        vz::test::SilenceStdout quiet;
        EXPECT_GT(vz::test::LoadUnderAllocationFailures(h, list, 1), 0);
    }
    // The first load that succeeds is the one whose first point could not be allocated.
    h.SetDec(1, "Input", 5.0);
    // The load counted as a success although its curve was incomplete, so the failure shows only
    // here, as the same Error that a malformed curve gives.
    h.PassAt(10.0, -1);
    EXPECT_EQ(h.Bool(1, "Error"), 1);
    // Loading the same curve again, now without failing allocations, gives a working block: 5 maps
    // to 50.
    LoadOne(h, kAnalogScaler, ConstantMembers(R"("Curve": "0>0;10>100")"));
    h.SetDec(1, "Input", 5.0);
    h.PassAt(11.0, -1);
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    EXPECT_EQ(h.Dec(1, "Output"), 50.0);
}
