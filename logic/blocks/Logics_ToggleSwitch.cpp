// Push-button toggle: "Output" flips once per press of "Input" that lasts at least "MinTime"
// seconds (so contact bounce and brief touches do nothing) and flips again only after the
// button was released and pressed anew. The output survives a restart as the stored "output".
//
// "InvertInput" reads the button inverted (a normally closed contact: pressed while its byte is
// not 1). "InvertOutput" makes the output start on when nothing is stored yet; later the stored
// output is what comes back, whatever the constant says.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SwitchStorage.h"

struct Logics_ToggleSwitch {
    LogicsBlock* block;
    LogicsInput Input;
    uint8_t Output;
    uint8_t InvertInput;
    uint8_t InvertOutput;
    uint8_t pressing;     // a press deadline is set (a deadline of 0 is a valid engine time)
    uint8_t waitRelease;  // toggled on this press; wait for the button to go off
    double MinTime;
    double deadline;
};

int Logics_ToggleSwitch_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{{LogicsPort_BOOL, "Input", offsetof(Logics_ToggleSwitch, Input)}}};
constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_BOOL, "Output", offsetof(Logics_ToggleSwitch, Output)}}};

}  // namespace

int Logics_ToggleSwitch_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_ToggleSwitch_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_ToggleSwitch_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_ToggleSwitch*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    const bool pressed = LogicsInput_IsOn(b->Input, false) != (b->InvertInput == 1);
    if (b->waitRelease) {
        if (!pressed) b->waitRelease = 0;
        return;
    }
    if (!pressed) {
        b->pressing = 0;
        b->deadline = 0;
        return;
    }
    if (!b->pressing) {
        b->pressing = 1;
        b->deadline = now + b->MinTime;
    }
    if (b->deadline <= now) {
        b->Output = b->Output ? 0 : 1;
        b->pressing = 0;
        b->deadline = 0;
        b->waitRelease = 1;
        Logics_SwitchStorage_Store(b->block, b->Output);
    }
}

void Logics_ToggleSwitch_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_ToggleSwitch_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_ToggleSwitch*>(WAllocator_Calloc(1, sizeof(Logics_ToggleSwitch)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_ToggleSwitch_GetOutputPtr;
    base->GetInputPtr = Logics_ToggleSwitch_GetInputPtr;
    base->Work = Logics_ToggleSwitch_Work;
    base->Dispose = Logics_ToggleSwitch_Dispose;
    b->MinTime = 0.1;
    LogicsBlock_GetConstant_WLDEC(base, "MinTime", &b->MinTime);
    LogicsBlock_GetConstant_BOOL(base, "InvertInput", &b->InvertInput);
    LogicsBlock_GetConstant_BOOL(base, "InvertOutput", &b->InvertOutput);
    b->Output = b->InvertOutput;
    Logics_SwitchStorage_Restore(base, &b->Output);
    *instance = b;
    return 0;
}
