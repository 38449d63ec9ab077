// The wall clock: "Time" is UTC seconds since 1970 (with the milliseconds as the fraction),
// read on every pass; 0 while the clock answers 0 (not set yet).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_SystemTime {
    LogicsBlock* block;
    double Time;
};

int Logics_SystemTime_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_DEC, "Time", offsetof(Logics_SystemTime, Time)}}};

}  // namespace

int Logics_SystemTime_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_SystemTime_GetInputPtr(void* /*instance*/, const char* /*type*/, const char* /*name*/, void*** /*slot*/) {
    return 0;
}

void Logics_SystemTime_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    const uint64_t ms = SystemTimeMS();
    static_cast<Logics_SystemTime*>(instance)->Time = ms == 0 ? 0.0 : static_cast<double>(ms) / 1000.0;
}

void Logics_SystemTime_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_SystemTime_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_SystemTime*>(WAllocator_Calloc(1, sizeof(Logics_SystemTime)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_SystemTime_GetOutputPtr;
    base->GetInputPtr = Logics_SystemTime_GetInputPtr;
    base->Work = Logics_SystemTime_Work;
    base->Dispose = Logics_SystemTime_Dispose;
    *instance = b;
    return 0;
}
