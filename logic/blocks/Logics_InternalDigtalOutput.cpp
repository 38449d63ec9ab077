// The internal digital output (type 106): switches the board's 5 V output through the peripheral
// "INT/A5V_OUT_ENABLE" with "Input" (off while unwired) and shows the board's report on
// "Feedback". Only "Channel" 1 is valid. "Error" is on (and "Feedback" off) while the channel is
// not 1, there is no board, no such peripheral, another block holding it, or a report that is
// not a BOOL.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Hardware.h"

struct Logics_InternalDigtalOutput {
    LogicsBlock* block;
    LogicsInput Input;
    uint8_t Feedback;
    uint8_t Overriden;
    uint8_t Error;
    uint32_t Channel;
    Logics_HardwareHold hold;
};

int Logics_InternalDigtalOutput_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr char kName[] = "INT/A5V_OUT_ENABLE";

constexpr std::array<LogicsPort, 1> kInputs = {
    {{LogicsPort_BOOL, "Input", offsetof(Logics_InternalDigtalOutput, Input)}}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "Feedback", offsetof(Logics_InternalDigtalOutput, Feedback)},
    {LogicsPort_BOOL, "Overriden", offsetof(Logics_InternalDigtalOutput, Overriden)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_InternalDigtalOutput, Error)},
}};

}  // namespace

int Logics_InternalDigtalOutput_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_InternalDigtalOutput_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_InternalDigtalOutput_Work(void* instance, double, int32_t) {
    auto* b = static_cast<Logics_InternalDigtalOutput*>(instance);
    b->Overriden = 0;
    const ComValue* fb = nullptr;
    const int found = Logics_Hardware_SetOutput(
        &b->hold, b->Channel != 1 ? Logics_Hardware_NotFound : Logics_Hardware_FindByName(&b->hold, b, kName),
        Logics_Hardware_Bool(LogicsInput_IsOn(b->Input, false)), ComValue_Type_BOOL, &fb);
    if (found != Logics_Hardware_Held) {
        b->Feedback = 0;
        b->Error = 1;
        return;
    }
    b->Feedback = fb && fb->value.boolean == 1 ? 1 : 0;
    b->Error = fb ? 0 : 1;
}

void Logics_InternalDigtalOutput_Dispose(void* instance) {
    auto* b = static_cast<Logics_InternalDigtalOutput*>(instance);
    Logics_Hardware_Release(&b->hold, b);
    WAllocator_Free(b);
}

int Logics_InternalDigtalOutput_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_InternalDigtalOutput*>(WAllocator_Calloc(1, sizeof(Logics_InternalDigtalOutput)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_InternalDigtalOutput_GetOutputPtr;
    base->GetInputPtr = Logics_InternalDigtalOutput_GetInputPtr;
    base->Work = Logics_InternalDigtalOutput_Work;
    base->Dispose = Logics_InternalDigtalOutput_Dispose;
    b->Channel = 1;
    LogicsBlock_GetConstant_ENUM(base, "Channel", &b->Channel);
    *instance = b;
    return 0;
}
