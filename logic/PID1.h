#pragma once
// PID1: a positional PID controller with the gains kp, ki, kd. It does not own its process
// values: its owner gives it the addresses of three doubles (input, output, setpoint); a
// computation reads the input and the setpoint and writes the output.
//
// u = kp e + ki I + kd (e - last e) / sample time, with e = setpoint - input and I the running
// sum of e x sample time; the output is u limited to min..max. There is no dead band and no
// anti-windup: the integral keeps growing while the output is held at a limit.
//
// While the direction is reverse (1) the stored gains are negated. Gains below 0 (or not finite)
// and limits with min >= max are refused and the previous values stay; so is a sample time
// that is not above 0, which would divide the derivative by zero. A step whose error or result
// is not a finite number (a sensor reading NaN) is not made, so that one bad reading cannot
// poison the integral for good.
#include <cstdint>
#include <type_traits>

struct PID1 {
    double* input;
    double* output;
    double* setpoint;
    double rawOutput;  // the last computed value before limiting
    double kp;
    double ki;
    double kd;
    double outMin;
    double outMax;
    double lastError;
    double integral;    // the running sum of error x sample time
    double lastTime;    // seconds, of the last computation
    double sampleTime;  // seconds
    uint8_t automatic;  // 0 manual, 1 automatic
    int direction;      // 0 direct, 1 reverse
};
static_assert(std::is_trivially_copyable_v<PID1>);

// Fills the record: limits 0..100, sample time 1.0, manual, direct, last time 0, then the
// direction 0 and the gains. 0.
int PID1_create(PID1* pid, double* input, double* output, double* setpoint, double kp, double ki, double kd);
// 1 when now - last time >= sample time, else 0.
int PID1_need_compute(const PID1* pid, double now);
// force 1: the output becomes value, 0 (the last time stays). Manual mode: 0. Otherwise one PID
// step at `now`: 1 (0 when the step was refused as not finite).
int PID1_compute(PID1* pid, int force, double value, double now);
// Stores the gains (negated while reverse) and clears the integral and the last error; ignored
// when any gain is below 0 or not finite.
void PID1_tune(PID1* pid, double kp, double ki, double kd);
// Logs "PID1_setsampletime: %u" (whole seconds), stores the sample time and retunes with the
// gains as stored (for a reverse controller they are negative, so nothing changes then).
void PID1_setsampletime(PID1* pid, double sampleTime);
// Stores the limits (ignored unless min < max); in automatic mode the output is brought into
// them (the integral is not touched).
void PID1_limits(PID1* pid, double min, double max);
void PID1_auto(PID1* pid);
void PID1_manual(PID1* pid);
// In automatic mode a change of direction negates the gains; the direction is stored.
void PID1_direction(PID1* pid, int direction);
