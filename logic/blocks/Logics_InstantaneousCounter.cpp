// Instantaneous counter: integrates a rate ("Value", in units per "Timeframe" seconds, 3600 for a
// rate per hour) times "Factor" over the engine time into "Output", the accumulated quantity, as
// an energy meter does with a power reading. "Enable" (unwired: on) pauses the counting while
// off; "Reset" sets the quantity to 0. The quantity survives a restart as the stored "output",
// which is brought up to date on pulse passes.
//
// A "Timeframe" that is not above 0 would divide by zero (or count backwards) and is taken as
// 3600. A pass whose increment is not finite (a NaN or an infinite rate from upstream) adds
// nothing, so one bad reading cannot wipe out a total collected over years.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SignalStorage.h"

struct Logics_InstantaneousCounter {
    LogicsBlock* block;
    LogicsInput Enable;
    LogicsInput Value;
    LogicsInput FactorIn;
    LogicsInput Reset;
    double Output;
    double Timeframe;
    double Factor;
    double lastTime;  // engine time of the last counting pass; 0 before the first
};

int Logics_InstantaneousCounter_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr double kDefaultTimeframe = 3600.0;

constexpr std::array<LogicsPort, 4> kInputs = {{
    {LogicsPort_BOOL, "Enable", offsetof(Logics_InstantaneousCounter, Enable)},
    {LogicsPort_DEC, "Value", offsetof(Logics_InstantaneousCounter, Value)},
    {LogicsPort_DEC, "Factor", offsetof(Logics_InstantaneousCounter, FactorIn)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_InstantaneousCounter, Reset)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_InstantaneousCounter, Output)},
}};

}  // namespace

int Logics_InstantaneousCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_InstantaneousCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_InstantaneousCounter_Work(void* instance, double now, int32_t pulse) {
    auto* b = static_cast<Logics_InstantaneousCounter*>(instance);
    if (!LogicsInput_IsWired(b->Value)) return;
    if (b->lastTime <= 0.0) {
        b->lastTime = now;
        return;
    }
    Logics_SignalStorage_TakeParameter(b->FactorIn, &b->Factor);
    if (LogicsInput_IsOn(b->Enable, true)) {
        const double increment = (now - b->lastTime) / b->Timeframe * LogicsInput_Dec(b->Value, 0.0) * b->Factor;
        if (std::isfinite(increment)) b->Output += increment;
    }
    b->lastTime = now;
    if (LogicsInput_IsOn(b->Reset, false)) b->Output = 0.0;
    if (pulse >= 0) Logics_SignalStorage_Store(b->block, b->Output);
}

void Logics_InstantaneousCounter_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_InstantaneousCounter_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_InstantaneousCounter*>(WAllocator_Calloc(1, sizeof(Logics_InstantaneousCounter)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_InstantaneousCounter_GetOutputPtr;
    base->GetInputPtr = Logics_InstantaneousCounter_GetInputPtr;
    base->Work = Logics_InstantaneousCounter_Work;
    base->Dispose = Logics_InstantaneousCounter_Dispose;
    b->Timeframe = kDefaultTimeframe;
    b->Factor = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "Timeframe", &b->Timeframe);
    if (!(b->Timeframe > 0.0)) b->Timeframe = kDefaultTimeframe;
    LogicsBlock_GetConstant_WLDEC(base, "Factor", &b->Factor);
    b->Output = Logics_SignalStorage_Restore(base);
    *instance = b;
    return 0;
}
