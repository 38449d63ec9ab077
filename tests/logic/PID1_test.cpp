// PID1, the positional PID controller: each term over a series of steps, the integral that keeps
// growing at a limit, reverse action, forcing, manual mode, the sample clock, tuning and limits
// that are refused, and readings that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "logic/PID1.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;

namespace {

// A controller on its own three process values, in automatic mode.
struct Loop {
    // The controller keeps the addresses of these three members, so a test drives it by writing
    // them directly. A copied or moved Loop would hold a pid that still points into the old
    // object.
    double input = 0.0;
    double output = 0.0;
    double setpoint = 20.0;
    PID1 pid{};

    Loop(double kp, double ki, double kd, double min = 0.0, double max = 100.0) {
        // A non-fatal check, because the fatal ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(PID1_create(&pid, &input, &output, &setpoint, kp, ki, kd), 0);
        PID1_limits(&pid, min, max);
        // Creation leaves the controller in manual mode, where an unforced compute makes no step,
        // so every Loop has to be switched over here.
        PID1_auto(&pid);
    }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(PID1, CreateSetsItsDefaults) {
    double in = 0, out = 0, sp = 0;
    PID1 pid;
    // Fills the struct with non-zero bytes first, so that a field which creation forgets to set
    // cannot pass as a zero default.
    std::memset(&pid, 0xA5, sizeof(pid));
    ASSERT_EQ(PID1_create(&pid, &in, &out, &sp, 2.0, 3.0, 4.0), 0);
    EXPECT_EQ(pid.input, &in);
    EXPECT_EQ(pid.output, &out);
    EXPECT_EQ(pid.setpoint, &sp);
    EXPECT_EQ(pid.outMin, 0.0);
    EXPECT_EQ(pid.outMax, 100.0);
    EXPECT_EQ(pid.sampleTime, 1.0);
    EXPECT_EQ(pid.automatic, 0);
    EXPECT_EQ(pid.direction, 0);
    EXPECT_EQ(pid.lastTime, 0.0);
    EXPECT_EQ(pid.integral, 0.0);
    EXPECT_EQ(pid.lastError, 0.0);
    EXPECT_EQ(pid.kp, 2.0);
    EXPECT_EQ(pid.ki, 3.0);
    EXPECT_EQ(pid.kd, 4.0);
}

TEST(PID1, TheProportionalTermIsLimitedWhileTheRawOutputIsNot) {
    const struct {
        double input, output, raw;
    } steps[] = {{18, 2, 2}, {25, 0, -5}, {20, 0, 0}, {-200, 100, 220}, {19.5, 0.5, 0.5}};
    // With a kp of 1 alone the raw output is simply 20 - input: an input of -200 gives 220, held
    // to 100, and 25 gives -5, held to 0.
    Loop loop(1.0, 0.0, 0.0);
    double now = 10.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.input);
        loop.input = s.input;
        EXPECT_EQ(PID1_compute(&loop.pid, 0, 0.0, now), 1);
        EXPECT_EQ(loop.output, s.output);
        EXPECT_EQ(loop.pid.rawOutput, s.raw);
        EXPECT_EQ(loop.pid.lastTime, now);
        now += 1.0;
    }
}

TEST(PID1, TheIntegralGainsErrorTimesSampleTimeAlsoWhileTheOutputIsAtItsLimit) {
    // ki 1, sample time 1, a constant error of 1: +1 per step; the maximum 2 holds the output,
    // not the integral (no anti-windup), so a reversed error first has to unwind it.
    Loop loop(0.0, 1.0, 0.0, 0.0, 2.0);
    loop.input = 19.0;
    const struct {
        double error;
        double integral, raw, output;
    } steps[] = {{1, 1, 1, 1}, {1, 2, 2, 2}, {1, 3, 3, 2}, {1, 4, 4, 2}, {-1, 3, 3, 2}, {-1, 2, 2, 2}, {-1, 1, 1, 1}};
    double now = 1.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(now);
        // The table lists errors, so the input is worked back from the setpoint. After the
        // integral peaks at 4, two errors of -1 bring it down to 2 with the output still at the
        // limit, and the third finally lowers the output to 1.
        loop.input = loop.setpoint - s.error;
        ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, now), 1);
        EXPECT_EQ(loop.pid.integral, s.integral);
        EXPECT_EQ(loop.pid.rawOutput, s.raw);
        EXPECT_EQ(loop.output, s.output);
        now += 1.0;
    }
}

TEST(PID1, TheDerivativeActsOnTheChangeOfErrorPerSampleTime) {
    Loop loop(0.0, 0.0, 1.0);
    // Half a second doubles the derivative: the first error of 2 against a last error of 0 gives 2
    // / 0.5 = 4. The final drop from 3 to 0 gives -6, which the minimum turns into 0.
    PID1_setsampletime(&loop.pid, 0.5);
    const struct {
        double error, output;
    } steps[] = {{2, 4}, {2, 0}, {3, 2}, {0, 0}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.error);
        loop.input = loop.setpoint - s.error;
        // The time stays at 5.0 for the whole series and each step still counts. Compute does not
        // check whether a sample is due, and the derivative divides by the configured sample time,
        // not by the time elapsed.
        ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 5.0), 1);
        EXPECT_EQ(loop.output, s.output);
        EXPECT_EQ(loop.pid.lastError, s.error);
    }
}

TEST(PID1, ReverseActionNegatesTheGainsOnlyInAutomaticMode) {
    Loop loop(1.0, 0.0, 0.0);
    loop.input = 22.0;  // above the setpoint: a direct controller gives nothing, a reverse one 2
    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 1.0), 1);
    EXPECT_EQ(loop.output, 0.0);
    PID1_direction(&loop.pid, 1);
    // The sign lives in the stored gain: the error stays setpoint - input = -2, and -1 x -2 gives
    // the 2 expected below.
    EXPECT_EQ(loop.pid.kp, -1.0);
    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 2.0), 1);
    EXPECT_EQ(loop.output, 2.0);
    PID1_direction(&loop.pid, 1);
    EXPECT_EQ(loop.pid.kp, -1.0) << "the same direction again changes nothing";
    // Retuning a reverse controller stores the new gains negated.
    PID1_tune(&loop.pid, 3.0, 0.5, 0.25);
    EXPECT_EQ(loop.pid.kp, -3.0);
    EXPECT_EQ(loop.pid.ki, -0.5);
    EXPECT_EQ(loop.pid.kd, -0.25);
    PID1_direction(&loop.pid, 0);
    EXPECT_EQ(loop.pid.kp, 3.0);

    // In manual mode a direction change only records the direction; the next tune applies it.
    double in = 0, out = 0, sp = 0;
    PID1 manual;
    // Never switched to automatic, so this controller is still in the manual mode that creation
    // leaves.
    PID1_create(&manual, &in, &out, &sp, 1.0, 2.0, 3.0);
    PID1_direction(&manual, 1);
    EXPECT_EQ(manual.direction, 1);
    EXPECT_EQ(manual.kp, 1.0);
    PID1_tune(&manual, 1.0, 2.0, 3.0);
    EXPECT_EQ(manual.kp, -1.0);
    EXPECT_EQ(manual.kd, -3.0);
}

TEST(PID1, ForcingSetsTheOutputWithoutAStepAndManualModeComputesNothing) {
    Loop loop(1.0, 1.0, 0.0);
    loop.input = 18.0;
    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 3.0), 1);
    const double integral = loop.pid.integral;
    // The return value tells whether a step was computed, not whether the output was written: a
    // forced call writes the output and still returns 0.
    EXPECT_EQ(PID1_compute(&loop.pid, 1, 42.5, 9.0), 0);
    EXPECT_EQ(loop.output, 42.5);
    EXPECT_EQ(loop.pid.lastTime, 3.0) << "forcing is no computation";
    EXPECT_EQ(loop.pid.integral, integral);
    EXPECT_EQ(PID1_compute(&loop.pid, 1, 250.0, 9.0), 0);
    EXPECT_EQ(loop.output, 250.0) << "a forced value is not limited";

    PID1_manual(&loop.pid);
    // A value that no earlier call produced, so an output left alone can be told from one written
    // again.
    loop.output = 7.0;
    EXPECT_EQ(PID1_compute(&loop.pid, 0, 0.0, 20.0), 0);
    EXPECT_EQ(loop.output, 7.0);
    EXPECT_EQ(loop.pid.integral, integral);
    EXPECT_EQ(PID1_compute(&loop.pid, 1, 5.0, 20.0), 0);
    EXPECT_EQ(loop.output, 5.0) << "forcing works in manual mode too";
}

TEST(PID1, NeedComputeCountsTheSampleTimeFromTheLastComputation) {
    Loop loop(1.0, 0.0, 0.0);
    PID1_setsampletime(&loop.pid, 2.0);
    const struct {
        double now;
        int need;
    } before[] = {{0.0, 0}, {1.999, 0}, {2.0, 1}, {100.0, 1}};
    // The last time starts at 0, so the first computation is due at exactly 2.0, the bound
    // included. Asking does not restart the clock: 100.0 is still due after 2.0 was.
    for (const auto& b : before) EXPECT_EQ(PID1_need_compute(&loop.pid, b.now), b.need) << b.now;
    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 100.0), 1);
    // The computation at 100.0 moved the start of the interval, so 1.5 seconds later is too early
    // and 2 seconds later is due.
    EXPECT_EQ(PID1_need_compute(&loop.pid, 101.5), 0);
    EXPECT_EQ(PID1_need_compute(&loop.pid, 102.0), 1);
}

TEST(PID1, TuningClearsTheIntegralAndRefusesGainsBelowZeroOrNotANumber) {
    Loop loop(1.0, 1.0, 1.0);
    loop.input = 18.0;
    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 1.0), 1);
    // Without a non-zero integral here, the check that tuning clears it would prove nothing.
    ASSERT_NE(loop.pid.integral, 0.0);
    PID1_tune(&loop.pid, 2.0, 0.0, 0.0);
    EXPECT_EQ(loop.pid.kp, 2.0);
    EXPECT_EQ(loop.pid.integral, 0.0);
    EXPECT_EQ(loop.pid.lastError, 0.0);

    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 2.0), 1);
    // This is 2 although ki is now 0, since the integral sums error times sample time and ki is
    // applied afterwards. A refused tuning that cleared it would therefore show.
    const double integral = loop.pid.integral;
    // Each row has one bad gain beside two acceptable ones, so every gain is tested on its own.
    // One bad gain refuses the whole set: the valid kp of 0 in the second row must not replace the
    // 2.
    const double refused[][3] = {{-1, 0, 0}, {0, -0.1, 0}, {0, 0, -5}, {kNaN, 0, 0}, {0, kInf, 0}};
    for (const auto& g : refused) {
        PID1_tune(&loop.pid, g[0], g[1], g[2]);
        EXPECT_EQ(loop.pid.kp, 2.0);
        EXPECT_EQ(loop.pid.ki, 0.0);
        EXPECT_EQ(loop.pid.kd, 0.0);
        EXPECT_EQ(loop.pid.integral, integral) << "a refused tuning keeps the integral";
    }
}

TEST(PID1, LimitsAreRefusedUnlessMinIsBelowMaxAndHoldTheOutputInAutomaticMode) {
    Loop loop(1.0, 0.0, 0.0);
    loop.output = 80.0;
    PID1_limits(&loop.pid, 10.0, 50.0);
    EXPECT_EQ(loop.pid.outMin, 10.0);
    EXPECT_EQ(loop.pid.outMax, 50.0);
    // The new limits act on the present output at once, without waiting for a compute.
    EXPECT_EQ(loop.output, 50.0);
    // Setting the same limits again still pulls in an output that has since moved outside them,
    // this time from below.
    loop.output = 2.0;
    PID1_limits(&loop.pid, 10.0, 50.0);
    EXPECT_EQ(loop.output, 10.0);
    // Equal limits are refused as well as swapped ones. NaN makes every ordering comparison false,
    // so each side is tried separately.
    for (auto [min, max] : {std::pair{5.0, 5.0}, {60.0, 40.0}, {kNaN, 10.0}, {0.0, kNaN}}) {
        PID1_limits(&loop.pid, min, max);
        EXPECT_EQ(loop.pid.outMin, 10.0);
        EXPECT_EQ(loop.pid.outMax, 50.0);
    }
    // In manual mode the limits are stored but the output is left alone.
    PID1_manual(&loop.pid);
    loop.output = 99.0;
    PID1_limits(&loop.pid, 0.0, 20.0);
    EXPECT_EQ(loop.pid.outMax, 20.0);
    EXPECT_EQ(loop.output, 99.0);
}

TEST(PID1, SetSampleTimeLogsWholeSecondsAndRetunesWithTheGainsAsStored) {
    const struct {
        double sampleTime;
        const char* line;
        double stored;
    } cases[] = {
        {2.5, "PID1_setsampletime: 2\r\n", 2.5},
        {0.1, "PID1_setsampletime: 0\r\n", 0.1},
        // No sample time at all would divide the derivative by zero: refused, the old one stays.
        {0.0, "PID1_setsampletime: 0\r\n", 1.0},
        {-3.0, "PID1_setsampletime: 0\r\n", 1.0},
        {kNaN, "PID1_setsampletime: 0\r\n", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sampleTime);
        Loop loop(1.0, 1.0, 0.0);
        loop.input = 18.0;
        // One step with an error of 2 leaves an integral of 2, which shows afterwards whether the
        // call retuned and cleared it.
        ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 1.0), 1);
        CaptureStdout out;
        PID1_setsampletime(&loop.pid, c.sampleTime);
        const std::string text = out.Stop();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(loop.pid.sampleTime, c.stored);
        // A stored value of 1.0, the default, stands for a refused case. A new row that sets 1.0
        // on purpose would break this test of the outcome and need its own expected integral.
        EXPECT_EQ(loop.pid.integral, c.stored == 1.0 ? 2.0 : 0.0) << "a stored sample time retunes";
    }
    // A reverse controller's stored gains are negative: the retune is refused, the integral stays.
    Loop reverse(1.0, 1.0, 0.0);
    PID1_direction(&reverse.pid, 1);
    reverse.input = 22.0;
    ASSERT_EQ(PID1_compute(&reverse.pid, 0, 0.0, 1.0), 1);
    // Keeps the log line out of the test's own output; its text is not checked here.
    CaptureStdout quiet;
    PID1_setsampletime(&reverse.pid, 4.0);
    EXPECT_EQ(reverse.pid.sampleTime, 4.0);
    // The error is -2 and the gain ki is -1, yet the integral is -2 and not 2: it holds the plain
    // error sum, without the gain.
    EXPECT_EQ(reverse.pid.integral, -2.0);
    EXPECT_EQ(reverse.pid.kp, -1.0);
}

TEST(PID1, AReadingThatIsNotANumberMakesNoStep) {
    Loop loop(1.0, 1.0, 1.0);
    loop.input = 18.0;
    ASSERT_EQ(PID1_compute(&loop.pid, 0, 0.0, 1.0), 1);
    // A copy of all fields after one good step. Its pointers still lead to the loop's own values,
    // so it serves for comparing fields and the output is saved separately.
    const PID1 before = loop.pid;
    const double output = loop.output;
    for (double bad : {kNaN, kInf, -kInf}) {
        loop.input = bad;
        EXPECT_EQ(PID1_compute(&loop.pid, 0, 0.0, 2.0), 0);
        EXPECT_EQ(loop.output, output);
        EXPECT_EQ(loop.pid.integral, before.integral);
        EXPECT_EQ(loop.pid.lastError, before.lastError);
        EXPECT_EQ(loop.pid.rawOutput, before.rawOutput);
        EXPECT_EQ(loop.pid.lastTime, before.lastTime);
    }
    loop.input = 19.0;
    EXPECT_EQ(PID1_compute(&loop.pid, 0, 0.0, 3.0), 1) << "the next good reading computes as before";
    // An error of 1 adds exactly 1 although two seconds have passed since the last good step: the
    // integral uses the sample time, so skipped readings are not made up for.
    EXPECT_EQ(loop.pid.integral, before.integral + 1.0);
}
