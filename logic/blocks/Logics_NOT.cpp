// The NOT gate: "Output" is on while "Input" is wired and its byte is not 1. Unwired, the
// output is off (an unconnected NOT must not switch anything on).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_NOT {
    LogicsBlock* block;
    LogicsInput Input;
    uint8_t Output;
};

int Logics_NOT_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{{LogicsPort_BOOL, "Input", offsetof(Logics_NOT, Input)}}};
constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_BOOL, "Output", offsetof(Logics_NOT, Output)}}};

}  // namespace

int Logics_NOT_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_NOT_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_NOT_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* gate = static_cast<Logics_NOT*>(instance);
    gate->Output = LogicsInput_IsWired(gate->Input) && !LogicsInput_IsOn(gate->Input, false) ? 1 : 0;
}

void Logics_NOT_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_NOT_Initialize(LogicsBlock* base, void** instance) {
    auto* gate = static_cast<Logics_NOT*>(WAllocator_Calloc(1, sizeof(Logics_NOT)));
    if (!gate) return -1;
    gate->block = base;
    base->GetOutputPtr = Logics_NOT_GetOutputPtr;
    base->GetInputPtr = Logics_NOT_GetInputPtr;
    base->Work = Logics_NOT_Work;
    base->Dispose = Logics_NOT_Dispose;
    *instance = gate;
    return 0;
}
