// Hour meter: "Time" adds up the seconds "Active" is on, on the engine clock (so time while the
// controller is off is not counted), and survives a restart as the stored "time". The first pass
// of an on period only marks its start. "Reset" holds the count at 0.
//
// The count is written on pulse passes only, when it changed, so the file is touched at most
// once per storage interval. "Persistent" is read for the program format's sake and changes
// nothing: the count is always kept.
#include <jansson.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/LogicsBlock.h"

struct Logics_TimeCounter {
    LogicsBlock* block;
    LogicsInput Active;
    LogicsInput Reset;
    double Time;
    double lastCounted;  // engine time of the last counted pass; 0 = none
    uint8_t Persistent;
};

int Logics_TimeCounter_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_TimeCounter, Active)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_TimeCounter, Reset)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_DEC, "Time", offsetof(Logics_TimeCounter, Time)}}};

}  // namespace

int Logics_TimeCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_TimeCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_TimeCounter_Work(void* instance, double now, int32_t pulse) {
    auto* b = static_cast<Logics_TimeCounter*>(instance);
    // An unwired "Active" counts nothing and ends an on period like an off one: when a page wires
    // it again, the time it was away must not be added.
    if (LogicsInput_IsOn(b->Active, false)) {
        if (b->lastCounted > 0) b->Time += now - b->lastCounted;
        b->lastCounted = now;
    } else {
        b->lastCounted = 0;
    }
    if (LogicsInput_IsOn(b->Reset, false)) {
        b->Time = 0;
        b->lastCounted = 0;
    }
    if (pulse >= 0) LogicsBlock_SetStorage_WLDEC(b->block, "time", b->Time, 0);
}

void Logics_TimeCounter_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_TimeCounter_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_TimeCounter*>(WAllocator_Calloc(1, sizeof(Logics_TimeCounter)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_TimeCounter_GetOutputPtr;
    base->GetInputPtr = Logics_TimeCounter_GetInputPtr;
    base->Work = Logics_TimeCounter_Work;
    base->Dispose = Logics_TimeCounter_Dispose;
    LogicsBlock_GetConstant_BOOL(base, "Persistent", &b->Persistent);
    json_t* stored = nullptr;
    const int code = LogicsBlock_GetStorageValue(base, "time", &stored);
    // A stored value that is no number is as good as none: the count starts at 0.
    if (code != 0 || !LogicsBlock_ValueToWLDEC(stored, &b->Time))
        wrintf("LogicsBlock_GetStorageValue: %i", code != 0 ? code : -2);
    *instance = b;
    return 0;
}
