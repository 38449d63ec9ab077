// The Average block: the weighted mean w x Input1 + (1 - w) x Input2, with the weight w of
// "Input1" given in percent ("Percent", 50 by default). All three inputs latch as in the Math
// block: a wired "Percent" sets w on every pass, and w stays when it is unwired again.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Average {
    LogicsBlock* block;
    LogicsInput Input1;
    LogicsInput Input2;
    LogicsInput Percent;
    double Output;
    double a;  // the latched "Input1"
    double b;  // the latched "Input2"
    double w;  // the weight of "Input1", Percent / 100
};

int Logics_Average_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_DEC, "Input1", offsetof(Logics_Average, Input1)},
    {LogicsPort_DEC, "Input2", offsetof(Logics_Average, Input2)},
    {LogicsPort_DEC, "Percent", offsetof(Logics_Average, Percent)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_Average, Output)},
}};

}  // namespace

int Logics_Average_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Average_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Average_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* m = static_cast<Logics_Average*>(instance);
    m->a = LogicsInput_Dec(m->Input1, m->a);
    m->b = LogicsInput_Dec(m->Input2, m->b);
    if (LogicsInput_IsWired(m->Percent)) m->w = LogicsInput_Dec(m->Percent, 0.0) / 100.0;
    m->Output = (1.0 - m->w) * m->b + m->w * m->a;
}

void Logics_Average_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Average_Initialize(LogicsBlock* base, void** instance) {
    auto* m = static_cast<Logics_Average*>(WAllocator_Calloc(1, sizeof(Logics_Average)));
    if (!m) return -1;
    m->block = base;
    base->GetOutputPtr = Logics_Average_GetOutputPtr;
    base->GetInputPtr = Logics_Average_GetInputPtr;
    base->Work = Logics_Average_Work;
    base->Dispose = Logics_Average_Dispose;
    m->a = 1.0;
    m->b = 1.0;
    double percent = 50.0;
    LogicsBlock_GetConstant_WLDEC(base, "Input1", &m->a);
    LogicsBlock_GetConstant_WLDEC(base, "Input2", &m->b);
    LogicsBlock_GetConstant_WLDEC(base, "Percent", &percent);
    m->w = percent / 100.0;
    *instance = m;
    return 0;
}
