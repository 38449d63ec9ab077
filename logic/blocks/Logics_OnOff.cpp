// Set, reset and toggle of one output: "On" switches "Output" on and "Off" switches it off
// (both held: on wins), each kept as the stored "output"; a rising "Trigger" inverts the output
// while neither is held. A toggle is not stored, so after a restart the output is what the last
// "On" or "Off" made it.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SwitchStorage.h"

struct Logics_OnOff {
    LogicsBlock* block;
    LogicsInput On;
    LogicsInput Off;
    LogicsInput Trigger;
    uint8_t Output;
    uint8_t triggerMemory;  // "Trigger" was on in the last pass that looked at it
};

int Logics_OnOff_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_BOOL, "On", offsetof(Logics_OnOff, On)},
    {LogicsPort_BOOL, "Off", offsetof(Logics_OnOff, Off)},
    {LogicsPort_BOOL, "Trigger", offsetof(Logics_OnOff, Trigger)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_BOOL, "Output", offsetof(Logics_OnOff, Output)}}};

}  // namespace

int Logics_OnOff_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_OnOff_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_OnOff_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_OnOff*>(instance);
    if (LogicsInput_IsOn(b->On, false)) {
        b->Output = 1;
        Logics_SwitchStorage_Store(b->block, 1);
        return;
    }
    if (LogicsInput_IsOn(b->Off, false)) {
        b->Output = 0;
        Logics_SwitchStorage_Store(b->block, 0);
        return;
    }
    if (!LogicsInput_IsWired(b->Trigger)) return;
    if (!LogicsInput_IsOn(b->Trigger, false)) {
        b->triggerMemory = 0;
    } else if (!b->triggerMemory) {
        b->Output = b->Output ? 0 : 1;
        b->triggerMemory = 1;
    }
}

void Logics_OnOff_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_OnOff_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_OnOff*>(WAllocator_Calloc(1, sizeof(Logics_OnOff)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_OnOff_GetOutputPtr;
    base->GetInputPtr = Logics_OnOff_GetInputPtr;
    base->Work = Logics_OnOff_Work;
    base->Dispose = Logics_OnOff_Dispose;
    Logics_SwitchStorage_Restore(base, &b->Output);
    *instance = b;
    return 0;
}
