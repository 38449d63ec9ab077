// Binary sequencer: maps a demand of 0 to 100 ("Input") onto up to four stages of binary
// weights (Stage1 1, Stage2 2, Stage3 4, Stage4 8), so that n stages give 2^n - 1 steps.
// "Effective" is the demand the switched stages give and "Remaining" the difference to the
// demand. With "Type" 1 the demand is rounded up to the next step (a demand of 0 already switches
// Stage1); any other Type rounds it down. "StageNumber" (the constant, or the input when wired)
// is the number of stages n, a whole number; one stage or none keeps every stage off.
//
// A demand below 0, or one that is not a number, counts as 0: the search for its step would
// otherwise run past the last step and switch on stages beyond n (or all of them). "Disable"
// on switches every stage off, as "StageNumber" 0 does.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/util/BitHelper.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"

struct Logics_BinarySequencer {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Disable;
    LogicsInput StageNumberIn;
    std::array<uint8_t, 4> Stage;  // Stage1 .. Stage4
    double Effective;
    double Remaining;
    double StageNumber;
    uint32_t Type;
};

int Logics_BinarySequencer_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_BinarySequencer, Input)},
    {LogicsPort_BOOL, "Disable", offsetof(Logics_BinarySequencer, Disable)},
    {LogicsPort_DEC, "StageNumber", offsetof(Logics_BinarySequencer, StageNumberIn)},
}};
constexpr std::array<LogicsPort, 6> kOutputs = {{
    {LogicsPort_BOOL, "Stage1", offsetof(Logics_BinarySequencer, Stage) + 0},
    {LogicsPort_BOOL, "Stage2", offsetof(Logics_BinarySequencer, Stage) + 1},
    {LogicsPort_BOOL, "Stage3", offsetof(Logics_BinarySequencer, Stage) + 2},
    {LogicsPort_BOOL, "Stage4", offsetof(Logics_BinarySequencer, Stage) + 3},
    {LogicsPort_DEC, "Effective", offsetof(Logics_BinarySequencer, Effective)},
    {LogicsPort_DEC, "Remaining", offsetof(Logics_BinarySequencer, Remaining)},
}};

void AllOff(Logics_BinarySequencer* b) {
    b->Stage.fill(0);
    b->Effective = 0.0;
    b->Remaining = 0.0;
}

}  // namespace

int Logics_BinarySequencer_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_BinarySequencer_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_BinarySequencer_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_BinarySequencer*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    int n = Saturate_ToInt32(LogicsInput_Dec(b->StageNumberIn, b->StageNumber));
    if (n <= 1 || LogicsInput_IsOn(b->Disable, false)) {
        AllOff(b);
        return;
    }
    if (n > 4) n = 4;
    double demand = LogicsInput_Dec(b->Input, 0.0);
    if (!(demand >= 0.0)) demand = 0.0;
    if (demand >= 100.0) {
        b->Stage[0] = 1;
        b->Stage[1] = 1;
        if (n > 2) b->Stage[2] = 1;
        if (n > 3) b->Stage[3] = 1;
        b->Effective = 100.0;
        b->Remaining = 0.0;
        return;
    }
    const uint32_t P = 1u << n;
    const bool roundUp = b->Type == 1;
    const uint32_t N = roundUp ? P - 1 : P + 1;
    const double w = 100.0 / (roundUp ? N : P);
    uint32_t c = 0;
    for (uint32_t i = 0; i < N; ++i) {
        if (i > 0 || roundUp) ++c;
        if (i * w <= demand && demand < (i + 1) * w) break;
    }
    for (int k = 0; k < 4; ++k) b->Stage[k] = BitHelper_GetBit(c, k);
    if (roundUp) {
        b->Effective = c * w;
        b->Remaining = b->Effective - demand;
    } else {
        b->Effective = c * 100.0 / (P - 1);
        b->Remaining = demand - b->Effective;
    }
}

void Logics_BinarySequencer_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_BinarySequencer_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_BinarySequencer*>(WAllocator_Calloc(1, sizeof(Logics_BinarySequencer)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_BinarySequencer_GetOutputPtr;
    base->GetInputPtr = Logics_BinarySequencer_GetInputPtr;
    base->Work = Logics_BinarySequencer_Work;
    base->Dispose = Logics_BinarySequencer_Dispose;
    b->StageNumber = 0.0;
    b->Type = 0;
    LogicsBlock_GetConstant_WLDEC(base, "StageNumber", &b->StageNumber);
    LogicsBlock_GetConstant_ENUM(base, "Type", &b->Type);
    *instance = b;
    return 0;
}
