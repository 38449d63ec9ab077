#pragma once
// A clock the fuzz targets drive: the monotonic and wall clocks read it, nothing sleeps. Layers
// that stamp messages with the clock then see the same time the target passes them.
#include <cstdint>

#include "core/SystemClock.h"

struct FuzzClock {
    uint64_t now = 1000000;
    SystemClockSeam seam{};

    FuzzClock() {
        seam.user = this;
        seam.monotonicMS = [](void* u) -> uint64_t { return static_cast<FuzzClock*>(u)->now; };
        seam.realtimeMS = [](void* u) -> uint64_t { return 1704067200000ull + static_cast<FuzzClock*>(u)->now; };
        seam.setRealtimeMS = [](void*, uint64_t) { return 0; };
        seam.sleepUS = [](void*, uint32_t) {};
        SystemClock_SetSeam(&seam);
    }
    ~FuzzClock() { SystemClock_SetSeam(nullptr); }
    FuzzClock(const FuzzClock&) = delete;
    FuzzClock& operator=(const FuzzClock&) = delete;
};
