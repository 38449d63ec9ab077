// The Span block: scales "Input" linearly from the span X1..X2 onto Y1..Y2. Below X1 (and for an
// empty span X1 = X2) the output is Y1, above X2 it is Y2; with "Y1Clamp" or "Y2Clamp" off the
// input passes through unscaled on that side instead. The four span ends latch as in the Math
// block; an unwired "Input" leaves the output alone. A span given with X1 > X2 only ever gives
// the clamp values (or the input), never a division by an empty or negative width.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Span {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput X1;
    LogicsInput X2;
    LogicsInput Y1;
    LogicsInput Y2;
    double Output;
    double x1, x2, y1, y2;  // the latched span ends
    uint8_t Y1Clamp;
    uint8_t Y2Clamp;
};

int Logics_Span_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 5> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_Span, Input)},
    {LogicsPort_DEC, "X1", offsetof(Logics_Span, X1)},
    {LogicsPort_DEC, "X2", offsetof(Logics_Span, X2)},
    {LogicsPort_DEC, "Y1", offsetof(Logics_Span, Y1)},
    {LogicsPort_DEC, "Y2", offsetof(Logics_Span, Y2)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_Span, Output)},
}};

}  // namespace

int Logics_Span_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Span_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Span_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* s = static_cast<Logics_Span*>(instance);
    s->x1 = LogicsInput_Dec(s->X1, s->x1);
    s->x2 = LogicsInput_Dec(s->X2, s->x2);
    s->y1 = LogicsInput_Dec(s->Y1, s->y1);
    s->y2 = LogicsInput_Dec(s->Y2, s->y2);
    if (!LogicsInput_IsWired(s->Input)) return;
    const double x = LogicsInput_Dec(s->Input, 0.0);
    if (s->x1 <= x) {
        if (x > s->x2) {
            s->Output = s->Y2Clamp == 1 ? s->y2 : x;
            return;
        }
        const double width = s->x2 - s->x1;
        if (width != 0.0) {
            s->Output = (s->y2 - s->y1) * (x - s->x1) / width + s->y1;
            return;
        }
    }
    s->Output = s->Y1Clamp == 1 ? s->y1 : x;
}

void Logics_Span_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Span_Initialize(LogicsBlock* base, void** instance) {
    auto* s = static_cast<Logics_Span*>(WAllocator_Calloc(1, sizeof(Logics_Span)));
    if (!s) return -1;
    s->block = base;
    base->GetOutputPtr = Logics_Span_GetOutputPtr;
    base->GetInputPtr = Logics_Span_GetInputPtr;
    base->Work = Logics_Span_Work;
    base->Dispose = Logics_Span_Dispose;
    s->x1 = s->x2 = s->y1 = s->y2 = 0.0;
    s->Y1Clamp = 1;
    s->Y2Clamp = 1;
    LogicsBlock_GetConstant_WLDEC(base, "X1", &s->x1);
    LogicsBlock_GetConstant_WLDEC(base, "X2", &s->x2);
    LogicsBlock_GetConstant_WLDEC(base, "Y1", &s->y1);
    LogicsBlock_GetConstant_WLDEC(base, "Y2", &s->y2);
    LogicsBlock_GetConstant_BOOL(base, "Y1Clamp", &s->Y1Clamp);
    LogicsBlock_GetConstant_BOOL(base, "Y2Clamp", &s->Y2Clamp);
    *instance = s;
    return 0;
}
