// Number selector: "Output" is the second kept value while the "Select" byte is not 0, else the
// first. Each kept value starts as its constant ("Input1", "Input2") and follows its input while
// that is wired, so an input that is unwired later leaves its last value in place. Without
// "Select" the block does nothing.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_DecimalSelector {
    LogicsBlock* block;
    LogicsInput Select;
    LogicsInput Input1;
    LogicsInput Input2;
    double Output;
    double kept1;
    double kept2;
};

int Logics_DecimalSelector_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_BOOL, "Select", offsetof(Logics_DecimalSelector, Select)},
    {LogicsPort_DEC, "Input1", offsetof(Logics_DecimalSelector, Input1)},
    {LogicsPort_DEC, "Input2", offsetof(Logics_DecimalSelector, Input2)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_DecimalSelector, Output)},
}};

}  // namespace

int Logics_DecimalSelector_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_DecimalSelector_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_DecimalSelector_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_DecimalSelector*>(instance);
    if (!LogicsInput_IsWired(b->Select)) return;
    b->kept1 = LogicsInput_Dec(b->Input1, b->kept1);
    b->kept2 = LogicsInput_Dec(b->Input2, b->kept2);
    b->Output = LogicsInput_Byte(b->Select, 0) != 0 ? b->kept2 : b->kept1;
}

void Logics_DecimalSelector_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_DecimalSelector_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_DecimalSelector*>(WAllocator_Calloc(1, sizeof(Logics_DecimalSelector)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_DecimalSelector_GetOutputPtr;
    base->GetInputPtr = Logics_DecimalSelector_GetInputPtr;
    base->Work = Logics_DecimalSelector_Work;
    base->Dispose = Logics_DecimalSelector_Dispose;
    b->kept1 = 0.0;
    b->kept2 = 0.0;
    LogicsBlock_GetConstant_WLDEC(base, "Input1", &b->kept1);
    LogicsBlock_GetConstant_WLDEC(base, "Input2", &b->kept2);
    *instance = b;
    return 0;
}
