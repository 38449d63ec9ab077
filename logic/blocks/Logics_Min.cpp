// The Min block: "Output" is the smaller of Input1 x Factor1 and Input2 x Factor2 (see
// Logics_MinMax.h); "Selected" is on when the second was chosen, ties included.
#include "logic/blocks/Logics_MinMax.h"

int Logics_Min_Initialize(LogicsBlock* base, void** instance);

void Logics_Min_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    Logics_MinMax_Run(instance, [](double p, double q) { return p < q; });
}

int Logics_Min_Initialize(LogicsBlock* base, void** instance) {
    return Logics_MinMax_Initialize(base, instance, Logics_Min_Work);
}
