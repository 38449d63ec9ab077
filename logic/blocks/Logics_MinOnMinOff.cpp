// The MinOnMinOff block: "Output" follows "Input", but once it has switched on it stays on for at
// least "MinOn" seconds, and once off it stays off for at least "MinOff" seconds (the inputs of
// those names when wired, else the constants). While a hold runs "Blocked" is on and "Time"
// counts the seconds until the output may change again; a change of "Input" during a hold is
// taken in the first pass after the pass that ends it.
//
// The hold runs on the wall clock and is kept in the block's storage ("currentOutput", and
// "nextTime", the end of the hold in seconds since 1970, 0 for none), so it survives a restart.
// A hold's end reaches the file at once, the output at the next storage interval. The very first
// pass after creation only marks the block started, so inputs settle before the output moves.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/LogicsBlock.h"

struct Logics_MinOnMinOff {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput MinOnIn;
    LogicsInput MinOffIn;
    uint8_t Output;
    uint8_t Blocked;
    double Time;
    double MinOn;
    double MinOff;
    uint8_t started;
    double nextTime;  // the wall-clock end of the hold, seconds; 0: not held
    double lastNow;     // the wall clock of the last working pass; 0: none
    double lastEngine;  // the engine time of that pass
};

int Logics_MinOnMinOff_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_BOOL, "Input", offsetof(Logics_MinOnMinOff, Input)},
    {LogicsPort_DEC, "MinOn", offsetof(Logics_MinOnMinOff, MinOnIn)},
    {LogicsPort_DEC, "MinOff", offsetof(Logics_MinOnMinOff, MinOffIn)},
}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "Output", offsetof(Logics_MinOnMinOff, Output)},
    {LogicsPort_BOOL, "Blocked", offsetof(Logics_MinOnMinOff, Blocked)},
    {LogicsPort_DEC, "Time", offsetof(Logics_MinOnMinOff, Time)},
}};

constexpr const char kCurrentOutput[] = "currentOutput";
constexpr const char kNextTime[] = "nextTime";

// A wired minimum that is no finite number would make a hold that never ends (and could not be
// stored): the constant stands in for it.
double Minimum(const LogicsInput& in, double constant) {
    const double seconds = LogicsInput_Dec(in, constant);
    return std::isfinite(seconds) ? seconds : constant;
}

void Store(Logics_MinOnMinOff* m) {
    LogicsBlock_SetStorageValue(m->block, kCurrentOutput, json_boolean(m->Output), 0);
    LogicsBlock_SetStorage_WLDEC(m->block, kNextTime, m->nextTime, 1);
}

}  // namespace

int Logics_MinOnMinOff_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_MinOnMinOff_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_MinOnMinOff_Work(void* instance, double engineNow, int32_t /*pulse*/) {
    auto* m = static_cast<Logics_MinOnMinOff*>(instance);
    if (!LogicsInput_IsWired(m->Input)) {
        m->Output = 0;
        m->Blocked = 0;
        m->Time = 0;
        return;
    }
    if (!m->started) {
        m->started = 1;
        return;
    }
    const double minOn = Minimum(m->MinOnIn, m->MinOn);
    const double minOff = Minimum(m->MinOffIn, m->MinOff);
    const double now = static_cast<double>(SystemTimeMS()) / 1000.0;

    // A wall clock set back during a hold would lengthen the hold by the whole step; the hold
    // moves back with the clock, less the engine time that really passed since the last pass.
    if (m->nextTime != 0 && m->lastNow > 0 && now < m->lastNow) {
        const double passed = engineNow > m->lastEngine ? engineNow - m->lastEngine : 0.0;
        m->nextTime -= m->lastNow + passed - now;
        LogicsBlock_SetStorage_WLDEC(m->block, kNextTime, m->nextTime, 1);
    }
    m->lastNow = now;
    m->lastEngine = engineNow;

    if (m->nextTime != 0) {
        if (m->nextTime <= now) {
            m->nextTime = 0;
            Store(m);
        }
    } else {
        const uint8_t input = LogicsInput_IsOn(m->Input, false) ? 1 : 0;
        if (input != m->Output) {
            m->nextTime = now + (input ? minOn : minOff);
            m->Output = input;
            Store(m);
        }
    }
    m->Blocked = m->nextTime > now ? 1 : 0;
    m->Time = m->Blocked ? m->nextTime - now : 0;
}

void Logics_MinOnMinOff_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_MinOnMinOff_Initialize(LogicsBlock* base, void** instance) {
    auto* m = static_cast<Logics_MinOnMinOff*>(WAllocator_Calloc(1, sizeof(Logics_MinOnMinOff)));
    if (!m) return -1;
    m->block = base;
    base->GetOutputPtr = Logics_MinOnMinOff_GetOutputPtr;
    base->GetInputPtr = Logics_MinOnMinOff_GetInputPtr;
    base->Work = Logics_MinOnMinOff_Work;
    base->Dispose = Logics_MinOnMinOff_Dispose;
    m->MinOn = 60.0;
    m->MinOff = 60.0;
    LogicsBlock_GetConstant_WLDEC(base, "MinOn", &m->MinOn);
    LogicsBlock_GetConstant_WLDEC(base, "MinOff", &m->MinOff);

    // A stored value of the wrong kind is as good as none: the block starts from its default.
    json_t* value = nullptr;
    int code = LogicsBlock_GetStorageValue(base, kCurrentOutput, &value);
    if (code != 0 || !LogicsBlock_ValueToBOOL(value, &m->Output)) {
        wrintf("LogicsBlock_GetStorageValue: %i", code != 0 ? code : -2);
        m->Output = 0;
    }
    code = LogicsBlock_GetStorageValue(base, kNextTime, &value);
    if (code != 0 || !LogicsBlock_ValueToWLDEC(value, &m->nextTime)) {
        wrintf("LogicsBlock_GetStorageValue: %i", code != 0 ? code : -2);
        m->nextTime = 0;
    }
    *instance = m;
    return 0;
}
