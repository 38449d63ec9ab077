// Hand/off/auto selector: three position outputs ("Hand", "Off", "Auto") and their number in
// "Value" (0 hand, 1 off, 2 auto). The override inputs win over the selector inputs, in the
// order hand, off, auto, then a numeric "OverrideValue"; "Overriden" tells that one of them
// decided. Without an override the selector inputs decide; while none of them is on, every
// unwired one shows its position, so a two-way switch wired to two of them gives the third
// position in its middle, and a block with all three wired falls back to auto.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"

struct Logics_Hand0Auto {
    LogicsBlock* block;
    LogicsInput HandInput;
    LogicsInput OffInput;
    LogicsInput AutoInput;
    LogicsInput HandOverride;
    LogicsInput OffOverride;
    LogicsInput AutoOverride;
    LogicsInput OverrideValue;
    uint8_t Hand;
    uint8_t Off;
    uint8_t Auto;
    uint8_t Overriden;
    double Value;
};

int Logics_Hand0Auto_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 7> kInputs = {{
    {LogicsPort_BOOL, "HandInput", offsetof(Logics_Hand0Auto, HandInput)},
    {LogicsPort_BOOL, "OffInput", offsetof(Logics_Hand0Auto, OffInput)},
    {LogicsPort_BOOL, "AutoInput", offsetof(Logics_Hand0Auto, AutoInput)},
    {LogicsPort_BOOL, "HandOverride", offsetof(Logics_Hand0Auto, HandOverride)},
    {LogicsPort_BOOL, "OffOverride", offsetof(Logics_Hand0Auto, OffOverride)},
    {LogicsPort_BOOL, "AutoOverride", offsetof(Logics_Hand0Auto, AutoOverride)},
    {LogicsPort_DEC, "OverrideValue", offsetof(Logics_Hand0Auto, OverrideValue)},
}};
constexpr std::array<LogicsPort, 5> kOutputs = {{
    {LogicsPort_BOOL, "Hand", offsetof(Logics_Hand0Auto, Hand)},
    {LogicsPort_BOOL, "Off", offsetof(Logics_Hand0Auto, Off)},
    {LogicsPort_BOOL, "Auto", offsetof(Logics_Hand0Auto, Auto)},
    {LogicsPort_BOOL, "Overriden", offsetof(Logics_Hand0Auto, Overriden)},
    {LogicsPort_DEC, "Value", offsetof(Logics_Hand0Auto, Value)},
}};

void SelectOff(Logics_Hand0Auto* b) {
    b->Off = 1;
    b->Value = 1;
}

void SelectAuto(Logics_Hand0Auto* b) {
    b->Auto = 1;
    b->Value = 2;
}

}  // namespace

int Logics_Hand0Auto_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Hand0Auto_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Hand0Auto_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_Hand0Auto*>(instance);
    b->Hand = b->Off = b->Auto = b->Overriden = 0;
    b->Value = 0;

    if (LogicsInput_IsOn(b->HandOverride, false)) {
        b->Hand = 1;
        b->Overriden = 1;
        return;
    }
    if (LogicsInput_IsOn(b->OffOverride, false)) {
        SelectOff(b);
        b->Overriden = 1;
        return;
    }
    if (LogicsInput_IsOn(b->AutoOverride, false)) {
        SelectAuto(b);
        b->Overriden = 1;
        return;
    }
    // A NaN (a failed computation upstream) is no position: it must not force the hand position
    // the way a truncated 0 would.
    if (LogicsInput_IsWired(b->OverrideValue)) {
        const double d = LogicsInput_Dec(b->OverrideValue, 0.0);
        const int32_t v = Saturate_ToInt32(d);
        if (!std::isnan(d) && v >= 0) {
            if (v == 0) {
                b->Hand = 1;
            } else if (v == 1) {
                b->Off = 1;
            } else {
                b->Auto = 1;
            }
            b->Overriden = 1;
            b->Value = v;
            return;
        }
    }
    if (LogicsInput_IsOn(b->HandInput, false)) {
        b->Hand = 1;
        return;
    }
    if (LogicsInput_IsOn(b->OffInput, false)) {
        SelectOff(b);
        return;
    }
    if (LogicsInput_IsOn(b->AutoInput, false)) {
        SelectAuto(b);
        return;
    }
    if (!LogicsInput_IsWired(b->HandInput)) b->Hand = 1;
    if (!LogicsInput_IsWired(b->OffInput)) SelectOff(b);
    if (!LogicsInput_IsWired(b->AutoInput)) SelectAuto(b);
    if (!b->Hand && !b->Off && !b->Auto) SelectAuto(b);
}

void Logics_Hand0Auto_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Hand0Auto_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_Hand0Auto*>(WAllocator_Calloc(1, sizeof(Logics_Hand0Auto)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_Hand0Auto_GetOutputPtr;
    base->GetInputPtr = Logics_Hand0Auto_GetInputPtr;
    base->Work = Logics_Hand0Auto_Work;
    base->Dispose = Logics_Hand0Auto_Dispose;
    *instance = b;
    return 0;
}
