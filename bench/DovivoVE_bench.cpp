// Cost of one sample written into and read from a time-series store, for a store that holds
// next to nothing and for one that holds hundreds of thousands of slot groups, in the same run.
// A write or a read touches only its slot's value field and flags, so the two should cost the
// same; the summary gives large / small per operation (about 1 when the file size does not
// matter).
//
//   build/release/bench/DovivoVE_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/types/ComValue.h"
#include "devices/dovivo/DovivoVE.h"

namespace {

constexpr uint64_t kStart = 1704067200000ull;  // 2024-01-01 00:00:00 UTC
constexpr uint64_t kInterval = 60000;

std::map<std::string, double> g_NsPerOp;

// A store of FLOAT minutes whose file already reaches `groups` slot groups.
struct Store {
    explicit Store(uint64_t groups) {
        (void)DovivoVE_Initialize(&s, "", nullptr);
        (void)DovivoVE_Create(&s, kStart, kInterval, ComValue_Type_FLOAT);
        last = groups * 8 - 1;
        uint64_t t = kStart + last * kInterval;
        ComValue v = Value(1.0f);
        (void)DovivoVE_SetValue(&s, &t, &v, 1);
    }
    ~Store() {
        (void)DovivoVE_Delete(&s);
        DovivoVE_Dispose(&s);
    }
    static ComValue Value(float f) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, f, 1);
        return v;
    }
    DovivoVE s{};
    uint64_t last = 0;
};

using Clock = std::chrono::steady_clock;

// The wall time per operation of the run that google benchmark keeps (its last, longest one).
void Record(benchmark::State& state, const std::string& name, Clock::time_point began) {
    if (state.iterations() == 0) return;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    g_NsPerOp[name] = ns / static_cast<double>(state.iterations());
    state.counters["ns/op"] = g_NsPerOp[name];
}

void Set(benchmark::State& state) {
    Store store(static_cast<uint64_t>(state.range(0)));
    uint64_t n = 0;
    const Clock::time_point began = Clock::now();
    for (auto _ : state) {
        // The slots of the last group, each written with a new value.
        uint64_t t = kStart + (store.last - n % 8) * kInterval;
        ComValue v = Store::Value(static_cast<float>(n++));
        benchmark::DoNotOptimize(DovivoVE_SetValue(&store.s, &t, &v, 1));
    }
    Record(state, "set/" + std::to_string(state.range(0)), began);
}

void Get(benchmark::State& state) {
    Store store(static_cast<uint64_t>(state.range(0)));
    uint64_t n = 0;
    const Clock::time_point began = Clock::now();
    for (auto _ : state) {
        uint64_t t = kStart + (store.last - n++ % 8) * kInterval;
        ComValue v;
        benchmark::DoNotOptimize(DovivoVE_GetValue(&store.s, &t, &v, 0));
    }
    Record(state, "get/" + std::to_string(state.range(0)), began);
}

constexpr int64_t kSmall = 1;
constexpr int64_t kLarge = 400000;  // 13.6 MB of FLOAT groups, about 6 years of minutes
BENCHMARK(Set)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(Get)->Arg(kSmall)->Arg(kLarge);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/vz_bench_cdb_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* op : {"set", "get"}) {
        const double small = g_NsPerOp[std::string(op) + "/" + std::to_string(kSmall)];
        const double large = g_NsPerOp[std::string(op) + "/" + std::to_string(kLarge)];
        if (small > 0) std::printf("%s: large / small store = %.2f\n", op, large / small);
    }
    (void)rmdir(dir);
    return 0;
}
