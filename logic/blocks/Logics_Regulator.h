#pragma once
// What the two PID regulator blocks (PIDRegulator, PIDRegulatorv2) share: the damping of their
// output, which moves towards the regulator's value at a bounded rate, shown with two decimals,
// and how they take their wired tuning inputs.
#include <cmath>

#include "logic/LogicsBlock.h"

// A wired, finite input that differs from the block's value replaces it: true.
inline bool Logics_Regulator_Take(const LogicsInput& in, double& value) {
    if (!LogicsInput_IsWired(in)) return false;
    const double v = LogicsInput_Dec(in, value);
    if (!std::isfinite(v) || v == value) return false;
    value = v;
    return true;
}

// Shown values never carry NaN: it reads as 0.0.
inline double Logics_Regulator_NumberOrZero(double v) { return std::isnan(v) ? 0.0 : v; }

struct Logics_RegulatorDamping {
    double rate;   // output units per second
    double value;  // the damped value
    double last;   // engine time of the last damping step; 0: none yet
};

// One damping step at `now`: the damped value moves towards target by at most rate x the
// seconds since the last step (nothing on the first step, nor when time went backwards or the
// target is not a number); answers the damped value truncated to two decimals.
inline double Logics_RegulatorDamping_Step(Logics_RegulatorDamping* d, double target, double now) {
    const double dt = d->last != 0.0 ? now - d->last : 0.0;
    d->last = now;
    const double step = dt * d->rate;
    if (step > 0.0 && !std::isnan(target)) {
        if (target > d->value) {
            d->value = target - d->value > step ? d->value + step : target;
        } else if (target < d->value) {
            d->value = d->value - target > step ? d->value - step : target;
        }
    }
    return std::trunc(d->value * 100.0) / 100.0;
}
