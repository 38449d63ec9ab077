// The switching blocks Hand0Auto, ToggleSwitch, Inverter, StringSelector, DecimalSelector,
// 16Bitstate and OnOff, run through the logic harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::BlockUuid;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::SilenceStdout;

namespace {

// Type numbers that BlockJson puts into the programs loaded here. The wired program in the last
// test writes 301, 304, 309 and 302 out as literals, so a number changed here must change there
// too.
constexpr uint32_t kToggleSwitch = 301;
constexpr uint32_t kDecimalSelector = 302;
constexpr uint32_t kStringSelector = 303;
constexpr uint32_t kInverter = 304;
constexpr uint32_t kOnOff = 308;
constexpr uint32_t k16Bitstate = 309;
constexpr uint32_t kHand0Auto = 311;

// What a BOOL input is fed in a case: nothing (unwired) or a byte.
constexpr int U = -1;

// U takes the wire away; other values are cut to a byte and wired, so 2 and 255 reach the block as
// they are. Unwiring explicitly lets one harness go back and forth between wired and unwired
// across the steps of a table.
void Feed(LogicHarness& h, uint32_t id, const char* input, int value) {
    if (value == U) {
        h.Unwire(id, "BOOL", input);
    } else {
        h.SetBool(id, input, static_cast<uint8_t>(value));
    }
}

// The comma goes before each element but the first, so there is no trailing comma and an empty
// vector gives "[]". The elements must already be JSON text; nothing is quoted here.
std::string List(const std::vector<std::string>& blocks) {
    std::string s = "[";
    for (size_t i = 0; i < blocks.size(); ++i) s += (i ? "," : "") + blocks[i];
    return s + "]";
}

// Loads a block list quietly (every load prints a line per block).
int LoadQuiet(LogicHarness& h, const std::string& json) {
    // The guard has to be a named local: it lives until the return value has been computed, so the
    // whole load runs silenced.
    SilenceStdout quiet;
    return h.Load(json);
}

int ReloadQuiet(LogicHarness& h) {
    SilenceStdout quiet;
    return h.Reload();
}

}  // namespace

// ---- Hand0Auto ----

TEST(Hand0Auto, OverridesWinInTheirOrderThenTheSelectorInputsDecide) {
    // Infinity marks "unwired" here because NaN and -1 are values under test, and because a plain
    // != can recognise it, which it could not do for NaN. An infinite OverrideValue therefore
    // cannot be a row of this table.
    const double kNoValue = std::numeric_limits<double>::infinity();  // "OverrideValue" left unwired
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows fix the order of decision: override inputs (hand, off, auto), then OverrideValue,
    // then selector inputs (hand, off, auto), and last the unwired positions. With hand and auto
    // wired and off, the unwired Off comes on; with all three wired and off it is Auto.
    // OverrideValue is truncated first, so 1.7 gives 1 (Off) and -0.5 gives 0 (Hand), while 7.9
    // gives Auto with Value 7 and -1 falls through to the selector inputs.
    const struct {
        const char* what;
        int handIn, offIn, autoIn;        // selector inputs
        int handOv, offOv, autoOv;        // override inputs
        double value;                     // "OverrideValue", or kNoValue
        uint8_t hand, off, aut, overriden;
        double out;
    } cases[] = {
        {"nothing wired: every position at once", U, U, U, U, U, U, kNoValue, 1, 1, 1, 0, 2},
        {"all three wired and off: auto", 0, 0, 0, U, U, U, kNoValue, 0, 0, 1, 0, 2},
        {"hand and off wired, both off: the third", 0, 0, U, U, U, U, kNoValue, 0, 0, 1, 0, 2},
        {"hand and auto wired, both off: off", 0, U, 0, U, U, U, kNoValue, 0, 1, 0, 0, 1},
        {"off and auto wired, both off: hand", U, 0, 0, U, U, U, kNoValue, 1, 0, 0, 0, 0},
        {"hand input on", 1, 0, U, U, U, U, kNoValue, 1, 0, 0, 0, 0},
        {"off input on", 0, 1, 0, U, U, U, kNoValue, 0, 1, 0, 0, 1},
        {"auto input on", 0, 0, 1, U, U, U, kNoValue, 0, 0, 1, 0, 2},
        {"hand input wins over off and auto", 1, 1, 1, U, U, U, kNoValue, 1, 0, 0, 0, 0},
        {"off input wins over auto", 0, 1, 1, U, U, U, kNoValue, 0, 1, 0, 0, 1},
        {"a byte of 2 is not on", 2, 0, 0, U, U, U, kNoValue, 0, 0, 1, 0, 2},
        {"hand override", 0, 1, 0, 1, 0, 0, kNoValue, 1, 0, 0, 1, 0},
        {"off override", 1, 0, 0, 0, 1, 0, kNoValue, 0, 1, 0, 1, 1},
        {"auto override", 1, 0, 0, 0, 0, 1, kNoValue, 0, 0, 1, 1, 2},
        {"hand override wins over the others", 0, 0, 0, 1, 1, 1, 2.0, 1, 0, 0, 1, 0},
        {"off override wins over auto and the value", 0, 0, 0, 0, 1, 1, 0.0, 0, 1, 0, 1, 1},
        {"auto override wins over the value", 0, 0, 0, 0, 0, 1, 0.0, 0, 0, 1, 1, 2},
        {"override byte of 2 is not on", 1, 0, 0, 2, U, U, kNoValue, 1, 0, 0, 0, 0},
        {"value 0: hand", 0, 0, 1, 0, 0, 0, 0.0, 1, 0, 0, 1, 0},
        {"value 1.7 truncates to off", 1, 0, 0, U, U, U, 1.7, 0, 1, 0, 1, 1},
        {"value -0.5 truncates to hand", 0, 0, 1, U, U, U, -0.5, 1, 0, 0, 1, 0},
        {"value 2: auto", 1, 0, 0, U, U, U, 2.0, 0, 0, 1, 1, 2},
        {"value 7: auto with its number", 1, 0, 0, U, U, U, 7.9, 0, 0, 1, 1, 7},
        {"value 1e30 saturates", 1, 0, 0, U, U, U, 1e30, 0, 0, 1, 1, 2147483647.0},
        {"value -1 is ignored", 0, 1, 0, U, U, U, -1.0, 0, 1, 0, 0, 1},
        {"value -1 ignored, nothing wired", U, U, U, U, U, U, -1.0, 1, 1, 1, 0, 2},
        {"NaN is no position", 1, 0, 0, U, U, U, nan, 1, 0, 0, 0, 0},
    };
    // Each row gets its own harness, so neither wires nor outputs of one row can reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kHand0Auto)})), 1);
        Feed(h, 1, "HandInput", c.handIn);
        Feed(h, 1, "OffInput", c.offIn);
        Feed(h, 1, "AutoInput", c.autoIn);
        Feed(h, 1, "HandOverride", c.handOv);
        Feed(h, 1, "OffOverride", c.offOv);
        Feed(h, 1, "AutoOverride", c.autoOv);
        if (c.value != kNoValue) h.SetDec(1, "OverrideValue", c.value);
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Hand"), c.hand);
        EXPECT_EQ(h.Bool(1, "Off"), c.off);
        EXPECT_EQ(h.Bool(1, "Auto"), c.aut);
        EXPECT_EQ(h.Bool(1, "Overriden"), c.overriden);
        EXPECT_EQ(h.Dec(1, "Value"), c.out);
    }
}

// One harness runs through all steps with the selector resting on Off. The auto override gives
// Value 2, its release falls back to Off with 1, an OverrideValue of 0 gives Hand with 0, and
// unwiring that returns to Off. A block that kept an earlier override would fail the second or
// fourth step.
TEST(Hand0Auto, EveryPassStartsAfreshSoReleasedOverridesLeaveNoTrace) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kHand0Auto)})), 1);
    // Before the first pass every output is off and Value 0.
    EXPECT_EQ(h.Bool(1, "Hand") + h.Bool(1, "Off") + h.Bool(1, "Auto") + h.Bool(1, "Overriden"), 0);
    EXPECT_EQ(h.Dec(1, "Value"), 0.0);
    h.SetBool(1, "HandInput", 0);
    h.SetBool(1, "OffInput", 1);
    h.SetBool(1, "AutoInput", 0);
    const struct {
        int autoOverride;
        double value;  // NaN: OverrideValue unwired
        uint8_t hand, off, aut, overriden;
        double out;
    } steps[] = {
        {1, NAN, 0, 0, 1, 1, 2},
        {0, NAN, 0, 1, 0, 0, 1},
        {0, 0.0, 1, 0, 0, 1, 0},
        {0, NAN, 0, 1, 0, 0, 1},
    };
    for (const auto& s : steps) {
        h.SetBool(1, "AutoOverride", static_cast<uint8_t>(s.autoOverride));
        // NaN compares unequal to itself, so the marker has to be found with isnan and not with
        // ==.
        if (std::isnan(s.value)) {
            h.Unwire(1, "DEC", "OverrideValue");
        } else {
            h.SetDec(1, "OverrideValue", s.value);
        }
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Hand"), s.hand);
        EXPECT_EQ(h.Bool(1, "Off"), s.off);
        EXPECT_EQ(h.Bool(1, "Auto"), s.aut);
        EXPECT_EQ(h.Bool(1, "Overriden"), s.overriden);
        EXPECT_EQ(h.Dec(1, "Value"), s.out);
    }
}

// ---- ToggleSwitch ----

namespace {

// One step of a press sequence: the button at a time (ms after the start), and the output after
// the pass made then.
struct PressStep {
    // Counted from the start of the sequence and not from the step before, so a step can be added
    // without shifting those after it.
    uint64_t atMS;
    int input;  // U: unwired
    uint8_t output;
};

// Start is read once and every step sets the clock to an absolute time, so the steps must be in
// rising order. Clock and input are both set before the pass, which makes a step's time the moment
// the block first sees that input. A wrong output is reported without ending the sequence.
void RunPresses(LogicHarness& h, uint32_t id, const std::vector<PressStep>& steps) {
    const uint64_t start = h.Clock().Monotonic();
    for (const PressStep& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.atMS << " ms, input " << s.input);
        h.Clock().SetMonotonic(start + s.atMS);
        Feed(h, id, "Input", s.input);
        h.Pass();
        EXPECT_EQ(h.Bool(id, "Output"), s.output);
    }
}

}  // namespace

// In the first case the press seen at 10 has lasted 50 ms at 60 and is gone at 70. The next begins
// at 100, is 99 ms old at 199 and toggles at 210; holding it on to 5100 changes nothing more. A
// press exactly MinTime old already counts: with 0.5 s, one begun at 0 toggles at 500.
TEST(ToggleSwitch, TogglesOncePerPressThatLastsMinTime) {
    // Two cases depend on what counts as pressed. While unwired the block does not toggle but
    // keeps the start of the press: begun at 100, it is 700 ms old when the wire returns at 800
    // and toggles there. Under InvertInput a byte of 1 is the release and others are presses, so
    // the 2 at 900 starts one that toggles at 1400.
    const struct {
        const char* what;
        const char* constants;
        std::vector<PressStep> steps;
    } cases[] = {
        {"a 0.05 s press under the default 0.1 s does nothing; a 5 s hold toggles once",
         "",
         {{0, 0, 0}, {10, 1, 0}, {60, 1, 0}, {70, 0, 0}, {100, 1, 0}, {150, 1, 0}, {199, 1, 0},
          {210, 1, 1}, {1000, 1, 1}, {5100, 1, 1}, {5110, 0, 1}}},
        {"each new press toggles again, released in between",
         R"("constant": {"MinTime": 0.5})",
         {{0, 1, 0}, {250, 1, 0}, {500, 1, 1}, {750, 0, 1}, {1000, 1, 1}, {1250, 1, 1}, {1500, 1, 0},
          {3000, 1, 0}, {3250, 0, 0}, {3500, 1, 0}, {4000, 1, 1}}},
        {"a release restarts the time a press needs",
         R"("constant": {"MinTime": 0.5})",
         {{0, 1, 0}, {400, 0, 0}, {500, 1, 0}, {900, 1, 0}, {1000, 1, 1}}},
        {"MinTime 0 toggles on the first pass that sees the press",
         R"("constant": {"MinTime": 0})",
         {{0, 0, 0}, {10, 1, 1}, {20, 1, 1}, {30, 0, 1}, {40, 1, 0}}},
        {"MinTime as a text holding a number",
         R"("constant": {"MinTime": "0.25"})",
         {{0, 1, 0}, {125, 1, 0}, {250, 1, 1}}},
        {"only a byte of 1 is a press",
         R"("constant": {"MinTime": 0})",
         {{0, 2, 0}, {10, 255, 0}, {20, 1, 1}, {30, 2, 1}, {40, 1, 0}}},
        {"unwired does nothing, and forgets nothing of a press",
         R"("constant": {"MinTime": 0.5})",
         {{0, U, 0}, {100, 1, 0}, {300, U, 0}, {700, U, 0}, {800, 1, 1}}},
        {"InvertInput: a normally closed button is pressed while off",
         R"("constant": {"MinTime": 0.5, "InvertInput": true})",
         {{0, 1, 0}, {100, 0, 0}, {600, 0, 1}, {700, 0, 1}, {800, 1, 1}, {900, 2, 1}, {1400, 2, 0}}},
        {"InvertOutput: starts on when nothing is stored",
         R"("constant": {"MinTime": 0, "InvertOutput": true})",
         {{0, U, 1}, {10, 0, 1}, {20, 1, 0}, {30, 0, 0}, {40, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kToggleSwitch, c.constants)})), 1);
        RunPresses(h, 1, c.steps);
    }
}

// Follows one output through its storage: nothing written before a toggle, the first change
// written on the pass after it, later ones held back until the storage interval is over, and a
// pending one written by the reload. MinTime 0 makes each press toggle on the pass that sees it.
TEST(ToggleSwitch, TheOutputIsStoredAndComesBackAfterAReload) {
    LogicHarness h;
    CaptureStdout out;
    ASSERT_EQ(h.Load(List({BlockJson(1, kToggleSwitch, R"("constant": {"MinTime": 0})")})), 1);
    EXPECT_NE(out.Text().find("LogicsBlock_GetStorageValue: -1\r\n"), std::string::npos)
        << "no storage file yet: " << out.Text();
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "output"), std::nullopt) << "nothing is stored before a toggle";

    h.SetBool(1, "Input", 1);
    h.Pass();
    ASSERT_EQ(h.Bool(1, "Output"), 1);
    h.AdvanceMS(10);
    h.Pass();  // the first change is written on the next pass
    EXPECT_EQ(h.StoredValue(1, "output"), "true");

    // The button has to be seen off by a pass of its own, or the next on would be the same press
    // held and would not toggle.
    h.SetBool(1, "Input", 0);
    h.AdvanceMS(10);
    h.Pass();
    h.SetBool(1, "Input", 1);
    h.AdvanceMS(10);
    h.Pass();
    ASSERT_EQ(h.Bool(1, "Output"), 0);
    h.AdvanceMS(10);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "output"), "true") << "later changes wait for the storage interval";
    // StorageInterval is in seconds and AdvanceMS takes milliseconds.
    h.AdvanceMS(static_cast<uint64_t>(h.StorageInterval() * 1000));
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "output"), "false");

    // On again, then a reload before the interval has passed: disposing writes what is pending,
    // and the reloaded block starts from it.
    h.SetBool(1, "Input", 0);
    h.AdvanceMS(10);
    h.Pass();
    h.SetBool(1, "Input", 1);
    h.AdvanceMS(10);
    h.Pass();
    ASSERT_EQ(h.Bool(1, "Output"), 1);
    // The first capture ends before the second starts, so the reload's text is looked for in the
    // second one alone.
    out.Stop();
    CaptureStdout again;
    ASSERT_EQ(h.Reload(), 1);
    EXPECT_EQ(again.Stop().find("LogicsBlock_GetStorageValue"), std::string::npos);
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    EXPECT_EQ(h.StoredValue(1, "output"), "true");
}

// The two codes tell the causes apart: -1 when there is no storage file, -2 when the file lacks
// the key. In both cases the output starts from InvertOutput; a stored value, false included,
// takes precedence over it and prints no such line.
TEST(ToggleSwitch, AStoredOutputWinsOverInvertOutputAndAStorageWithoutTheKeyIsReported) {
    const struct {
        const char* what;
        const char* storage;  // the storage file's text, or null for none
        const char* constants;
        uint8_t output;
        const char* printed;  // expected in the load's output, or null for no storage line
    } cases[] = {
        {"stored true", R"({"output": true})", "", 1, nullptr},
        {"stored false beats InvertOutput", R"({"output": false})", R"("constant": {"InvertOutput": true})", 0,
         nullptr},
        {"a file without the key", R"({"value": 3})", "", 0, "LogicsBlock_GetStorageValue: -2\r\n"},
        {"a file without the key, InvertOutput", R"({})", R"("constant": {"InvertOutput": true})", 1,
         "LogicsBlock_GetStorageValue: -2\r\n"},
        {"no file", nullptr, "", 0, "LogicsBlock_GetStorageValue: -1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        if (c.storage) {
            // The file must be there before the load, since the stored output is read while the
            // block is created: the check below finds it without a pass.
            ASSERT_TRUE(vz::test::WriteFile(h.StoragePath(1), c.storage));
        }
        CaptureStdout out;
        ASSERT_EQ(h.Load(List({BlockJson(1, kToggleSwitch, c.constants)})), 1);
        const std::string text = out.Stop();
        EXPECT_EQ(h.Bool(1, "Output"), c.output);
        if (c.printed) {
            EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("LogicsBlock_GetStorageValue"), std::string::npos) << text;
        }
    }
}

// ---- Inverter ----

TEST(Inverter, InvertsAWiredInputAndHoldsItsOutputWhileUnwired) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kInverter)})), 1);
    // The steps share one block, so an unwired step expects the output of the step before: 0 gives
    // 1, unwired keeps 1, 1 gives 0, unwired keeps 0. Bytes 2 and 255 give 1 because a byte of 1
    // alone counts as on.
    const struct {
        int input;
        uint8_t output;
    } steps[] = {{U, 0}, {0, 1}, {U, 1}, {1, 0}, {U, 0}, {2, 1}, {255, 1}, {1, 0}};
    for (const auto& s : steps) {
        Feed(h, 1, "Input", s.input);
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Output"), s.output) << "input " << s.input;
    }
}

// ---- StringSelector ----

TEST(StringSelector, ChoosesTheWiredTextOrItsConstantBySelect) {
    // Both blocks get the same inputs. Block 1 shows the constants standing in for an unwired
    // text, block 2 the same choice without constants. The constant is used only while the wire is
    // off: Input1 "away" gives way to "eco" once it is unwired again.
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kStringSelector, R"("constant": {"Input1": "eco", "Input2": "comfort"})"),
                                 BlockJson(2, kStringSelector)})),
              2);
    // Null means unwired and differs from "", a wired empty text: the row with Input2 "" expects
    // an empty output, not "comfort".
    const char* kUnwiredText = nullptr;
    const char* kLong = "a much longer text than the area this output started with";
    const struct {
        int select;
        const char* input1;  // null: unwired
        const char* input2;
        const char* output;  // of block 1
    } steps[] = {
        {U, "a", "b", ""},  // without Select nothing happens, not even the constants
        {0, kUnwiredText, kUnwiredText, "eco"},
        {1, kUnwiredText, kUnwiredText, "comfort"},
        {2, kUnwiredText, kUnwiredText, "eco"},  // only a byte of 1 selects Input2
        {1, "away", kUnwiredText, "comfort"},
        {0, "away", kUnwiredText, "away"},
        {0, "holiday", "night", "holiday"},
        {1, "holiday", "night", "night"},
        {1, "holiday", "", ""},
        {U, "x", "y", ""},  // Select unwired again: the output stays
        {0, kUnwiredText, "night", "eco"},
        {1, kUnwiredText, kLong, kLong},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "Select " << s.select << " Input1 " << (s.input1 ? s.input1 : "-")
                                        << " Input2 " << (s.input2 ? s.input2 : "-"));
        for (uint32_t id : {1u, 2u}) {
            Feed(h, id, "Select", s.select);
            if (s.input1) {
                h.SetString(id, "Input1", s.input1);
            } else {
                h.Unwire(id, "STRING", "Input1");
            }
            if (s.input2) {
                h.SetString(id, "Input2", s.input2);
            } else {
                h.Unwire(id, "STRING", "Input2");
            }
        }
        h.Pass();
        EXPECT_EQ(h.String(1, "Output"), s.output);
        // Block 2 has empty constants: an unwired input gives the empty text.
        const bool second = s.select == 1;
        const char* wired = second ? s.input2 : s.input1;
        // With Select unwired the output keeps an earlier step's text, which this step's inputs
        // cannot predict, so block 2 is checked only when a choice was made.
        if (s.select != U) {
            EXPECT_EQ(h.String(2, "Output"), wired ? wired : "");
        }
    }
}

// The first pass grows the output area to the 53-character text, and the allocation count is taken
// after that. The 100 passes then alternate between this text and the 13-character constant, so an
// area that was given back for the short text and taken again for the long one would raise the
// count.
TEST(StringSelector, PassesNeedNoMemoryOnceTheOutputAreaFits) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kStringSelector, R"("constant": {"Input2": "constant text"})")})), 1);
    h.SetBool(1, "Select", 0);
    h.SetString(1, "Input1", "a text long enough to need a larger area than sixteen");
    h.Pass();
    ASSERT_EQ(h.String(1, "Output"), "a text long enough to need a larger area than sixteen");
    const uint64_t before = WAllocator_GetStats().allocations;
    for (int i = 0; i < 100; ++i) {
        h.SetBool(1, "Select", static_cast<uint8_t>(i % 2));
        h.PassAt(h.EngineTime(), -1);
        if (i % 2 == 1) {
            EXPECT_EQ(h.String(1, "Output"), "constant text");
        }
    }
    EXPECT_EQ(WAllocator_GetStats().allocations, before) << "switching between texts that fit needs no memory";
}

// ---- DecimalSelector ----

TEST(DecimalSelector, KeepsEachValueFromItsConstantOrItsWireAndSelectsByTheSelectByte) {
    // Unlike the string selector, this block copies a wired number into its own store, and the
    // constants are only the store's first content. Input1 goes from 20.5 to -3.25 and stays there
    // when unwired. The copy is made only while Select is wired, so the 7 and 8 offered without it
    // are lost. Byte 2 selects the second value here, where the string selector takes its first.
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kDecimalSelector, R"("constant": {"Input1": 20.5, "Input2": "12.5"})")})),
              1);
    const double kUnwired = NAN;
    const struct {
        int select;
        double input1;  // NaN: unwired
        double input2;
        double output;
    } steps[] = {
        {U, 1.0, 2.0, 0.0},  // without Select nothing happens: the inputs are not even kept
        {0, kUnwired, kUnwired, 20.5},
        {1, kUnwired, kUnwired, 12.5},
        {2, kUnwired, kUnwired, 12.5},  // any byte but 0 selects the second value
        {0, -3.25, kUnwired, -3.25},
        {0, kUnwired, kUnwired, -3.25},  // an input unwired again leaves its last value kept
        {1, kUnwired, 1e9, 1e9},
        {1, kUnwired, kUnwired, 1e9},
        {U, 7.0, 8.0, 1e9},
        {0, kUnwired, kUnwired, -3.25},  // 7 came while Select was unwired: not kept
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "Select " << s.select << " Input1 " << s.input1 << " Input2 " << s.input2);
        Feed(h, 1, "Select", s.select);
        if (std::isnan(s.input1)) {
            h.Unwire(1, "DEC", "Input1");
        } else {
            h.SetDec(1, "Input1", s.input1);
        }
        if (std::isnan(s.input2)) {
            h.Unwire(1, "DEC", "Input2");
        } else {
            h.SetDec(1, "Input2", s.input2);
        }
        h.Pass();
        EXPECT_EQ(h.Dec(1, "Output"), s.output);
    }
}

// A text with anything after the number, such as "12.5 kW", is refused whole instead of being read
// as 12.5, and true is not taken as 1. Both then act like constants that were never given.
TEST(DecimalSelector, MissingOrUnusableConstantsKeepZero) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kDecimalSelector, R"("constant": {"Input1": "12.5 kW", "Input2": true})"),
                                 BlockJson(2, kDecimalSelector)})),
              2);
    for (uint8_t select : {0, 1}) {
        for (uint32_t id : {1u, 2u}) h.SetBool(id, "Select", select);
        h.Pass();
        EXPECT_EQ(h.Dec(1, "Output"), 0.0);
        EXPECT_EQ(h.Dec(2, "Output"), 0.0);
    }
}

// ---- 16Bitstate ----

namespace {

// Works out the expected text apart from the block: bit 0 comes first, as the digit of Bit1. For
// 0x0008 the fourth digit is 1. The length is 16 digits and 15 commas, 31 characters.
std::string BitsText(uint16_t word) {
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i) s += ',';
        s += (word >> i) & 1 ? '1' : '0';
    }
    return s;
}

}  // namespace

TEST(Bitstate16, ShowsEveryWiredOnInputAsItsDigitBit1First) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, k16Bitstate)})), 1);
    // The text of zeros is there before any pass has run, so a block wired to this output never
    // reads an empty text from it.
    EXPECT_EQ(h.String(1, "Output"), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
    h.SetBool(1, "Bit1", 1);
    h.SetBool(1, "Bit16", 1);
    h.Pass();
    EXPECT_EQ(h.String(1, "Output"), "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1");
    EXPECT_EQ(h.String(1, "Output").size(), 31u);

    // Every bit alone, then a few mixed words, then all, then none.
    std::vector<uint16_t> words;
    for (int i = 0; i < 16; ++i) words.push_back(static_cast<uint16_t>(1u << i));
    // All bits on is followed by none and then by the top bit alone, which shows that a pass
    // clears the digits the word before it had set.
    for (uint16_t w : {0x00F0, 0xA5A5, 0x5A5A, 0xFFFF, 0x0000, 0x8000}) words.push_back(w);
    for (uint16_t word : words) {
        SCOPED_TRACE(word);
        for (int i = 0; i < 16; ++i) {
            const std::string name = "Bit" + std::to_string(i + 1);
            h.SetBool(1, name.c_str(), (word >> i) & 1);
        }
        h.Pass();
        EXPECT_EQ(h.String(1, "Output"), BitsText(word));
    }
}

TEST(Bitstate16, OnlyWiredInputsWithAByteOfOneCount) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, k16Bitstate)})), 1);
    h.SetBool(1, "Bit2", 2);
    h.SetBool(1, "Bit3", 255);
    h.SetBool(1, "Bit4", 1);
    h.Pass();
    // 0x0008 is Bit4 alone; the wired 2 and 255 count as off. Unwiring Bit4 then clears its digit
    // on the next pass, where an inverter would have held its output.
    EXPECT_EQ(h.String(1, "Output"), BitsText(0x0008));
    h.Unwire(1, "BOOL", "Bit4");
    h.Pass();
    EXPECT_EQ(h.String(1, "Output"), BitsText(0));
}

TEST(Bitstate16, InputNamesReadAsBitAndANumberFrom1To16) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, k16Bitstate)})), 1);
    LogicsBlock* block = h.Block(1);
    // The number after "Bit" is read leniently: leading zeros, a space, a plus sign and trailing
    // text are accepted. The prefix is strict about case and leading spaces, and the result must
    // lie in 1 to 16. 4294967301 would turn into 5 if it were cut to 32 bits, so it must be
    // refused.
    const struct {
        const char* type;
        const char* name;
        int bit;  // the input it names (1..16), 0 for none
    } names[] = {
        {"BOOL", "Bit1", 1},    {"BOOL", "Bit9", 9},     {"BOOL", "Bit16", 16},  {"BOOL", "Bit01", 1},
        {"BOOL", "Bit007", 7},  {"BOOL", "Bit 5", 5},    {"BOOL", "Bit+3", 3},   {"BOOL", "Bit12x", 12},
        {"BOOL", "Bit0", 0},    {"BOOL", "Bit17", 0},    {"BOOL", "Bit-1", 0},   {"BOOL", "Bit", 0},
        {"BOOL", "Bitx", 0},    {"BOOL", "bit1", 0},     {"BOOL", "BIT1", 0},    {"BOOL", " Bit1", 0},
        {"BOOL", "Bit99999999999999999999", 0},          {"BOOL", "Bit4294967301", 0},  // 2^32 + 5: no wrap
        {"DEC", "Bit1", 0},     {"STRING", "Bit1", 0},
        {"BOOL", "Output", 0},
    };
    // Seventeen entries let the bit number index directly; entry 0 stays unused.
    std::vector<void**> slots(17, nullptr);
    for (int bit = 1; bit <= 16; ++bit) {
        const std::string name = "Bit" + std::to_string(bit);
        ASSERT_EQ(LogicsBlock_GetInput(block, "BOOL", name.c_str(), &slots[bit]), 1) << name;
    }
    for (const auto& n : names) {
        SCOPED_TRACE(testing::Message() << n.type << " \"" << n.name << "\"");
        void** slot = nullptr;
        ASSERT_EQ(LogicsBlock_GetInput(block, n.type, n.name, &slot), n.bit ? 1 : 0);
        if (n.bit) {
            EXPECT_EQ(slot, slots[n.bit]);
        }
    }
    // A wire by an accepted spelling drives the bit it names.
    uint8_t on = 1;
    void** slot = nullptr;
    // The slot takes the address of the local byte, so the byte must live through the pass. The
    // slot is cleared at the end because the harness was declared first and is destroyed after the
    // byte.
    ASSERT_EQ(LogicsBlock_GetInput(block, "BOOL", "Bit007", &slot), 1);
    *slot = &on;
    h.Pass();
    EXPECT_EQ(h.String(1, "Output"), BitsText(1u << 6));
    *slot = nullptr;
}

TEST(Bitstate16, PassesNeverAllocate) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, k16Bitstate)})), 1);
    // Pointers to the wired bytes are collected before the count is taken. The loop can then
    // change the inputs by plain writes, without building names or calling SetBool inside the
    // measured part.
    uint8_t* cells[17] = {};
    for (int i = 1; i <= 16; ++i) {
        const std::string name = "Bit" + std::to_string(i);
        h.SetBool(1, name.c_str(), 0);
        void** slot = nullptr;
        ASSERT_EQ(LogicsBlock_GetInput(h.Block(1), "BOOL", name.c_str(), &slot), 1);
        cells[i] = static_cast<uint8_t*>(*slot);
    }
    const uint64_t before = WAllocator_GetStats().allocations;
    for (uint32_t word = 0; word < 2000; word += 7) {
        // The unsigned product wraps modulo 2^32, which is well defined, and bits 9 to 24 of it
        // drive the 16 inputs. Successive words so give mixed patterns instead of slowly counting
        // low bits.
        for (int i = 1; i <= 16; ++i) *cells[i] = ((word * 2654435761u) >> (i + 8)) & 1;
        h.PassAt(h.EngineTime(), -1);
    }
    *cells[1] = 1;
    *cells[16] = 1;
    for (int i = 2; i < 16; ++i) *cells[i] = 1;
    h.PassAt(h.EngineTime(), -1);
    EXPECT_EQ(WAllocator_GetStats().allocations, before);
    EXPECT_EQ(h.String(1, "Output"), BitsText(0xFFFF));
}

// ---- OnOff ----

TEST(OnOff, OnAndOffSetAndResetATriggerTogglesWhileNeitherIsHeld) {
    // The trigger's last state is remembered only in passes where neither On nor Off is held. A
    // trigger that comes on under On is therefore still new when On is released, and toggles 1 to
    // 0. One that was already on before Off is known, so it does nothing after Off until it has
    // been seen off. A byte of 2 counts as off: after 1, 2, 1 the output has toggled again.
    const struct {
        const char* what;
        std::vector<std::vector<int>> steps;  // {On, Off, Trigger, expected Output}
    } cases[] = {
        {"on, off, and on wins when both are held",
         {{0, 0, U, 0}, {1, 0, U, 1}, {0, 0, U, 1}, {0, 1, U, 0}, {0, 0, U, 0}, {1, 1, U, 1}, {0, 1, U, 0}}},
        {"unwired inputs are off",
         {{U, U, U, 0}, {1, U, U, 1}, {U, U, U, 1}, {U, 1, U, 0}}},
        {"a rising trigger toggles once; held it does nothing more",
         {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 1, 1}}},
        {"a trigger while On is held waits; it toggles once On is released if still on",
         {{1, 0, 0, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 1, 0}}},
        {"a trigger that went off while Off was held does nothing",
         {{0, 0, 1, 1}, {0, 1, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 1}}},
        {"a trigger still on after Off keeps its memory: no toggle",
         {{0, 0, 1, 1}, {0, 1, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kOnOff)})), 1);
        int n = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            Feed(h, 1, "On", s[0]);
            Feed(h, 1, "Off", s[1]);
            Feed(h, 1, "Trigger", s[2]);
            h.Pass();
            EXPECT_EQ(h.Bool(1, "Output"), s[3]);
        }
    }
}

// On stores true; the trigger then turns the output off without storing that. Even after the
// storage interval the file says true, so the reload brings the output back on. Off, in contrast,
// stores false, and the second reload starts off.
TEST(OnOff, OnlyOnAndOffAreStoredSoARestartShowsTheLastOfThem) {
    LogicHarness h;
    CaptureStdout out;
    ASSERT_EQ(h.Load(List({BlockJson(1, kOnOff)})), 1);
    EXPECT_NE(out.Stop().find("LogicsBlock_GetStorageValue: -1\r\n"), std::string::npos);
    EXPECT_EQ(h.Bool(1, "Output"), 0);

    h.SetBool(1, "On", 1);
    h.Pass();
    h.SetBool(1, "On", 0);
    h.AdvanceMS(10);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "output"), "true");
    h.SetBool(1, "Trigger", 1);
    h.AdvanceMS(10);
    h.Pass();
    ASSERT_EQ(h.Bool(1, "Output"), 0);
    // Long past the storage interval: the toggle was not stored.
    h.AdvanceMS(static_cast<uint64_t>(h.StorageInterval() * 1000) + 10);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "output"), "true");
    ASSERT_EQ(ReloadQuiet(h), 1);
    EXPECT_EQ(h.Bool(1, "Output"), 1) << "the toggle is gone after a restart";

    // Off is stored once, on its first pass, however long it is held (the reloaded block's first
    // change is written on the next pass).
    h.SetBool(1, "Off", 1);
    h.Unwire(1, "BOOL", "Trigger");
    h.AdvanceMS(10);
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Output"), 0);
    // The flag marks a change not yet written: set by the pass that first sees Off, cleared by the
    // next one, which writes it. Setting it again on each held pass would cause needless writes.
    EXPECT_EQ(h.Block(1)->dirty, 1);
    for (int i = 0; i < 5; ++i) {
        h.AdvanceMS(10);
        h.Pass();
        EXPECT_EQ(h.Block(1)->dirty, 0) << "holding Off stores nothing new, pass " << i;
    }
    EXPECT_EQ(h.StoredValue(1, "output"), "false");
    ASSERT_EQ(ReloadQuiet(h), 1);
    EXPECT_EQ(h.Bool(1, "Output"), 0);
}

// ---- all switching blocks ----

TEST(SwitchingBlocks, PortsAreExactlyTheirTablesOnes) {
    // For the 16-bit state only the first and last bit are listed. The expectation covers just the
    // names asked for below, so the bits between them need no entry.
    const struct {
        uint32_t type;
        std::vector<std::pair<const char*, const char*>> inputs;
        std::vector<std::pair<const char*, const char*>> outputs;
    } blocks[] = {
        {kHand0Auto,
         {{"BOOL", "HandInput"}, {"BOOL", "OffInput"}, {"BOOL", "AutoInput"}, {"BOOL", "HandOverride"},
          {"BOOL", "OffOverride"}, {"BOOL", "AutoOverride"}, {"DEC", "OverrideValue"}},
         {{"BOOL", "Hand"}, {"BOOL", "Off"}, {"BOOL", "Auto"}, {"BOOL", "Overriden"}, {"DEC", "Value"}}},
        {kToggleSwitch, {{"BOOL", "Input"}}, {{"BOOL", "Output"}}},
        {kInverter, {{"BOOL", "Input"}}, {{"BOOL", "Output"}}},
        {kStringSelector, {{"BOOL", "Select"}, {"STRING", "Input1"}, {"STRING", "Input2"}}, {{"STRING", "Output"}}},
        {kDecimalSelector, {{"BOOL", "Select"}, {"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}}},
        {k16Bitstate, {{"BOOL", "Bit1"}, {"BOOL", "Bit16"}}, {{"STRING", "Output"}}},
        {kOnOff, {{"BOOL", "On"}, {"BOOL", "Off"}, {"BOOL", "Trigger"}}, {{"BOOL", "Output"}}},
    };
    // Names every block is asked for: its own ports with each wrong type, and near misses.
    const char* types[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE"};
    // Near misses of real ports: "Overridden" spells the word correctly while the port is
    // "Overriden", others differ in case, by a number out of range or by a trailing space. A
    // lookup by prefix or without regard to case would fail here.
    const char* strangers[] = {"Overridden", "Override", "input", "output", "Input3", "Bit0", "", "Value "};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.type);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, b.type)})), 1);
        LogicsBlock* block = h.Block(1);
        // Compares through std::string, as == on two const char* would compare addresses.
        auto has = [](const auto& list, const char* type, const char* name) {
            for (const auto& p : list)
                if (std::string(p.first) == type && std::string(p.second) == name) return true;
            return false;
        };
        std::vector<const char*> names;
        for (const auto& p : b.inputs) names.push_back(p.second);
        for (const auto& p : b.outputs) names.push_back(p.second);
        for (const char* s : strangers) names.push_back(s);
        for (const char* name : names) {
            for (const char* type : types) {
                SCOPED_TRACE(testing::Message() << type << " \"" << name << "\"");
                void** slot = nullptr;
                void* out = nullptr;
                EXPECT_EQ(LogicsBlock_GetInput(block, type, name, &slot), has(b.inputs, type, name) ? 1 : 0);
                EXPECT_EQ(LogicsBlock_GetOutput(block, type, name, &out), has(b.outputs, type, name) ? 1 : 0);
            }
        }
    }
}

TEST(SwitchingBlocks, AFailedAllocationFailsTheLoadAndLeavesNothingBehind) {
    SilenceStdout quiet;
    LogicHarness h;
    for (uint32_t type :
         {kHand0Auto, kToggleSwitch, kInverter, kStringSelector, kDecimalSelector, k16Bitstate, kOnOff}) {
        SCOPED_TRACE(type);
        // The test owns the parsed element and uses it for every attempt on this type, so it is
        // freed only once they are over.
        json_t* element =
            jansson_parse(BlockJson(1, type, R"("constant": {"Input1": "one", "Input2": "two"})").c_str());
        ASSERT_NE(element, nullptr);
        int failures = 0;
        // A fatal failure inside a helper leaves only the helper; this macro ends the test as
        // well, so the count below is not judged after a broken run.
        ASSERT_NO_FATAL_FAILURE(InitializeUnderAllocationFailures(h, element, &failures));
        EXPECT_GE(failures, 2) << "the block record and the type's own record";
        jansson_free(element);
    }
}

// Each block stands after those it reads, so one pass carries a press through the whole chain.
// With the switch off the inverter gives 1, which sets bit 2 and selects 22. A press turns the
// switch on: bit 1 is set, the inverter gives 0 and 19 is selected. The release changes nothing,
// and the second press returns to the first state.
TEST(SwitchingBlocks, AProgramOfWiredSwitchesComputesInOnePass) {
    // A toggle switch drives an inverter and bit 1 of a 16-bit state; the inverter drives bit 2
    // and the selector of a decimal selector.
    const std::string program = R"({"version": 4, "file": {"block": [
        {"id": 1, "type": 301, "uuid": ")" + BlockUuid(1) + R"(", "constant": {"MinTime": 0}},
        {"id": 2, "type": 304, "uuid": ")" + BlockUuid(2) + R"(", "input": [
            {"type": "BOOL", "name": "Input", "output": "Output", "block": 1}]},
        {"id": 3, "type": 309, "uuid": ")" + BlockUuid(3) + R"(", "input": [
            {"type": "BOOL", "name": "Bit1", "output": "Output", "block": 1},
            {"type": "BOOL", "name": "Bit2", "output": "Output", "block": 2}]},
        {"id": 4, "type": 302, "uuid": ")" + BlockUuid(4) + R"(", "constant": {"Input1": 19, "Input2": 22},
         "input": [{"type": "BOOL", "name": "Select", "output": "Output", "block": 2}]}]}})";
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, program), 4);
    const struct {
        uint8_t button;
        const char* bits;
        double setpoint;
    } steps[] = {
        {0, "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 22},
        {1, "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 19},
        {0, "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 19},
        {1, "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 22},
    };
    for (const auto& s : steps) {
        h.SetBool(1, "Input", s.button);
        h.AdvanceMS(10);
        h.Pass();
        EXPECT_EQ(h.String(3, "Output"), s.bits);
        EXPECT_EQ(h.Dec(4, "Output"), s.setpoint);
    }
}
