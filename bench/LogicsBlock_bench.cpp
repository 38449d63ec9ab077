// The block framework under load: a program of 10,000 gate blocks wired in one chain.
//
//   pass/framework   one pass over the program (LogicsBlockList_Work), input toggled every pass
//   pass/plain_loop  the floor: a plain C++ loop computing the same chain over an array of records
//   load/program     parse, create and wire the whole program (load lines sent to /dev/null)
//   load/jansson     jansson parsing the same text alone
//   memory           resident size before and after parsing and loading, per block
// The summary after the table gives the ratios of the same run and the allocations counted
// during the framework passes (which must be none).
//
//   build/release/bench/LogicsBlock_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockList.h"
#include "tests/support/LogicHarness.h"

namespace {

constexpr uint32_t kBlocks = 10000;

// Block i (1-based) takes its first input from block i - 1; block 1 is a NOT fed by the bench.
// The types repeat AND (second input inverted, so it passes the first), OR, XOR (second input
// unwired) and NOT, so that the value flips along the chain and every gate does its work.
uint32_t TypeOf(uint32_t id) { return id == 1 ? 204 : 201 + id % 4; }

std::string ChainProgram() {
    std::string s = R"({"version": 4, "file": {"uuid": "5d9f8a34-1b7e-4c0a-9e55-0c6b1f2d3e4f", "name": "chain", "block": [)";
    for (uint32_t id = 1; id <= kBlocks; ++id) {
        const uint32_t type = TypeOf(id);
        std::string members;
        if (type == 201) members = R"("constant": {"InvertInput1": false, "InvertInput2": true, "InvertOutput": false})";
        if (id > 1) {
            if (!members.empty()) members += ", ";
            members += "\"input\": [";
            members += vz::test::WireJson("BOOL", type == 204 ? "Input" : "Input1", id - 1, "Output");
            members += "]";
        }
        if (id > 1) s += ",";
        s += '\n';
        s += vz::test::BlockJson(id, type, members);
    }
    return s + "]}}";
}

const std::string& Text() {
    static const std::string text = ChainProgram();
    return text;
}

// The same chain as plain records.
struct PlainGate {
    uint8_t type;
    uint8_t invert1, invert2, invertOut;
    uint8_t output;
};

std::vector<PlainGate> PlainChain() {
    std::vector<PlainGate> gates;
    for (uint32_t id = 1; id <= kBlocks; ++id) {
        const uint32_t type = TypeOf(id);
        gates.push_back({static_cast<uint8_t>(type - 200), 0, static_cast<uint8_t>(type == 201 ? 1 : 0), 0, 0});
    }
    return gates;
}

uint8_t RunPlain(std::vector<PlainGate>& gates, uint8_t input) {
    uint8_t v = input;
    for (PlainGate& g : gates) {
        const bool a = (v == 1) != (g.invert1 == 1);
        const bool b = g.invert2 == 1;  // the second input is unwired: off, then inverted
        bool out;
        switch (g.type) {
            case 1: out = a && b; break;
            case 2: out = a || b; break;
            case 3: out = a != b; break;
            default: out = v != 1; break;
        }
        g.output = (g.type == 4 ? out : out != (g.invertOut == 1)) ? 1 : 0;
        v = g.output;
    }
    return v;
}

uint64_t g_passAllocations = 0;
uint64_t g_passCount = 0;

void PassFramework(benchmark::State& state) {
    std::optional<vz::test::LogicHarness> harness;
    {
        vz::test::SilenceStdout quiet;
        harness.emplace();
        if (harness->Load(Text()) != static_cast<int>(kBlocks)) {
            state.SkipWithError("load failed");
            return;
        }
    }
    vz::test::LogicHarness& h = *harness;
    uint8_t input = 0;
    const void* last = h.OutputAddress(kBlocks, "BOOL", "Output");
    h.SetBool(1, "Input", input);
    const WAllocator_Stats before = WAllocator_GetStats();
    for (auto _ : state) {
        input ^= 1;
        h.SetBool(1, "Input", input);
        h.PassAt(1000.0, -1);
        benchmark::DoNotOptimize(*static_cast<const uint8_t*>(last));
    }
    g_passAllocations += WAllocator_GetStats().allocations - before.allocations;
    g_passCount += state.iterations();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

void PassPlain(benchmark::State& state) {
    std::vector<PlainGate> gates = PlainChain();
    uint8_t input = 0;
    for (auto _ : state) {
        input ^= 1;
        benchmark::DoNotOptimize(RunPlain(gates, input));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

void LoadProgram(benchmark::State& state) {
    vz::test::TempWorkDir dir;
    LogicsBlockList list;
    LogicsBlockList_Initialize(&list, nullptr, "Logics/storage");
    for (auto _ : state) {
        vz::test::SilenceStdout quiet;
        json_error_t error;
        json_t* doc = json_loads(Text().c_str(), 0, &error);
        const int n = LogicsBlockList_ReadBlocks(&list, json_object_get(json_object_get(doc, "file"), "block"));
        LogicsBlockList_ConnectBlocks(&list);
        if (n != static_cast<int>(kBlocks)) state.SkipWithError("load failed");
        state.PauseTiming();
        LogicsBlockList_Dispose(&list);
        json_decref(doc);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

void LoadJansson(benchmark::State& state) {
    for (auto _ : state) {
        json_error_t error;
        json_t* doc = json_loads(Text().c_str(), 0, &error);
        benchmark::DoNotOptimize(doc);
        state.PauseTiming();
        json_decref(doc);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

long ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

void Memory(benchmark::State& state) {
    vz::test::TempWorkDir dir;
    Text();
    for (auto _ : state) {
        const long start = ResidentBytes();
        json_error_t error;
        json_t* doc = json_loads(Text().c_str(), 0, &error);
        const long parsed = ResidentBytes();
        LogicsBlockList list;
        LogicsBlockList_Initialize(&list, nullptr, "Logics/storage");
        const int64_t liveBefore = WAllocator_GetStats().live;
        {
            vz::test::SilenceStdout quiet;
            LogicsBlockList_ReadBlocks(&list, json_object_get(json_object_get(doc, "file"), "block"));
            LogicsBlockList_ConnectBlocks(&list);
        }
        const long loaded = ResidentBytes();
        state.counters["doc_bytes_per_block"] = static_cast<double>(parsed - start) / kBlocks;
        state.counters["blocks_bytes_per_block"] = static_cast<double>(loaded - parsed) / kBlocks;
        state.counters["allocations_per_block"] =
            static_cast<double>(WAllocator_GetStats().live - liveBefore) / kBlocks;
        LogicsBlockList_Dispose(&list);
        json_decref(doc);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // In nanoseconds, whatever unit the run reports in.
            time_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
            for (const auto& [name, counter] : r.counters) counters_[name] = counter.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double framework = time_["pass/framework"], plain = time_["pass/plain_loop"];
        const double load = time_["load/program"], parse = time_["load/jansson"];
        std::printf("\nsame-run figures (%u gate blocks in a chain):\n", kBlocks);
        if (framework > 0 && plain > 0)
            std::printf("  pass: %.2f ns per block, plain loop %.2f ns per block, ratio %.2f\n", framework / kBlocks,
                        plain / kBlocks, framework / plain);
        std::printf("  allocations during %llu framework passes: %llu\n",
                    static_cast<unsigned long long>(g_passCount), static_cast<unsigned long long>(g_passAllocations));
        if (load > 0 && parse > 0)
            std::printf("  load: %.2f ms, jansson parse alone %.2f ms, ratio %.2f\n", load / 1e6, parse / 1e6,
                        load / parse);
        std::printf("  memory per block: %.0f bytes of blocks, %.0f bytes of parsed document, %.1f allocations\n",
                    counters_["blocks_bytes_per_block"], counters_["doc_bytes_per_block"],
                    counters_["allocations_per_block"]);
        std::printf("  record sizes: LogicsBlock %zu bytes\n", sizeof(LogicsBlock));
    }

private:
    std::map<std::string, double> time_;
    std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
    // Memory first, while the heap holds nothing of the other runs.
    benchmark::RegisterBenchmark("memory", Memory)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pass/framework", PassFramework);
    benchmark::RegisterBenchmark("pass/plain_loop", PassPlain);
    benchmark::RegisterBenchmark("load/program", LoadProgram)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load/jansson", LoadJansson)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
