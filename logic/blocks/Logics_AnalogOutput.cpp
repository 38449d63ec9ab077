// The analog output (type 104): drives the board's analog output of the "Channel" (peripheral
// type 6, direction 2) with "Input" (0.0 while unwired) as a FLOAT, and shows what the board
// reports back on "Feedback". "Error" is on while there is no board, no such output, another
// block holding it, or a report that is not a FLOAT (then "Feedback" is 0.0).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Hardware.h"

struct Logics_AnalogOutput {
    LogicsBlock* block;
    LogicsInput Input;
    double Feedback;
    uint8_t Overriden;
    uint8_t Error;
    uint32_t Channel;
    Logics_HardwareHold hold;
};

int Logics_AnalogOutput_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr uint8_t kType = 6;

constexpr std::array<LogicsPort, 1> kInputs = {{{LogicsPort_DEC, "Input", offsetof(Logics_AnalogOutput, Input)}}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_DEC, "Feedback", offsetof(Logics_AnalogOutput, Feedback)},
    {LogicsPort_BOOL, "Overriden", offsetof(Logics_AnalogOutput, Overriden)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_AnalogOutput, Error)},
}};

}  // namespace

int Logics_AnalogOutput_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_AnalogOutput_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_AnalogOutput_Work(void* instance, double, int32_t) {
    auto* b = static_cast<Logics_AnalogOutput*>(instance);
    b->Overriden = 0;
    const ComValue* fb = nullptr;
    const int found = Logics_Hardware_SetOutput(
        &b->hold,
        Logics_Hardware_Find(&b->hold, b, kType, static_cast<uint8_t>(b->Channel), Peripheral_Direction_Output),
        Logics_Hardware_Float(LogicsInput_Dec(b->Input, 0.0)), ComValue_Type_FLOAT, &fb);
    if (found == Logics_Hardware_NoBoard) {
        b->Error = 1;
        return;
    }
    if (found != Logics_Hardware_Held) {
        b->Feedback = 0.0;
        b->Error = 1;
        return;
    }
    b->Feedback = fb ? static_cast<double>(fb->value.f) : 0.0;
    b->Error = fb ? 0 : 1;
}

void Logics_AnalogOutput_Dispose(void* instance) {
    auto* b = static_cast<Logics_AnalogOutput*>(instance);
    Logics_Hardware_Release(&b->hold, b);
    WAllocator_Free(b);
}

int Logics_AnalogOutput_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_AnalogOutput*>(WAllocator_Calloc(1, sizeof(Logics_AnalogOutput)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_AnalogOutput_GetOutputPtr;
    base->GetInputPtr = Logics_AnalogOutput_GetInputPtr;
    base->Work = Logics_AnalogOutput_Work;
    base->Dispose = Logics_AnalogOutput_Dispose;
    LogicsBlock_GetConstant_ENUM(base, "Channel", &b->Channel);
    *instance = b;
    return 0;
}
