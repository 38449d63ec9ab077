// One pass of a NeuralNetwork block through the block framework, answering and learning, for
// networks from the defaults to the largest one the block accepts (3 hidden layers of 178).
//
//   pass/answer/L/H            "Learn" unwired: one run of the network (the floor)
//   pass/learn/L/H/I           auto-learning ("Expected" moves every pass, a new "Learn" edge
//                              outside the timing when it ends): I training steps and a run
//                              a pass
//
// The summary after the table gives each learning pass as a multiple of the answering pass of
// the same network, from the same run, and whether it stays within the 1 ms a task may take.
//
//   build/release/bench/NeuralNetwork_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/LogicHarness.h"

namespace {

constexpr uint32_t kNeuralNetwork = 1501;

std::string Program(int layers, int hidden, int iterations) {
    // A threshold no answer reaches: auto-learning goes on for every pass.
    std::string constants = "\"constant\": {\"HiddenLayers\": ";
    constants += std::to_string(layers);
    constants += ", \"HiddenSize\": ";
    constants += std::to_string(hidden);
    constants += ", \"LearnIterations\": ";
    constants += std::to_string(iterations);
    constants += ", \"AutoLearnThreshold\": 1e-300}";
    std::string program = "[";
    program += vz::test::BlockJson(1, kNeuralNetwork, constants);
    program += "]";
    return program;
}

std::map<std::string, double>& Results() {
    static std::map<std::string, double> results;  // name -> ns per pass
    return results;
}

void Pass(benchmark::State& state, bool learn) {
    const int layers = static_cast<int>(state.range(0));
    const int hidden = static_cast<int>(state.range(1));
    const int iterations = learn ? static_cast<int>(state.range(2)) : 1;
    vz::test::SilenceStdout quiet;  // the harness's folder lines and the load lines
    vz::test::LogicHarness h;
    h.SetWallTime(1718971200000ull);
    if (h.Load(Program(layers, hidden, iterations)) != 1) {
        state.SkipWithError("the block did not load");
        return;
    }
    for (int i = 1; i <= 8; ++i) {
        std::string name = "Input";
        name += std::to_string(i);
        h.SetDec(1, name.c_str(), 0.125 * i);
    }
    if (learn) {
        h.SetDec(1, "Expected", 50.0);
        h.SetBool(1, "Learn", 1);
    }
    double now = 1.0;
    h.PassAt(now, -1);  // the edge: auto-learning is on from here
    double phase = 0.0;
    int64_t rearmed = 0;
    for (auto _ : state) {
        // An "Expected" that moves every pass, so that the answer seldom meets it.
        phase += 0.6180339887498949;
        if (phase >= 1.0) phase -= 1.0;
        h.SetDec(1, "Expected", 20.0 + 60.0 * phase);
        if (learn && h.Bool(1, "Learning") != 1) {
            // A large network can meet its target exactly and end auto-learning: a new edge,
            // outside the timing, makes the next pass learn again.
            state.PauseTiming();
            h.SetBool(1, "Learn", 0);
            h.PassAt(now += 0.01, -1);
            h.SetBool(1, "Learn", 1);
            ++rearmed;
            state.ResumeTiming();
        }
        h.PassAt(now += 0.01, -1);
        benchmark::DoNotOptimize(h.Dec(1, "Output"));
    }
    state.counters["rearmed"] = static_cast<double>(rearmed);
    state.counters["weights"] =
        static_cast<double>((8 + 1) * hidden + (layers - 1) * (hidden + 1) * hidden + hidden + 1);
}

void Answer(benchmark::State& state) { Pass(state, false); }
void Learn(benchmark::State& state) { Pass(state, true); }

BENCHMARK(Answer)->Name("pass/answer")->Args({1, 2})->Args({2, 16})->Args({3, 178});
BENCHMARK(Learn)
    ->Name("pass/learn")
    ->Args({1, 2, 50})
    ->Args({1, 2, 1000})
    ->Args({2, 16, 50})
    ->Args({2, 16, 1000})
    ->Args({3, 178, 50})
    ->Args({3, 178, 1000});

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                Results()[r.benchmark_name()] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nlearning pass / answering pass of the same network (same run):\n");
    for (const auto& [name, ns] : Results()) {
        if (name.rfind("pass/learn/", 0) != 0) continue;
        const std::string shape = name.substr(11, name.rfind('/') - 11);
        const auto base = Results().find("pass/answer/" + shape);
        if (base == Results().end()) continue;
        std::printf("  %-28s %10.1f us  x %8.1f  %s\n", name.c_str(), ns / 1000.0, ns / base->second,
                    ns <= 1e6 ? "within 1 ms" : "beyond 1 ms");
    }
    return 0;
}
