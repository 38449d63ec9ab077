// The SineWave block: a sine of the engine time, Output = sin(Phase) x Amplitude + Offset, whose
// "Phase" (degrees) advances by 360 x Frequency per second. "Enable" (unwired on) off gives 0.0
// on both outputs; "Pause" on holds the wave where it is (no time accumulates); a rising edge of
// "Sync" restarts it at phase 0. Frequency, Amplitude and Offset latch as in the Math block.
//
// The first pass after creation only notes the time (rounded down to a whole second); the wave
// moves from the next pass on. A step whose phase would not be a finite number (a frequency or
// a time step of NaN or infinity) leaves the phase where it was: the phase is the block's
// memory, and a NaN in it would stay until the next sync edge, whatever came in afterwards.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_SineWave {
    LogicsBlock* block;
    LogicsInput Enable;
    LogicsInput Sync;
    LogicsInput Pause;
    LogicsInput Frequency;
    LogicsInput Amplitude;
    LogicsInput Offset;
    double Output;
    double Phase;
    double frequency;  // the latched inputs
    double amplitude;
    double offset;
    double last;     // engine time of the last computation; 0: none yet
    uint8_t synced;  // the "Sync" level seen last (for its rising edge)
};

int Logics_SineWave_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 6> kInputs = {{
    {LogicsPort_BOOL, "Enable", offsetof(Logics_SineWave, Enable)},
    {LogicsPort_BOOL, "Sync", offsetof(Logics_SineWave, Sync)},
    {LogicsPort_BOOL, "Pause", offsetof(Logics_SineWave, Pause)},
    {LogicsPort_DEC, "Frequency", offsetof(Logics_SineWave, Frequency)},
    {LogicsPort_DEC, "Amplitude", offsetof(Logics_SineWave, Amplitude)},
    {LogicsPort_DEC, "Offset", offsetof(Logics_SineWave, Offset)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_SineWave, Output)},
    {LogicsPort_DEC, "Phase", offsetof(Logics_SineWave, Phase)},
}};

}  // namespace

int Logics_SineWave_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_SineWave_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_SineWave_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* s = static_cast<Logics_SineWave*>(instance);
    if (!LogicsInput_IsOn(s->Enable, true)) {
        s->Output = 0.0;
        s->Phase = 0.0;
        return;
    }
    if (LogicsInput_IsWired(s->Sync)) {
        const bool sync = LogicsInput_IsOn(s->Sync, false);
        if (s->synced && !sync) {
            s->synced = 0;
        } else if (!s->synced && sync) {
            s->last = now;
            s->Phase = 0.0;
            s->synced = 1;
        }
    }
    if (LogicsInput_IsOn(s->Pause, false)) {
        s->last = now;
        return;
    }
    s->frequency = LogicsInput_Dec(s->Frequency, s->frequency);
    s->amplitude = LogicsInput_Dec(s->Amplitude, s->amplitude);
    s->offset = LogicsInput_Dec(s->Offset, s->offset);
    if (s->last != 0.0) {
        const double phase = std::fmod(s->Phase + 360.0 * s->frequency * (now - s->last), 360.0);
        if (std::isfinite(phase)) s->Phase = phase;
        s->Output = std::sin(s->Phase * std::numbers::pi / 180.0) * s->amplitude + s->offset;
        s->last = now;
    } else {
        s->last = std::floor(now);
    }
}

void Logics_SineWave_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_SineWave_Initialize(LogicsBlock* base, void** instance) {
    auto* s = static_cast<Logics_SineWave*>(WAllocator_Calloc(1, sizeof(Logics_SineWave)));
    if (!s) return -1;
    s->block = base;
    base->GetOutputPtr = Logics_SineWave_GetOutputPtr;
    base->GetInputPtr = Logics_SineWave_GetInputPtr;
    base->Work = Logics_SineWave_Work;
    base->Dispose = Logics_SineWave_Dispose;
    s->frequency = 1.0;
    s->amplitude = 1.0;
    s->offset = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "Frequency", &s->frequency);
    LogicsBlock_GetConstant_WLDEC(base, "Amplitude", &s->amplitude);
    LogicsBlock_GetConstant_WLDEC(base, "Offset", &s->offset);
    *instance = s;
    return 0;
}
