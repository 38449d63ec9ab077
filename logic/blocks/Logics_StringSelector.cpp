// Text selector: "Output" is "Input2" while "Select" is on and "Input1" otherwise; an unwired
// text input is replaced by the constant of the same name. Without "Select" the block does
// nothing. The output is copied only when the chosen text differs from it, so a steady
// selection costs a comparison per pass and no allocation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_StringSelector {
    LogicsBlock* block;
    LogicsInput Select;
    LogicsInput Input1;
    LogicsInput Input2;
    wString Output;
    wString constant1;  // the constant "Input1"
    wString constant2;  // the constant "Input2"
};

int Logics_StringSelector_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_BOOL, "Select", offsetof(Logics_StringSelector, Select)},
    {LogicsPort_STRING, "Input1", offsetof(Logics_StringSelector, Input1)},
    {LogicsPort_STRING, "Input2", offsetof(Logics_StringSelector, Input2)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_STRING, "Output", offsetof(Logics_StringSelector, Output)},
}};

const char* TextOf(const wString& s) { return s.text ? s.text : ""; }

}  // namespace

int Logics_StringSelector_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_StringSelector_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_StringSelector_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_StringSelector*>(instance);
    if (!LogicsInput_IsWired(b->Select)) return;
    const char* chosen = LogicsInput_IsOn(b->Select, false) ? LogicsInput_Text(b->Input2, TextOf(b->constant2))
                                                            : LogicsInput_Text(b->Input1, TextOf(b->constant1));
    // A failed copy (no memory) keeps the old text; the next pass tries again.
    if (std::strcmp(chosen, TextOf(b->Output)) != 0) (void)wString_Set(&b->Output, chosen);
}

void Logics_StringSelector_Dispose(void* instance) {
    auto* b = static_cast<Logics_StringSelector*>(instance);
    wString_Dispose(&b->Output);
    wString_Dispose(&b->constant1);
    wString_Dispose(&b->constant2);
    WAllocator_Free(b);
}

int Logics_StringSelector_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_StringSelector*>(WAllocator_Calloc(1, sizeof(Logics_StringSelector)));
    if (!b) return -1;
    b->block = base;
    const char* text1 = "";
    const char* text2 = "";
    LogicsBlock_GetConstant_STRING(base, "Input1", &text1);
    LogicsBlock_GetConstant_STRING(base, "Input2", &text2);
    if (wString_Initialize(&b->Output, 16) != 0 || wString_Initialize(&b->constant1, 16) != 0 ||
        wString_Initialize(&b->constant2, 16) != 0 || wString_Set(&b->constant1, text1) != 0 ||
        wString_Set(&b->constant2, text2) != 0) {
        Logics_StringSelector_Dispose(b);
        return -1;
    }
    base->GetOutputPtr = Logics_StringSelector_GetOutputPtr;
    base->GetInputPtr = Logics_StringSelector_GetInputPtr;
    base->Work = Logics_StringSelector_Work;
    base->Dispose = Logics_StringSelector_Dispose;
    *instance = b;
    return 0;
}
