// Time since the system started: "Time" is the engine time of the pass (the monotonic clock in seconds).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

// Hands the time passed to Work straight to the single output, so nothing carries over from one
// pass to the next and no input, constant or stored value plays a part; Initialize allocates the
// instance and hooks the four functions into the base block.
struct Logics_TimeSinceBoot {
    LogicsBlock* block;
    double Time;
};

int Logics_TimeSinceBoot_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Time", offsetof(Logics_TimeSinceBoot, Time)},
}};

}  // namespace

int Logics_TimeSinceBoot_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

// The block has no input ports, so every name gets 0 and the slot is left untouched.
int Logics_TimeSinceBoot_GetInputPtr(void* /*instance*/, const char* /*type*/, const char* /*name*/,
                                     void*** /*slot*/) {
    return 0;
}

void Logics_TimeSinceBoot_Work(void* instance, double now, int32_t /*pulse*/) {
    static_cast<Logics_TimeSinceBoot*>(instance)->Time = now;
}

void Logics_TimeSinceBoot_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_TimeSinceBoot_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_TimeSinceBoot*>(WAllocator_Calloc(1, sizeof(Logics_TimeSinceBoot)));
    // Leaves before the base block is touched, so neither its function pointers nor *instance
    // change.
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_TimeSinceBoot_GetOutputPtr;
    base->GetInputPtr = Logics_TimeSinceBoot_GetInputPtr;
    base->Work = Logics_TimeSinceBoot_Work;
    base->Dispose = Logics_TimeSinceBoot_Dispose;
    *instance = b;
    return 0;
}
