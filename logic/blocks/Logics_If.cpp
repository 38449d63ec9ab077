// The If block: "Output" is one comparison ("Type") of the two numbers "Input1" and "Input2":
// 0 equal, 1 greater, 2 less, 3 greater or equal, 4 less or equal. Both inputs latch as in the
// Math block. The comparisons are exact (no tolerance), and every comparison with NaN is off.
// An unknown "Type" leaves "Output" as it was.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_If {
    LogicsBlock* block;
    LogicsInput Input1;
    LogicsInput Input2;
    uint8_t Output;
    uint32_t Type;
    double a;  // the latched "Input1"
    double b;  // the latched "Input2"
};

int Logics_If_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Input1", offsetof(Logics_If, Input1)},
    {LogicsPort_DEC, "Input2", offsetof(Logics_If, Input2)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_BOOL, "Output", offsetof(Logics_If, Output)},
}};

}  // namespace

int Logics_If_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_If_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_If_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* c = static_cast<Logics_If*>(instance);
    c->a = LogicsInput_Dec(c->Input1, c->a);
    c->b = LogicsInput_Dec(c->Input2, c->b);
    const double a = c->a;
    const double b = c->b;
    bool on = false;
    switch (c->Type) {
        case 0: on = a == b; break;
        case 1: on = a > b; break;
        case 2: on = a < b; break;
        case 3: on = a >= b; break;
        case 4: on = a <= b; break;
        default: return;
    }
    c->Output = on ? 1 : 0;
}

void Logics_If_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_If_Initialize(LogicsBlock* base, void** instance) {
    auto* c = static_cast<Logics_If*>(WAllocator_Calloc(1, sizeof(Logics_If)));
    if (!c) return -1;
    c->block = base;
    base->GetOutputPtr = Logics_If_GetOutputPtr;
    base->GetInputPtr = Logics_If_GetInputPtr;
    base->Work = Logics_If_Work;
    base->Dispose = Logics_If_Dispose;
    c->Type = 0;
    c->a = 0.0;
    c->b = 0.0;
    LogicsBlock_GetConstant_ENUM(base, "Type", &c->Type);
    LogicsBlock_GetConstant_WLDEC(base, "Input1", &c->a);
    LogicsBlock_GetConstant_WLDEC(base, "Input2", &c->b);
    *instance = c;
    return 0;
}
