// The Timer block: shapes its trigger "Enabled" (unwired counts as on) in time by one of seven
// modes, chosen by the constant "Type":
//   1 retriggerable pulse, 2 on-delay, 3 latching on-delay (held until "Reset"), 4 off-delay,
//   5 minimum on time, 6 minimum off time, 7 maximum on time.
// "Active" is the shaped signal, "Time" the time left of the running phase. The timer time T is
// the constant "Time" (seconds), replaced on every pass by the "Time" input while that is wired;
// the last value taken stays as T. A "Type" outside 1 to 7 leaves both outputs as they are.
// Nothing is kept across a restart.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Timer {
    LogicsBlock* block;
    LogicsInput Enabled;
    LogicsInput Reset;
    LogicsInput TimeIn;
    uint8_t Active;
    double Time;
    uint32_t Type;
    double T;
    uint8_t running;
    uint8_t latched;  // mode 1: stopped by "Reset", waiting for Reset and the trigger to go off
    uint8_t retrig;   // mode 1: the trigger restarted the running pulse and has not gone off since
    double start;     // 0: none
};

int Logics_Timer_Initialize(LogicsBlock* base, void** instance);
void Logics_Timer_Internal_Work_RetrigPulse(Logics_Timer* t, bool trigger, double now);
void Logics_Timer_Internal_Work_OnDelay(Logics_Timer* t, bool trigger, double now);
void Logics_Timer_Internal_Work_OffDelay(Logics_Timer* t, bool trigger, double now);
void Logics_Timer_Internal_Work_MinOn(Logics_Timer* t, bool trigger, double now);
void Logics_Timer_Internal_Work_MinOff(Logics_Timer* t, bool trigger, double now);
void Logics_Timer_Internal_Work_MaxOn(Logics_Timer* t, bool trigger, double now);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_BOOL, "Enabled", offsetof(Logics_Timer, Enabled)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_Timer, Reset)},
    {LogicsPort_DEC, "Time", offsetof(Logics_Timer, TimeIn)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_Timer, Active)},
    {LogicsPort_DEC, "Time", offsetof(Logics_Timer, Time)},
}};

// "Reset" counts only while wired and on.
bool ResetOn(const Logics_Timer* t) { return LogicsInput_IsOn(t->Reset, false); }

double Remaining(const Logics_Timer* t, double now) { return t->T - (now - t->start); }

}  // namespace

int Logics_Timer_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Timer_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Timer_Internal_Work_RetrigPulse(Logics_Timer* t, bool trigger, double now) {
    if (t->running) {
        if (ResetOn(t)) {
            t->Active = 0;
            t->Time = t->T;
            t->start = 0;
            t->running = 0;
            t->latched = 1;
            return;
        }
        if (now > t->start + t->T) {
            // The pulse is over; a trigger still on must go off before it can start another.
            t->Active = 0;
            t->Time = 0;
            t->start = 0;
            if (!trigger) t->running = 0;
            return;
        }
        if (trigger && !t->retrig) {
            t->start = now;
            t->Active = 1;
            t->latched = 0;
            t->retrig = 1;
        }
        if (!trigger) t->retrig = 0;
        t->Time = Remaining(t, now);
        return;
    }
    if (t->latched) {
        if (!ResetOn(t) && !trigger) {
            t->Active = 0;
            t->Time = t->T;
            t->latched = 0;
        }
        return;
    }
    if (trigger) {
        t->start = now;
        t->Active = 1;
        t->Time = t->T;
        t->running = 1;
    } else {
        t->Active = 0;
        t->Time = t->T;
        t->latched = 0;
    }
}

// Modes 2 and 3: mode 3 keeps timing when the trigger goes off and, once on, stays on until "Reset".
void Logics_Timer_Internal_Work_OnDelay(Logics_Timer* t, bool trigger, double now) {
    if (!t->running) {
        if (trigger) {
            t->start = now;
            t->running = 1;
        }
        t->Active = 0;
        t->Time = t->T;
        return;
    }
    if (ResetOn(t)) {
        t->Active = 0;
        t->Time = t->T;
        t->start = 0;
        t->running = 0;
        return;
    }
    if (t->Type == 2 && !trigger) {
        t->Active = 0;
        t->Time = 0;
        t->start = 0;
        t->running = 0;
        return;
    }
    if (now > t->start + t->T) {
        t->Active = 1;
        t->Time = 0;
    } else {
        t->Time = Remaining(t, now);
    }
}

// The delay counts from the last pass with the trigger on.
void Logics_Timer_Internal_Work_OffDelay(Logics_Timer* t, bool trigger, double now) {
    if (ResetOn(t)) {
        t->Active = 0;
        t->Time = t->T;
        t->start = 0;
        t->running = 0;
        return;
    }
    if (!t->running) {
        if (trigger) {
            t->start = now;
            t->Active = 1;
            t->running = 1;
        } else {
            t->Active = 0;
        }
        t->Time = t->T;
        return;
    }
    if (trigger) {
        t->start = now;
        t->Active = 1;
        t->Time = t->T;
    } else if (now >= t->start + t->T) {
        t->Active = 0;
        t->Time = 0;
    } else {
        t->Time = Remaining(t, now);
    }
}

void Logics_Timer_Internal_Work_MinOn(Logics_Timer* t, bool trigger, double now) {
    if (!t->running) {
        if (trigger) {
            t->start = now;
            t->Active = 1;
            t->running = 1;
        } else {
            t->Active = 0;
        }
        t->Time = t->T;
        return;
    }
    if (!trigger) {
        t->Time = Remaining(t, now);
        if (now >= t->start + t->T) {
            t->Active = 0;
            t->Time = 0;
            t->running = 0;
        }
        return;
    }
    t->Time = now >= t->start + t->T ? 0 : Remaining(t, now);
}

// The on phase runs with start 0; the trigger going off starts the off phase, which runs its
// full time whatever the trigger does meanwhile.
void Logics_Timer_Internal_Work_MinOff(Logics_Timer* t, bool trigger, double now) {
    if (!t->running) {
        if (trigger) {
            t->start = 0;
            t->Active = 1;
            t->running = 1;
        } else {
            t->Active = 0;
        }
        t->Time = t->T;
        return;
    }
    if (t->start <= 0) {
        if (trigger) {
            t->Active = 1;
        } else {
            t->start = now;
            t->Active = 0;
        }
        t->Time = t->T;
        return;
    }
    if (now < t->start + t->T) {
        t->Active = 0;
        t->Time = Remaining(t, now);
        return;
    }
    t->Active = trigger ? 1 : 0;
    t->Time = t->T;
    t->start = 0;
    if (!trigger) t->running = 0;
}

// Once the time is up the trigger must go off before the next on.
void Logics_Timer_Internal_Work_MaxOn(Logics_Timer* t, bool trigger, double now) {
    if (!t->running) {
        if (trigger) {
            t->start = now;
            t->Active = 1;
            t->Time = t->T;
            t->running = 1;
        } else {
            t->Active = 0;
        }
        return;
    }
    if (!trigger) {
        t->Active = 0;
        t->Time = 0;
        t->running = 0;
        return;
    }
    if (t->start + t->T <= now) {
        t->Active = 0;
        t->Time = 0;
    } else {
        t->Time = Remaining(t, now);
    }
}

void Logics_Timer_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* t = static_cast<Logics_Timer*>(instance);
    const bool trigger = LogicsInput_IsOn(t->Enabled, true);
    // A time that is not a number would hold the running phase for ever and show NaN; it is
    // passed over and the last time stays.
    if (LogicsInput_IsWired(t->TimeIn)) {
        const double time = LogicsInput_Dec(t->TimeIn, t->T);
        if (!std::isnan(time)) t->T = time;
    }
    switch (t->Type) {
        case 1: Logics_Timer_Internal_Work_RetrigPulse(t, trigger, now); break;
        case 2:
        case 3: Logics_Timer_Internal_Work_OnDelay(t, trigger, now); break;
        case 4: Logics_Timer_Internal_Work_OffDelay(t, trigger, now); break;
        case 5: Logics_Timer_Internal_Work_MinOn(t, trigger, now); break;
        case 6: Logics_Timer_Internal_Work_MinOff(t, trigger, now); break;
        case 7: Logics_Timer_Internal_Work_MaxOn(t, trigger, now); break;
        default: break;
    }
}

void Logics_Timer_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Timer_Initialize(LogicsBlock* base, void** instance) {
    auto* t = static_cast<Logics_Timer*>(WAllocator_Calloc(1, sizeof(Logics_Timer)));
    if (!t) return -1;
    t->block = base;
    base->GetOutputPtr = Logics_Timer_GetOutputPtr;
    base->GetInputPtr = Logics_Timer_GetInputPtr;
    base->Work = Logics_Timer_Work;
    base->Dispose = Logics_Timer_Dispose;
    t->Type = 1;
    t->T = 1.0;
    LogicsBlock_GetConstant_ENUM(base, "Type", &t->Type);
    LogicsBlock_GetConstant_WLDEC(base, "Time", &t->T);
    *instance = t;
    return 0;
}
