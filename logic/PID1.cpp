/*
 * Computes PID steps on a record that holds all of the controller's state, so separate records do
 * not affect each other. The owner creates the record, switches it to automatic, asks
 * PID1_need_compute whether a sample is due and then calls PID1_compute, which does not check the
 * time itself.
 */
#include "logic/PID1.h"

#include <cmath>
#include <cstring>

#include "core/util/Saturate.h"
#include "core/wrintf.h"

namespace {

bool UsableGain(double g) { return std::isfinite(g) && g >= 0.0; }

}  // namespace

int PID1_create(PID1* pid, double* input, double* output, double* setpoint, double kp, double ki, double kd) {
    std::memset(pid, 0, sizeof(*pid));
    pid->input = input;
    pid->output = output;
    pid->setpoint = setpoint;
    pid->outMin = 0.0;
    pid->outMax = 100.0;
    pid->sampleTime = 1.0;
    pid->automatic = 0;
    pid->direction = 0;
    pid->lastTime = 0.0;
    PID1_direction(pid, 0);
    // Runs after the direction is set because the sign of the gains depends on it. Refused gains
    // stay at the 0 left by memset.
    PID1_tune(pid, kp, ki, kd);
    return 0;
}

// Since the last time starts at 0, a first call at now = 50 with sample time 1 answers 1 at once.
int PID1_need_compute(const PID1* pid, double now) { return now - pid->lastTime >= pid->sampleTime ? 1 : 0; }

int PID1_compute(PID1* pid, int force, double value, double now) {
    if (force == 1) {
        // Written as given, without the limits, and even in manual mode.
        if (pid->output) *pid->output = value;
        return 0;
    }
    if (!pid->automatic || !pid->input || !pid->output || !pid->setpoint) return 0;
    const double e = *pid->setpoint - *pid->input;
    const double integral = pid->integral + e * pid->sampleTime;
    // With kp 2, ki 0.5, kd 0 and a steady error of 10 at sample time 1, the first step gives 20 +
    // 5 = 25 and the second 20 + 10 = 30.
    const double u = pid->kp * e + pid->ki * integral + pid->kd * (e - pid->lastError) / pid->sampleTime;
    // Tested before anything is stored, so a refused step leaves the record and the output as they
    // were.
    if (!std::isfinite(e) || !std::isfinite(integral) || !std::isfinite(u)) return 0;
    pid->integral = integral;
    pid->lastError = e;
    pid->rawOutput = u;
    double limited = u;
    if (u > pid->outMax) {
        limited = pid->outMax;
    } else if (u < pid->outMin) {
        limited = pid->outMin;
    }
    *pid->output = limited;
    pid->lastTime = now;
    return 1;
}

void PID1_tune(PID1* pid, double kp, double ki, double kd) {
    if (!UsableGain(kp) || !UsableGain(ki) || !UsableGain(kd)) return;
    const double sign = pid->direction == 1 ? -1.0 : 1.0;
    pid->kp = sign * kp;
    pid->ki = sign * ki;
    pid->kd = sign * kd;
    // The sum is multiplied by ki at each step, so keeping it would make the output jump: a sum of
    // 20 gives 10 at ki 0.5 but 40 at ki 2.
    pid->integral = 0.0;
    pid->lastError = 0.0;
}

void PID1_setsampletime(PID1* pid, double sampleTime) {
    wrintf("PID1_setsampletime: %u", Saturate_ToUInt32(sampleTime));
    // Written as a negated comparison so that NaN is refused too.
    if (!(sampleTime > 0.0) || !std::isfinite(sampleTime)) return;
    pid->sampleTime = sampleTime;
    PID1_tune(pid, pid->kp, pid->ki, pid->kd);
}

void PID1_limits(PID1* pid, double min, double max) {
    if (!(min < max)) return;
    pid->outMin = min;
    pid->outMax = max;
    if (pid->automatic && pid->output) {
        if (*pid->output > max) {
            *pid->output = max;
        } else if (*pid->output < min) {
            *pid->output = min;
        }
    }
}

void PID1_auto(PID1* pid) { pid->automatic = 1; }

void PID1_manual(PID1* pid) { pid->automatic = 0; }

void PID1_direction(PID1* pid, int direction) {
    if (pid->automatic && direction != pid->direction) {
        // The integral is kept, so its share of the output changes sign along with the gains.
        pid->kp = -pid->kp;
        pid->ki = -pid->ki;
        pid->kd = -pid->kd;
    }
    pid->direction = direction;
}
