#include "core/util/LogLimit.h"

#include <cstdio>

int LogLimit_Allow(LogLimit* limit, uint64_t now) {
    // A clock that stands before the last line (a test clock started again) opens a new second
    // as well: a monotonic clock never does that.
    const bool due = !limit->printed || now < limit->last || now - limit->last >= LogLimit_IntervalMS;
    if (!due) {
        if (limit->held != UINT32_MAX) ++limit->held;
        return 0;
    }
    if (limit->held) std::printf("... (%u more)\r\n", static_cast<unsigned>(limit->held));
    limit->held = 0;
    limit->last = now;
    limit->printed = 1;
    return 1;
}
