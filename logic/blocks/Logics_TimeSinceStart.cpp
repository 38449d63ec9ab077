// Seconds since the block was created: "Time" is the engine time of the pass less the monotonic
// clock read at creation, so it starts again at 0 whenever its program is loaded again.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_TimeSinceStart {
    LogicsBlock* block;
    double Time;
    double created;  // engine time of the creation, seconds
};

int Logics_TimeSinceStart_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_DEC, "Time", offsetof(Logics_TimeSinceStart, Time)}}};

}  // namespace

int Logics_TimeSinceStart_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_TimeSinceStart_GetInputPtr(void* /*instance*/, const char* /*type*/, const char* /*name*/,
                                      void*** /*slot*/) {
    return 0;
}

void Logics_TimeSinceStart_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_TimeSinceStart*>(instance);
    b->Time = now - b->created;
}

void Logics_TimeSinceStart_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_TimeSinceStart_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_TimeSinceStart*>(WAllocator_Calloc(1, sizeof(Logics_TimeSinceStart)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_TimeSinceStart_GetOutputPtr;
    base->GetInputPtr = Logics_TimeSinceStart_GetInputPtr;
    base->Work = Logics_TimeSinceStart_Work;
    base->Dispose = Logics_TimeSinceStart_Dispose;
    b->created = static_cast<double>(SystemMonotonicMS()) / 1000.0;
    *instance = b;
    return 0;
}
