#pragma once
// What the two-input gates AND, OR and XOR share: the record, the ports, the constants. Each
// gate's own module (Logics_AND.cpp, ...) supplies only its Work and its constructor.
//
// Ports: inputs "Input1", "Input2" (BOOL; unwired reads as off), output "Output" (BOOL, off).
// Constants: "InvertInput1", "InvertInput2", "InvertOutput" (BOOL, off).
// An input counts as on only when its byte is exactly 1; the output is always 0 or 1.
#include <cstdint>

#include "logic/LogicsBlock.h"

struct Logics_Gate {
    LogicsBlock* block;
    LogicsInput Input1;
    LogicsInput Input2;
    uint8_t Output;
    uint8_t InvertInput1;
    uint8_t InvertInput2;
    uint8_t InvertOutput;
};

// Allocates and fills the record, reads the constants and installs the shared operations with
// the gate's own Work. 0, or -1 when the record cannot be allocated.
int Logics_Gate_Initialize(LogicsBlock* base, void** instance, LogicsBlock_WorkFunc work);
int Logics_Gate_GetOutputPtr(void* instance, const char* type, const char* name, void** out);
int Logics_Gate_GetInputPtr(void* instance, const char* type, const char* name, void*** slot);
void Logics_Gate_Dispose(void* instance);

// One pass of a gate: op(a, b) over the inputs after their inversion, then the output inversion.
template <typename Op>
inline void Logics_Gate_Run(void* instance, Op op) {
    auto* gate = static_cast<Logics_Gate*>(instance);
    const bool a = LogicsInput_IsOn(gate->Input1, false) != (gate->InvertInput1 == 1);
    const bool b = LogicsInput_IsOn(gate->Input2, false) != (gate->InvertInput2 == 1);
    gate->Output = (op(a, b) != (gate->InvertOutput == 1)) ? 1 : 0;
}
