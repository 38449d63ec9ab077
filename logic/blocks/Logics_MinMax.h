#pragma once
// What the Min and MAX blocks share: the record, the ports and the constants. Each block's own
// module (Logics_Min.cpp, Logics_MAX.cpp) supplies only its choice and its constructor.
//
// Ports: inputs "Input1", "Input2" (DEC, read-through: unwired uses the constant of the same
// name), outputs "Output" (DEC, 0.0) and "Selected" (BOOL, off; on when the second operand was
// chosen). Constants: "Input1", "Input2", "Factor1", "Factor2" (numbers, 1.0 each). The operands
// are Input1 x Factor1 and Input2 x Factor2; a tie chooses the second one.
#include <cstdint>

#include "logic/LogicsBlock.h"

struct Logics_MinMax {
    LogicsBlock* block;
    LogicsInput Input1;
    LogicsInput Input2;
    double Output;
    uint8_t Selected;
    double Constant1;  // "Input1" while the input is unwired
    double Constant2;  // "Input2" while the input is unwired
    double Factor1;
    double Factor2;
};

// Allocates and fills the record, reads the constants and installs the shared operations with
// the block's own Work. 0, or -1 when the record cannot be allocated.
int Logics_MinMax_Initialize(LogicsBlock* base, void** instance, LogicsBlock_WorkFunc work);
int Logics_MinMax_GetOutputPtr(void* instance, const char* type, const char* name, void** out);
int Logics_MinMax_GetInputPtr(void* instance, const char* type, const char* name, void*** slot);
void Logics_MinMax_Dispose(void* instance);

// One pass: "Output" := p when firstWins(p, q), else q; "Selected" on when q was chosen.
template <typename FirstWins>
inline void Logics_MinMax_Run(void* instance, FirstWins firstWins) {
    auto* m = static_cast<Logics_MinMax*>(instance);
    const double p = LogicsInput_Dec(m->Input1, m->Constant1) * m->Factor1;
    const double q = LogicsInput_Dec(m->Input2, m->Constant2) * m->Factor2;
    const bool first = firstWins(p, q);
    m->Output = first ? p : q;
    m->Selected = first ? 0 : 1;
}
