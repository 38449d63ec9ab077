// The BooleanInput block: brings a BOOL into its program (Logics_PageIO.h).
#include "logic/blocks/Logics_PageIO.h"

int Logics_BooleanInput_Initialize(LogicsBlock* base, void** instance);

int Logics_BooleanInput_Initialize(LogicsBlock* base, void** instance) {
    return Logics_PageIO_Initialize(base, instance, Logics_PageIO_Bool, false);
}
