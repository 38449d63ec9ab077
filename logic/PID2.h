#pragma once
// PID2: a PID controller with a proportional band Xp, an integral time Ti, a derivative gain
// Td, a dead band, a bias and anti-windup. Like PID1 it works on three doubles of its owner
// (input, output, setpoint).
//
// A step: e = setpoint - input, K = (max - min) / Xp, P = K e, D = Td (e - last e) / sample
// time, u = P + I' + D + bias with the provisional integral I' = I + sample time x e. An u beyond
// a limit holds the output at the limit and sets the integral so that the unlimited sum equals
// it (anti-windup). Inside the limits, with Ti > 0 and abs(e) at least the dead band, the
// integral grows by the trapezoid 0.5 (e + previous e) K / Ti instead, and the integral-active
// flag is set; that sum is held within the limits too, since the output of a regulator must
// never leave them.
//
// While the direction is reverse (1) Xp, Ti and Td are stored negated (which also stops the
// trapezoid). Values below 0 (or not finite), a proportional band of 0 (K would divide by
// zero), limits with min >= max and a sample time that is not above 0 are refused and the
// previous values stay. A step or a bumpless transfer whose numbers are not finite is not made.
#include <cstdint>
#include <type_traits>

struct PID2 {
    double* input;
    double* output;
    double* setpoint;
    double rawOutput;
    double Xp;  // proportional band
    double Ti;  // integral time, seconds
    double Td;  // derivative gain
    double outMax;
    double outMin;
    double deadBand;       // an error magnitude
    double bias;           // added to the output
    double integral;       // in output units
    double previousError;  // of the trapezoid; 0 after a step inside the dead band
    double lastError;
    double lastTime;    // seconds, of the last computation; 0: none
    double sampleTime;  // seconds
    int direction;      // 0 direct, 1 reverse
    uint8_t integralActive;  // the trapezoid integral worked in the last step
};
static_assert(std::is_trivially_copyable_v<PID2>);

// Fills the record (sample time 1.0, integral and errors 0, limits 0..100, direct, last time 0,
// flag 0), then PID2_limits(0, 100), the direction 0 and the tuning. 0.
int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double Xp, double Ti, double Td,
              double deadBand, double bias);
// With no last time: takes now as the last time and answers 0. Otherwise 1 when now - last
// time >= sample time, else 0.
int PID2_need_compute(PID2* pid, double now);
// One step at `now`: 1 (0 when refused as not finite).
int PID2_compute(PID2* pid, double now);
// Bumpless transfer: the output becomes value (limited to min..max) and the integral is set to
// reproduce it; the last time becomes 0, so the next PID2_need_compute restarts the sample clock.
void PID2_setOutput(PID2* pid, double value);
// Stores Xp, Ti, Td (negated while reverse), keeping the integral.
void PID2_tune(PID2* pid, double Xp, double Ti, double Td);
// Logs "PID2_setsampletime: %u" (whole seconds), stores it and retunes with the values as stored.
void PID2_setsampletime(PID2* pid, double sampleTime);
// Prints "PID2_limits: %2.2lf - %2.2lf\r\n", then stores the limits (unless min >= max) and
// brings the output into them.
void PID2_limits(PID2* pid, double min, double max);
// A change of direction negates Xp, Ti and Td; the direction is stored.
void PID2_direction(PID2* pid, int direction);
