// The StringConcat block: "Output" is the text of "Input1" followed by that of "Input2", on
// pulses; an unwired input reads the constant of the same name ("" by default). The output is
// "" until the first pulse. The joined text is built beside the output and swapped in, so an
// input wired from the block's own output reads the previous text whole; a pulse that changes
// nothing touches nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/WAllocator.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_StringConcat {
    LogicsBlock* block;
    LogicsInput Input1;
    LogicsInput Input2;
    wString Output;
    wString next;            // where the next text is joined
    const char* constant1;   // "Input1", borrowed from the program's JSON
    const char* constant2;   // "Input2"
};

int Logics_StringConcat_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_STRING, "Input1", offsetof(Logics_StringConcat, Input1)},
    {LogicsPort_STRING, "Input2", offsetof(Logics_StringConcat, Input2)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_STRING, "Output", offsetof(Logics_StringConcat, Output)},
}};

// The text is exactly a followed by b.
bool IsJoin(const wString& text, const char* a, const char* b) {
    const char* t = text.text ? text.text : "";
    const size_t n = std::strlen(a);
    return std::strncmp(t, a, n) == 0 && std::strcmp(t + n, b) == 0;
}

}  // namespace

int Logics_StringConcat_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_StringConcat_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_StringConcat_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* s = static_cast<Logics_StringConcat*>(instance);
    const char* a = LogicsInput_Text(s->Input1, s->constant1);
    const char* b = LogicsInput_Text(s->Input2, s->constant2);
    if (IsJoin(s->Output, a, b)) return;
    if (wString_Set(&s->next, a) != 0 || wString_Put(&s->next, b) != 0) return;  // out of memory: keep the old text
    // Readers hold the address of the Output record, not of its text: swapping the records is safe.
    std::swap(s->Output, s->next);
}

void Logics_StringConcat_Dispose(void* instance) {
    auto* s = static_cast<Logics_StringConcat*>(instance);
    wString_Dispose(&s->Output);
    wString_Dispose(&s->next);
    WAllocator_Free(s);
}

int Logics_StringConcat_Initialize(LogicsBlock* base, void** instance) {
    auto* s = static_cast<Logics_StringConcat*>(WAllocator_Calloc(1, sizeof(Logics_StringConcat)));
    if (!s) return -1;
    s->block = base;
    s->constant1 = "";
    s->constant2 = "";
    LogicsBlock_GetConstant_STRING(base, "Input1", &s->constant1);
    LogicsBlock_GetConstant_STRING(base, "Input2", &s->constant2);
    if (wString_Initialize(&s->Output, 16) != 0 || wString_Initialize(&s->next, 16) != 0) {
        Logics_StringConcat_Dispose(s);
        return -1;
    }
    base->GetOutputPtr = Logics_StringConcat_GetOutputPtr;
    base->GetInputPtr = Logics_StringConcat_GetInputPtr;
    base->Work = Logics_StringConcat_Work;
    base->Dispose = Logics_StringConcat_Dispose;
    *instance = s;
    return 0;
}
