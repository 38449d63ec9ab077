// The PIDRegulator block: a PID1 controller of "Temperature" towards the setpoint, with a dead
// zone, a lock, reverse action and a damped output.
//
// Each pass: the PID input takes the temperature and a wired "SetPoint" the setpoint. Wired gain
// inputs that differ retune (clearing the integral) and skip the computation of that pass, as
// does a change of "Reverse". Otherwise the PID computes when it never has, or when the error is
// beyond the dead zone and a sample time has passed; "Lock" on then forces the output to
// LockValue. Undamped follows the PID output, a saturated one (0 or less, 100 or more) at most
// once a second; Output moves towards Undamped by at most abs(Max - Min) / Damping per second
// (Damping 0 or less: no damping) and shows two decimals, truncated. Outputs that are not
// numbers become 0 at the end of the pass.
//
// A gain input that is not a finite number is not taken: it would differ from itself on every
// pass and so retune (and hold the regulator still) for as long as it lasts.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/PID1.h"
#include "logic/blocks/Logics_Regulator.h"

struct Logics_PIDRegulator {
    LogicsBlock* block;
    LogicsInput Temperature;
    LogicsInput SetPoint;
    LogicsInput Proportional;
    LogicsInput Integral;
    LogicsInput Derivative;
    LogicsInput Lock;
    LogicsInput Reverse;
    double Output;
    double Undamped;
    double Raw;
    double Error;
    double setPoint;  // constants (the setpoint and the gains replaced by their inputs)
    double proportional;
    double integral;
    double derivative;
    double min;
    double max;
    double sampleTime;
    double deadZone;
    double lockValue;
    double damping;
    uint32_t direction;
    PID1 pid;
    double pidInput;   // a copy of Temperature
    double pidOutput;  // the PID output
    int directionInForce;
    uint8_t computed;  // the PID has computed at least once
    double holdTime;   // Undamped waits until then after a saturated output; 0: no wait
    Logics_RegulatorDamping damper;
};

int Logics_PIDRegulator_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 7> kInputs = {{
    {LogicsPort_DEC, "Temperature", offsetof(Logics_PIDRegulator, Temperature)},
    {LogicsPort_DEC, "SetPoint", offsetof(Logics_PIDRegulator, SetPoint)},
    {LogicsPort_DEC, "Proportional", offsetof(Logics_PIDRegulator, Proportional)},
    {LogicsPort_DEC, "Integral", offsetof(Logics_PIDRegulator, Integral)},
    {LogicsPort_DEC, "Derivative", offsetof(Logics_PIDRegulator, Derivative)},
    {LogicsPort_BOOL, "Lock", offsetof(Logics_PIDRegulator, Lock)},
    {LogicsPort_BOOL, "Reverse", offsetof(Logics_PIDRegulator, Reverse)},
}};
constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_PIDRegulator, Output)},
    {LogicsPort_DEC, "Undamped", offsetof(Logics_PIDRegulator, Undamped)},
    {LogicsPort_DEC, "Raw", offsetof(Logics_PIDRegulator, Raw)},
    {LogicsPort_DEC, "Error", offsetof(Logics_PIDRegulator, Error)},
}};

}  // namespace

int Logics_PIDRegulator_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_PIDRegulator_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_PIDRegulator_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* r = static_cast<Logics_PIDRegulator*>(instance);
    if (!LogicsInput_IsWired(r->Temperature)) {
        r->Output = 0.0;
        r->Error = 0.0;
    } else {
        const double temperature = LogicsInput_Dec(r->Temperature, 0.0);
        r->pidInput = temperature;
        r->setPoint = LogicsInput_Dec(r->SetPoint, r->setPoint);

        bool retune = Logics_Regulator_Take(r->Proportional, r->proportional);
        retune = Logics_Regulator_Take(r->Integral, r->integral) || retune;
        retune = Logics_Regulator_Take(r->Derivative, r->derivative) || retune;

        const uint8_t reverse = LogicsInput_Byte(r->Reverse, 0xFF);
        if ((reverse == 0 || reverse == 1) && reverse != r->directionInForce) {
            r->directionInForce = reverse;
            PID1_direction(&r->pid, reverse);
            PID1_tune(&r->pid, r->proportional, r->integral, r->derivative);
        } else if (retune) {
            PID1_tune(&r->pid, r->proportional, r->integral, r->derivative);
        } else {
            if (!r->computed ||
                (std::fabs(temperature - r->setPoint) > r->deadZone && PID1_need_compute(&r->pid, now))) {
                PID1_compute(&r->pid, LogicsInput_IsOn(r->Lock, false) ? 1 : 0, r->lockValue, now);
                r->computed = 1;
            }
            if (r->holdTime == 0.0 || r->holdTime <= now) {
                r->Undamped = r->pidOutput;
                r->holdTime = (r->pidOutput <= 0.0 || r->pidOutput >= 100.0) ? now + 1.0 : 0.0;
            }
        }

        if (r->damping <= 0.0) {
            r->Output = r->Undamped;
        } else {
            r->Output = Logics_RegulatorDamping_Step(&r->damper, r->Undamped, now);
        }
        r->Error = temperature - r->setPoint;
    }
    r->Output = Logics_Regulator_NumberOrZero(r->Output);
    r->Undamped = Logics_Regulator_NumberOrZero(r->Undamped);
    r->Error = Logics_Regulator_NumberOrZero(r->Error);
    r->Raw = r->pid.rawOutput;
}

void Logics_PIDRegulator_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_PIDRegulator_Initialize(LogicsBlock* base, void** instance) {
    auto* r = static_cast<Logics_PIDRegulator*>(WAllocator_Calloc(1, sizeof(Logics_PIDRegulator)));
    if (!r) return -1;
    r->block = base;
    base->GetOutputPtr = Logics_PIDRegulator_GetOutputPtr;
    base->GetInputPtr = Logics_PIDRegulator_GetInputPtr;
    base->Work = Logics_PIDRegulator_Work;
    base->Dispose = Logics_PIDRegulator_Dispose;

    r->setPoint = 20.0;
    r->proportional = 1.0;
    r->integral = 1200.0;
    r->derivative = 1.0;
    r->min = 0.0;
    r->max = 100.0;
    r->sampleTime = 0.1;
    r->deadZone = 0.1;
    r->lockValue = 0.0;
    r->damping = 100.0;
    r->direction = 0;
    LogicsBlock_GetConstant_WLDEC(base, "SetPoint", &r->setPoint);
    LogicsBlock_GetConstant_WLDEC(base, "Proportional", &r->proportional);
    LogicsBlock_GetConstant_WLDEC(base, "Integral", &r->integral);
    LogicsBlock_GetConstant_WLDEC(base, "Derivative", &r->derivative);
    LogicsBlock_GetConstant_WLDEC(base, "Min", &r->min);
    LogicsBlock_GetConstant_WLDEC(base, "Max", &r->max);
    LogicsBlock_GetConstant_WLDEC(base, "SampleTime", &r->sampleTime);
    LogicsBlock_GetConstant_WLDEC(base, "DeadZone", &r->deadZone);
    LogicsBlock_GetConstant_WLDEC(base, "LockValue", &r->lockValue);
    LogicsBlock_GetConstant_WLDEC(base, "Damping", &r->damping);
    LogicsBlock_GetConstant_ENUM(base, "Direction", &r->direction);

    if (r->damping > 0.0) {
        r->damper.rate = r->max == r->min ? 1.0 : std::fabs(r->max - r->min) / r->damping;
        r->damper.value = 0.0;
        r->damper.last = 0.0;
    }
    PID1_create(&r->pid, &r->pidInput, &r->pidOutput, &r->setPoint, r->proportional, r->integral, r->derivative);
    PID1_limits(&r->pid, r->min, r->max);
    PID1_setsampletime(&r->pid, r->sampleTime);
    PID1_auto(&r->pid);
    r->directionInForce = 0;
    if (r->direction == 1) {
        PID1_direction(&r->pid, 1);
        r->directionInForce = 1;
    }
    *instance = r;
    return 0;
}
