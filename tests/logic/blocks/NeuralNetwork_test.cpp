// The NeuralNetwork block, run through the logic harness against a genann network built the same
// way (the block seeds the library generator with the wall clock's seconds at creation, so a
// reference network from the same seed starts with the same weights): the untrained answer,
// learning on a "Learn" edge, auto-learning until the error is small, the clamping of
// "Expected" and of LearnIterations, sizes that cannot be a network, and readings that are not
// numbers, and failed allocations.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Libs/AI/genann.h"
#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::SilenceStdout;

namespace {

constexpr uint32_t kNeuralNetwork = 1501;
constexpr uint64_t kWallMS = 1718971200000ull;  // 2024-06-21 12:00 UTC: the seed 1718971200

using Inputs = std::array<double, 8>;

// The block's network as the test sees it.
class Reference {
public:
    // Seeding has to come right before genann_init, which draws the starting weights from rand().
    // Each Reference therefore starts from the weights of a block loaded at kWallMS, whether it is
    // built before or after that load.
    Reference(int layers, int hidden) {
        std::srand(static_cast<unsigned>(kWallMS / 1000));
        ann_ = genann_init(8, layers, hidden, 1);
    }
    ~Reference() { genann_free(ann_); }
    // The destructor frees ann_, so a copy would free the same network twice.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    // genann_run returns a pointer to the output inside the network, so it is read at once. The
    // output neuron gives 0 to 1 and the block answers on a scale of 0 to 100. The tests compare
    // with EXPECT_EQ, so the arithmetic here has to match the block's to the last bit.
    double Output(const Inputs& x) const { return *genann_run(ann_, x.data()) * 100.0; }
    // Clamps and scales the target as the block must: 150 becomes 1.0, -20 becomes 0.0 and 75
    // becomes 0.75. Each step is one genann_train call that changes the weights, so a test must
    // train the reference exactly as often as it expects the block to. The default rate stands for
    // a block loaded without "LearningRate".
    void Train(const Inputs& x, double expected, int steps, double rate = 0.1) {
        const double target = std::fmin(std::fmax(expected, 0.0), 100.0) / 100.0;
        for (int i = 0; i < steps; ++i) genann_train(ann_, x.data(), &target, rate);
    }

private:
    genann* ann_ = nullptr;
};

// The wall time must be set before Load, because the block seeds its weights while it is created.
// Returns the number of blocks created, so 1 means success; empty `constants` leave the block on
// its defaults.
int LoadOne(LogicHarness& h, const std::string& constants) {
    h.SetWallTime(kWallMS);
    SilenceStdout quiet;
    return h.Load("[" + BlockJson(1, kNeuralNetwork, "\"constant\": {" + constants + "}") + "]");
}

// Ports count from 1 and the array from 0, so x[0] goes to "Input1" and x[7] to "Input8". The
// block sees the values at its next pass.
void Feed(LogicHarness& h, const Inputs& x) {
    for (int i = 0; i < 8; ++i) h.SetDec(1, ("Input" + std::to_string(i + 1)).c_str(), x[i]);
}

const Inputs kA = {0.5, -1.0, 2.0, 0.0, 3.5, -0.25, 1.0, 10.0};
const Inputs kB = {-2.0, 0.0, 0.0, 1.0, 1.0, 4.0, -3.0, 0.5};

}  // namespace

// Asks for 19 names with 3 types each, 57 pairs, both as input and as output. Just the 10 input
// pairs and 3 output pairs of the tables may be found.
TEST(NeuralNetwork, PortsAreExactlyItsTablesOnes) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, ""), 1);
    std::vector<std::pair<const char*, const char*>> inputs = {{"DEC", "Expected"}, {"BOOL", "Learn"}};
    static const char* kNames[8] = {"Input1", "Input2", "Input3", "Input4", "Input5", "Input6", "Input7", "Input8"};
    for (const char* n : kNames) inputs.push_back({"DEC", n});
    const std::vector<std::pair<const char*, const char*>> outputs = {
        {"DEC", "Output"}, {"DEC", "Error"}, {"BOOL", "Learning"}};
    // Near misses: numbers just outside 1 to 8, another case, a trailing space, an extra digit and
    // an empty name. The real names follow, so each is also tried with the wrong types and in the
    // wrong direction.
    std::vector<const char*> names = {"Input0", "Input9", "input1", "Learn ", "Expected1", ""};
    for (const auto& p : inputs) names.push_back(p.second);
    for (const auto& p : outputs) names.push_back(p.second);
    auto has = [](const auto& list, const std::string& type, const std::string& name) {
        for (const auto& p : list)
            if (type == p.first && name == p.second) return true;
        return false;
    };
    for (const char* name : names) {
        for (const char* type : {"BOOL", "DEC", "STRING"}) {
            SCOPED_TRACE(testing::Message() << type << " " << name);
            void** slot = nullptr;
            void* out = nullptr;
            EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), type, name, &slot), has(inputs, type, name) ? 1 : 0);
            EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), type, name, &out), has(outputs, type, name) ? 1 : 0);
        }
    }
}

TEST(NeuralNetwork, UntrainedItAnswersFromItsInputsAloneAndWithoutLearnItNeverLearns) {
    Reference ref(1, 2);
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, ""), 1);
    EXPECT_EQ(h.Dec(1, "Output"), 0.0);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), ref.Output({}));  // unwired inputs count as 0
    const double zero = h.Dec(1, "Output");
    // A sigmoid output lies strictly between its limits, so this tells a network that has run from
    // an output still at its initial 0.
    EXPECT_GT(zero, 0.0);
    EXPECT_LT(zero, 100.0);
    // "Expected" wired but no "Learn": many passes, the same answers.
    h.SetDec(1, "Expected", 90.0);
    for (int pass = 0; pass < 20; ++pass) {
        // Alternating two input sets would reveal an answer that depends on the pass before it.
        Feed(h, pass % 2 ? kA : kB);
        h.PassAt(2.0 + pass, -1);
        EXPECT_EQ(h.Dec(1, "Output"), ref.Output(pass % 2 ? kA : kB));
        EXPECT_EQ(h.Dec(1, "Error"), 0.0);
        EXPECT_EQ(h.Bool(1, "Learning"), 0);
    }
    // "Learn" wired and rising but no "Expected": nothing is learnt either.
    LogicHarness g;
    // This load seeds the generator again, so `g` starts from the same weights as `ref`, which has
    // not been trained.
    ASSERT_EQ(LoadOne(g, ""), 1);
    Feed(g, kA);
    g.SetBool(1, "Learn", 1);
    g.PassAt(1.0, -1);
    EXPECT_EQ(g.Dec(1, "Output"), ref.Output(kA));
    EXPECT_EQ(g.Bool(1, "Learning"), 0);
}

TEST(NeuralNetwork, ALearnEdgeAutoLearnsTowardsExpectedUntilTheErrorIsWithinTheThreshold) {
    // "Expected" 150 is learnt as 100; the error is measured against 100.
    Reference ref(1, 2);
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, "\"AutoLearnThreshold\": 8, \"LearningRate\": 0.5, \"LearnIterations\": 20"), 1);
    Feed(h, kA);
    h.SetDec(1, "Expected", 150.0);
    h.SetBool(1, "Learn", 0);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Bool(1, "Learning"), 0);

    h.SetBool(1, "Learn", 1);
    h.PassAt(2.0, -1);
    // The block trains before it answers, so the edge pass already shows the output after 20
    // steps.
    ref.Train(kA, 150.0, 20, 0.5);
    EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
    EXPECT_EQ(h.Dec(1, "Error"), 0.0) << "the edge pass shows no error";
    EXPECT_EQ(h.Bool(1, "Learning"), 1);

    h.SetBool(1, "Learn", 0);  // auto-learning goes on by itself
    int passes = 0;
    // Each pass adds 20 steps to both networks. The limit of 500 passes keeps a block that never
    // converges from hanging the test.
    while (h.Bool(1, "Learning") == 1 && passes < 500) {
        h.PassAt(3.0 + passes, -1);
        ref.Train(kA, 150.0, 20, 0.5);
        ++passes;
        const double output = ref.Output(kA);
        ASSERT_EQ(h.Dec(1, "Output"), output) << passes;
        // The error is signed, output minus target. An output of 91 gives -9, which is outside the
        // threshold of 8, so learning goes on; 93 gives -7 and ends it.
        ASSERT_EQ(h.Dec(1, "Error"), output - 100.0) << passes;
        ASSERT_EQ(h.Bool(1, "Learning"), std::fabs(output - 100.0) <= 8.0 ? 0 : 1) << passes;
    }
    ASSERT_LT(passes, 500) << "auto-learning ends";
    EXPECT_GT(passes, 1);
    EXPECT_GE(h.Dec(1, "Output"), 92.0);

    // Afterwards it answers without learning, and the error is 0 again.
    h.PassAt(1000.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
    EXPECT_EQ(h.Dec(1, "Error"), 0.0);
    h.PassAt(1001.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
}

// A threshold of 0 turns auto-learning off. Only the rising edges train, here in the first, fifth
// and eighth passes, while "Learning" stays 1 even in the passes where "Learn" is low.
TEST(NeuralNetwork, WithoutAutoLearningEachEdgeTrainsOnceAndLearningStaysOn) {
    Reference ref(2, 3);
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, "\"AutoLearnThreshold\": 0, \"HiddenLayers\": 2, \"HiddenSize\": 3"), 1);
    Feed(h, kB);
    h.SetDec(1, "Expected", -20.0);  // learnt as 0
    const struct {
        int learn;
        bool trains;
    } steps[] = {{1, true}, {1, false}, {1, false}, {0, false}, {1, true}, {0, false}, {0, false}, {1, true}};
    double now = 1.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(now);
        h.SetBool(1, "Learn", static_cast<uint8_t>(s.learn));
        h.PassAt(now++, -1);
        // 50 steps at rate 0.1 are the block's defaults, as the constants set neither; after the
        // third edge both networks have had 150 steps.
        if (s.trains) ref.Train(kB, 0.0, 50);
        EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kB));
        EXPECT_EQ(h.Dec(1, "Error"), 0.0);
        EXPECT_EQ(h.Bool(1, "Learning"), 1);
    }
}

TEST(NeuralNetwork, LearnIterationsAreBroughtIntoOneToAThousandAndTruncated) {
    const struct {
        const char* value;
        int steps;
    } cases[] = {{"5000", 1000}, {"1000", 1000}, {"0", 1}, {"-3", 1}, {"2.9", 2}, {"\"7\"", 7}};
    // Both networks start afresh for each case, so the outputs agree only if the block made
    // exactly `steps` training steps: 5000 is cut to 1000, -3 is raised to 1, 2.9 loses its
    // fraction and the text "7" is read as a number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Reference ref(1, 2);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, std::string("\"AutoLearnThreshold\": 0, \"LearnIterations\": ") + c.value), 1);
        Feed(h, kA);
        h.SetDec(1, "Expected", 75.0);
        h.SetBool(1, "Learn", 1);
        h.PassAt(1.0, -1);
        ref.Train(kA, 75.0, c.steps);
        EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
    }
}

TEST(NeuralNetwork, SizesThatCannotBeANetworkFailToLoad) {
    // Each neuron has one weight per input plus a bias. For 3 layers of 178 that is 9*178 +
    // 2*179*178 + 179 = 65505; for 179 it is 9*179 + 2*180*179 + 180 = 66231. A HiddenSize of 0.9
    // truncates to 0, which is allowed only when there are no hidden layers.
    const struct {
        const char* constants;
        bool loads;
        int layers, hidden;
    } cases[] = {
        {"\"HiddenLayers\": -1", false, 0, 0},
        {"\"HiddenSize\": 0", false, 0, 0},
        {"\"HiddenSize\": 0.9", false, 0, 0},
        {"\"HiddenLayers\": 0, \"HiddenSize\": 0", true, 0, 0},  // the inputs feed the output
        {"\"HiddenLayers\": 2.9, \"HiddenSize\": 4.5", true, 2, 4},
        {"\"HiddenLayers\": 3, \"HiddenSize\": 178", true, 3, 178},   // 65505 weights
        {"\"HiddenLayers\": 3, \"HiddenSize\": 179", false, 0, 0},  // 66231: too large
        {"\"HiddenLayers\": 2000, \"HiddenSize\": 1000", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicHarness h;
        // LoadOne would silence the output, and this test needs the printed load failure.
        h.SetWallTime(kWallMS);
        CaptureStdout out;
        const int created =
            h.Load("[" + BlockJson(1, kNeuralNetwork, std::string("\"constant\": {") + c.constants + "}") + "]");
        const std::string text = out.Stop();
        if (!c.loads) {
            EXPECT_EQ(created, 0);
            EXPECT_NE(text.find("Failed to load block type #1501 as blockID #1"), std::string::npos) << text;
            continue;
        }
        ASSERT_EQ(created, 1);
        // Built after the load, which has already drawn the block's weights, so seeding again here
        // does not disturb them.
        Reference ref(c.layers, c.hidden);
        Feed(h, kA);
        h.PassAt(1.0, -1);
        EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
    }
}

TEST(NeuralNetwork, ReadingsThatAreNotNumbersAreNotLearnt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Reference ref(1, 2);
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, "\"AutoLearnThreshold\": 0"), 1);
    Feed(h, kA);
    h.SetDec(1, "Expected", nan);
    h.SetBool(1, "Learn", 1);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Bool(1, "Learning"), 0);
    EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
    // An input of NaN with a good "Expected": the edge is still waiting, nothing is learnt.
    h.SetDec(1, "Expected", 50.0);
    h.SetDec(1, "Input3", nan);
    h.PassAt(2.0, -1);
    EXPECT_EQ(h.Bool(1, "Learning"), 0);
    // Infinity must be refused as NaN is, so the check is for finite values.
    h.SetDec(1, "Input3", std::numeric_limits<double>::infinity());
    h.PassAt(3.0, -1);
    EXPECT_EQ(h.Bool(1, "Learning"), 0);
    // With good readings the pending edge learns, from the untouched weights.
    Feed(h, kA);
    // "Learn" has been high since the first pass, so no new edge occurs here. Matching exactly one
    // round of 50 steps shows that the first edge was kept and that the three refused passes left
    // the weights alone.
    h.PassAt(4.0, -1);
    ref.Train(kA, 50.0, 50);
    EXPECT_EQ(h.Bool(1, "Learning"), 1);
    EXPECT_EQ(h.Dec(1, "Output"), ref.Output(kA));
}

TEST(NeuralNetwork, ProgramsLoadedAtDifferentTimesStartFromDifferentWeights) {
    LogicHarness a;
    ASSERT_EQ(LoadOne(a, ""), 1);
    LogicHarness b;
    // The seed is in whole seconds, so 1000 ms is the smallest step sure to change it, here from
    // 1718971200 to 1718971201. LoadOne is not used for `b` because it would set the time back to
    // kWallMS.
    b.SetWallTime(kWallMS + 1000);
    {
        SilenceStdout quiet;
        ASSERT_EQ(b.Load("[" + BlockJson(1, kNeuralNetwork) + "]"), 1);
    }
    Feed(a, kA);
    Feed(b, kA);
    a.PassAt(1.0, -1);
    b.PassAt(1.0, -1);
    EXPECT_NE(a.Dec(1, "Output"), b.Dec(1, "Output"));
}

TEST(NeuralNetwork, AFailedAllocationFailsTheLoadAndLeavesNothingBehind) {
    SilenceStdout quiet;
    LogicHarness h;
    // Parsed before any allocation is made to fail. The element stays the test's own and is freed
    // at the end.
    json_t* element = jansson_parse(BlockJson(1, kNeuralNetwork, R"("constant": {"HiddenLayers": 2})").c_str());
    ASSERT_NE(element, nullptr);
    int failures = 0;
    // Stops the test on a fatal failure inside the helper, since the count would then mean
    // nothing.
    ASSERT_NO_FATAL_FAILURE(InitializeUnderAllocationFailures(h, element, &failures));
    EXPECT_GE(failures, 3) << "the block record, the type's own record and the network";
    jansson_free(element);
}
