// The MAX block: "Output" is the larger of Input1 x Factor1 and Input2 x Factor2 (see
// Logics_MinMax.h); "Selected" is on when the second was chosen, ties included.
#include "logic/blocks/Logics_MinMax.h"

int Logics_MAX_Initialize(LogicsBlock* base, void** instance);

void Logics_MAX_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    Logics_MinMax_Run(instance, [](double p, double q) { return p > q; });
}

int Logics_MAX_Initialize(LogicsBlock* base, void** instance) {
    return Logics_MinMax_Initialize(base, instance, Logics_MAX_Work);
}
