// The Converter block: converts one value between the three port types. Of its inputs
// "Boolean", "Decimal" and "String" the first wired one, in that order, is converted onto all
// three outputs, and only when it differs from the output of its own type (or before the first
// conversion):
//   Boolean a: "Boolean" a, "Decimal" 1.0 or 0.0, "String" "true" or "false" (on: a byte of 1);
//   Decimal v: "Boolean" on from 1.0 up, "Decimal" v, "String" v with four decimals ("%2.4lf");
//   String t:  "Boolean" on for "True", "true" or "TRUE", "Decimal" the number t begins with
//              (as "%lf" reads it), else 1.0 for those words and 0.0, "String" t.
// With nothing wired the outputs stay as they are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_Converter {
    LogicsBlock* block;
    LogicsInput BooleanInput;
    LogicsInput DecimalInput;
    LogicsInput StringInput;
    uint8_t Boolean;
    double Decimal;
    wString String;
    uint8_t converted;  // off until the first conversion
};

int Logics_Converter_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_BOOL, "Boolean", offsetof(Logics_Converter, BooleanInput)},
    {LogicsPort_DEC, "Decimal", offsetof(Logics_Converter, DecimalInput)},
    {LogicsPort_STRING, "String", offsetof(Logics_Converter, StringInput)},
}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "Boolean", offsetof(Logics_Converter, Boolean)},
    {LogicsPort_DEC, "Decimal", offsetof(Logics_Converter, Decimal)},
    {LogicsPort_STRING, "String", offsetof(Logics_Converter, String)},
}};

bool IsTrueWord(const char* t) {
    return std::strcmp(t, "True") == 0 || std::strcmp(t, "true") == 0 || std::strcmp(t, "TRUE") == 0;
}

void FromBoolean(Logics_Converter* c, uint8_t a) {
    if (c->converted && a == c->Boolean) return;
    c->converted = 1;
    c->Boolean = a;
    c->Decimal = a == 1 ? 1.0 : 0.0;
    wString_Set(&c->String, a == 1 ? "true" : "false");
}

void FromDecimal(Logics_Converter* c, double v) {
    if (c->converted && v == c->Decimal) return;
    c->converted = 1;
    c->Boolean = v >= 1.0 ? 1 : 0;
    c->Decimal = v;
    wString_Clear(&c->String);
    wString_sprintf(&c->String, "%2.4lf", v);
}

void FromString(Logics_Converter* c, const char* t) {
    if (c->converted && wString_Compare(&c->String, t) == 0) return;
    c->converted = 1;
    const bool word = IsTrueWord(t);
    c->Boolean = word ? 1 : 0;
    // strtod reads what "%lf" reads and leaves end at t when t begins with no number.
    char* end = nullptr;
    const double v = std::strtod(t, &end);
    c->Decimal = end != t ? v : (word ? 1.0 : 0.0);
    wString_Set(&c->String, t);
}

}  // namespace

int Logics_Converter_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Converter_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Converter_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* c = static_cast<Logics_Converter*>(instance);
    if (LogicsInput_IsWired(c->BooleanInput)) {
        FromBoolean(c, LogicsInput_Byte(c->BooleanInput, 0));
    } else if (LogicsInput_IsWired(c->DecimalInput)) {
        FromDecimal(c, LogicsInput_Dec(c->DecimalInput, 0.0));
    } else if (LogicsInput_IsWired(c->StringInput)) {
        FromString(c, LogicsInput_Text(c->StringInput, ""));
    }
}

void Logics_Converter_Dispose(void* instance) {
    auto* c = static_cast<Logics_Converter*>(instance);
    wString_Dispose(&c->String);
    WAllocator_Free(c);
}

int Logics_Converter_Initialize(LogicsBlock* base, void** instance) {
    auto* c = static_cast<Logics_Converter*>(WAllocator_Calloc(1, sizeof(Logics_Converter)));
    if (!c) return -1;
    c->block = base;
    if (wString_Initialize(&c->String, 16) != 0) {
        Logics_Converter_Dispose(c);
        return -1;
    }
    base->GetOutputPtr = Logics_Converter_GetOutputPtr;
    base->GetInputPtr = Logics_Converter_GetInputPtr;
    base->Work = Logics_Converter_Work;
    base->Dispose = Logics_Converter_Dispose;
    *instance = c;
    return 0;
}
