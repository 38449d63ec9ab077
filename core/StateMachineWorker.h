#pragma once
// The cooperative scheduler of the single-threaded program. The main loop calls
// StateMachineWorker_Work once per pass; a pass runs every priority task and then the next normal
// task in rotation. A throttle sleeps after each pass to hold the rate of full turns of the normal
// tasks (cycles) near a target; the statistics display (console key "s") shows the load per task.
//
// Tasks never block; a task that waits suspends itself. A callback may suspend, resume or delete
// its own task and create others. Deleting only sets a flag: the worker frees the record the next
// time it reaches it, so a task must not be used by its owner after StateMachineWorker_DeleteTask.
#include <cstdint>
#include <type_traits>

#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct StateMachineWorker;
typedef void (*StateMachineWorker_Callback)(StateMachineWorker* task, uint64_t now);

inline constexpr uint64_t StateMachineWorker_SuspendedForever = UINT64_MAX;

// One task (allocated and owned by the worker).
struct StateMachineWorker {
    void* context;   // the creator's object
    void* context2;  // set to the same value at creation
    uint8_t deleteFlag;
    StateMachineWorker_Callback callback;
    uint64_t suspendedUntil;  // monotonic ms; 0 not suspended; StateMachineWorker_SuspendedForever
    uint64_t wakeAt;          // wall-clock ms (UTC); 0 none
    int32_t ticks;            // processor ticks in the callback since the last statistics second
    wString name;             // "name" or "name/suffix"; empty for priority tasks
    uint32_t id;
    float share;       // percent of the last second's ticks
    float shownMax;    // "MAX (60s)"
    float windowMax;   // highest share in the current 60-sample window
    float windowAvg;   // "AVG (60s)": mean share of the last complete window
    float windowSum;
    uint32_t windowCount;
    struct StateMachineWorker_PassTimes* passTimes;  // the task name's pass times, while measured
};
static_assert(std::is_trivially_copyable_v<StateMachineWorker>);

struct StateMachineWorkerState {
    LinkedList tasks;      // normal tasks, in creation order
    LinkedList prioTasks;  // priority tasks, in creation order
    LinkedListNode* cursor;  // the node of the next normal task, or NULL
    uint8_t statsOn;
    uint8_t displayOn;
    uint32_t passes;  // in the current second
    uint32_t cycles;  // in the current second
    uint32_t cyclesPerSecond;
    uint32_t passesPerSecond;
    uint32_t avgSeconds;
    uint64_t avgSum;
    uint32_t average;  // 0 while there is none yet
    int64_t totalTicks;
    uint32_t nextStatsTime;  // monotonic seconds
    wString display;
    uint8_t initialized;
    uint8_t disposed;
    uint32_t nextId;
    // The throttle.
    uint8_t throttleOn;
    int32_t throttleTarget;      // cycles per second
    uint64_t throttleInterval;   // ms between measurements
    int32_t throttleTolerance;   // cycles per second
    uint32_t throttleStep;       // us
    uint64_t throttleNext;       // monotonic ms of the next measurement
    uint32_t throttleCycles;     // cycles counted since the last measurement
    uint32_t sleepUS;            // sleep per pass
    // Pass-time measuring (the setting "pass_times"); off unless asked for.
    uint8_t passTimesOn;
    struct StateMachineWorker_PassTimes* passTimesList;
    struct StateMachineWorker_PassTimes* passTimesWhole;  // "(pass)"
    char passTimesPath[1024];
};

extern StateMachineWorkerState g_StateMachineWorker;

// The sleep per pass never leaves [StateMachineWorker_MinSleepUS, StateMachineWorker_MaxSleepUS]
// once the throttle adjusts it.
inline constexpr uint32_t StateMachineWorker_MinSleepUS = 10;
inline constexpr uint32_t StateMachineWorker_MaxSleepUS = 999999;

// 0; 1 when it is running already; -1 when the display text cannot be allocated.
int StateMachineWorker_Initialize();
// on = 0 switches the throttle off (sleep 0); otherwise stores the values, starts a measurement
// interval and sets the sleep per pass to 100 us.
void StateMachineWorker_SetThrottle(int on, int target, int tolerance, uint32_t stepUS, uint64_t intervalMS);
// A normal task named "name" or "name/suffix"; NULL when anything cannot be allocated.
StateMachineWorker* StateMachineWorker_CreateTask(void* context, StateMachineWorker_Callback callback, const char* name,
                                                  const char* suffix);
// A priority task (called on every pass).
StateMachineWorker* StateMachineWorker_CreatePrio(void* context, StateMachineWorker_Callback callback);
// ms > 0: suspended until monotonic now + ms (answers the low 32 bits of that deadline);
// ms = 0: suspended until resumed or woken (answers -1).
int StateMachineWorker_SuspendTask(StateMachineWorker* task, uint64_t ms);
// Wakes the task at its first turn whose wall clock is past wallMS.
void StateMachineWorker_SuspendTaskUntil(StateMachineWorker* task, uint64_t wallMS);
void StateMachineWorker_ResumeTask(StateMachineWorker* task);
// Sets the delete flag (answers 1); the worker frees the task when it next reaches it.
int StateMachineWorker_DeleteTask(StateMachineWorker* task);
int StateMachineWorker_Abort(StateMachineWorker* task);
// One pass. `now` overrides the monotonic time when given. Answers now (0 after Dispose).
uint64_t StateMachineWorker_Work(const uint64_t* now);
void StateMachineWorker_EnableStats();
void StateMachineWorker_DisableStats();
void StateMachineWorker_ToggleStats();
// Frees every task and the display text; later passes do nothing. Writes the pass-time report
// first when pass times are measured.
void StateMachineWorker_Dispose();

// Pass-time measuring for the benchmark: from now on every task call is timed on the monotonic
// clock, gathered per task name (priority tasks as "prio/<id>", the whole pass without its sleep
// as "(pass)"), and the worker's dispose writes one line per name to `reportPath`:
// "name<TAB>calls<TAB>longest us<TAB>99.9th percentile us<TAB>longest processor time us" (the
// first two of wall time, which a busy machine stretches by preempting the program; the last the
// thread's own processor time). Off, it costs one test per pass.
// 0; -1 an empty path or one of 1024 bytes or more (nothing changed).
int StateMachineWorker_MeasurePassTimes(const char* reportPath);
// The percentile bucket of a pass of `us` microseconds, and the upper bound (us) of a bucket:
// 1 us wide below 1 ms, 100 us wide up to 100 ms, one bucket above.
uint32_t StateMachineWorker_PassTimeBucket(uint64_t us);
uint64_t StateMachineWorker_PassTimeBucketTop(uint32_t bucket);
inline constexpr uint32_t StateMachineWorker_PassTimeBuckets = 1000 + 990 + 1;
