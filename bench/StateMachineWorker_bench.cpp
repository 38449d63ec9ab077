// The cost of one worker pass with 20 idle normal tasks, against the least a pass has to do (read
// the monotonic and the wall clock, call one task through its pointer), measured in the same run.
// The throttle is on as at start-up, but its sleep is replaced by nothing, so that the figure is
// the worker's own work.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"

namespace {
constexpr int kTasks = 20;

void Idle(StateMachineWorker* task, uint64_t now) {
    benchmark::DoNotOptimize(task);
    benchmark::DoNotOptimize(now);
}

// Real clocks, no sleeping.
void NoSleep(void*, uint32_t) {}
const SystemClockSeam kNoSleepSeam{nullptr, nullptr, nullptr, nullptr, NoSleep};

void StartWorker(bool stats) {
    SystemClock_SetSeam(&kNoSleepSeam);
    if (StateMachineWorker_Initialize() != 0) std::abort();
    for (int i = 0; i < kTasks; i++) {
        char name[16];
        std::snprintf(name, sizeof(name), "idle%02d", i);
        if (!StateMachineWorker_CreateTask(nullptr, Idle, name, nullptr)) std::abort();
    }
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    if (stats) {
        g_StateMachineWorker.statsOn = 1;  // counted, but nothing shown
        g_StateMachineWorker.displayOn = 0;
    }
}

void StopWorker() {
    StateMachineWorker_Dispose();
    SystemClock_SetSeam(nullptr);
}

void BM_Baseline_ClocksAndOneCall(benchmark::State& state) {
    std::array<StateMachineWorker_Callback, kTasks> calls{};
    calls.fill(Idle);
    benchmark::DoNotOptimize(calls.data());
    StateMachineWorker dummy{};
    size_t next = 0;
    for (auto _ : state) {
        const uint64_t now = SystemMonotonicMS();
        benchmark::DoNotOptimize(SystemTimeMS());
        calls[next](&dummy, now);
        next = next + 1 == calls.size() ? 0 : next + 1;
    }
}
BENCHMARK(BM_Baseline_ClocksAndOneCall);

void BM_WorkerPass_20IdleTasks(benchmark::State& state) {
    StartWorker(false);
    for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work(nullptr));
    StopWorker();
}
BENCHMARK(BM_WorkerPass_20IdleTasks);

void BM_WorkerPass_20IdleTasks_Statistics(benchmark::State& state) {
    StartWorker(true);
    for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work(nullptr));
    StopWorker();
}
BENCHMARK(BM_WorkerPass_20IdleTasks_Statistics);
}  // namespace

BENCHMARK_MAIN();
