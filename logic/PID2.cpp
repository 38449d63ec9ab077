/*
 * Computes PID steps whose integral is held in output units, which lets limiting and manual
 * transfer solve for it directly. PID2_need_compute starts and checks the sample clock, and
 * PID2_compute makes the step and moves the clock on. PID2_setOutput shares the same term
 * calculation, so the integral it sets matches the sum a step would form from those terms.
 */
#include "logic/PID2.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/util/Saturate.h"
#include "core/wrintf.h"

namespace {

bool Usable(double v) { return std::isfinite(v) && v >= 0.0; }

struct Terms {
    double e;
    double K;
    double P;
    double D;
};

Terms TermsOf(const PID2* pid) {
    Terms t{};
    t.e = *pid->setpoint - *pid->input;
    t.K = (pid->outMax - pid->outMin) / pid->Xp;
    t.P = t.K * t.e;
    // After PID2_init the last error is 0, so the first step sees the whole error as a change: Td
    // 2, e 5 and sample time 1 give 10.
    t.D = pid->Td * (t.e - pid->lastError) / pid->sampleTime;
    return t;
}

bool Finite(const Terms& t) {
    return std::isfinite(t.e) && std::isfinite(t.K) && std::isfinite(t.P) && std::isfinite(t.D);
}

// NaN fails both comparisons and comes back unchanged, so callers that must keep it out test for
// it first.
double Limit(const PID2* pid, double v) {
    if (v > pid->outMax) return pid->outMax;
    if (v < pid->outMin) return pid->outMin;
    return v;
}

}  // namespace

int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double Xp, double Ti, double Td,
              double deadBand, double bias) {
    std::memset(pid, 0, sizeof(*pid));
    pid->input = input;
    pid->output = output;
    pid->setpoint = setpoint;
    pid->deadBand = deadBand;
    pid->bias = bias;
    pid->sampleTime = 1.0;
    pid->outMin = 0.0;
    pid->outMax = 100.0;
    pid->direction = 0;
    // A band to fall back on when the one given is refused: K must never divide by zero.
    pid->Xp = 1.0;
    // Writes to the owner's output already during creation: a value of 140 found there becomes
    // 100.
    PID2_limits(pid, 0.0, 100.0);
    PID2_direction(pid, 0);
    PID2_tune(pid, Xp, Ti, Td);
    return 0;
}

int PID2_need_compute(PID2* pid, double now) {
    // 0 marks a clock not yet started. With sample time 1, calls at 12.0, 12.5 and 13.0 answer 0,
    // 0 and 1.
    if (pid->lastTime == 0.0) {
        pid->lastTime = now;
        return 0;
    }
    return now - pid->lastTime >= pid->sampleTime ? 1 : 0;
}

int PID2_compute(PID2* pid, double now) {
    if (!pid->input || !pid->output || !pid->setpoint) return 0;
    const Terms t = TermsOf(pid);
    const double provisional = pid->integral + pid->sampleTime * t.e;
    double u = t.P + provisional + t.D + pid->bias;
    // Nothing has been stored yet, so a refused step keeps the old last time and the sample stays
    // due.
    if (!Finite(t) || !std::isfinite(provisional) || !std::isfinite(u)) return 0;
    pid->rawOutput = u;
    pid->integralActive = 0;
    if (u > pid->outMax) {
        // With P 80, provisional 50, no D or bias and a maximum of 100, u is 130 and the integral
        // becomes 20, so that 80 + 20 meets the limit exactly.
        pid->integral = provisional - (u - pid->outMax);
        pid->rawOutput = pid->outMax;
        *pid->output = pid->outMax;
    } else if (u < pid->outMin) {
        pid->integral = provisional + (pid->outMin - u);
        pid->rawOutput = pid->outMin;
        *pid->output = pid->outMin;
    } else {
        const bool outsideBand = std::fabs(t.e) >= pid->deadBand;
        // With a dead band of 0 an error of 0 counts as outside it; the last test then keeps the
        // integral as it is instead of adding half the previous error.
        if (pid->Ti > 0.0 && outsideBand && t.e != 0.0) {
            // This adds to the stored integral, not to the provisional one. With K 2, Ti 10, e 4
            // and previous error 2 it grows by 0.5 x 6 x 2 / 10 = 0.6.
            pid->integral += 0.5 * (t.e + pid->previousError) * t.K / pid->Ti;
            u = t.P + pid->integral + t.D + pid->bias;
            pid->integralActive = 1;
        } else {
            pid->integral = provisional;
        }
        if (pid->Ti > 0.0 || !outsideBand) pid->previousError = outsideBand ? t.e : 0.0;
        *pid->output = Limit(pid, u);
    }
    pid->lastError = t.e;
    pid->lastTime = now;
    return 1;
}

void PID2_setOutput(PID2* pid, double value) {
    // Only NaN is refused, because Limit brings an infinite value to one of the limits.
    if (!pid->input || !pid->output || !pid->setpoint || std::isnan(value)) return;
    const Terms t = TermsOf(pid);
    if (!Finite(t)) return;
    const double v = Limit(pid, value);
    pid->integral = v - t.P - t.D - pid->bias;
    *pid->output = t.P + pid->integral + t.D + pid->bias;
    pid->lastTime = 0.0;
}

void PID2_tune(PID2* pid, double Xp, double Ti, double Td) {
    if (!Usable(Xp) || !Usable(Ti) || !Usable(Td) || Xp == 0.0) return;
    const double sign = pid->direction == 1 ? -1.0 : 1.0;
    pid->Xp = sign * Xp;
    pid->Ti = sign * Ti;
    pid->Td = sign * Td;
}

void PID2_setsampletime(PID2* pid, double sampleTime) {
    wrintf("PID2_setsampletime: %u", Saturate_ToUInt32(sampleTime));
    if (!(sampleTime > 0.0) || !std::isfinite(sampleTime)) return;
    pid->sampleTime = sampleTime;
    PID2_tune(pid, pid->Xp, pid->Ti, pid->Td);
}

void PID2_limits(PID2* pid, double min, double max) {
    std::printf("PID2_limits: %2.2lf - %2.2lf\r\n", min, max);
    if (!(min < max)) return;
    pid->outMin = min;
    pid->outMax = max;
    if (pid->output) *pid->output = Limit(pid, *pid->output);
}

void PID2_direction(PID2* pid, int direction) {
    // The comparison keeps a repeated call from negating twice. A change turns K around: Xp 50
    // over 0..100 gives K 2, and Xp -50 gives -2.
    if (direction != pid->direction) {
        pid->Xp = -pid->Xp;
        pid->Ti = -pid->Ti;
        pid->Td = -pid->Td;
    }
    pid->direction = direction;
}
