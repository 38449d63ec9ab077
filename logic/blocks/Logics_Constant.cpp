// The Constant block: the text of its "Value" constant offered on three ports, fixed when the
// block is created. "String" is the text; "Boolean" is on for "true", "True" or "TRUE"; "Decimal"
// is the number the text begins with (leading white space skipped, the longest number prefix, as
// the C library reads a double), or 0.0 when it begins with none. A "Value" that is not a JSON
// string counts as "". The block has no inputs and never works.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/WAllocator.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_Constant {
    LogicsBlock* block;
    uint8_t Boolean;
    double Decimal;
    wString String;
};

int Logics_Constant_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "Boolean", offsetof(Logics_Constant, Boolean)},
    {LogicsPort_DEC, "Decimal", offsetof(Logics_Constant, Decimal)},
    {LogicsPort_STRING, "String", offsetof(Logics_Constant, String)},
}};

}  // namespace

int Logics_Constant_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Constant_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(std::span<const LogicsPort>{}, instance, type, name, slot);
}

void Logics_Constant_Dispose(void* instance) {
    auto* c = static_cast<Logics_Constant*>(instance);
    wString_Dispose(&c->String);
    WAllocator_Free(c);
}

int Logics_Constant_Initialize(LogicsBlock* base, void** instance) {
    auto* c = static_cast<Logics_Constant*>(WAllocator_Calloc(1, sizeof(Logics_Constant)));
    if (!c) return -1;
    c->block = base;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(base, "Value", &text);
    if (wString_Initialize(&c->String, 16) != 0 || wString_Set(&c->String, text) != 0) {
        Logics_Constant_Dispose(c);
        return -1;
    }
    c->Boolean = std::strcmp(text, "true") == 0 || std::strcmp(text, "True") == 0 || std::strcmp(text, "TRUE") == 0;
    // strtod reads what "%lf" reads, and answers 0.0 when the text begins with no number.
    c->Decimal = std::strtod(text, nullptr);
    base->GetOutputPtr = Logics_Constant_GetOutputPtr;
    base->GetInputPtr = Logics_Constant_GetInputPtr;
    base->Work = nullptr;
    base->Dispose = Logics_Constant_Dispose;
    *instance = c;
    return 0;
}
