// Pulse counter: every rising edge of "Input" adds "Factor" to "Output"; with "AutoResetAt"
// above 0 the count starts again at 0 when it reaches that value. "Reset" holds the count at 0
// and ignores edges while it is on; an input that went on meanwhile and is still on when "Reset"
// goes off counts then, once. The count survives a restart as the stored "output".
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SignalStorage.h"

struct Logics_PulseCounter {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Reset;
    double Output;
    double Factor;
    double AutoResetAt;
    bool lastInput;  // the input as the last pass saw it (Reset passes leave it alone)
};

int Logics_PulseCounter_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_BOOL, "Input", offsetof(Logics_PulseCounter, Input)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_PulseCounter, Reset)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_PulseCounter, Output)},
}};

}  // namespace

int Logics_PulseCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_PulseCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_PulseCounter_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_PulseCounter*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    if (LogicsInput_IsOn(b->Reset, false)) {
        if (b->Output != 0.0) {
            b->Output = 0.0;
            Logics_SignalStorage_Store(b->block, b->Output);
        }
        return;
    }
    const bool in = LogicsInput_IsOn(b->Input, false);
    if (in == b->lastInput) return;
    b->lastInput = in;
    if (!in) return;
    b->Output += b->Factor;
    if (b->AutoResetAt > 0.0 && b->Output >= b->AutoResetAt) b->Output = 0.0;
    Logics_SignalStorage_Store(b->block, b->Output);
}

void Logics_PulseCounter_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_PulseCounter_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_PulseCounter*>(WAllocator_Calloc(1, sizeof(Logics_PulseCounter)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_PulseCounter_GetOutputPtr;
    base->GetInputPtr = Logics_PulseCounter_GetInputPtr;
    base->Work = Logics_PulseCounter_Work;
    base->Dispose = Logics_PulseCounter_Dispose;
    b->Factor = 1.0;
    b->AutoResetAt = 0.0;
    LogicsBlock_GetConstant_WLDEC(base, "Factor", &b->Factor);
    LogicsBlock_GetConstant_WLDEC(base, "AutoResetAt", &b->AutoResetAt);
    wrintf("_PulseCounter->m_AutoResetAt: %2.2f\r\n", b->AutoResetAt);
    b->Output = Logics_SignalStorage_Restore(base);
    *instance = b;
    return 0;
}
