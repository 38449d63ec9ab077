// The Math block: "Output" is one operation ("Type") of the two numbers "Input1" and "Input2".
// Both inputs latch: a wired value is copied into the block's own value on every pass, and the
// block keeps computing with the last value it took (at first the constant of the same name)
// while nothing overwrites it. "Error" is on while "Output" is not a number.
//
// Division and remainder give 0.0 when either operand is 0 (a zero numerator included), so a
// divisor that passes through zero does not throw an infinity into what the block drives. An
// unknown "Type" leaves "Output" as it was.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Math {
    LogicsBlock* block;
    LogicsInput Input1;
    LogicsInput Input2;
    double Output;
    uint8_t Error;
    uint32_t Type;
    double a;  // the latched "Input1"
    double b;  // the latched "Input2"
};

int Logics_Math_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Input1", offsetof(Logics_Math, Input1)},
    {LogicsPort_DEC, "Input2", offsetof(Logics_Math, Input2)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_Math, Output)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_Math, Error)},
}};

}  // namespace

int Logics_Math_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Math_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Math_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* m = static_cast<Logics_Math*>(instance);
    m->a = LogicsInput_Dec(m->Input1, m->a);
    m->b = LogicsInput_Dec(m->Input2, m->b);
    const double a = m->a;
    const double b = m->b;
    switch (m->Type) {
        case 0: m->Output = a + b; break;
        case 1: m->Output = a - b; break;
        case 2: m->Output = a * b; break;
        case 3: m->Output = (a != 0.0 && b != 0.0) ? a / b : 0.0; break;
        case 4: m->Output = (a != 0.0 && b != 0.0) ? std::fmod(a, b) : 0.0; break;
        case 5: m->Output = std::fabs(a); break;
        case 6: m->Output = std::floor(a); break;
        case 7: m->Output = std::ceil(a); break;
        case 8: m->Output = std::sin(a); break;
        case 9: m->Output = std::cos(a); break;
        default: break;
    }
    // NaN is the one value that does not compare equal to itself.
    m->Error = m->Output != m->Output ? 1 : 0;
}

void Logics_Math_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Math_Initialize(LogicsBlock* base, void** instance) {
    auto* m = static_cast<Logics_Math*>(WAllocator_Calloc(1, sizeof(Logics_Math)));
    if (!m) return -1;
    m->block = base;
    base->GetOutputPtr = Logics_Math_GetOutputPtr;
    base->GetInputPtr = Logics_Math_GetInputPtr;
    base->Work = Logics_Math_Work;
    base->Dispose = Logics_Math_Dispose;
    m->Type = 0;
    m->a = 0.0;
    m->b = 0.0;
    LogicsBlock_GetConstant_ENUM(base, "Type", &m->Type);
    LogicsBlock_GetConstant_WLDEC(base, "Input1", &m->a);
    LogicsBlock_GetConstant_WLDEC(base, "Input2", &m->b);
    *instance = m;
    return 0;
}
