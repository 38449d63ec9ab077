// The SecondsToString block: a duration in seconds ("Input") as text, "1d 2h 3m 4s", leaving
// out the leading units that are zero ("3m 4s", "4s"). The fraction is dropped; a negative or NaN
// duration reads as 0 and one beyond 32 bits as 4294967295 s. Works on pulses only; an unwired
// input leaves the text alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_SecondsToString {
    LogicsBlock* block;
    LogicsInput Input;
    wString Output;
};

int Logics_SecondsToString_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_SecondsToString, Input)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_STRING, "Output", offsetof(Logics_SecondsToString, Output)},
}};

}  // namespace

int Logics_SecondsToString_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_SecondsToString_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_SecondsToString_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_SecondsToString*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    uint32_t s = Saturate_ToUInt32(LogicsInput_Dec(b->Input, 0.0));
    const uint32_t d = s / 86400;
    s %= 86400;
    const uint32_t h = s / 3600;
    s %= 3600;
    const uint32_t m = s / 60;
    s %= 60;
    char text[48];
    if (d > 0) {
        std::snprintf(text, sizeof(text), "%ud %uh %um %us", d, h, m, s);
    } else if (h > 0) {
        std::snprintf(text, sizeof(text), "%uh %um %us", h, m, s);
    } else if (m > 0) {
        std::snprintf(text, sizeof(text), "%um %us", m, s);
    } else {
        std::snprintf(text, sizeof(text), "%us", s);
    }
    if (wString_Compare(&b->Output, text) != 0) wString_Set(&b->Output, text);
}

void Logics_SecondsToString_Dispose(void* instance) {
    auto* b = static_cast<Logics_SecondsToString*>(instance);
    wString_Dispose(&b->Output);
    WAllocator_Free(b);
}

int Logics_SecondsToString_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_SecondsToString*>(WAllocator_Calloc(1, sizeof(Logics_SecondsToString)));
    if (!b) return -1;
    b->block = base;
    // Room for the longest text ("49710d 6h 28m 15s"), so that no pulse has to grow it.
    if (wString_Initialize(&b->Output, 32) != 0) {
        Logics_SecondsToString_Dispose(b);
        return -1;
    }
    base->GetOutputPtr = Logics_SecondsToString_GetOutputPtr;
    base->GetInputPtr = Logics_SecondsToString_GetInputPtr;
    base->Work = Logics_SecondsToString_Work;
    base->Dispose = Logics_SecondsToString_Dispose;
    *instance = b;
    return 0;
}
