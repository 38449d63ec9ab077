// The digital input (type 101): "Output" follows the board's digital input of the "Channel"
// (peripheral type 2, direction 1). "Error" is on while there is no board, no such input, a
// value of another type, or another block holding the input; "Output" is then off, so that no
// stale value drives the program.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Hardware.h"

struct Logics_DigitalInput {
    LogicsBlock* block;
    uint8_t Output;
    uint8_t Overriden;
    uint8_t Error;
    uint32_t Channel;
    Logics_HardwareHold hold;
};

int Logics_DigitalInput_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr uint8_t kType = 2;

constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "Output", offsetof(Logics_DigitalInput, Output)},
    {LogicsPort_BOOL, "Overriden", offsetof(Logics_DigitalInput, Overriden)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_DigitalInput, Error)},
}};

}  // namespace

int Logics_DigitalInput_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_DigitalInput_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_DigitalInput_Work(void* instance, double, int32_t) {
    auto* b = static_cast<Logics_DigitalInput*>(instance);
    b->Overriden = 0;
    const int found = Logics_Hardware_Find(&b->hold, b, kType, static_cast<uint8_t>(b->Channel),
                                           Peripheral_Direction_Input);
    const ComValue* v = found == Logics_Hardware_Held ? &b->hold.peripheral->m_ReceivedValue : nullptr;
    if (v && v->type == ComValue_Type_BOOL) {
        b->Output = v->value.boolean == 1 ? 1 : 0;
        b->Error = 0;
        return;
    }
    b->Output = 0;
    b->Error = 1;
}

void Logics_DigitalInput_Dispose(void* instance) {
    auto* b = static_cast<Logics_DigitalInput*>(instance);
    Logics_Hardware_Release(&b->hold, b);
    WAllocator_Free(b);
}

int Logics_DigitalInput_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_DigitalInput*>(WAllocator_Calloc(1, sizeof(Logics_DigitalInput)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_DigitalInput_GetOutputPtr;
    base->GetInputPtr = Logics_DigitalInput_GetInputPtr;
    base->Work = Logics_DigitalInput_Work;
    base->Dispose = Logics_DigitalInput_Dispose;
    LogicsBlock_GetConstant_ENUM(base, "Channel", &b->Channel);
    *instance = b;
    return 0;
}
