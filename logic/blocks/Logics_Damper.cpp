// Damper, a rate limiter: "Output" moves towards "Input" by at most "Span" per "Time" seconds.
// "Set" makes the output jump to the input, "Pause" holds it; a "Span" or "Time" of 0 lets the
// output follow the input at once. Wired "Span" and "Time" inputs replace the constants.
//
// The output moves by the time since the last pass that moved it or held it. A pass in which the
// output jumps to the input ("Set", a Span or Time of 0) also counts as such a pass, so the limit
// applies again from the moment the jump ends instead of letting the output leap by all the time
// the jump lasted. The rate is the size of Span / Time: a negative Span or Time still moves the
// output towards its target, never away from it. A NaN on any number input is ignored (an input
// that is not a number leaves the output where it is; a Span or Time that is not one keeps the
// previous value).
//
// "Acceleration" and "Break" are accepted as constants (default 0) and have no effect.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Damper {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Set;
    LogicsInput Pause;
    LogicsInput SpanIn;
    LogicsInput TimeIn;
    double Output;
    double Span;
    double Time;
    double Acceleration;
    double Break;
    double rate;      // |Span / Time|, per second
    double lastTime;  // engine time of the last pass that moved or held the output; 0 before the first
};

int Logics_Damper_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 5> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_Damper, Input)},
    {LogicsPort_BOOL, "Set", offsetof(Logics_Damper, Set)},
    {LogicsPort_BOOL, "Pause", offsetof(Logics_Damper, Pause)},
    {LogicsPort_DEC, "Span", offsetof(Logics_Damper, SpanIn)},
    {LogicsPort_DEC, "Time", offsetof(Logics_Damper, TimeIn)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_Damper, Output)},
}};

double Rate(double span, double time) { return time != 0.0 ? std::fabs(span / time) : 0.0; }

// A wired input that is a finite number and differs from *value replaces it: 1 when it did.
bool Replace(const LogicsInput& in, double* value) {
    if (!LogicsInput_IsWired(in)) return false;
    const double v = LogicsInput_Dec(in, *value);
    if (!std::isfinite(v) || v == *value) return false;
    *value = v;
    return true;
}

void Move(Logics_Damper* b, double now) {
    if (!LogicsInput_IsWired(b->Input)) return;
    const double input = LogicsInput_Dec(b->Input, 0.0);
    if (std::isnan(input)) {
        b->lastTime = now;  // held, as during a pause
        return;
    }
    if (LogicsInput_IsOn(b->Set, false)) {
        b->Output = input;
        b->lastTime = now;
        return;
    }
    if (LogicsInput_IsOn(b->Pause, false)) {
        b->lastTime = now;
        return;
    }
    const bool spanChanged = Replace(b->SpanIn, &b->Span);
    const bool timeChanged = Replace(b->TimeIn, &b->Time);
    if (b->Span == 0.0 || b->Time == 0.0) {
        b->Output = input;
        b->lastTime = now;
        return;
    }
    if (spanChanged || timeChanged) b->rate = Rate(b->Span, b->Time);
    const double step = (now - b->lastTime) * b->rate;
    if (b->Output < input) {
        b->Output += step;
        if (b->Output > input) b->Output = input;
    } else {
        b->Output -= step;
        if (b->Output < input) b->Output = input;
    }
    b->lastTime = now;
}

}  // namespace

int Logics_Damper_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Damper_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Damper_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_Damper*>(instance);
    if (b->lastTime == 0.0) {
        b->lastTime = now;
        return;
    }
    Move(b, now);
    if (std::isnan(b->Output)) b->Output = 0.0;
}

void Logics_Damper_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Damper_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_Damper*>(WAllocator_Calloc(1, sizeof(Logics_Damper)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_Damper_GetOutputPtr;
    base->GetInputPtr = Logics_Damper_GetInputPtr;
    base->Work = Logics_Damper_Work;
    base->Dispose = Logics_Damper_Dispose;
    b->Span = 1.0;
    b->Time = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "Span", &b->Span);
    LogicsBlock_GetConstant_WLDEC(base, "Time", &b->Time);
    LogicsBlock_GetConstant_WLDEC(base, "Acceleration", &b->Acceleration);
    LogicsBlock_GetConstant_WLDEC(base, "Break", &b->Break);
    b->rate = Rate(b->Span, b->Time);
    *instance = b;
    return 0;
}
