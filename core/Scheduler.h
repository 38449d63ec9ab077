#pragma once
// Timers on top of the task worker: one normal task "Scheduler" calls each entry's callback when it
// is due, once or repeatedly, on the monotonic or the wall clock, optionally aligned to a grid of
// seconds, minutes, hours, days, weeks (from Thursday 1970-01-01) or 30-day periods.
//
// Removing any entry from inside a callback is safe: the entry is taken out of the walk and freed
// when the turn ends.
#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/util/LinkedList.h"

typedef void (*Scheduler_Callback)(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t nextDue);

inline constexpr uint32_t Scheduler_FlagWallClock = 1u << 0;  // UTC ms instead of monotonic ms
inline constexpr uint32_t Scheduler_FlagRepeat = 1u << 1;
inline constexpr uint32_t Scheduler_FlagAlign = 1u << 2;

// One timer entry (allocated by Scheduler_New, owned by the service).
struct Scheduler {
    void* context;  // the caller's object; the key of Scheduler_Get and Scheduler_Remove
    Scheduler_Callback callback;
    uint64_t interval;  // period, and the grid step of an aligned entry
    uint64_t nextDue;   // on the entry's clock; 0 = finished
    uint32_t flags;
    uint8_t removed;    // removed during a turn; freed when the turn ends
};

struct SchedulerService {
    StateMachineWorker* task;
    LinkedList entries;  // in creation order
    uint32_t walking;    // a turn is calling callbacks
};

extern SchedulerService* g_Scheduler;

// 0; 1 when it exists already; -1 allocation failed; -2 the task could not be created.
int Scheduler_Initialize();
// First due now on the entry's clock (or at the next grid point with Scheduler_FlagAlign).
// NULL when the service does not exist or the entry cannot be allocated.
Scheduler* Scheduler_New(void* context, Scheduler_Callback callback, uint64_t intervalMS, uint32_t flags);
// The first entry whose context matches, or NULL.
Scheduler* Scheduler_Get(void* context);
// Removes and frees the first entry whose context matches: 0, or 1 when there is none.
int Scheduler_Remove(void* context);
// The next grid point after t for the interval (see the header comment), or 0 when the interval
// has no grid (0, or above 30 days).
uint64_t Scheduler_Align(uint64_t t, uint64_t intervalMS);
// Deletes the task and frees every entry and the service.
void Scheduler_Dispose();

// The task's callback (one turn).
void Scheduler_Work(StateMachineWorker* task, uint64_t now);
