// Analog filter, an adaptive low-pass: each pass moves "Output" by the fraction 1 / (L + 1) of
// its deviation from "Input", where L is "Level" + "Aggression" while the deviation is smaller
// than "Threshold" (noise is smoothed hard) and "Level" alone for larger ones (real changes are
// followed faster). "Strength" shows the divisor factor of the last step. "Bypass" passes the
// input straight through. For "StartupTime" seconds after creation nothing is filtered and the
// output keeps the value it had (the stored "output", so a filtered value survives a restart).
//
// A filter strength below 0 would divide by zero at -1 and amplify instead of smoothing between
// -1 and 0: L is taken as 0 then (the output follows the input). An input that is not finite is
// treated as no input for that pass, so one bad reading cannot leave the output NaN for good.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SignalStorage.h"

struct Logics_AnalogFilter {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Bypass;
    LogicsInput LevelIn;
    LogicsInput ThresholdIn;
    LogicsInput AggressionIn;
    double Output;
    double Strength;
    double StartupTime;
    double Level;
    double Threshold;
    double Aggression;
    double startupEnd;  // engine time the start-up ends (valid once started)
    double lastTime;    // engine time of the last filtering pass (valid once filtering)
    bool started;
    bool filtering;
};

int Logics_AnalogFilter_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 5> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_AnalogFilter, Input)},
    {LogicsPort_BOOL, "Bypass", offsetof(Logics_AnalogFilter, Bypass)},
    {LogicsPort_DEC, "Level", offsetof(Logics_AnalogFilter, LevelIn)},
    {LogicsPort_DEC, "Threshold", offsetof(Logics_AnalogFilter, ThresholdIn)},
    {LogicsPort_DEC, "Aggression", offsetof(Logics_AnalogFilter, AggressionIn)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_AnalogFilter, Output)},
    {LogicsPort_DEC, "Strength", offsetof(Logics_AnalogFilter, Strength)},
}};

}  // namespace

int Logics_AnalogFilter_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_AnalogFilter_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_AnalogFilter_Work(void* instance, double now, int32_t pulse) {
    auto* b = static_cast<Logics_AnalogFilter*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    const double input = LogicsInput_Dec(b->Input, 0.0);
    if (!std::isfinite(input)) return;
    Logics_SignalStorage_TakeParameter(b->LevelIn, &b->Level);
    Logics_SignalStorage_TakeParameter(b->ThresholdIn, &b->Threshold);
    Logics_SignalStorage_TakeParameter(b->AggressionIn, &b->Aggression);
    if (!b->started) {
        b->started = true;
        b->startupEnd = now + b->StartupTime;
        return;
    }
    if (b->startupEnd > now) return;
    if (!b->filtering) {
        b->filtering = true;
        b->lastTime = now;
    }
    if (LogicsInput_IsOn(b->Bypass, false)) {
        b->Output = input;
    } else {
        const double dt = (now - b->lastTime) / 1000.0;
        const double d = input - b->Output;
        double L = b->Threshold > std::fabs(d) ? b->Level + b->Aggression : b->Level;
        if (!(L > 0.0)) L = 0.0;
        b->Strength = (dt + 1.0) * L;
        b->Output += d / (b->Strength + 1.0);
    }
    b->lastTime = now;
    if (pulse >= 0) Logics_SignalStorage_Store(b->block, b->Output);
}

void Logics_AnalogFilter_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_AnalogFilter_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_AnalogFilter*>(WAllocator_Calloc(1, sizeof(Logics_AnalogFilter)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_AnalogFilter_GetOutputPtr;
    base->GetInputPtr = Logics_AnalogFilter_GetInputPtr;
    base->Work = Logics_AnalogFilter_Work;
    base->Dispose = Logics_AnalogFilter_Dispose;
    b->StartupTime = 10.0;
    b->Level = 10.0;
    b->Threshold = 10.0;
    b->Aggression = 10.0;
    LogicsBlock_GetConstant_WLDEC(base, "StartupTime", &b->StartupTime);
    LogicsBlock_GetConstant_WLDEC(base, "Level", &b->Level);
    LogicsBlock_GetConstant_WLDEC(base, "Threshold", &b->Threshold);
    LogicsBlock_GetConstant_WLDEC(base, "Aggression", &b->Aggression);
    b->Output = Logics_SignalStorage_Restore(base);
    *instance = b;
    return 0;
}
