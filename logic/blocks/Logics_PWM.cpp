// The PWM block: a slow pulse-width modulator. "Output" is on for "Duty" percent of each period
// ("Interval" input when wired, else the "Interval" constant, seconds); neither phase is shorter
// than "MinWidth" seconds. "TimeToNext" counts down to the next switch. A duty of 0 or less
// holds the output off, 100 or more holds it on; a duty between continues from the last
// switching time. An unwired "Duty" leaves the block idle.
//
// The first pass with a duty between 0 and 100 switches the output on at once, however soon after
// boot the engine starts. "StartMode" true runs the same way, each period starting with its on
// phase: the constant is read for the program format's sake and never freezes the output.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_PWM {
    LogicsBlock* block;
    LogicsInput Duty;
    LogicsInput IntervalIn;
    uint8_t Output;
    double TimeToNext;
    double Interval;
    double MinWidth;
    uint8_t StartMode;
    double last;  // the last switching time; below 0: none yet
};

int Logics_PWM_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Duty", offsetof(Logics_PWM, Duty)},
    {LogicsPort_DEC, "Interval", offsetof(Logics_PWM, IntervalIn)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "Output", offsetof(Logics_PWM, Output)},
    {LogicsPort_DEC, "TimeToNext", offsetof(Logics_PWM, TimeToNext)},
}};

}  // namespace

int Logics_PWM_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_PWM_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_PWM_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* p = static_cast<Logics_PWM*>(instance);
    if (!LogicsInput_IsWired(p->Duty)) return;
    const double period = LogicsInput_Dec(p->IntervalIn, p->Interval);
    const double duty = LogicsInput_Dec(p->Duty, 0.0);
    if (duty <= 0) {
        p->Output = 0;
        p->TimeToNext = 0;
        return;
    }
    if (duty >= 100) {
        p->Output = 1;
        p->TimeToNext = 0;
        return;
    }
    // A duty or period that is no finite number gives no phase lengths: the output holds.
    if (!std::isfinite(duty) || !std::isfinite(period)) return;
    double on = duty / 100.0 * period;
    double off = period - on;
    if (p->MinWidth > on) {
        on = p->MinWidth;
        off = period - p->MinWidth;
    } else if (p->MinWidth > off) {
        off = p->MinWidth;
        on = period - p->MinWidth;
    }
    const double length = p->Output ? on : off;
    const bool first = p->last < 0;
    const double left = first ? 0.0 : p->last + length - now;
    p->TimeToNext = left > 0 ? left : 0;
    if (first || left <= 0) {
        p->Output = p->Output ? 0 : 1;
        p->last = now;
    }
}

void Logics_PWM_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_PWM_Initialize(LogicsBlock* base, void** instance) {
    auto* p = static_cast<Logics_PWM*>(WAllocator_Calloc(1, sizeof(Logics_PWM)));
    if (!p) return -1;
    p->block = base;
    base->GetOutputPtr = Logics_PWM_GetOutputPtr;
    base->GetInputPtr = Logics_PWM_GetInputPtr;
    base->Work = Logics_PWM_Work;
    base->Dispose = Logics_PWM_Dispose;
    p->Interval = 240.0;
    p->MinWidth = 1.0;
    p->StartMode = 0;
    p->last = -1.0;
    LogicsBlock_GetConstant_WLDEC(base, "Interval", &p->Interval);
    LogicsBlock_GetConstant_WLDEC(base, "MinWidth", &p->MinWidth);
    LogicsBlock_GetConstant_BOOL(base, "StartMode", &p->StartMode);
    *instance = p;
    return 0;
}
