// The engine clock: "Monotonic" is the engine time of the pass (monotonic seconds).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

// Passes the time the engine hands to Work on to an output port. Initialize makes a cleared record
// and hooks the four functions into the base block, so the output reads 0 until Work first runs.
struct Logics_SystemMonotonic {
    LogicsBlock* block;
    double Monotonic;
};

int Logics_SystemMonotonic_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Monotonic", offsetof(Logics_SystemMonotonic, Monotonic)},
}};

}  // namespace

int Logics_SystemMonotonic_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

// The block has no inputs, so no slot is written and 0 is answered for any name.
int Logics_SystemMonotonic_GetInputPtr(void* /*instance*/, const char* /*type*/, const char* /*name*/,
                                       void*** /*slot*/) {
    return 0;
}

// Takes the time from the argument and reads no clock itself.
void Logics_SystemMonotonic_Work(void* instance, double now, int32_t /*pulse*/) {
    static_cast<Logics_SystemMonotonic*>(instance)->Monotonic = now;
}

void Logics_SystemMonotonic_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_SystemMonotonic_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_SystemMonotonic*>(WAllocator_Calloc(1, sizeof(Logics_SystemMonotonic)));
    // Returns before the base block or *instance is touched.
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_SystemMonotonic_GetOutputPtr;
    base->GetInputPtr = Logics_SystemMonotonic_GetInputPtr;
    base->Work = Logics_SystemMonotonic_Work;
    base->Dispose = Logics_SystemMonotonic_Dispose;
    *instance = b;
    return 0;
}
