// The arithmetic blocks Math, If, Span, Min, MAX, Dewpoint, Constant, Average and SineWave, run
// through the logic harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"

using vz::test::BlockJson;
using vz::test::BlockUuid;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::SilenceStdout;

namespace {

// Block type numbers as they stand in the "type" member of a program.
constexpr uint32_t kMath = 701;
constexpr uint32_t kIf = 702;
constexpr uint32_t kSpan = 703;
constexpr uint32_t kMin = 704;
constexpr uint32_t kMAX = 705;
constexpr uint32_t kDewpoint = 707;
constexpr uint32_t kConstant = 708;
constexpr uint32_t kAverage = 711;
constexpr uint32_t kSineWave = 713;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Joins block objects into a JSON array; no blocks give "[]".
std::string List(const std::vector<std::string>& blocks) {
    std::string list = "[";
    for (size_t i = 0; i < blocks.size(); ++i) list += (i ? "," : "") + blocks[i];
    return list + "]";
}

// Wraps the members unchecked, so the caller must pass valid JSON members. An empty string gives
// an empty constant object, which leaves the block on its defaults.
std::string Constants(const std::string& members) { return "\"constant\": {" + members + "}"; }

// A number as the program file writes it (JSON has no NaN or infinity).
std::string Num(double v) {
    // 17 significant digits are enough to read any finite double back exactly, and the longest
    // such text is far shorter than the buffer.
    char text[64];
    std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
}

// Equal, NaN included (NaN only matches NaN).
void ExpectSame(double actual, double expect, const std::string& what) {
    // NaN compares unequal even to itself, so EXPECT_EQ could not accept an expected NaN. The
    // other branch is an exact comparison, which treats 0.0 and -0.0 as equal; tests that care
    // about the sign of zero check it separately.
    if (std::isnan(expect)) {
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    } else {
        EXPECT_EQ(actual, expect) << what;
    }
}

}  // namespace

// One block per row, all in the same program, so a single pass computes the whole table. Going by
// the rows, Type 0 to 9 are add, subtract, multiply, divide, remainder, absolute value, floor,
// ceiling, sine and cosine; the last five use only the first input.
TEST(Math, EveryOperationGivesItsResultAndErrorFlagsOnlyNaN) {
    const struct {
        uint32_t type;
        double a, b;
        double output;
    } cases[] = {
        {0, 2.5, 4.0, 6.5},
        {1, 2.5, 4.0, -1.5},
        {2, 2.5, 4.0, 10.0},
        {3, 7.0, 2.0, 3.5},
        {3, -7.0, 2.0, -3.5},
        {3, 7.0, 0.0, 0.0},  // no infinity from a zero divisor
        {3, 0.0, 5.0, 0.0},
        {3, 1e300, 1e-300, kInf},  // overflow: an infinity, which is a number
        {4, 7.0, 3.0, 1.0},
        {4, -7.0, 3.0, -1.0},  // the remainder has the sign of a
        {4, 7.0, -3.0, 1.0},
        {4, 7.5, 2.0, 1.5},
        {4, 7.0, 0.0, 0.0},  // no NaN from a zero divisor
        {4, 0.0, 3.0, 0.0},
        {5, -3.5, 9.0, 3.5},
        {5, 3.5, 9.0, 3.5},
        {6, -2.5, 0.0, -3.0},
        {6, 2.5, 0.0, 2.0},
        {7, -2.5, 0.0, -2.0},
        {7, 2.5, 0.0, 3.0},
        {8, std::numbers::pi / 2, 0.0, 1.0},
        {8, 0.0, 0.0, 0.0},
        {9, 0.0, 0.0, 1.0},
        {9, std::numbers::pi, 0.0, -1.0},
        {0, kInf, -kInf, kNaN},
        {2, kInf, 0.0, kNaN},
        {3, kInf, kInf, kNaN},
        {4, kInf, 2.0, kNaN},
        {0, kInf, 1.0, kInf},  // an infinity is a number: no error
        {0, kNaN, 1.0, kNaN},
    };
    std::vector<std::string> blocks;
    // Block ids start at 1, so row i belongs to block i + 1 throughout these tables.
    for (size_t i = 0; i < std::size(cases); ++i)
        blocks.push_back(BlockJson(i + 1, kMath, Constants("\"Type\": " + std::to_string(cases[i].type))));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        h.SetDec(i + 1, "Input1", cases[i].a);
        h.SetDec(i + 1, "Input2", cases[i].b);
    }
    h.Pass();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string what = "Type " + std::to_string(c.type) + " a " + Num(c.a) + " b " + Num(c.b);
        // Sine and cosine get a rounded pi and may differ in the last bit between math libraries,
        // so they have a tolerance; the other operations must match exactly.
        if (c.type == 8 || c.type == 9) {
            EXPECT_NEAR(h.Dec(i + 1, "Output"), c.output, 1e-15) << what;
        } else {
            ExpectSame(h.Dec(i + 1, "Output"), c.output, what);
        }
        // Error depends on the result alone: a zero divisor gives 0.0 without an error, and so
        // does an overflow to infinity, while infinity minus infinity gives NaN and sets it.
        EXPECT_EQ(h.Bool(i + 1, "Error"), std::isnan(c.output) ? 1 : 0) << what;
    }
}

TEST(Math, AbsoluteValueClearsTheSignBitOfMinusZero) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kMath, Constants("\"Type\": 5"))})), 1);
    h.SetDec(1, "Input1", -0.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 0.0);
    // The comparison above would also pass for -0.0, because the two zeros compare equal. Only the
    // sign bit tells whether it was cleared.
    EXPECT_FALSE(std::signbit(h.Dec(1, "Output")));
}

TEST(Math, InputsLatchTheirLastWiredValueAndStartFromTheirConstants) {
    LogicHarness h;
    // Type 1 subtracts, so the first result is 10 - 3.5 = 6.5. Input2 is written as a JSON string
    // on purpose: a constant in quotes is read as a number too.
    ASSERT_EQ(h.Load(List({BlockJson(1, kMath, Constants(R"("Type": 1, "Input1": 10, "Input2": "3.5")"))})), 1);
    EXPECT_EQ(h.Dec(1, "Output"), 0.0) << "nothing before the first pass";
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 6.5);
    h.SetDec(1, "Input1", 20.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 16.5);
    // Unwired again, the block keeps the value it took last, not its constant.
    h.Unwire(1, "DEC", "Input1");
    // Falling back to the constant 10 would give 6.5 here instead of 16.5.
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 16.5);
    h.SetDec(1, "Input2", kNaN);
    h.Pass();
    EXPECT_TRUE(std::isnan(h.Dec(1, "Output")));
    EXPECT_EQ(h.Bool(1, "Error"), 1);
    h.SetDec(1, "Input2", 1.0);
    h.Pass();
    // 20 - 1 = 19: a NaN that was latched for one pass leaves nothing behind once a number
    // replaces it, and Error clears by itself.
    EXPECT_EQ(h.Dec(1, "Output"), 19.0);
    EXPECT_EQ(h.Bool(1, "Error"), 0);
}

// A fraction is cut off, so 2.9 multiplies like 2. A negative number, a string or a boolean counts
// as Type 0, giving 6 + 3 = 9. Unknown types leave the output at its initial 0.0. 4294967296 is 2
// to the power of 32 and must be treated as unknown too; wrapped to 32 bits it would become 0 and
// give 9.
TEST(Math, TypeConstantIsAnUnsignedNumberAndAnUnknownTypeHoldsTheOutput) {
    const struct {
        const char* type;  // the JSON of "Type", or null for none
        double output;     // of Input1 6 and Input2 3
    } cases[] = {
        {nullptr, 9.0}, {"2", 18.0}, {"2.9", 18.0}, {"-1", 9.0}, {"\"2\"", 9.0}, {"true", 9.0},
        {"10", 0.0},    {"12", 0.0}, {"4294967296", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "none");
        LogicHarness h;
        // A null type leaves the member out altogether, which is a different case from any value
        // written in the JSON.
        const std::string members = std::string(R"("Input1": 6, "Input2": 3)") + (c.type ? ", \"Type\": " : "") +
                                    (c.type ? c.type : "");
        ASSERT_EQ(h.Load(List({BlockJson(1, kMath, Constants(members))})), 1);
        // Several passes, so that an output which is held on the first pass but changes later
        // would show.
        for (int i = 0; i < 3; ++i) h.Pass();
        EXPECT_EQ(h.Dec(1, "Output"), c.output);
        EXPECT_EQ(h.Bool(1, "Error"), 0);
    }
}

// Going by the rows, Type 0 to 4 are equal, greater, less, greater or equal, and less or equal.
// There is no tolerance: 1.0 and 1.0 + 1e-15 are different. A comparison with NaN is off, even NaN
// with NaN, and so are the unknown types 5 and 7, whose output keeps its initial 0.
TEST(If, EveryComparisonIsExactAndOffForNaN) {
    const struct {
        uint32_t type;
        double a, b;
        uint8_t output;
    } cases[] = {
        {0, 1.0, 1.0, 1}, {0, 1.0, 2.0, 0}, {0, 0.0, -0.0, 1}, {0, 1.0, 1.0 + 1e-15, 0},
        {1, 2.0, 1.0, 1}, {1, 1.0, 1.0, 0}, {1, 1.0, 2.0, 0},  {1, kInf, 1e308, 1},
        {2, 1.0, 2.0, 1}, {2, 1.0, 1.0, 0}, {2, 2.0, 1.0, 0},  {3, 2.0, 1.0, 1},
        {3, 1.0, 1.0, 1}, {3, 1.0, 2.0, 0}, {4, 1.0, 2.0, 1},  {4, 1.0, 1.0, 1},
        {4, 2.0, 1.0, 0}, {0, kNaN, kNaN, 0}, {1, kNaN, 0.0, 0}, {2, kNaN, 0.0, 0},
        {3, kNaN, 0.0, 0}, {4, 0.0, kNaN, 0}, {5, 1.0, 1.0, 0}, {7, 2.0, 1.0, 0},
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i)
        blocks.push_back(BlockJson(i + 1, kIf, Constants("\"Type\": " + std::to_string(cases[i].type))));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        h.SetDec(i + 1, "Input1", cases[i].a);
        h.SetDec(i + 1, "Input2", cases[i].b);
    }
    h.Pass();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(h.Bool(i + 1, "Output"), cases[i].output)
            << "Type " << cases[i].type << " a " << cases[i].a << " b " << cases[i].b;
}

TEST(If, InputsLatchAndAnUnknownTypeKeepsTheOutput) {
    LogicHarness h;
    // Block 2 has equal inputs under an unknown type: if that type fell back to 0, the equality
    // test, its output would be 1. Block 3 has no constants at all.
    ASSERT_EQ(h.Load(List({BlockJson(1, kIf, Constants(R"("Type": 1, "Input1": 5, "Input2": 4)")),
                           BlockJson(2, kIf, Constants(R"("Type": 9, "Input1": 5, "Input2": 5)")),
                           BlockJson(3, kIf)})),
              3);
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    EXPECT_EQ(h.Bool(2, "Output"), 0);
    EXPECT_EQ(h.Bool(3, "Output"), 1) << "defaults 0.0 == 0.0";
    h.SetDec(1, "Input2", 6.0);
    // 5 is no longer greater than 6, so block 1 goes off. Returning to the constant 4 after the
    // unwiring would turn it on again.
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Output"), 0);
    h.Unwire(1, "DEC", "Input2");
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Output"), 0) << "the latched 6.0 stays";
}

// Inside the span the result is Y1 + (x - X1) x (Y2 - Y1) / (X2 - X1): with X from 4 to 20 and Y
// from 0 to 100, an input of 8 gives 4 / 16 x 100 = 25. Outside, a clamp that is on gives the Y of
// that end, and one that is off passes the input through unscaled: 12 stays 12 and does not become
// 120.
TEST(Span, ScalesInsideTheSpanAndClampsOrPassesOutside) {
    // Where both ends could apply, the low one wins: with X1 10 and X2 0, an input of 5 is below
    // X1 and above X2, and gives Y1. A NaN input gives 0.0, which is the Y1 of its row, so it does
    // not spread to the output.
    const struct {
        const char* constants;
        double x;
        double output;
    } cases[] = {
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)", 5.0, 50.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)", 0.0, 0.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)", 10.0, 100.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)", 12.0, 100.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)", -1.0, 0.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y2Clamp": false)", 12.0, 12.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y2Clamp": false)", -1.0, 0.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y1Clamp": false)", -1.0, -1.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y1Clamp": 0)", 12.0, 100.0},
        {R"("X1": 4, "X2": 20, "Y1": 0, "Y2": 100)", 8.0, 25.0},
        {R"("X1": 0, "X2": 10, "Y1": 100, "Y2": 0)", 2.5, 75.0},  // a falling line
        {R"("X1": -10, "X2": 10, "Y1": -1, "Y2": 1)", -5.0, -0.5},
        // An empty span: the low clamp (or the input) between, the high clamp above.
        {R"("X1": 5, "X2": 5, "Y1": 20, "Y2": 80)", 5.0, 20.0},
        {R"("X1": 5, "X2": 5, "Y1": 20, "Y2": 80, "Y1Clamp": false)", 5.0, 5.0},
        {R"("X1": 5, "X2": 5, "Y1": 20, "Y2": 80)", 6.0, 80.0},
        // X1 > X2 yields only the clamps.
        {R"("X1": 10, "X2": 0, "Y1": 0, "Y2": 100)", 5.0, 0.0},
        {R"("X1": 10, "X2": 0, "Y1": 0, "Y2": 100)", 12.0, 100.0},
        {R"("X1": 10, "X2": 0, "Y1": 0, "Y2": 100, "Y1Clamp": false)", 5.0, 5.0},
        // Defaults: every end 0.0, both clamps on.
        {"", 3.0, 0.0},
        {"", -3.0, 0.0},
        {R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)", kNaN, 0.0},
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i) blocks.push_back(BlockJson(i + 1, kSpan, Constants(cases[i].constants)));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) h.SetDec(i + 1, "Input", cases[i].x);
    h.Pass();
    for (size_t i = 0; i < std::size(cases); ++i)
        ExpectSame(h.Dec(i + 1, "Output"), cases[i].output,
                   std::string("{") + cases[i].constants + "} x " + Num(cases[i].x));
}

TEST(Span, AnUnwiredInputHoldsTheOutputAndTheSpanEndsLatch) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kSpan, Constants(R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100)"))})), 1);
    // Nothing is wired to Input yet, so the output still has its initial 0.0.
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 0.0);
    h.SetDec(1, "Input", 4.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 40.0);
    h.SetDec(1, "Y2", 50.0);
    h.SetDec(1, "X1", 2.0);
    h.Pass();
    // With the new ends the same input gives (4 - 2) / (10 - 2) x 50 = 12.5. The constants X1 0
    // and Y2 100 would bring back 40 after the unwiring below.
    EXPECT_EQ(h.Dec(1, "Output"), 12.5);
    h.Unwire(1, "DEC", "Y2");
    h.Unwire(1, "DEC", "X1");
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 12.5) << "the span ends keep their wired values";
    h.Unwire(1, "DEC", "Input");
    h.SetDec(1, "Y2", 1000.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 12.5) << "no input: the block does nothing";
    // An input equal to X2 gives Y2 itself, here 1000.
    h.SetDec(1, "Input", 10.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 1000.0) << "the span end taken while the input was unwired";
}

// The inputs are multiplied by their factors before they are compared, and the output is the
// winning product, not the input: 10 x 0.5 = 5 beats 6 for Min. Selected is 0 for the first input
// and 1 for the second. The rows fit a first input that is taken only when its product is strictly
// better, so a tie such as 3 x 2 against 2 x 3, or a NaN in the first input, selects the second.
TEST(MinMax, ChooseTheSmallerOrLargerProductAndTiesSelectTheSecond) {
    const struct {
        uint32_t type;
        const char* constants;
        std::optional<double> in1, in2;  // nullopt: unwired
        double output;
        uint8_t selected;
    } cases[] = {
        {kMin, "", 3.0, 5.0, 3.0, 0},
        {kMin, "", 5.0, 3.0, 3.0, 1},
        {kMin, "", 4.0, 4.0, 4.0, 1},
        {kMin, "", -0.0, 0.0, 0.0, 1},
        {kMAX, "", 3.0, 5.0, 5.0, 1},
        {kMAX, "", 5.0, 3.0, 5.0, 0},
        {kMAX, "", 4.0, 4.0, 4.0, 1},
        {kMin, R"("Factor1": 0.5)", 10.0, 6.0, 5.0, 0},
        {kMAX, R"("Factor1": 0.5)", 10.0, 6.0, 6.0, 1},
        {kMAX, R"("Factor2": -1)", 1.0, -7.0, 7.0, 1},
        {kMin, R"("Factor1": 2, "Factor2": 3)", 3.0, 2.0, 6.0, 1},
        // Unwired inputs read their constants (1.0 by default).
        {kMin, "", std::nullopt, std::nullopt, 1.0, 1},
        {kMAX, R"("Input1": 4)", std::nullopt, 3.0, 4.0, 0},
        {kMin, R"("Input2": -2, "Factor2": 2)", 0.0, std::nullopt, -4.0, 1},
        {kMAX, R"("Input1": "7.5", "Input2": 7)", std::nullopt, std::nullopt, 7.5, 0},
        // A NaN product never wins a comparison.
        {kMin, "", kNaN, 3.0, 3.0, 1},
        {kMAX, "", kNaN, 3.0, 3.0, 1},
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i)
        blocks.push_back(BlockJson(i + 1, cases[i].type, Constants(cases[i].constants)));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // An empty optional leaves the input unwired, which is not the same as wiring a 0.0: the
        // block then uses its constant.
        if (cases[i].in1) h.SetDec(i + 1, "Input1", *cases[i].in1);
        if (cases[i].in2) h.SetDec(i + 1, "Input2", *cases[i].in2);
    }
    h.Pass();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::Message() << (c.type == kMin ? "Min" : "MAX") << " {" << c.constants << "} "
                                        << (c.in1 ? Num(*c.in1) : "-") << " " << (c.in2 ? Num(*c.in2) : "-"));
        EXPECT_EQ(h.Dec(i + 1, "Output"), c.output);
        // The two zeros compare equal, so the sign is compared as well. It matters for the row
        // with -0.0 and 0.0, a tie where the second input's positive zero must come out.
        EXPECT_FALSE(std::signbit(h.Dec(i + 1, "Output")) != std::signbit(c.output));
        EXPECT_EQ(h.Bool(i + 1, "Selected"), c.selected);
    }
}

// Unlike the inputs of Math and If, these do not latch. Once the wired 2 is gone, both blocks
// compare their constants 8 and 9 again, whereas a latched 2 would keep Min at 2 and MAX at 8.
TEST(MinMax, InputsReadThroughSoAnUnwiredInputFallsBackToItsConstant) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kMin, Constants(R"("Input1": 8, "Input2": 9)")),
                           BlockJson(2, kMAX, Constants(R"("Input1": 8, "Input2": 9)"))})),
              2);
    for (uint32_t id : {1u, 2u}) h.SetDec(id, "Input2", 2.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 2.0);
    EXPECT_EQ(h.Dec(2, "Output"), 8.0);
    for (uint32_t id : {1u, 2u}) h.Unwire(id, "DEC", "Input2");
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 8.0);
    EXPECT_EQ(h.Bool(1, "Selected"), 0);
    EXPECT_EQ(h.Dec(2, "Output"), 9.0);
    EXPECT_EQ(h.Bool(2, "Selected"), 1);
}

TEST(Dewpoint, MagnusFormulaAndTheCasesWithoutADewPoint) {
    // The constant is the float 243.04 widened to double, not the double 243.04. The row with the
    // temperature -c needs exactly this value to make the sum of c and the temperature zero; the
    // double literal would miss the division by zero.
    const double c = static_cast<double>(243.04f);
    // Rows that must give exactly 0.0 have a tolerance of 0. Humidity at or below zero has no
    // logarithm to work with, and a NaN or infinite reading has no dew point, so the expected
    // output there is a plain 0.0 and never a NaN or an infinity that blocks further on would take
    // in.
    const struct {
        double t, h;
        double output;
        double tolerance;
    } cases[] = {
        {20.0, 50.0, 9.261106882999986, 1e-9},
        {25.0, 60.0, 16.6976637084412, 1e-9},
        {-10.0, 80.0, -12.795103725122953, 1e-9},
        {30.0, 100.0, 30.0, 1e-9},  // saturated air: the dew point is the temperature
        {0.0, 100.0, 0.0, 0.0},
        {20.0, 150.0, 26.71645702266069, 1e-9},  // above 100 % is not limited
        {20.0, 0.0, 0.0, 0.0},
        {20.0, -5.0, 0.0, 0.0},
        // No finite dew point: a division by zero, or a faulty reading.
        {-c, 50.0, 0.0, 0.0},
        {kNaN, 50.0, 0.0, 0.0},
        {20.0, kNaN, 0.0, 0.0},
        {20.0, kInf, 0.0, 0.0},
        {kInf, 50.0, 0.0, 0.0},
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i) blocks.push_back(BlockJson(i + 1, kDewpoint));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        h.SetDec(i + 1, "Temperature", cases[i].t);
        h.SetDec(i + 1, "Humidity", cases[i].h);
    }
    h.Pass();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const double out = h.Dec(i + 1, "Output");
        EXPECT_TRUE(std::isfinite(out)) << "T " << cases[i].t << " H " << cases[i].h;
        EXPECT_NEAR(out, cases[i].output, cases[i].tolerance) << "T " << cases[i].t << " H " << cases[i].h;
    }
}

TEST(Dewpoint, WithEitherInputUnwiredTheOutputStays) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kDewpoint)})), 1);
    h.SetDec(1, "Temperature", 20.0);
    h.Pass();
    // Humidity is still unwired, so one input alone computes nothing and the initial 0.0 remains.
    EXPECT_EQ(h.Dec(1, "Output"), 0.0);
    h.SetDec(1, "Humidity", 100.0);
    h.Pass();
    EXPECT_NEAR(h.Dec(1, "Output"), 20.0, 1e-9);
    h.Unwire(1, "DEC", "Temperature");
    // A humidity of 0 would give 0.0 if the block went on with a remembered temperature. The
    // output staying at 20 shows that it did not compute at all.
    h.SetDec(1, "Humidity", 0.0);
    h.Pass();
    EXPECT_NEAR(h.Dec(1, "Output"), 20.0, 1e-9);
}

// The number is read from the start of the text and stops at the first character that does not
// fit: "1,5" gives 1, because the comma is no decimal point, and "0x10" gives 16. The boolean is 1
// just for the spellings true, True and TRUE with nothing around them; "1" is a number but not a
// true.
TEST(Constant, OffersItsValueTextAsTextNumberAndBooleanFromTheStart) {
    const struct {
        const char* value;  // the JSON of "Value", or null for none
        uint8_t boolean;
        double decimal;
        const char* text;
    } cases[] = {
        {R"("12.5abc")", 0, 12.5, "12.5abc"},
        {R"("  42")", 0, 42.0, "  42"},
        {R"("-1e3 kW")", 0, -1000.0, "-1e3 kW"},
        {R"(".5")", 0, 0.5, ".5"},
        {R"("1,5")", 0, 1.0, "1,5"},
        {R"("0x10")", 0, 16.0, "0x10"},
        {R"("true")", 1, 0.0, "true"},
        {R"("True")", 1, 0.0, "True"},
        {R"("TRUE")", 1, 0.0, "TRUE"},
        {R"("tRUE")", 0, 0.0, "tRUE"},
        {R"(" true")", 0, 0.0, " true"},
        {R"("1")", 0, 1.0, "1"},
        {R"("abc")", 0, 0.0, "abc"},
        {R"("")", 0, 0.0, ""},
        {R"("Temp \u00e5\u00e4\u00f6")", 0, 0.0, "Temp \xc3\xa5\xc3\xa4\xc3\xb6"},
        // Anything but a JSON string counts as "".
        {"12.5", 0, 0.0, ""},
        {"true", 0, 0.0, ""},
        {"null", 0, 0.0, ""},
        {nullptr, 0, 0.0, ""},
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i)
        blocks.push_back(BlockJson(i + 1, kConstant,
                                   cases[i].value ? Constants(std::string("\"Value\": ") + cases[i].value) : ""));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    // The first round checks the outputs before any pass has run, since other blocks may read them
    // from the start. The second round checks that three passes have changed nothing.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(testing::Message() << (c.value ? c.value : "none") << (pass ? " after passes" : " at load"));
            EXPECT_EQ(h.Bool(i + 1, "Boolean"), c.boolean);
            EXPECT_EQ(h.Dec(i + 1, "Decimal"), c.decimal);
            EXPECT_EQ(h.String(i + 1, "String"), c.text);
        }
        h.Run(3, 10);
    }
}

// Settings are matched by block uuid and must be set before the load that reads them. Block 1 has
// an entry, so 21.5 replaces its own 18; block 2 has none and keeps the 18 written in the program.
TEST(Constant, APersistentValueComesFromTheProgramSettings) {
    LogicHarness h;
    ASSERT_TRUE(h.SetSettings("{\"block\": [{\"uuid\": \"" + BlockUuid(1) + "\", \"data\": {\"Value\": \"21.5\"}}]}"));
    ASSERT_EQ(h.Load(List({BlockJson(1, kConstant, R"("persistent": {"Value": "18"})"),
                           BlockJson(2, kConstant, R"("persistent": {"Value": "18"})")})),
              2);
    EXPECT_EQ(h.Dec(1, "Decimal"), 21.5);
    EXPECT_EQ(h.String(1, "String"), "21.5");
    EXPECT_EQ(h.Dec(2, "Decimal"), 18.0);
}

TEST(Constant, ABlockWhoseTextCannotBeAllocatedFailsToLoadAndLeavesNothingBehind) {
    LogicHarness h;
    SilenceStdout quiet;
    // The result must be above 0, so that the test cannot pass without a failure having been
    // tried. The check after it shows that the harness ends up with a working block.
    EXPECT_GT(vz::test::LoadUnderAllocationFailures(h, List({BlockJson(1, kConstant, Constants(R"("Value": "7")"))}), 1),
              0);
    EXPECT_EQ(h.Dec(1, "Decimal"), 7.0);
}

// The output is Input1 x Percent / 100 plus Input2 x (1 - Percent / 100). For block 3 that is 10 x
// 0.8 + 20 x 0.2 = 12.
TEST(Average, WeighsTheFirstInputByPercentAndEveryInputLatches) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kAverage), BlockJson(2, kAverage, Constants(R"("Input1": 10, "Input2": 20)")),
                           BlockJson(3, kAverage, Constants(R"("Input1": 10, "Input2": 20, "Percent": 80)"))})),
              3);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Output"), 1.0) << "the defaults 1.0 and 1.0 at 50 %";
    EXPECT_EQ(h.Dec(2, "Output"), 15.0);
    EXPECT_EQ(h.Dec(3, "Output"), 12.0);
    // Percent is not limited to 0 to 100: 150 gives 15 - 10 = 5, and -50 gives -5 + 30 = 25, both
    // outside the range of the inputs.
    const struct {
        double percent;
        double output;  // of block 2: Input1 10, Input2 20
    } weights[] = {{100.0, 10.0}, {0.0, 20.0}, {25.0, 17.5}, {150.0, 5.0}, {-50.0, 25.0}};
    for (const auto& w : weights) {
        h.SetDec(2, "Percent", w.percent);
        h.Pass();
        EXPECT_EQ(h.Dec(2, "Output"), w.output) << w.percent << " %";
    }
    // Unwired, the weight and the inputs stay at what they took last.
    h.SetDec(2, "Percent", 25.0);
    h.SetDec(2, "Input1", 30.0);
    h.Pass();
    EXPECT_EQ(h.Dec(2, "Output"), 22.5);
    h.Unwire(2, "DEC", "Percent");
    h.Unwire(2, "DEC", "Input1");
    // 30 x 0.25 + 20 x 0.75 = 22.5 must remain. Going back to the default 50 % and the constant 10
    // would give 15.
    h.Pass();
    EXPECT_EQ(h.Dec(2, "Output"), 22.5);
}

// SineWave at fixed engine times: the phase moves by 360 x Frequency degrees per second.
class SineWave : public testing::Test {
protected:
    // Loads a single wave as block 1, the id that Expect reads.
    void Load(const std::string& constants) {
        ASSERT_EQ(h.Load(List({BlockJson(1, kSineWave, Constants(constants))})), 1);
    }
    void At(double now) { h.PassAt(now, -1); }
    // Phase is in degrees. The tolerance covers the rounding in the conversion and the sine, and
    // the text tells which moment of a test failed.
    void Expect(double phase, double output, const char* what) {
        EXPECT_NEAR(h.Dec(1, "Phase"), phase, 1e-9) << what;
        EXPECT_NEAR(h.Dec(1, "Output"), output, 1e-9) << what;
    }
    LogicHarness h;
};

// At 0.25 Hz the phase moves by 90 degrees per second. The first pass at 100.5 notes 100, the
// whole second, so the pass at 101 counts a full second and reaches 90; counted from 100.5 it
// would be 45. At 104 the phase wraps from 360 to 0.
TEST_F(SineWave, FirstPassNotesTheWholeSecondThenThePhaseAdvances) {
    Load(R"("Frequency": 0.25)");
    At(100.5);
    Expect(0.0, 0.0, "the first pass only notes the time");
    // The last step repeats the time 106.5: no time has passed, so neither phase nor output may
    // move.
    const struct {
        double now;
        double phase;
        double output;  // Offset 1.0 + sin(phase)
    } steps[] = {{101.0, 90.0, 2.0},  {102.0, 180.0, 1.0}, {103.0, 270.0, 0.0},
                 {104.0, 0.0, 1.0},   {104.5, 45.0, 1.0 + std::sqrt(0.5)},
                 {106.5, 225.0, 1.0 - std::sqrt(0.5)}, {106.5, 225.0, 1.0 - std::sqrt(0.5)}};
    for (const auto& s : steps) {
        At(s.now);
        Expect(s.phase, s.output, ("at " + Num(s.now)).c_str());
    }
}

TEST_F(SineWave, AmplitudeOffsetAndFrequencyLatch) {
    Load(R"("Frequency": 0.25, "Amplitude": 3, "Offset": -1)");
    At(10.0);
    At(11.0);
    // Amplitude x sin(phase) + Offset, with the sine at its peak of 1.
    Expect(90.0, 2.0, "3 x 1 - 1");
    h.SetDec(1, "Amplitude", 10.0);
    h.SetDec(1, "Offset", 5.0);
    h.SetDec(1, "Frequency", 0.5);
    At(11.5);
    // Half a second at 180 degrees per second adds 90. The sine is 0 at 180 degrees, which leaves
    // the offset of 5.
    Expect(180.0, 5.0, "half a second at 0.5 Hz");
    h.Unwire(1, "DEC", "Amplitude");
    h.Unwire(1, "DEC", "Offset");
    h.Unwire(1, "DEC", "Frequency");
    At(12.0);
    // Another 90 degrees with the sine at -1 gives 10 x -1 + 5 = -5. The constants would have
    // given a phase of 225 at this point.
    Expect(270.0, -5.0, "the wired values stay");
}

TEST_F(SineWave, EnableOffZeroesBothOutputsAndKeepsTheTimeOfTheLastComputation) {
    Load(R"("Frequency": 0.25)");
    At(10.0);
    At(11.0);
    Expect(90.0, 2.0, "running");
    h.SetBool(1, "Enable", 0);
    At(12.0);
    // The output is a true 0.0 when disabled, not the Offset of 1.0 that a wave standing at phase
    // 0 would give.
    Expect(0.0, 0.0, "disabled");
    h.SetBool(1, "Enable", 2);
    At(12.5);
    Expect(0.0, 0.0, "only a byte of 1 enables");
    h.SetBool(1, "Enable", 1);
    At(13.0);
    // The passes while disabled reset the phase but did not move the noted time on from 11. So 13
    // - 11 = 2 seconds at 90 degrees per second give 180 at once.
    Expect(180.0, 1.0, "two seconds since the last computation, from phase 0");
}

TEST_F(SineWave, PauseHoldsTheWaveWithoutAccumulatingTime) {
    Load(R"("Frequency": 0.25)");
    At(10.0);
    At(11.0);
    h.SetBool(1, "Pause", 1);
    At(12.0);
    // A long pause on purpose. Paused passes keep noting the time, so the pass at 51 counts one
    // second from here and moves from 90 to 180. Counted from 11 it would be 40 seconds, or ten
    // whole turns, and the phase would come back to 90.
    At(50.0);
    Expect(90.0, 2.0, "held while paused");
    h.SetBool(1, "Pause", 0);
    At(51.0);
    Expect(180.0, 1.0, "one second after the pause ended");
}

TEST_F(SineWave, ARisingSyncEdgeRestartsTheWaveOnce) {
    Load(R"("Frequency": 0.25)");
    At(10.0);
    At(11.0);
    h.SetBool(1, "Sync", 1);
    At(11.5);
    // At phase 0 the sine is 0, so the output is the default Offset of 1.0. The edge wins over the
    // half second that has passed since 11.
    Expect(0.0, 1.0, "restarted at the edge");
    At(12.5);
    Expect(90.0, 2.0, "a Sync held on does not restart again");
    h.SetBool(1, "Sync", 0);
    At(13.5);
    Expect(180.0, 1.0, "falling edge: no restart");
    h.SetBool(1, "Sync", 1);
    At(14.0);
    // Without the restart the phase would be 180 + 45 = 225 here.
    Expect(0.0, 1.0, "the next rising edge restarts");
    h.Unwire(1, "BOOL", "Sync");
    At(15.0);
    Expect(90.0, 2.0, "unwired: no synchronisation");
}

// A NaN or infinite step added to the phase would leave it unusable for good, so the phase is held
// instead. Time is still noted during the hold: at 14 just the one second since 13 counts, giving
// 180, whereas the three seconds since 11 would wrap round to 0.
TEST_F(SineWave, AFrequencyThatIsNotANumberHoldsThePhaseInsteadOfPoisoningIt) {
    Load(R"("Frequency": 0.25)");
    At(10.0);
    At(11.0);
    h.SetDec(1, "Frequency", kNaN);
    At(12.0);
    Expect(90.0, 2.0, "held");
    h.SetDec(1, "Frequency", kInf);
    At(13.0);
    Expect(90.0, 2.0, "held");
    h.SetDec(1, "Frequency", 0.25);
    At(14.0);
    Expect(180.0, 1.0, "moving again from where it stood");
}

TEST_F(SineWave, DefaultsAreOneHertzAmplitudeOneOffsetOne) {
    Load("");
    At(7.0);
    // 0.25 seconds x 360 degrees = 90, where the output is 1 + 1 x 1 = 2.
    At(7.25);
    Expect(90.0, 2.0, "a quarter second at 1 Hz");
}

// Asks one block of each type for every combination of the names and type texts below, so it
// catches a missing port as well as one that answers to something it should not.
TEST(ArithmeticBlocks, PortsAreExactlyTheirTablesOnes) {
    struct Port {
        const char* type;
        const char* name;
    };
    const struct {
        uint32_t type;
        std::vector<Port> inputs;
        std::vector<Port> outputs;
    } blocks[] = {
        {kMath, {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}, {"BOOL", "Error"}}},
        {kIf, {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"BOOL", "Output"}}},
        {kSpan,
         {{"DEC", "Input"}, {"DEC", "X1"}, {"DEC", "X2"}, {"DEC", "Y1"}, {"DEC", "Y2"}},
         {{"DEC", "Output"}}},
        {kMin, {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}, {"BOOL", "Selected"}}},
        {kMAX, {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}, {"BOOL", "Selected"}}},
        {kDewpoint, {{"DEC", "Temperature"}, {"DEC", "Humidity"}}, {{"DEC", "Output"}}},
        {kConstant, {}, {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}}},
        {kAverage, {{"DEC", "Input1"}, {"DEC", "Input2"}, {"DEC", "Percent"}}, {{"DEC", "Output"}}},
        {kSineWave,
         {{"BOOL", "Enable"},
          {"BOOL", "Sync"},
          {"BOOL", "Pause"},
          {"DEC", "Frequency"},
          {"DEC", "Amplitude"},
          {"DEC", "Offset"}},
         {{"DEC", "Output"}, {"DEC", "Phase"}}},
    };
    // The lower and mixed case spellings must be refused: type texts and port names match exactly.
    const char* types[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE", "NETWORK_LINE", "bool", "Dec"};
    std::vector<std::string> list;
    for (size_t i = 0; i < std::size(blocks); ++i) list.push_back(BlockJson(i + 1, blocks[i].type));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(list)), static_cast<int>(std::size(blocks)));
    for (size_t i = 0; i < std::size(blocks); ++i) {
        LogicsBlock* block = h.Block(i + 1);
        ASSERT_NE(block, nullptr);
        // Every name either table knows, plus names a port must not answer to, under every type text.
        std::vector<std::string> names = {"", "Input", "Output", "input1", "OUTPUT", "Value"};
        for (const Port& p : blocks[i].inputs) names.push_back(p.name);
        for (const Port& p : blocks[i].outputs) names.push_back(p.name);
        for (const std::string& name : names) {
            for (const char* type : types) {
                SCOPED_TRACE(testing::Message() << "type #" << blocks[i].type << " " << type << " \"" << name << "\"");
                bool isInput = false, isOutput = false;
                // Name and type have to match the same table entry. For Math, "Output" as DEC is a
                // port, but "Output" as BOOL is not, although the block has a BOOL port of another
                // name.
                for (const Port& p : blocks[i].inputs) isInput |= name == p.name && std::string(type) == p.type;
                for (const Port& p : blocks[i].outputs) isOutput |= name == p.name && std::string(type) == p.type;
                void** slot = nullptr;
                void* out = nullptr;
                // An input lookup gives the address of the slot that holds the wire, an output
                // lookup the value's own address. The pointers are checked further down only when
                // the port exists.
                EXPECT_EQ(LogicsBlock_GetInput(block, type, name.c_str(), &slot), isInput ? 1 : 0);
                EXPECT_EQ(LogicsBlock_GetOutput(block, type, name.c_str(), &out), isOutput ? 1 : 0);
                if (isInput) {
                    EXPECT_NE(slot, nullptr);
                }
                if (isOutput) {
                    EXPECT_NE(out, nullptr);
                }
            }
        }
    }
}

TEST(ArithmeticBlocks, AWiredProgramComputesInOnePassWithoutPrintingOrAllocating) {
    // 0.1 + 0.2 compared exactly with 0.3, the sum's dew point and its scaling, all wired.
    const std::string program = R"({"version": 4, "file": {"block": [
        {"id": 1, "type": 708, "uuid": ")" + BlockUuid(1) + R"(", "constant": {"Value": "0.1"}},
        {"id": 2, "type": 708, "uuid": ")" + BlockUuid(2) + R"(", "constant": {"Value": "0.2"}},
        {"id": 3, "type": 701, "uuid": ")" + BlockUuid(3) + R"(", "input": [
            {"type": "DEC", "name": "Input1", "output": "Decimal", "block": 1},
            {"type": "DEC", "name": "Input2", "output": "Decimal", "block": 2}]},
        {"id": 4, "type": 702, "uuid": ")" + BlockUuid(4) + R"(", "constant": {"Type": 0, "Input2": 0.3}, "input": [
            {"type": "DEC", "name": "Input1", "output": "Output", "block": 3}]},
        {"id": 5, "type": 702, "uuid": ")" + BlockUuid(5) + R"(", "constant": {"Type": 1, "Input2": 0.3}, "input": [
            {"type": "DEC", "name": "Input1", "output": "Output", "block": 3}]},
        {"id": 6, "type": 703, "uuid": ")" + BlockUuid(6) + R"(", "constant": {"X2": 1, "Y2": 100}, "input": [
            {"type": "DEC", "name": "Input", "output": "Output", "block": 3}]},
        {"id": 7, "type": 705, "uuid": ")" + BlockUuid(7) + R"(", "constant": {"Input2": 20}, "input": [
            {"type": "DEC", "name": "Input1", "output": "Output", "block": 6}]},
        {"id": 8, "type": 707, "uuid": ")" + BlockUuid(8) + R"(", "input": [
            {"type": "DEC", "name": "Temperature", "output": "Output", "block": 7},
            {"type": "DEC", "name": "Humidity", "output": "Output", "block": 9}]},
        {"id": 9, "type": 711, "uuid": ")" + BlockUuid(9) + R"(", "constant": {"Input1": 40, "Input2": 60}},
        {"id": 10, "type": 713, "uuid": ")" + BlockUuid(10) + R"(", "input": [
            {"type": "BOOL", "name": "Enable", "output": "Output", "block": 5}]}]}})";
    LogicHarness h;
    {
        SilenceStdout quiet;
        // Load takes a whole program document here, rather than the bare block list used above,
        // and returns the number of blocks. Loading may print and allocate, so it is kept outside
        // the measured part.
        ASSERT_EQ(h.Load(program), 10);
    }
    CaptureStdout capture;
    // The counters are reset once the capture is running and read before it is stopped, so that
    // whatever the capture itself allocates at its two ends is not charged to the blocks.
    WAllocator_ResetStats();
    h.Pass();
    // 50 passes 10 ms apart, half a second in all.
    h.Run(50, 10);
    const WAllocator_Stats stats = WAllocator_GetStats();
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(stats.allocations, 0u);
    EXPECT_EQ(h.Bool(4, "Output"), 0) << "0.1 + 0.2 is not exactly 0.3";
    // As doubles, 0.1 + 0.2 is slightly above 0.3, so the greater-than of block 5 is on where the
    // equality of block 4 is off.
    EXPECT_EQ(h.Bool(5, "Output"), 1);
    // X1 and Y1 are left at their default 0, so 0.3 of the span from 0 to 1 becomes 30 of 100.
    // Block 7 then picks the larger of 30 and its constant 20.
    EXPECT_NEAR(h.Dec(6, "Output"), 30.0, 1e-12);
    EXPECT_NEAR(h.Dec(7, "Output"), 30.0, 1e-12);
    EXPECT_NEAR(h.Dec(8, "Output"), 18.446995580908766, 1e-9) << "dew point of 30 degrees at 50 %";
    // Block 9 works after block 8: its first output reaches the dew point on the next pass.
    EXPECT_EQ(h.Dec(9, "Output"), 50.0);
    EXPECT_NEAR(h.Dec(10, "Phase"), 180.0, 1e-9) << "enabled by block 5: half a second at 1 Hz";
}
