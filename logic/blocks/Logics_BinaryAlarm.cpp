// BinaryAlarm: latches after "LatchCount" rising edges of "Input" within a window of "LatchTime"
// seconds (a LatchTime of 0 or less: one endless window). The first pass of every window only
// opens it; "Reset" clears the latch and closes the window.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

// LatchCounter is both an output and the running count that decides the latch, so whatever writes
// it also changes when the alarm trips. The window fields mean something only while the latch time
// is above 0.
struct Logics_BinaryAlarm {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Reset;
    LogicsInput LatchTimeIn;
    LogicsInput LatchCountIn;
    uint8_t Status;
    uint8_t Latch;
    double LatchTimer;
    double LatchCounter;
    double latchTime;
    double latchCount;
    // Input as of the last pass that compared it. A reset and the opening of a window leave it
    // alone, so an Input held on through a reset is no new edge, while one that rises on an
    // opening pass still counts on the next pass.
    uint8_t last;
    uint8_t windowOpen;
    double windowStart;
};

int Logics_BinaryAlarm_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 4> kInputs = {{
    {LogicsPort_BOOL, "Input", offsetof(Logics_BinaryAlarm, Input)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_BinaryAlarm, Reset)},
    {LogicsPort_DEC, "LatchTime", offsetof(Logics_BinaryAlarm, LatchTimeIn)},
    {LogicsPort_DEC, "LatchCount", offsetof(Logics_BinaryAlarm, LatchCountIn)},
}};
constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_BOOL, "Status", offsetof(Logics_BinaryAlarm, Status)},
    {LogicsPort_BOOL, "Latch", offsetof(Logics_BinaryAlarm, Latch)},
    {LogicsPort_DEC, "LatchTimer", offsetof(Logics_BinaryAlarm, LatchTimer)},
    {LogicsPort_DEC, "LatchCounter", offsetof(Logics_BinaryAlarm, LatchCounter)},
}};

}  // namespace

int Logics_BinaryAlarm_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_BinaryAlarm_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_BinaryAlarm_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_BinaryAlarm*>(instance);
    // Handled before the check of Input, so that a latched alarm can be cleared even with Input
    // unwired.
    if (LogicsInput_IsWired(b->Reset) && LogicsInput_IsOn(b->Reset, false)) {
        b->Status = b->Latch = 0;
        b->LatchTimer = b->LatchCounter = 0;
        b->windowOpen = 0;
        return;
    }
    if (!LogicsInput_IsWired(b->Input)) return;
    const double t = LogicsInput_IsWired(b->LatchTimeIn) ? LogicsInput_Dec(b->LatchTimeIn, 0) : b->latchTime;
    const double n = LogicsInput_IsWired(b->LatchCountIn) ? LogicsInput_Dec(b->LatchCountIn, 0) : b->latchCount;
    // Once latched, the window check below is skipped, so an expiring window can neither zero the
    // count nor release the alarm.
    if (b->Latch) {
        b->Status = 1;
        b->LatchTimer = t;
        b->LatchCounter = n + 1;
        return;
    }
    // With t 10 and a window opened at 100, the first pass at 110 or later opens the next one and
    // the count starts again from 0.
    if (t > 0 && (!b->windowOpen || b->windowStart + t <= now)) {
        b->windowOpen = 1;
        b->windowStart = now;
        b->LatchCounter = 0;
        b->LatchTimer = std::floor(t + b->windowStart - now);
        return;
    }
    const uint8_t in = LogicsInput_IsOn(b->Input, false) ? 1 : 0;
    if (in != b->last) {
        if (in) {
            b->LatchCounter += 1;
            // Tested on rising edges only: with n 3 the third edge in one window latches, with n 1
            // or less the first.
            if (b->LatchCounter >= n) b->Latch = 1;
        }
        b->last = in;
    }
    b->Status = b->Latch ? 1 : in;
    // Whole seconds left, rounded down: t 10, opened at 100 and now 103.5 give 6.
    b->LatchTimer = t > 0 ? std::floor(t + b->windowStart - now) : 0;
}

void Logics_BinaryAlarm_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_BinaryAlarm_Initialize(LogicsBlock* base, void** instance) {
    // Zeroed memory is the start state: unlatched, no window open, and both settings 0 unless a
    // constant sets them.
    auto* b = static_cast<Logics_BinaryAlarm*>(WAllocator_Calloc(1, sizeof(Logics_BinaryAlarm)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_BinaryAlarm_GetOutputPtr;
    base->GetInputPtr = Logics_BinaryAlarm_GetInputPtr;
    base->Work = Logics_BinaryAlarm_Work;
    base->Dispose = Logics_BinaryAlarm_Dispose;
    (void)LogicsBlock_GetConstant_WLDEC(base, "LatchTime", &b->latchTime);
    (void)LogicsBlock_GetConstant_WLDEC(base, "LatchCount", &b->latchCount);
    *instance = b;
    return 0;
}
