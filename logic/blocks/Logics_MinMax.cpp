/*
 * Builds the record that Logics_MinMax_Run later works on and hooks it into the block. The port
 * lookups resolve names through two offset tables, so both blocks expose the same ports; only the
 * Work function passed in differs.
 */
#include "logic/blocks/Logics_MinMax.h"

#include <array>
#include <cstddef>

#include "core/WAllocator.h"

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Input1", offsetof(Logics_MinMax, Input1)},
    {LogicsPort_DEC, "Input2", offsetof(Logics_MinMax, Input2)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_MinMax, Output)},
    {LogicsPort_BOOL, "Selected", offsetof(Logics_MinMax, Selected)},
}};

}  // namespace

int Logics_MinMax_Initialize(LogicsBlock* base, void** instance, LogicsBlock_WorkFunc work) {
    // Zeroed memory gives "Output" 0.0 and "Selected" off before the first pass, and leaves both
    // inputs unwired.
    auto* m = static_cast<Logics_MinMax*>(WAllocator_Calloc(1, sizeof(Logics_MinMax)));
    // Returns before base or *instance is touched.
    if (!m) return -1;
    m->block = base;
    base->GetOutputPtr = Logics_MinMax_GetOutputPtr;
    base->GetInputPtr = Logics_MinMax_GetInputPtr;
    base->Work = work;
    base->Dispose = Logics_MinMax_Dispose;
    // Defaults go in before the constants are read; with none configured, both operands are 1.0 x
    // 1.0 = 1.0.
    m->Constant1 = 1.0;
    m->Constant2 = 1.0;
    m->Factor1 = 1.0;
    m->Factor2 = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "Input1", &m->Constant1);
    LogicsBlock_GetConstant_WLDEC(base, "Input2", &m->Constant2);
    LogicsBlock_GetConstant_WLDEC(base, "Factor1", &m->Factor1);
    LogicsBlock_GetConstant_WLDEC(base, "Factor2", &m->Factor2);
    *instance = m;
    return 0;
}

int Logics_MinMax_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_MinMax_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

// Frees the record only; the LogicsBlock it points to is left alone.
void Logics_MinMax_Dispose(void* instance) { WAllocator_Free(instance); }
