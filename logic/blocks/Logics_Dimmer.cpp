// Dimmer: a light level ("Output") worked by one push button and a set of commands.
//
// Push button ("Push"): a short press switches the light on (to the last level, at least
// MinValue) or off once the click window (half the hold time "Delay") has passed; a press
// within the click window reverses the fade direction for that press; a long press (held past
// "Delay") fades in the current direction over "Speed" seconds for the whole MinValue..MaxValue
// span, waits "Delay" at either end (the "Delay" output counts down the running wait) and fades
// back.
//
// Commands, taken in this order each pass (a later one wins): "Toogle" (rising edge: off, or
// back to the last level), "Up" and "Down" (fade while on), "SetMax", "SetMin", "SetLast" and
// "SetOff" (while on), and with "Input" wired "SetInput" (rising edge: take the input),
// "HoldInput" (while on: follow the input) and "TempInput" (while on: the input; afterwards the
// level from before). The level is then OffValue or within MinValue..MaxValue; "Active", "AtMax"
// and "AtMin" tell where it is. Wired "MaxValue", "MinValue" and "Speed" replace the constants.
//
// A "Speed" that is not above 0 fades in no time (a fade step reaches its end at once) instead of
// dividing by zero; a wired MaxValue, MinValue or Speed that is not a finite number leaves the constant
// in force.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Dimmer {
    LogicsBlock* block;
    LogicsInput Push;
    LogicsInput Toogle;
    LogicsInput Up;
    LogicsInput Down;
    LogicsInput SetMax;
    LogicsInput SetMin;
    LogicsInput SetLast;
    LogicsInput SetOff;
    LogicsInput SetInput;
    LogicsInput HoldInput;
    LogicsInput TempInput;
    LogicsInput Input;
    LogicsInput MaxValueIn;
    LogicsInput MinValueIn;
    LogicsInput SpeedIn;
    double Output;
    uint8_t Active;
    uint8_t AtMax;
    uint8_t AtMin;
    double Delay;  // the "Delay" output: seconds left of the running push-button wait
    // Constants.
    double cMaxValue;
    double cMinValue;
    double cOffValue;
    double cSpeed;
    double cDelay;
    // The working parameters of this pass.
    double maxValue;
    double minValue;
    double offValue;
    double speed;
    double delay;
    bool fadeDown;        // the push button's fade direction
    double lastLevel;     // the level a switch-on returns to
    double pressDeadline; // end of the hold time of the running press; 0: no press
    double clickEnd;      // end of the click window; 0: none open
    double limitWaitEnd;  // end of the wait at a fade limit; 0: none
    double lastFadeStep;  // engine time of the last fade step; 0: the next step only takes the time
    bool toogleMem;
    bool upMem;
    bool downMem;
    bool setInputMem;
    bool tempActive;
};

int Logics_Dimmer_Initialize(LogicsBlock* base, void** instance);
void Logics_Dimmer_Fade(Logics_Dimmer* dimmer, bool down, double now);
void Logics_Dimmer_WorkPush(Logics_Dimmer* dimmer, double now);
void Logics_Dimmer_WorkToggle(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkUp(Logics_Dimmer* dimmer, double now);
void Logics_Dimmer_WorkDown(Logics_Dimmer* dimmer, double now);
void Logics_Dimmer_WorkSetMax(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkSetMin(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkSetLast(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkSetOff(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkSetInput(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkHoldInput(Logics_Dimmer* dimmer);
void Logics_Dimmer_WorkTempInput(Logics_Dimmer* dimmer);

namespace {

constexpr std::array<LogicsPort, 15> kInputs = {{
    {LogicsPort_BOOL, "Push", offsetof(Logics_Dimmer, Push)},
    {LogicsPort_BOOL, "Toogle", offsetof(Logics_Dimmer, Toogle)},
    {LogicsPort_BOOL, "Up", offsetof(Logics_Dimmer, Up)},
    {LogicsPort_BOOL, "Down", offsetof(Logics_Dimmer, Down)},
    {LogicsPort_BOOL, "SetMax", offsetof(Logics_Dimmer, SetMax)},
    {LogicsPort_BOOL, "SetMin", offsetof(Logics_Dimmer, SetMin)},
    {LogicsPort_BOOL, "SetLast", offsetof(Logics_Dimmer, SetLast)},
    {LogicsPort_BOOL, "SetOff", offsetof(Logics_Dimmer, SetOff)},
    {LogicsPort_BOOL, "SetInput", offsetof(Logics_Dimmer, SetInput)},
    {LogicsPort_BOOL, "HoldInput", offsetof(Logics_Dimmer, HoldInput)},
    {LogicsPort_BOOL, "TempInput", offsetof(Logics_Dimmer, TempInput)},
    {LogicsPort_DEC, "Input", offsetof(Logics_Dimmer, Input)},
    {LogicsPort_DEC, "MaxValue", offsetof(Logics_Dimmer, MaxValueIn)},
    {LogicsPort_DEC, "MinValue", offsetof(Logics_Dimmer, MinValueIn)},
    {LogicsPort_DEC, "Speed", offsetof(Logics_Dimmer, SpeedIn)},
}};
constexpr std::array<LogicsPort, 5> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_Dimmer, Output)},
    {LogicsPort_BOOL, "Active", offsetof(Logics_Dimmer, Active)},
    {LogicsPort_BOOL, "AtMax", offsetof(Logics_Dimmer, AtMax)},
    {LogicsPort_BOOL, "AtMin", offsetof(Logics_Dimmer, AtMin)},
    {LogicsPort_DEC, "Delay", offsetof(Logics_Dimmer, Delay)},
}};

bool On(const LogicsInput& in) { return LogicsInput_IsOn(in, false); }

void TakeParameter(const LogicsInput& in, double* value) {
    if (!LogicsInput_IsWired(in)) return;
    const double v = LogicsInput_Dec(in, *value);
    if (std::isfinite(v)) *value = v;
}

// Off when on, else back to the last level (a short press once its window passed, "Toogle").
void ToggleLevel(Logics_Dimmer* d) {
    if (d->Output > d->offValue) {
        d->lastLevel = d->Output;
        d->Output = d->offValue;
    } else {
        d->Output = d->lastLevel;
    }
}

}  // namespace

void Logics_Dimmer_Fade(Logics_Dimmer* d, bool down, double now) {
    if (d->lastFadeStep > 0.0) {
        if (d->speed > 0.0) {
            const double step = (d->maxValue - d->minValue) / d->speed * (now - d->lastFadeStep);
            d->Output += down ? -step : step;
        } else {
            d->Output = down ? d->minValue : d->maxValue;
        }
    }
    d->lastFadeStep = now;
}

void Logics_Dimmer_WorkPush(Logics_Dimmer* d, double now) {
    if (!LogicsInput_IsWired(d->Push)) return;
    if (On(d->Push)) {
        if (d->clickEnd > 0.0) {
            d->clickEnd = 0.0;
            d->fadeDown = !d->fadeDown;
        }
        if (d->pressDeadline == 0.0) {
            d->pressDeadline = now + d->delay;
            d->limitWaitEnd = 0.0;
            d->lastFadeStep = 0.0;
            return;
        }
        if (now < d->pressDeadline) {
            d->Delay = d->pressDeadline - now;
            return;
        }
        d->Delay = 0.0;
        const bool atLimit = d->fadeDown ? d->Output <= d->minValue : d->Output >= d->maxValue;
        if (!atLimit) {
            Logics_Dimmer_Fade(d, d->fadeDown, now);
            d->limitWaitEnd = 0.0;
            return;
        }
        if (d->limitWaitEnd == 0.0) d->limitWaitEnd = now + d->delay;
        if (now < d->limitWaitEnd) {
            d->Delay = d->limitWaitEnd - now;
            return;
        }
        d->fadeDown = !d->fadeDown;
        d->lastFadeStep = 0.0;
        d->limitWaitEnd = 0.0;
        return;
    }
    if (d->clickEnd == 0.0) {
        if (d->pressDeadline > 0.0 && now < d->pressDeadline) d->clickEnd = now + d->delay * 0.5;
        d->Delay = 0.0;
        d->pressDeadline = 0.0;
        return;
    }
    if (now < d->clickEnd) {
        d->Delay = d->clickEnd - now;
        return;
    }
    d->clickEnd = 0.0;
    d->Delay = 0.0;
    ToggleLevel(d);
    d->pressDeadline = 0.0;
}

void Logics_Dimmer_WorkToggle(Logics_Dimmer* d) {
    const bool on = On(d->Toogle);
    if (on && !d->toogleMem) ToggleLevel(d);
    d->toogleMem = on;
}

void Logics_Dimmer_WorkUp(Logics_Dimmer* d, double now) {
    const bool on = On(d->Up);
    if (on && !d->upMem) d->lastFadeStep = 0.0;
    if (on) Logics_Dimmer_Fade(d, false, now);
    d->upMem = on;
}

void Logics_Dimmer_WorkDown(Logics_Dimmer* d, double now) {
    const bool on = On(d->Down);
    if (on && !d->downMem) d->lastFadeStep = 0.0;
    if (on) Logics_Dimmer_Fade(d, true, now);
    d->downMem = on;
}

void Logics_Dimmer_WorkSetMax(Logics_Dimmer* d) {
    if (On(d->SetMax)) d->Output = d->maxValue;
}

void Logics_Dimmer_WorkSetMin(Logics_Dimmer* d) {
    if (On(d->SetMin)) d->Output = d->minValue;
}

void Logics_Dimmer_WorkSetLast(Logics_Dimmer* d) {
    if (On(d->SetLast)) d->Output = d->lastLevel;
}

void Logics_Dimmer_WorkSetOff(Logics_Dimmer* d) {
    if (On(d->SetOff)) d->Output = d->offValue;
}

void Logics_Dimmer_WorkSetInput(Logics_Dimmer* d) {
    if (!LogicsInput_IsWired(d->Input)) return;
    const bool on = On(d->SetInput);
    if (on && !d->setInputMem) d->Output = LogicsInput_Dec(d->Input, 0.0);
    d->setInputMem = on;
}

void Logics_Dimmer_WorkHoldInput(Logics_Dimmer* d) {
    if (LogicsInput_IsWired(d->Input) && On(d->HoldInput)) d->Output = LogicsInput_Dec(d->Input, 0.0);
}

void Logics_Dimmer_WorkTempInput(Logics_Dimmer* d) {
    if (!LogicsInput_IsWired(d->Input)) return;
    const bool on = On(d->TempInput);
    if (on && !d->tempActive) {
        d->lastLevel = d->Output;
        d->Output = LogicsInput_Dec(d->Input, 0.0);
    } else if (!on && d->tempActive) {
        d->Output = d->lastLevel;
    }
    d->tempActive = on;
}

int Logics_Dimmer_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Dimmer_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Dimmer_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* d = static_cast<Logics_Dimmer*>(instance);
    d->maxValue = d->cMaxValue;
    d->minValue = d->cMinValue;
    d->offValue = d->cOffValue;
    d->speed = d->cSpeed;
    d->delay = d->cDelay;
    if (d->cMinValue > d->lastLevel) d->lastLevel = d->cMinValue;
    TakeParameter(d->MaxValueIn, &d->maxValue);
    TakeParameter(d->MinValueIn, &d->minValue);
    TakeParameter(d->SpeedIn, &d->speed);
    if (d->offValue > d->minValue) d->minValue = d->offValue;
    if (d->maxValue < d->minValue) d->maxValue = d->minValue;

    Logics_Dimmer_WorkPush(d, now);
    Logics_Dimmer_WorkToggle(d);
    Logics_Dimmer_WorkUp(d, now);
    Logics_Dimmer_WorkDown(d, now);
    Logics_Dimmer_WorkSetMax(d);
    Logics_Dimmer_WorkSetMin(d);
    Logics_Dimmer_WorkSetLast(d);
    Logics_Dimmer_WorkSetOff(d);
    Logics_Dimmer_WorkSetInput(d);
    Logics_Dimmer_WorkHoldInput(d);
    Logics_Dimmer_WorkTempInput(d);

    if (std::isnan(d->Output)) d->Output = 0.0;
    if (d->Output > d->maxValue) {
        d->Output = d->maxValue;
    } else if (d->Output < d->offValue) {
        d->Output = d->offValue;
    } else if (d->Output != d->offValue && d->Output < d->minValue) {
        d->Output = d->minValue;
    }
    d->AtMax = d->Output == d->maxValue ? 1 : 0;
    d->AtMin = d->Output == d->minValue ? 1 : 0;
    d->Active = d->Output != d->offValue ? 1 : 0;
}

void Logics_Dimmer_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Dimmer_Initialize(LogicsBlock* base, void** instance) {
    auto* d = static_cast<Logics_Dimmer*>(WAllocator_Calloc(1, sizeof(Logics_Dimmer)));
    if (!d) return -1;
    d->block = base;
    base->GetOutputPtr = Logics_Dimmer_GetOutputPtr;
    base->GetInputPtr = Logics_Dimmer_GetInputPtr;
    base->Work = Logics_Dimmer_Work;
    base->Dispose = Logics_Dimmer_Dispose;
    d->cMaxValue = 100.0;
    d->cMinValue = 10.0;
    d->cOffValue = 0.0;
    d->cSpeed = 5.0;
    d->cDelay = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "MaxValue", &d->cMaxValue);
    LogicsBlock_GetConstant_WLDEC(base, "MinValue", &d->cMinValue);
    LogicsBlock_GetConstant_WLDEC(base, "OffValue", &d->cOffValue);
    LogicsBlock_GetConstant_WLDEC(base, "Speed", &d->cSpeed);
    LogicsBlock_GetConstant_WLDEC(base, "Delay", &d->cDelay);
    if (d->cDelay < 0.0) d->cDelay = 0.0;
    d->fadeDown = true;
    *instance = d;
    return 0;
}
