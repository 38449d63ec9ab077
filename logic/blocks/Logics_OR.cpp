// The OR gate: "Output" is on when either input is on (after the inversions of Logics_Gate.h).
#include "logic/blocks/Logics_Gate.h"

int Logics_OR_Initialize(LogicsBlock* base, void** instance);

void Logics_OR_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    Logics_Gate_Run(instance, [](bool a, bool b) { return a || b; });
}

int Logics_OR_Initialize(LogicsBlock* base, void** instance) {
    return Logics_Gate_Initialize(base, instance, Logics_OR_Work);
}
