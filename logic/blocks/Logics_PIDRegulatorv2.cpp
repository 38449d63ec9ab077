// The PIDRegulatorv2 block: a PID2 controller (proportional band, integral time, dead band,
// bias, anti-windup) of "Temperature" towards the setpoint, with wired limits, a pilot input
// and a damped output.
//
// Each pass: the PID input takes the temperature and a wired "SetPoint" the setpoint; wired
// tuning inputs that differ retune (the integral is kept; a "Derivative" only when above 0), and
// wired limits that differ set new limits. "Pilot" on with "Position" wired hands the output
// over to Position (a bumpless transfer: the integral is set to reproduce it) and Output shows
// it at once, undamped; no computation is made while piloted, so the piloted output is exactly
// Position. Otherwise the PID computes when it never has, or when the error is beyond the dead
// zone and a sample time has passed. Output moves towards the PID output by at most
// abs(HighLimit - LowLimit) / Damping per second (Damping 0 or less: no damping), from a damped
// value first brought into the limits, and shows two decimals, truncated.
//
// This regulator always acts directly: "Direction" is not read.
//
// Tuning and limit inputs that are not finite numbers are not taken (they would differ from
// themselves and retune, and print the limits, on every pass).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/PID2.h"
#include "logic/blocks/Logics_Regulator.h"

struct Logics_PIDRegulatorv2 {
    LogicsBlock* block;
    LogicsInput Temperature;
    LogicsInput SetPoint;
    LogicsInput Proportional;
    LogicsInput Integral;
    LogicsInput Derivative;
    LogicsInput LowLimit;
    LogicsInput HighLimit;
    LogicsInput Pilot;
    LogicsInput Position;
    double Output;
    double Undamped;
    double Raw;
    double Error;
    uint8_t IntegralActive;
    double setPoint;  // constants (replaced by their inputs where the block has one)
    double proportional;
    double integral;
    double derivative;
    double lowLimit;
    double highLimit;
    double integrErrLimit;
    double offset;
    double sampleTime;
    double deadZone;
    double damping;
    PID2 pid;
    double pidInput;   // a copy of Temperature
    double pidOutput;  // the PID output
    uint8_t computed;  // the PID has computed at least once
    Logics_RegulatorDamping damper;
};

int Logics_PIDRegulatorv2_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 9> kInputs = {{
    {LogicsPort_DEC, "Temperature", offsetof(Logics_PIDRegulatorv2, Temperature)},
    {LogicsPort_DEC, "SetPoint", offsetof(Logics_PIDRegulatorv2, SetPoint)},
    {LogicsPort_DEC, "Proportional", offsetof(Logics_PIDRegulatorv2, Proportional)},
    {LogicsPort_DEC, "Integral", offsetof(Logics_PIDRegulatorv2, Integral)},
    {LogicsPort_DEC, "Derivative", offsetof(Logics_PIDRegulatorv2, Derivative)},
    {LogicsPort_DEC, "LowLimit", offsetof(Logics_PIDRegulatorv2, LowLimit)},
    {LogicsPort_DEC, "HighLimit", offsetof(Logics_PIDRegulatorv2, HighLimit)},
    {LogicsPort_BOOL, "Pilot", offsetof(Logics_PIDRegulatorv2, Pilot)},
    {LogicsPort_DEC, "Position", offsetof(Logics_PIDRegulatorv2, Position)},
}};
constexpr std::array<LogicsPort, 5> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_PIDRegulatorv2, Output)},
    {LogicsPort_DEC, "Undamped", offsetof(Logics_PIDRegulatorv2, Undamped)},
    {LogicsPort_DEC, "Raw", offsetof(Logics_PIDRegulatorv2, Raw)},
    {LogicsPort_DEC, "Error", offsetof(Logics_PIDRegulatorv2, Error)},
    {LogicsPort_BOOL, "IntegralActive", offsetof(Logics_PIDRegulatorv2, IntegralActive)},
}};

}  // namespace

int Logics_PIDRegulatorv2_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_PIDRegulatorv2_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_PIDRegulatorv2_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* r = static_cast<Logics_PIDRegulatorv2*>(instance);
    if (!LogicsInput_IsWired(r->Temperature)) {
        r->Output = 0.0;
        r->Error = 0.0;
    } else {
        const double temperature = LogicsInput_Dec(r->Temperature, 0.0);
        r->pidInput = temperature;
        r->setPoint = LogicsInput_Dec(r->SetPoint, r->setPoint);

        bool retune = Logics_Regulator_Take(r->Proportional, r->proportional);
        retune = Logics_Regulator_Take(r->Integral, r->integral) || retune;
        if (LogicsInput_Dec(r->Derivative, 0.0) > 0.0)
            retune = Logics_Regulator_Take(r->Derivative, r->derivative) || retune;
        bool limits = Logics_Regulator_Take(r->LowLimit, r->lowLimit);
        limits = Logics_Regulator_Take(r->HighLimit, r->highLimit) || limits;
        if (limits) {
            PID2_limits(&r->pid, r->lowLimit, r->highLimit);
            PID2_tune(&r->pid, r->proportional, r->integral, r->derivative);
        } else if (retune) {
            PID2_tune(&r->pid, r->proportional, r->integral, r->derivative);
        }

        const bool piloted = LogicsInput_IsOn(r->Pilot, false) && LogicsInput_IsWired(r->Position);
        if (piloted) {
            PID2_setOutput(&r->pid, LogicsInput_Dec(r->Position, 0.0));
        } else if (!r->computed ||
                   (std::fabs(temperature - r->setPoint) > r->deadZone && PID2_need_compute(&r->pid, now))) {
            PID2_compute(&r->pid, now);
            r->computed = 1;
        }
        r->IntegralActive = r->pid.integralActive;
        r->Undamped = r->pidOutput;

        if (piloted) {
            r->Output = r->damper.value = r->pidOutput;
        } else if (r->damping <= 0.0) {
            r->Output = r->pidOutput;
        } else {
            // The limits may have moved since the last step: damp from within them.
            if (r->damper.value < r->lowLimit) r->damper.value = r->lowLimit;
            if (r->damper.value > r->highLimit) r->damper.value = r->highLimit;
            r->Output = Logics_RegulatorDamping_Step(&r->damper, r->pidOutput, now);
        }
        r->Error = temperature - r->setPoint;
    }
    r->Output = Logics_Regulator_NumberOrZero(r->Output);
    r->Undamped = Logics_Regulator_NumberOrZero(r->Undamped);
    r->Error = Logics_Regulator_NumberOrZero(r->Error);
    r->Raw = r->pid.rawOutput;
}

void Logics_PIDRegulatorv2_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_PIDRegulatorv2_Initialize(LogicsBlock* base, void** instance) {
    auto* r = static_cast<Logics_PIDRegulatorv2*>(WAllocator_Calloc(1, sizeof(Logics_PIDRegulatorv2)));
    if (!r) return -1;
    r->block = base;
    base->GetOutputPtr = Logics_PIDRegulatorv2_GetOutputPtr;
    base->GetInputPtr = Logics_PIDRegulatorv2_GetInputPtr;
    base->Work = Logics_PIDRegulatorv2_Work;
    base->Dispose = Logics_PIDRegulatorv2_Dispose;

    r->setPoint = 20.0;
    r->proportional = 1.0;
    r->integral = 1200.0;
    r->derivative = 1.0;
    r->lowLimit = 0.0;
    r->highLimit = 100.0;
    r->integrErrLimit = 0.0;
    r->offset = 0.0;
    r->sampleTime = 1.0;
    r->deadZone = 0.0;
    r->damping = 100.0;
    LogicsBlock_GetConstant_WLDEC(base, "SetPoint", &r->setPoint);
    LogicsBlock_GetConstant_WLDEC(base, "Proportional", &r->proportional);
    LogicsBlock_GetConstant_WLDEC(base, "Integral", &r->integral);
    LogicsBlock_GetConstant_WLDEC(base, "Derivative", &r->derivative);
    if (!(r->derivative > 0.0)) r->derivative = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "LowLimit", &r->lowLimit);
    LogicsBlock_GetConstant_WLDEC(base, "HighLimit", &r->highLimit);
    LogicsBlock_GetConstant_WLDEC(base, "IntegrErrLimit", &r->integrErrLimit);
    LogicsBlock_GetConstant_WLDEC(base, "Offset", &r->offset);
    LogicsBlock_GetConstant_WLDEC(base, "SampleTime", &r->sampleTime);
    LogicsBlock_GetConstant_WLDEC(base, "DeadZone", &r->deadZone);
    LogicsBlock_GetConstant_WLDEC(base, "Damping", &r->damping);

    PID2_init(&r->pid, &r->pidInput, &r->pidOutput, &r->setPoint, r->proportional, r->integral, r->derivative,
              r->integrErrLimit, r->offset);
    PID2_limits(&r->pid, r->lowLimit, r->highLimit);
    PID2_setsampletime(&r->pid, r->sampleTime);
    r->damper.value = 0.0;
    r->damper.last = 0.0;
    r->damper.rate = (r->damping > 0.0 && r->highLimit != r->lowLimit)
                         ? std::fabs(r->highLimit - r->lowLimit) / r->damping
                         : 1.0;
    *instance = r;
    return 0;
}
