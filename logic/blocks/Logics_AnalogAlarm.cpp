// AnalogAlarm: a limit alarm with hysteresis and delay. Type 0 alarms at or above the reference
// (Reference + ReferenceShift) and returns at or below reference - Differential; type 1 alarms at
// or below it and returns at or above reference + Differential. The condition must hold for
// DelayTime seconds (the first pass of the condition only notes its start); "Disable" clears all.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

// Constants fill the parameter fields once at creation, and on each evaluated pass a wired input
// overwrites its field, so the last value read stays in force if the wire goes away. Work then
// compares the input with the limit and moves between three states: idle, pending (condition noted
// in start, Status still 0) and alarmed (Status 1). The two outputs live in the instance itself
// and are found through the port tables by offset, so they hold their values between passes.
struct Logics_AnalogAlarm {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput ReferenceIn;
    LogicsInput ReferenceShiftIn;
    LogicsInput DifferentialIn;
    LogicsInput DelayTimeIn;
    LogicsInput Disable;
    uint8_t Status;
    double TimeToAlarm;
    uint32_t type;
    double reference;
    double referenceShift;
    double differential;
    double delayTime;
    uint8_t pending;
    double start;
};

int Logics_AnalogAlarm_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 6> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_AnalogAlarm, Input)},
    {LogicsPort_DEC, "Reference", offsetof(Logics_AnalogAlarm, ReferenceIn)},
    {LogicsPort_DEC, "ReferenceShift", offsetof(Logics_AnalogAlarm, ReferenceShiftIn)},
    {LogicsPort_DEC, "Differential", offsetof(Logics_AnalogAlarm, DifferentialIn)},
    {LogicsPort_DEC, "DelayTime", offsetof(Logics_AnalogAlarm, DelayTimeIn)},
    {LogicsPort_BOOL, "Disable", offsetof(Logics_AnalogAlarm, Disable)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "Status", offsetof(Logics_AnalogAlarm, Status)},
    {LogicsPort_DEC, "TimeToAlarm", offsetof(Logics_AnalogAlarm, TimeToAlarm)},
}};

// Ends a running delay but leaves Status alone; callers that drop the alarm reset Status
// themselves.
void Clear(Logics_AnalogAlarm* b) {
    b->TimeToAlarm = 0;
    b->pending = 0;
    b->start = 0;
}

}  // namespace

int Logics_AnalogAlarm_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_AnalogAlarm_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_AnalogAlarm_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_AnalogAlarm*>(instance);
    // Without a wired input the pass ends before "Disable" is looked at, so an alarm already on
    // stays on.
    if (!LogicsInput_IsWired(b->Input)) return;
    if (LogicsInput_IsWired(b->Disable) && LogicsInput_IsOn(b->Disable, false)) {
        b->Status = 0;
        Clear(b);
        return;
    }
    if (LogicsInput_IsWired(b->ReferenceIn)) b->reference = LogicsInput_Dec(b->ReferenceIn, 0);
    if (LogicsInput_IsWired(b->ReferenceShiftIn)) b->referenceShift = LogicsInput_Dec(b->ReferenceShiftIn, 0);
    if (LogicsInput_IsWired(b->DifferentialIn)) b->differential = LogicsInput_Dec(b->DifferentialIn, 0);
    if (LogicsInput_IsWired(b->DelayTimeIn)) b->delayTime = LogicsInput_Dec(b->DelayTimeIn, 0);
    // With reference 50, shift 5 and differential 3, type 0 alarms from 55 up and returns at 52 or
    // below; type 1 alarms from 55 down and returns at 58 or above.
    const double r = b->reference + b->referenceShift;
    const double x = LogicsInput_Dec(b->Input, 0);
    if (b->Status) {
        const bool back = (b->type == 0 && x <= r - b->differential) || (b->type == 1 && x >= r + b->differential);
        if (back) {
            b->Status = 0;
            Clear(b);
        }
        // While alarmed only the return limit counts, so values between the two limits cannot
        // toggle Status.
        return;
    }
    // A type other than 0 or 1 matches neither side, so it never alarms.
    const bool condition = (b->type == 0 && x >= r) || (b->type == 1 && x <= r);
    if (!condition) {
        Clear(b);
        return;
    }
    // Even a delay of 0 takes two passes: the first sets pending, the next raises Status.
    if (!b->pending) {
        b->pending = 1;
        b->start = now;
        b->TimeToAlarm = b->delayTime;
    } else if (b->start + b->delayTime <= now) {
        b->Status = 1;
        b->TimeToAlarm = 0;
    } else {
        // The start is kept rather than a deadline, so a changed delay applies to the wait already
        // running. Start 100 and delay 10 leave 6 at time 104, and the alarm comes at 110.
        b->TimeToAlarm = b->start + b->delayTime - now;
    }
}

void Logics_AnalogAlarm_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_AnalogAlarm_Initialize(LogicsBlock* base, void** instance) {
    // Zeroed memory starts the block idle, with type 0 and all parameters 0 before the constants
    // are read.
    auto* b = static_cast<Logics_AnalogAlarm*>(WAllocator_Calloc(1, sizeof(Logics_AnalogAlarm)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_AnalogAlarm_GetOutputPtr;
    base->GetInputPtr = Logics_AnalogAlarm_GetInputPtr;
    base->Work = Logics_AnalogAlarm_Work;
    base->Dispose = Logics_AnalogAlarm_Dispose;
    (void)LogicsBlock_GetConstant_ENUM(base, "Type", &b->type);
    (void)LogicsBlock_GetConstant_WLDEC(base, "Reference", &b->reference);
    (void)LogicsBlock_GetConstant_WLDEC(base, "ReferenceShift", &b->referenceShift);
    (void)LogicsBlock_GetConstant_WLDEC(base, "Differential", &b->differential);
    (void)LogicsBlock_GetConstant_WLDEC(base, "DelayTime", &b->delayTime);
    *instance = b;
    return 0;
}
