// The Pulser block: a pulse train on "State", on for "OnPeriod" seconds and off for "OffPeriod"
// seconds, beginning with its on phase in the first pass after it is enabled or reset.
// "TimeToOn" and "TimeToOff" count down the phase that runs (the other shows 0).
//
// Each switching time is the previous one plus the period, so late passes cause no drift; a
// period shortened while it runs takes effect at once. Periods (constants or wired inputs) are
// raised to 0.001 s when smaller. "Enabled" wired and off stops the train and clears the
// outputs; "Reset" going on restarts it. Nothing is kept across a restart.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Pulser {
    LogicsBlock* block;
    LogicsInput Enabled;
    LogicsInput Reset;
    LogicsInput OnPeriodIn;
    LogicsInput OffPeriodIn;
    uint8_t State;
    double TimeToOn;
    double TimeToOff;
    double OnPeriod;
    double OffPeriod;
    uint8_t started;
    double next;  // the next switching time; 0: none
    uint8_t resetMemory;
};

int Logics_Pulser_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 4> kInputs = {{
    {LogicsPort_BOOL, "Enabled", offsetof(Logics_Pulser, Enabled)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_Pulser, Reset)},
    {LogicsPort_DEC, "OnPeriod", offsetof(Logics_Pulser, OnPeriodIn)},
    {LogicsPort_DEC, "OffPeriod", offsetof(Logics_Pulser, OffPeriodIn)},
}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "State", offsetof(Logics_Pulser, State)},
    {LogicsPort_DEC, "TimeToOn", offsetof(Logics_Pulser, TimeToOn)},
    {LogicsPort_DEC, "TimeToOff", offsetof(Logics_Pulser, TimeToOff)},
}};

constexpr double kShortestPeriod = 0.001;

double Period(double seconds) { return seconds < kShortestPeriod ? kShortestPeriod : seconds; }

// A wired period replaces the one in use. One that is not a number would leave the switching
// time NaN, and the train would never switch again: it is passed over.
void TakePeriod(const LogicsInput& in, double* period) {
    if (!LogicsInput_IsWired(in)) return;
    const double seconds = LogicsInput_Dec(in, *period);
    if (!std::isnan(seconds)) *period = Period(seconds);
}

}  // namespace

int Logics_Pulser_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Pulser_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Pulser_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* p = static_cast<Logics_Pulser*>(instance);
    if (LogicsInput_IsWired(p->Enabled) && !LogicsInput_IsOn(p->Enabled, true)) {
        p->State = 0;
        p->TimeToOn = 0;
        p->TimeToOff = 0;
        p->started = 0;
        p->next = 0;
        p->resetMemory = 0;
        return;
    }
    if (LogicsInput_IsWired(p->Reset)) {
        if (!LogicsInput_IsOn(p->Reset, false)) {
            p->resetMemory = 0;
        } else if (!p->resetMemory) {
            // The train starts again in this same pass.
            p->State = 0;
            p->started = 0;
            p->next = 0;
            p->resetMemory = 1;
        }
    }
    TakePeriod(p->OffPeriodIn, &p->OffPeriod);
    TakePeriod(p->OnPeriodIn, &p->OnPeriod);

    const double from = p->next != 0 ? p->next : now;
    if (p->State) {
        if (!p->started || now >= p->next) {
            p->TimeToOff = 0;
            p->TimeToOn = p->OffPeriod;
            p->next = from + p->OffPeriod;
            p->State = 0;
            p->started = 1;
        } else {
            p->TimeToOn = 0;
            p->TimeToOff = p->next - now;
            if (p->TimeToOff > p->OnPeriod) {
                p->TimeToOff = p->OnPeriod;
                p->next = now + p->OnPeriod;
            }
        }
    } else {
        if (!p->started || now >= p->next) {
            p->TimeToOn = 0;
            p->TimeToOff = p->OnPeriod;
            p->next = from + p->OnPeriod;
            p->State = 1;
            p->started = 1;
        } else {
            p->TimeToOff = 0;
            p->TimeToOn = p->next - now;
            if (p->TimeToOn > p->OffPeriod) {
                p->TimeToOn = p->OffPeriod;
                p->next = now + p->OffPeriod;
            }
        }
    }
}

void Logics_Pulser_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Pulser_Initialize(LogicsBlock* base, void** instance) {
    auto* p = static_cast<Logics_Pulser*>(WAllocator_Calloc(1, sizeof(Logics_Pulser)));
    if (!p) return -1;
    p->block = base;
    base->GetOutputPtr = Logics_Pulser_GetOutputPtr;
    base->GetInputPtr = Logics_Pulser_GetInputPtr;
    base->Work = Logics_Pulser_Work;
    base->Dispose = Logics_Pulser_Dispose;
    p->OnPeriod = 1.0;
    p->OffPeriod = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "OnPeriod", &p->OnPeriod);
    LogicsBlock_GetConstant_WLDEC(base, "OffPeriod", &p->OffPeriod);
    p->OnPeriod = Period(p->OnPeriod);
    p->OffPeriod = Period(p->OffPeriod);
    *instance = p;
    return 0;
}
