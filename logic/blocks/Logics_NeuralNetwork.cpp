// The NeuralNetwork block: learns online to predict one value (0..100) from eight inputs with a
// genann network of 8 inputs, HiddenLayers hidden layers of HiddenSize sigmoid neurons and one
// output.
//
// A rising edge of "Learn" (with "Expected" wired) trains LearnIterations steps towards
// "Expected" (brought into 0..100, scaled to 0..1); with AutoLearnThreshold above 0 the block then
// keeps training on every pass until abs(Output - Expected) is at most the threshold, showing
// that difference on "Error" meanwhile. "Learning" is on from a learning start until auto-learning
// ends (with no auto-learning it stays on). "Output" is the network's answer x 100.
//
// The network lives in memory only (every load starts untrained from weights seeded by the wall
// clock). Sizes genann refuses (HiddenLayers below 0, or hidden layers of fewer than one neuron)
// make the block fail to load, and so does a network of more than 65536 weights. A pass whose
// inputs or "Expected" are not numbers trains nothing: one such reading would turn every weight
// into NaN for good. The network still answers such inputs (NaN in, NaN out).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Libs/AI/genann.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"

struct Logics_NeuralNetwork {
    LogicsBlock* block;
    std::array<LogicsInput, 8> Input;
    LogicsInput Expected;
    LogicsInput Learn;
    double Output;
    double Error;
    uint8_t Learning;
    int32_t learnIterations;
    double learningRate;
    double autoLearnThreshold;
    genann* network;
    uint8_t learnMemory;  // "Learn" as seen by the last learning pass
    uint8_t autoLearning;
};

int Logics_NeuralNetwork_Initialize(LogicsBlock* base, void** instance);

namespace {

// A program file names the network's sizes; this keeps what it can make the controller allocate
// (and train on every pass) to half a megabyte of weights.
constexpr int kMaxWeights = 65536;

constexpr std::array<LogicsPort, 10> kInputs = {{
    {LogicsPort_DEC, "Input1", offsetof(Logics_NeuralNetwork, Input) + 0 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input2", offsetof(Logics_NeuralNetwork, Input) + 1 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input3", offsetof(Logics_NeuralNetwork, Input) + 2 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input4", offsetof(Logics_NeuralNetwork, Input) + 3 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input5", offsetof(Logics_NeuralNetwork, Input) + 4 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input6", offsetof(Logics_NeuralNetwork, Input) + 5 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input7", offsetof(Logics_NeuralNetwork, Input) + 6 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Input8", offsetof(Logics_NeuralNetwork, Input) + 7 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Expected", offsetof(Logics_NeuralNetwork, Expected)},
    {LogicsPort_BOOL, "Learn", offsetof(Logics_NeuralNetwork, Learn)},
}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_NeuralNetwork, Output)},
    {LogicsPort_DEC, "Error", offsetof(Logics_NeuralNetwork, Error)},
    {LogicsPort_BOOL, "Learning", offsetof(Logics_NeuralNetwork, Learning)},
}};

}  // namespace

int Logics_NeuralNetwork_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_NeuralNetwork_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_NeuralNetwork_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* n = static_cast<Logics_NeuralNetwork*>(instance);
    std::array<double, 8> x{};
    bool finite = true;
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = LogicsInput_Dec(n->Input[i], 0.0);
        finite = finite && std::isfinite(x[i]);
    }

    if (LogicsInput_IsWired(n->Expected) && LogicsInput_IsWired(n->Learn)) {
        const bool learn = LogicsInput_IsOn(n->Learn, false);
        const double expected = LogicsInput_Dec(n->Expected, 0.0);
        const bool usable = finite && !std::isnan(expected);
        if (usable && (n->autoLearning || (learn && !n->learnMemory))) {
            n->Learning = 1;
            n->learnMemory = learn ? 1 : 0;
            const double target = (expected < 0.0 ? 0.0 : expected > 100.0 ? 100.0 : expected) / 100.0;
            for (int32_t i = 0; i < n->learnIterations; ++i)
                genann_train(n->network, x.data(), &target, n->learningRate);
            if (n->autoLearning) {
                n->Output = *genann_run(n->network, x.data()) * 100.0;
                n->Error = n->Output - target * 100.0;
                if (std::fabs(n->Error) <= n->autoLearnThreshold) {
                    n->Learning = 0;
                    n->autoLearning = 0;
                }
                return;
            }
            if (n->autoLearnThreshold > 0.0) n->autoLearning = 1;
        }
        if (!learn) n->learnMemory = 0;
    }
    n->Output = *genann_run(n->network, x.data()) * 100.0;
    n->Error = 0.0;
}

void Logics_NeuralNetwork_Dispose(void* instance) {
    auto* n = static_cast<Logics_NeuralNetwork*>(instance);
    genann_free(n->network);
    WAllocator_Free(n);
}

int Logics_NeuralNetwork_Initialize(LogicsBlock* base, void** instance) {
    auto* n = static_cast<Logics_NeuralNetwork*>(WAllocator_Calloc(1, sizeof(Logics_NeuralNetwork)));
    if (!n) return -1;
    n->block = base;
    double hiddenLayers = 1.0;
    double hiddenSize = 2.0;
    double iterations = 50.0;
    n->learningRate = 0.1;
    n->autoLearnThreshold = 0.01;
    LogicsBlock_GetConstant_WLDEC(base, "HiddenLayers", &hiddenLayers);
    LogicsBlock_GetConstant_WLDEC(base, "HiddenSize", &hiddenSize);
    LogicsBlock_GetConstant_WLDEC(base, "LearnIterations", &iterations);
    LogicsBlock_GetConstant_WLDEC(base, "LearningRate", &n->learningRate);
    LogicsBlock_GetConstant_WLDEC(base, "AutoLearnThreshold", &n->autoLearnThreshold);
    if (iterations > 1000.0) iterations = 1000.0;
    if (iterations < 1.0) iterations = 1.0;
    n->learnIterations = Saturate_ToInt32(iterations);

    std::srand(static_cast<unsigned>(::SystemTime()));
    const int layers = Saturate_ToInt32(hiddenLayers);
    const int size = Saturate_ToInt32(hiddenSize);
    int weights = 0;
    if (genann_sizes(8, layers, size, 1, &weights, nullptr) != 0 || weights > kMaxWeights) {
        WAllocator_Free(n);
        return -2;
    }
    n->network = genann_init(8, layers, size, 1);
    if (!n->network) {
        WAllocator_Free(n);
        return -1;
    }
    base->GetOutputPtr = Logics_NeuralNetwork_GetOutputPtr;
    base->GetInputPtr = Logics_NeuralNetwork_GetInputPtr;
    base->Work = Logics_NeuralNetwork_Work;
    base->Dispose = Logics_NeuralNetwork_Dispose;
    *instance = n;
    return 0;
}
