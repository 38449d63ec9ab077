#pragma once
// The system clocks. Every deadline and time stamp in the program is read through these
// functions, and the throttle sleeps through SystemClock_SleepUS, so that tests can replace
// all of them with a clock they drive (SystemClock_SetSeam).
#include <cstdint>
#include <ctime>

// Wall-clock seconds; warns when the clock went backwards since the previous call.
time_t SystemTime();
// Wall-clock (UTC) ms; also stored through `out` when given.
uint64_t SystemTimeMS(uint64_t* out = nullptr);
// Monotonic ms; also stored through `out` when given.
uint64_t SystemMonotonicMS(uint64_t* out = nullptr);
// Monotonic seconds.
uint32_t SystemMonotonic();
// Sets the wall clock. 0, or -1 when the system refuses.
[[nodiscard]] int SetSystemTimeMS(const uint64_t* ms);

// Sleeps for the throttle (and the daemon's supervisor). Never call it elsewhere.
void SystemClock_SleepUS(uint32_t us);

// Test seam: replaces the clock readers, the clock setter and the sleeper.
struct SystemClockSeam {
    void* user;
    uint64_t (*monotonicMS)(void* user);
    uint64_t (*realtimeMS)(void* user);
    int (*setRealtimeMS)(void* user, uint64_t ms);
    void (*sleepUS)(void* user, uint32_t us);
};
// NULL restores the real clocks. The seam record must outlive its installation.
void SystemClock_SetSeam(const SystemClockSeam* seam);
