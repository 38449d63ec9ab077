// The StringOutput block: hands a text of its program on (Logics_PageIO.h).
#include "logic/blocks/Logics_PageIO.h"

int Logics_StringOutput_Initialize(LogicsBlock* base, void** instance);

int Logics_StringOutput_Initialize(LogicsBlock* base, void** instance) {
    return Logics_PageIO_Initialize(base, instance, Logics_PageIO_String, true);
}
