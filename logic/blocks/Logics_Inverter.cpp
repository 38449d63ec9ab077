// Inverter: "Output" is on while the wired "Input" is not on (its byte is not 1). An unwired
// inverter leaves its output as it was, off from the start, so an unconnected block switches
// nothing on.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Inverter {
    LogicsBlock* block;
    LogicsInput Input;
    uint8_t Output;
};

int Logics_Inverter_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{{LogicsPort_BOOL, "Input", offsetof(Logics_Inverter, Input)}}};
constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_BOOL, "Output", offsetof(Logics_Inverter, Output)}}};

}  // namespace

int Logics_Inverter_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Inverter_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Inverter_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_Inverter*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    b->Output = LogicsInput_IsOn(b->Input, false) ? 0 : 1;
}

void Logics_Inverter_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Inverter_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_Inverter*>(WAllocator_Calloc(1, sizeof(Logics_Inverter)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_Inverter_GetOutputPtr;
    base->GetInputPtr = Logics_Inverter_GetInputPtr;
    base->Work = Logics_Inverter_Work;
    base->Dispose = Logics_Inverter_Dispose;
    *instance = b;
    return 0;
}
