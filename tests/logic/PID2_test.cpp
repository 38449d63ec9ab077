// PID2, the PID controller with a proportional band, integral time, dead band, bias and
// anti-windup: the gain of the band, the anti-windup at both limits, the trapezoid integral and
// the dead band over a series of steps, the bumpless transfer, the sample clock, refused tuning,
// limits and sample times, and readings that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "logic/PID2.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::SilenceStdout;

namespace {

// The setpoint is 0, so that an error e is exactly the input -e.
struct Loop {
    double input = 0.0;
    double output = 0.0;
    double setpoint = 0.0;
    PID2 pid{};

    Loop(double Xp, double Ti, double Td, double deadBand = 0.0, double bias = 0.0) {
        SilenceStdout quiet;  // the limits line
        EXPECT_EQ(PID2_init(&pid, &input, &output, &setpoint, Xp, Ti, Td, deadBand, bias), 0);
    }
    // One step with the error e (setpoint - input).
    int Step(double e, double now) {
        input = setpoint - e;
        return PID2_compute(&pid, now);
    }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(PID2, InitSetsItsDefaultsAndPrintsItsLimits) {
    double in = 0, out = 0, sp = 0;
    PID2 pid;
    std::memset(&pid, 0x5A, sizeof(pid));
    CaptureStdout capture;
    ASSERT_EQ(PID2_init(&pid, &in, &out, &sp, 50.0, 600.0, 2.0, 0.5, 3.0), 0);
    EXPECT_EQ(capture.Stop(), "PID2_limits: 0.00 - 100.00\r\n");
    EXPECT_EQ(pid.Xp, 50.0);
    EXPECT_EQ(pid.Ti, 600.0);
    EXPECT_EQ(pid.Td, 2.0);
    EXPECT_EQ(pid.deadBand, 0.5);
    EXPECT_EQ(pid.bias, 3.0);
    EXPECT_EQ(pid.outMin, 0.0);
    EXPECT_EQ(pid.outMax, 100.0);
    EXPECT_EQ(pid.sampleTime, 1.0);
    EXPECT_EQ(pid.integral, 0.0);
    EXPECT_EQ(pid.previousError, 0.0);
    EXPECT_EQ(pid.lastError, 0.0);
    EXPECT_EQ(pid.lastTime, 0.0);
    EXPECT_EQ(pid.direction, 0);
    EXPECT_EQ(pid.integralActive, 0);
}

TEST(PID2, TheProportionalBandSetsTheGainOverTheOutputSpan) {
    // Ti 0 keeps the plain integral (error x sample time), so the first step gives P + e.
    const struct {
        double Xp, min, max, e;
        double output, integral;
    } cases[] = {
        {50, 0, 100, 3, 9, 3},    // K = 2: P = 6
        {100, 0, 100, 3, 6, 3},   // K = 1
        {25, 0, 100, 3, 15, 3},   // K = 4
        {50, 0, 100, -1, 0, 2},   // P = -2, I' = -1: below the minimum, the integral makes it 0
        {50, 10, 60, 3, 10, 7},   // K = 1: 3 + 3 = 6 is below 10: the integral makes up the rest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Xp " << c.Xp << " limits " << c.min << ".." << c.max << " e " << c.e);
        Loop loop(c.Xp, 0.0, 0.0);
        {
            SilenceStdout quiet;
            PID2_limits(&loop.pid, c.min, c.max);
        }
        ASSERT_EQ(loop.Step(c.e, 1.0), 1);
        EXPECT_DOUBLE_EQ(loop.output, c.output);
        EXPECT_DOUBLE_EQ(loop.pid.integral, c.integral);
        EXPECT_EQ(loop.pid.integralActive, 0);
        EXPECT_EQ(loop.pid.lastError, c.e);
        EXPECT_EQ(loop.pid.lastTime, 1.0);
    }
}

TEST(PID2, AntiWindupSetsTheIntegralSoThatTheUnlimitedSumIsTheLimit) {
    const struct {
        const char* what;
        double Xp, Td, bias, e;
        double limit;
    } cases[] = {
        {"above the maximum", 10, 0, 0, 15, 100},
        {"above the maximum with a derivative", 10, 2, 0, 15, 100},
        {"above the maximum with a bias", 10, 0, 5, 15, 100},
        {"below the minimum", 10, 0, 0, -15, 0},
        {"below the minimum with a derivative and a bias", 10, 1, 7, -20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop(c.Xp, 1200.0, c.Td, 0.0, c.bias);
        ASSERT_EQ(loop.Step(c.e, 1.0), 1);
        const double P = 10.0 * c.e;  // K = 100 / 10
        const double D = c.Td * c.e;  // from a last error of 0, sample time 1
        EXPECT_DOUBLE_EQ(loop.output, c.limit);
        EXPECT_DOUBLE_EQ(loop.pid.rawOutput, c.limit);
        EXPECT_DOUBLE_EQ(loop.pid.integral, c.limit - P - D - c.bias);
        EXPECT_DOUBLE_EQ(P + loop.pid.integral + D + c.bias, c.limit);
    }
    // Once the error is gone the output comes off the limit at once: the integral did not wind up.
    Loop loop(10.0, 0.0, 0.0);
    ASSERT_EQ(loop.Step(15, 1.0), 1);
    ASSERT_EQ(loop.Step(15, 2.0), 1);
    ASSERT_EQ(loop.Step(10, 3.0), 1);  // P = 100 and an integral of -50 + 10
    EXPECT_DOUBLE_EQ(loop.output, 60.0);
}

TEST(PID2, InsideTheLimitsTheTrapezoidIntegratesOutsideTheDeadBand) {
    // Xp 50 (K 2), Ti 100, dead band 0.5, sample time 1. Each step: the error, then the integral,
    // the previous error, the output and the flag after it.
    const struct {
        double e;
        double integral, previous, output;
        int active;
    } steps[] = {
        {3, 0.03, 3, 6.03, 1},             // 0.5 (3 + 0) 2 / 100
        {1, 0.07, 1, 2.07, 1},             // + 0.5 (1 + 3) 2 / 100
        {0.2, 0.27, 0, 0.67, 0},           // in the dead band: + 0.2 x sample time, previous error 0
        {-0.05, 0.22, 0, 0.12, 0},         // still inside: -0.05
        {0.6, 0.226, 0.6, 1.426, 1},       // 0.5 (0.6 + 0) 2 / 100
    };
    Loop loop(50.0, 100.0, 0.0, 0.5);
    double now = 1.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.e);
        ASSERT_EQ(loop.Step(s.e, now), 1);
        now += 1.0;
        EXPECT_NEAR(loop.pid.integral, s.integral, 1e-12);
        EXPECT_EQ(loop.pid.previousError, s.previous);
        EXPECT_NEAR(loop.output, s.output, 1e-12);
        EXPECT_EQ(loop.pid.integralActive, s.active);
    }
}

TEST(PID2, ADeadBandErrorAddsSampleTimeTimesErrorAndClearsThePreviousError) {
    for (double sample : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(sample);
        Loop loop(50.0, 1200.0, 0.0, 0.5);
        {
            SilenceStdout quiet;
            PID2_setsampletime(&loop.pid, sample);
        }
        ASSERT_EQ(loop.Step(1.0, 1.0), 1);  // outside: the trapezoid, previous error 1
        ASSERT_EQ(loop.pid.previousError, 1.0);
        const double before = loop.pid.integral;
        ASSERT_EQ(loop.Step(0.2, 2.0), 1);
        EXPECT_DOUBLE_EQ(loop.pid.integral, before + sample * 0.2);
        EXPECT_EQ(loop.pid.previousError, 0.0);
        EXPECT_EQ(loop.pid.integralActive, 0);
    }
}

TEST(PID2, TheTrapezoidSumIsHeldWithinTheLimits) {
    // A provisional sum just inside the maximum, whose trapezoid step (smaller than error x
    // sample time) would end above it: the output stays at the maximum.
    Loop loop(50.0, 100.0, 0.0);
    loop.input = loop.setpoint + 1.25;  // e = -1.25, P = -2.5
    PID2_setOutput(&loop.pid, 100.0);   // integral 102.5
    ASSERT_DOUBLE_EQ(loop.pid.integral, 102.5);
    ASSERT_EQ(loop.Step(-1.0, 1.0), 1);  // I' = 101.5, u = 99.5; trapezoid: 102.49, u = 100.49
    EXPECT_EQ(loop.pid.integralActive, 1);
    EXPECT_DOUBLE_EQ(loop.pid.integral, 102.49);
    EXPECT_EQ(loop.output, 100.0);
    EXPECT_DOUBLE_EQ(loop.pid.rawOutput, 99.5);
}

TEST(PID2, SetOutputIsABumplessTransferWithinTheLimits) {
    const struct {
        double value, output;
    } cases[] = {{150, 100}, {40, 40}, {-5, 0}, {0, 0}, {100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Loop loop(50.0, 1200.0, 2.0, 0.0, 4.0);
        ASSERT_EQ(loop.Step(1.0, 1.0), 1);  // last error 1
        loop.input = loop.setpoint - 3.0;   // e = 3: P = 6, D = 2 (3 - 1) = 4
        PID2_setOutput(&loop.pid, c.value);
        EXPECT_EQ(loop.output, c.output);
        EXPECT_DOUBLE_EQ(loop.pid.integral, c.output - 6.0 - 4.0 - 4.0);
        EXPECT_EQ(loop.pid.lastTime, 0.0);
        // The sample clock restarts: the first need_compute only takes the time.
        EXPECT_EQ(PID2_need_compute(&loop.pid, 50.0), 0);
        EXPECT_EQ(loop.pid.lastTime, 50.0);
        EXPECT_EQ(PID2_need_compute(&loop.pid, 50.5), 0);
        EXPECT_EQ(PID2_need_compute(&loop.pid, 51.0), 1);
    }
    // A value that is not a number changes nothing.
    Loop loop(50.0, 1200.0, 0.0);
    PID2_setOutput(&loop.pid, 30.0);
    const double integral = loop.pid.integral;
    PID2_setOutput(&loop.pid, kNaN);
    EXPECT_EQ(loop.output, 30.0);
    EXPECT_EQ(loop.pid.integral, integral);
}

TEST(PID2, TuningKeepsTheIntegralAndRefusesNegativeZeroBandAndNonNumbers) {
    Loop loop(50.0, 100.0, 1.0);
    ASSERT_EQ(loop.Step(2.0, 1.0), 1);
    const double integral = loop.pid.integral;
    PID2_tune(&loop.pid, 25.0, 300.0, 0.5);
    EXPECT_EQ(loop.pid.Xp, 25.0);
    EXPECT_EQ(loop.pid.Ti, 300.0);
    EXPECT_EQ(loop.pid.Td, 0.5);
    EXPECT_EQ(loop.pid.integral, integral);
    PID2_tune(&loop.pid, 25.0, 0.0, 0.0);
    EXPECT_EQ(loop.pid.Ti, 0.0) << "no integral time is allowed";
    const double refused[][3] = {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}, {0, 1, 1}, {kNaN, 1, 1}, {1, kInf, 1}};
    for (const auto& t : refused) {
        PID2_tune(&loop.pid, t[0], t[1], t[2]);
        EXPECT_EQ(loop.pid.Xp, 25.0);
        EXPECT_EQ(loop.pid.Ti, 0.0);
        EXPECT_EQ(loop.pid.Td, 0.0);
    }
    // A band of 0 from the start leaves the band of 1.0 rather than a division by zero.
    Loop zero(0.0, 100.0, 0.0);
    EXPECT_EQ(zero.pid.Xp, 1.0);
    ASSERT_EQ(zero.Step(0.25, 1.0), 1);
    EXPECT_TRUE(std::isfinite(zero.output));
}

TEST(PID2, ReverseNegatesTheTuningAndStopsTheTrapezoid) {
    Loop loop(50.0, 100.0, 1.0);
    PID2_direction(&loop.pid, 1);
    EXPECT_EQ(loop.pid.Xp, -50.0);
    EXPECT_EQ(loop.pid.Ti, -100.0);
    EXPECT_EQ(loop.pid.Td, -1.0);
    PID2_direction(&loop.pid, 1);
    EXPECT_EQ(loop.pid.Xp, -50.0);
    // Above the setpoint a reverse controller opens: e = -3, K = -2, P = 6, D = 3, I' = -3.
    ASSERT_EQ(loop.Step(-3.0, 1.0), 1);
    EXPECT_DOUBLE_EQ(loop.output, 6.0);
    EXPECT_EQ(loop.pid.integralActive, 0);
    EXPECT_DOUBLE_EQ(loop.pid.integral, -3.0);
    EXPECT_EQ(loop.pid.previousError, 0.0) << "unchanged without an integral time";
    PID2_tune(&loop.pid, 10.0, 10.0, 10.0);
    EXPECT_EQ(loop.pid.Xp, -10.0);
    PID2_direction(&loop.pid, 0);
    EXPECT_EQ(loop.pid.Xp, 10.0);
    EXPECT_EQ(loop.pid.Ti, 10.0);
}

TEST(PID2, LimitsPrintTheirLineAndAreRefusedUnlessMinIsBelowMax) {
    Loop loop(50.0, 100.0, 0.0);
    loop.output = 80.0;
    const struct {
        double min, max;
        const char* line;
        double storedMin, storedMax, output;
    } cases[] = {
        {10, 50, "PID2_limits: 10.00 - 50.00\r\n", 10, 50, 50},
        {60, 40, "PID2_limits: 60.00 - 40.00\r\n", 10, 50, 50},
        {5, 5, "PID2_limits: 5.00 - 5.00\r\n", 10, 50, 50},
        {-12.5, 20, "PID2_limits: -12.50 - 20.00\r\n", -12.5, 20, 20},
        {30, 90, "PID2_limits: 30.00 - 90.00\r\n", 30, 90, 30},
    };
    for (const auto& c : cases) {
        CaptureStdout out;
        PID2_limits(&loop.pid, c.min, c.max);
        EXPECT_EQ(out.Stop(), c.line);
        EXPECT_EQ(loop.pid.outMin, c.storedMin);
        EXPECT_EQ(loop.pid.outMax, c.storedMax);
        EXPECT_EQ(loop.output, c.output);
    }
}

TEST(PID2, SetSampleTimeLogsWholeSecondsAndRefusesNoTime) {
    const struct {
        double sampleTime;
        const char* line;
        double stored;
    } cases[] = {
        {1.0, "PID2_setsampletime: 1\r\n", 1.0},
        {10.9, "PID2_setsampletime: 10\r\n", 10.9},
        {0.0, "PID2_setsampletime: 0\r\n", 1.0},
        {-2.0, "PID2_setsampletime: 0\r\n", 1.0},
    };
    for (const auto& c : cases) {
        Loop loop(50.0, 100.0, 0.0);
        CaptureStdout out;
        PID2_setsampletime(&loop.pid, c.sampleTime);
        const std::string text = out.Stop();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(loop.pid.sampleTime, c.stored);
    }
}

TEST(PID2, AReadingThatIsNotANumberMakesNoStep) {
    Loop loop(50.0, 100.0, 1.0);
    ASSERT_EQ(loop.Step(2.0, 1.0), 1);
    const PID2 before = loop.pid;
    const double output = loop.output;
    for (double bad : {kNaN, kInf}) {
        loop.input = bad;
        EXPECT_EQ(PID2_compute(&loop.pid, 2.0), 0);
        EXPECT_EQ(loop.output, output);
        EXPECT_EQ(loop.pid.integral, before.integral);
        EXPECT_EQ(loop.pid.lastError, before.lastError);
        EXPECT_EQ(loop.pid.lastTime, before.lastTime);
        PID2_setOutput(&loop.pid, 50.0);
        EXPECT_EQ(loop.output, output) << "nor a transfer";
    }
    EXPECT_EQ(loop.Step(2.0, 3.0), 1);
}
