/*
 * Builds, wires up and frees the record behind a two-input gate, leaving the logic itself to the
 * caller. Initialize installs the port lookups and Dispose next to the Work function it is given,
 * and the lookups turn port names into fields through the offset tables.
 */
#include "logic/blocks/Logics_Gate.h"

#include <array>
#include <cstddef>

#include "core/WAllocator.h"

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_BOOL, "Input1", offsetof(Logics_Gate, Input1)},
    {LogicsPort_BOOL, "Input2", offsetof(Logics_Gate, Input2)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_BOOL, "Output", offsetof(Logics_Gate, Output)},
}};

}  // namespace

int Logics_Gate_Initialize(LogicsBlock* base, void** instance, LogicsBlock_WorkFunc work) {
    // Zeroing puts Output and the three inversion flags at 0 before the constants are read.
    auto* gate = static_cast<Logics_Gate*>(WAllocator_Calloc(1, sizeof(Logics_Gate)));
    // Leaves before base or *instance is touched, so a failed call changes neither.
    if (!gate) return -1;
    gate->block = base;
    base->GetOutputPtr = Logics_Gate_GetOutputPtr;
    base->GetInputPtr = Logics_Gate_GetInputPtr;
    base->Work = work;
    base->Dispose = Logics_Gate_Dispose;
    LogicsBlock_GetConstant_BOOL(base, "InvertInput1", &gate->InvertInput1);
    LogicsBlock_GetConstant_BOOL(base, "InvertInput2", &gate->InvertInput2);
    LogicsBlock_GetConstant_BOOL(base, "InvertOutput", &gate->InvertOutput);
    *instance = gate;
    return 0;
}

int Logics_Gate_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Gate_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Gate_Dispose(void* instance) { WAllocator_Free(instance); }
