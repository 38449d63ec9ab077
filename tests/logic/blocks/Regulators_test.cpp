// The regulator blocks PIDRegulator, PIDRegulatorv2 and Thermostat, run through the logic
// harness with tables of inputs over time: step responses, the sample clock and the dead zone,
// damping, anti-windup, lock, pilot, reverse action, retuning, limits and the texts they print.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::SilenceStdout;

namespace {

constexpr uint32_t kThermostat = 1001;
constexpr uint32_t kPIDRegulator = 1002;
constexpr uint32_t kPIDRegulatorv2 = 1003;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int LoadOne(LogicHarness& h, uint32_t type, const std::string& constants) {
    SilenceStdout quiet;
    return h.Load("[" + BlockJson(1, type, "\"constant\": {" + constants + "}") + "]");
}

// One row of a table: the engine time of the pass, the temperature fed (NaN: leave as it is),
// and what the outputs show after it.
struct Row {
    double now;
    double temperature;
    double output;
    double undamped;
};

void RunRows(LogicHarness& h, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "t " << r.now << " temperature " << r.temperature);
        if (!std::isnan(r.temperature)) h.SetDec(1, "Temperature", r.temperature);
        h.PassAt(r.now, -1);
        EXPECT_EQ(h.Dec(1, "Output"), r.output);
        EXPECT_EQ(h.Dec(1, "Undamped"), r.undamped);
    }
}

}  // namespace

TEST(Regulators, PortsAreExactlyTheirTablesOnes) {
    using Ports = std::vector<std::pair<const char*, const char*>>;
    const struct {
        uint32_t type;
        Ports inputs, outputs;
    } blocks[] = {
        {kThermostat,
         {{"DEC", "Temperature"}, {"DEC", "SetPoint"}, {"DEC", "Hysteresis"}},
         {{"BOOL", "Active"}, {"BOOL", "Error"}}},
        {kPIDRegulator,
         {{"DEC", "Temperature"},
          {"DEC", "SetPoint"},
          {"DEC", "Proportional"},
          {"DEC", "Integral"},
          {"DEC", "Derivative"},
          {"BOOL", "Lock"},
          {"BOOL", "Reverse"}},
         {{"DEC", "Output"}, {"DEC", "Undamped"}, {"DEC", "Raw"}, {"DEC", "Error"}}},
        {kPIDRegulatorv2,
         {{"DEC", "Temperature"},
          {"DEC", "SetPoint"},
          {"DEC", "Proportional"},
          {"DEC", "Integral"},
          {"DEC", "Derivative"},
          {"DEC", "LowLimit"},
          {"DEC", "HighLimit"},
          {"BOOL", "Pilot"},
          {"DEC", "Position"}},
         {{"DEC", "Output"}, {"DEC", "Undamped"}, {"DEC", "Raw"}, {"DEC", "Error"}, {"BOOL", "IntegralActive"}}},
    };
    std::vector<const char*> names = {"temperature", "Setpoint", "Reverse ", "Input", "Damping", ""};
    for (const auto& b : blocks) {
        for (const auto& p : b.inputs) names.push_back(p.second);
        for (const auto& p : b.outputs) names.push_back(p.second);
    }
    auto has = [](const Ports& list, const std::string& type, const std::string& name) {
        for (const auto& p : list)
            if (type == p.first && name == p.second) return true;
        return false;
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.type);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, b.type, ""), 1);
        for (const char* name : names) {
            for (const char* type : {"BOOL", "DEC", "STRING"}) {
                SCOPED_TRACE(testing::Message() << type << " " << name);
                void** slot = nullptr;
                void* out = nullptr;
                EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), type, name, &slot), has(b.inputs, type, name) ? 1 : 0);
                EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), type, name, &out), has(b.outputs, type, name) ? 1 : 0);
            }
        }
    }
}

// ---- PIDRegulator ----

TEST(PIDRegulator, CreationPrintsItsSampleTimeAndAnUnwiredTemperatureGivesZero) {
    LogicHarness h;
    CaptureStdout out;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kPIDRegulator) + "]"), 1);
    EXPECT_NE(out.Stop().find("PID1_setsampletime: 0\r\n"), std::string::npos) << "the default of 0.1 s";
    h.PassAt(10.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), 0.0);
    EXPECT_EQ(h.Dec(1, "Error"), 0.0);
    EXPECT_EQ(h.Dec(1, "Raw"), 0.0);

    // Wired, it computes; unwired again, Output and Error drop to 0 while Undamped holds.
    LogicHarness g;
    ASSERT_EQ(LoadOne(g, kPIDRegulator, "\"Integral\": 0, \"Derivative\": 0, \"Damping\": 0"), 1);
    g.SetDec(1, "Temperature", 15.0);
    g.PassAt(10.0, -1);
    EXPECT_EQ(g.Dec(1, "Output"), 5.0);
    EXPECT_EQ(g.Dec(1, "Error"), -5.0);
    g.Unwire(1, "DEC", "Temperature");
    g.PassAt(11.0, -1);
    EXPECT_EQ(g.Dec(1, "Output"), 0.0);
    EXPECT_EQ(g.Dec(1, "Error"), 0.0);
    EXPECT_EQ(g.Dec(1, "Undamped"), 5.0);
    EXPECT_EQ(g.Dec(1, "Raw"), 5.0);
}

TEST(PIDRegulator, ComputesAtMostOncePerSampleTimeAndNotWithinTheDeadZone) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulator,
                      "\"Proportional\": 1, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 1, "
                      "\"DeadZone\": 0.1, \"Damping\": 0"),
              1);
    RunRows(h, {
                   {10.0, 18.0, 2, 2},      // the first pass always computes
                   {10.5, 17.0, 2, 2},      // half a second later: not yet
                   {11.0, 17.0, 3, 3},      // a sample time later
                   {12.0, 19.95, 3, 3},     // within the dead zone: no computation
                   {13.0, 20.05, 3, 3},     // on the other side, still within it
                   {20.0, 19.95, 3, 3},     // however long it stays there
                   {20.5, 16.0, 4, 4},      // out of the dead zone, long after the last computation
                   {20.9, 10.0, 4, 4},      // less than a second after that one
                   {21.5, 10.0, 10, 10},
               });
    EXPECT_DOUBLE_EQ(h.Dec(1, "Error"), -10.0);
    EXPECT_DOUBLE_EQ(h.Dec(1, "Raw"), 10.0);
    h.SetDec(1, "Temperature", 19.95);
    h.PassAt(30.0, -1);
    EXPECT_EQ(h.Dec(1, "Error"), 19.95 - 20.0) << "Error follows the temperature on every pass";
}

TEST(PIDRegulator, ASaturatedOutputReachesUndampedAtMostOnceASecond) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulator,
                      "\"Proportional\": 1, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 0.25, "
                      "\"DeadZone\": 0, \"Damping\": 0"),
              1);
    RunRows(h, {
                   {20.0, -100.0, 100, 100},  // saturated: held for a second
                   {20.25, 18.0, 100, 100},   // the PID says 2 ...
                   {20.5, 17.0, 100, 100},    // ... and 3, but Undamped waits
                   {21.0, 17.0, 3, 3},        // a second after the saturated value
                   {21.25, 16.0, 4, 4},       // unsaturated values pass at once
                   {21.5, 25.0, 0, 0},        // 0 saturates too
                   {21.75, 18.0, 0, 0},
                   {22.5, 18.0, 2, 2},
               });
    EXPECT_EQ(h.Dec(1, "Raw"), 2.0);
}

TEST(PIDRegulator, DampingMovesTheOutputByTheSpanOverDampingSecondsShownWithTwoTruncatedDecimals) {
    // Proportional 10: a temperature of 10 below the setpoint asks for 100 at once.
    const struct {
        const char* what;
        const char* constants;
        std::vector<Row> rows;
    } cases[] = {
        {"Damping 100 over 0..100: 1 per second",
         "\"Damping\": 100",
         {{100.0, 10.0, 0, 100}, {100.25, 10.0, 0.25, 100}, {101.0, 10.0, 1, 100}, {110.0, 10.0, 10, 100}}},
        {"Damping 300: a third per second, truncated, not rounded",
         "\"Damping\": 300",
         {{100.0, 10.0, 0, 100}, {101.0, 10.0, 0.33, 100}, {102.0, 10.0, 0.66, 100}}},
        {"Min 20, Max 60, Damping 8: 5 per second, from 0",
         "\"Damping\": 8, \"Min\": 20, \"Max\": 60",
         {{100.0, 10.0, 0, 60}, {101.0, 10.0, 5, 60}, {109.0, 10.0, 45, 60}, {112.0, 10.0, 60, 60}}},
        {"never past the undamped value, and back down",
         "\"Damping\": 100",
         {{100.0, 19.0, 0, 10},
          {105.0, 19.0, 5, 10},
          {120.0, 19.0, 10, 10},
          {121.0, 20.5, 9, 0},
          {122.0, 20.5, 8, 0},
          {200.0, 20.5, 0, 0}}},
        {"Damping 0: none", "\"Damping\": 0", {{100.0, 10.0, 100, 100}, {100.1, 15.0, 100, 100}}},
        {"Min equal to Max: 1 per second", "\"Damping\": 100, \"Min\": 50, \"Max\": 50",
         {{100.0, 10.0, 0, 100}, {103.0, 10.0, 3, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, kPIDRegulator,
                          std::string("\"Proportional\": 10, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 1, "
                                      "\"DeadZone\": 0, ") +
                              c.constants),
                  1);
        RunRows(h, c.rows);
    }
}

TEST(PIDRegulator, TheIntegralKeepsGrowingAtTheLimitAndARetuneClearsIt) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulator,
                      "\"Proportional\": 0, \"Integral\": 1, \"Derivative\": 0, \"SampleTime\": 1, "
                      "\"DeadZone\": 0, \"Damping\": 0, \"Max\": 3"),
              1);
    RunRows(h, {
                   {1.0, 19.0, 1, 1},
                   {2.0, 19.0, 2, 2},
                   {3.0, 19.0, 3, 3},
                   {4.0, 19.0, 3, 3},  // at the limit; the integral is 4 now
                   {5.0, 19.0, 3, 3},  // and 5
                   {6.0, 21.0, 3, 3},  // a reversed error first unwinds it: 4
               });
    EXPECT_EQ(h.Dec(1, "Raw"), 4.0);
    // A different Integral gain retunes (no computation in that pass) and starts from nothing.
    h.SetDec(1, "Integral", 2.0);
    RunRows(h, {{6.5, 19.0, 3, 3}, {7.0, 19.0, 2, 2}, {8.0, 19.0, 3, 3}});
    EXPECT_EQ(h.Dec(1, "Raw"), 4.0);
    // The same value again is no retune; a value that is not a number is not taken.
    h.SetDec(1, "Integral", 2.0);
    RunRows(h, {{9.0, 21.0, 2, 2}});
    h.SetDec(1, "Integral", kNaN);
    RunRows(h, {{10.0, 21.0, 0, 0}, {11.0, 21.0, 0, 0}});
    EXPECT_EQ(h.Dec(1, "Raw"), -2.0) << "the integral went on: 2, 1, 0, -1";
}

TEST(PIDRegulator, LockForcesLockValueOnADueComputation) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulator,
                      "\"Proportional\": 1, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 1, "
                      "\"DeadZone\": 0.5, \"Damping\": 0, \"LockValue\": 35"),
              1);
    h.SetBool(1, "Lock", 1);
    RunRows(h, {
                   {1.0, 18.0, 35, 35},  // the first computation is forced
                   {2.0, 10.0, 35, 35},
               });
    EXPECT_EQ(h.Dec(1, "Raw"), 0.0) << "forcing is no PID step";
    h.SetBool(1, "Lock", 0);
    // Forcing never started the sample clock: the first free computation comes at once.
    RunRows(h, {{2.5, 10.0, 10, 10}, {3.0, 9.0, 10, 10}});
    h.SetBool(1, "Lock", 1);
    RunRows(h, {
                   {5.0, 19.8, 10, 10},  // within the dead zone nothing is due, so nothing is forced
                   {6.0, 18.0, 35, 35},
               });
}

TEST(PIDRegulator, ReverseActsTheOtherWayAndAChangeSkipsThatPassesComputation) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulator,
                      "\"Proportional\": 1, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 1, "
                      "\"DeadZone\": 0, \"Damping\": 0"),
              1);
    h.SetBool(1, "Reverse", 1);
    RunRows(h, {
                   {1.0, 22.0, 0, 0},  // the change of direction: nothing computed yet
                   {2.0, 22.0, 2, 2},  // cooling: 2 above the setpoint opens by 2
                   {3.0, 18.0, 0, 0},
               });
    h.SetBool(1, "Reverse", 0);
    RunRows(h, {{4.0, 18.0, 0, 0}, {5.0, 18.0, 2, 2}});
    h.SetBool(1, "Reverse", 2);  // neither 0 nor 1: no change
    RunRows(h, {{6.0, 17.0, 3, 3}});

    // "Direction" 1 reverses from the start.
    LogicHarness g;
    ASSERT_EQ(LoadOne(g, kPIDRegulator,
                      "\"Proportional\": 1, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 1, "
                      "\"DeadZone\": 0, \"Damping\": 0, \"Direction\": 1"),
              1);
    RunRows(g, {{1.0, 23.0, 3, 3}, {2.0, 17.0, 0, 0}});
    g.SetBool(1, "Reverse", 1);
    RunRows(g, {{3.0, 24.0, 4, 4}});
}

TEST(PIDRegulator, AWiredSetPointReplacesTheConstant) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulator,
                      "\"Proportional\": 1, \"Integral\": 0, \"Derivative\": 0, \"SampleTime\": 1, "
                      "\"DeadZone\": 0, \"Damping\": 0, \"SetPoint\": 21"),
              1);
    RunRows(h, {{1.0, 18.0, 3, 3}});
    h.SetDec(1, "SetPoint", 25.0);
    RunRows(h, {{2.0, 18.0, 7, 7}});
    EXPECT_EQ(h.Dec(1, "Error"), -7.0);
}

// ---- PIDRegulatorv2 ----

TEST(PIDRegulatorv2, CreationPrintsTheLimitsTwiceAndTheSampleTime) {
    LogicHarness h;
    CaptureStdout out;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kPIDRegulatorv2, "\"constant\": {\"LowLimit\": 5, \"SampleTime\": 2.5}") +
                     "]"),
              1);
    const std::string text = out.Stop();
    const size_t init = text.find("PID2_limits: 0.00 - 100.00\r\n");
    const size_t limits = text.find("PID2_limits: 5.00 - 100.00\r\n");
    const size_t sample = text.find("PID2_setsampletime: 2\r\n");
    ASSERT_NE(init, std::string::npos) << text;
    ASSERT_NE(limits, std::string::npos) << text;
    ASSERT_NE(sample, std::string::npos) << text;
    EXPECT_LT(init, limits);
    EXPECT_LT(limits, sample);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Dec(1, "Output"), 0.0);
    EXPECT_EQ(h.Dec(1, "Error"), 0.0);
}

TEST(PIDRegulatorv2, APilotTakesPositionAtOnceAndHandsBackWithoutABump) {
    // Xp 50 over 0..100 (K 2), no integral time (the integral adds error x sample time), the
    // derivative gain 1 (0 or less is not possible), sample time 1; default damping.
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulatorv2, "\"Proportional\": 50, \"Integral\": 0, \"Derivative\": 0"), 1);
    h.SetBool(1, "Pilot", 1);
    h.SetDec(1, "Position", 40.0);
    RunRows(h, {
                   {10.0, 19.0, 40, 40},  // undamped, on the very first pass
                   {10.5, 19.0, 40, 40},
               });
    h.SetDec(1, "Position", 150.0);
    RunRows(h, {{11.0, 19.0, 100, 100}});
    h.SetDec(1, "Position", 60.0);
    RunRows(h, {{12.0, 19.0, 60, 60}});
    // Pilot off: the computation goes on from 60 (integral 60 - P 2 - D 1 = 57, then + 1).
    h.SetBool(1, "Pilot", 0);
    RunRows(h, {{13.0, 19.0, 60, 61}, {14.0, 19.0, 61, 61}});
    // "Pilot" on without "Position" is no pilot.
    h.SetBool(1, "Pilot", 1);
    h.Unwire(1, "DEC", "Position");
    RunRows(h, {{15.0, 19.0, 62, 62}, {16.0, 19.0, 63, 63}});
}

TEST(PIDRegulatorv2, AntiWindupLetsTheOutputLeaveTheLimitAsSoonAsTheErrorTurns) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulatorv2,
                      "\"Proportional\": 10, \"Integral\": 0, \"Derivative\": 1, \"Damping\": 0"),
              1);
    RunRows(h, {
                   {1.0, 5.0, 100, 100},   // K 10, error 15: P 150 + I 15 + D 15, held at 100
                   {2.0, 5.0, 100, 100},
                   {3.0, 5.0, 100, 100},
                   {4.0, 10.0, 55, 55},    // P 100, I -50 + 10, D -5 (a wound-up integral would give 100)
               });
    EXPECT_EQ(h.Dec(1, "Raw"), 55.0);
}

TEST(PIDRegulatorv2, WiredLimitsAreAppliedAndPrintedOnceEachChange) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulatorv2,
                      "\"Proportional\": 10, \"Integral\": 0, \"Damping\": 0, \"SampleTime\": 100"),
              1);
    RunRows(h, {{1.0, 0.0, 100, 100}});  // the one computation of this test
    h.SetDec(1, "HighLimit", 50.0);
    {
        CaptureStdout out;
        RunRows(h, {{1.5, 0.0, 50, 50}});  // brought into the new limits at once
        EXPECT_EQ(out.Stop(), "PID2_limits: 0.00 - 50.00\r\n");
    }
    {
        CaptureStdout out;
        RunRows(h, {{2.0, 0.0, 50, 50}, {3.0, 0.0, 50, 50}});
        EXPECT_EQ(out.Stop(), "") << "the same limits are no change";
    }
    h.SetDec(1, "LowLimit", 70.0);  // above the high limit: printed and refused
    {
        CaptureStdout out;
        RunRows(h, {{4.0, 0.0, 50, 50}});
        EXPECT_EQ(out.Stop(), "PID2_limits: 70.00 - 50.00\r\n");
    }
    h.SetDec(1, "LowLimit", kNaN);  // not a number: not taken, nothing printed
    {
        CaptureStdout out;
        RunRows(h, {{5.0, 0.0, 50, 50}, {6.0, 0.0, 50, 50}});
        EXPECT_EQ(out.Stop(), "");
    }
}

TEST(PIDRegulatorv2, DampingStartsFromWithinTheLimits) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulatorv2, "\"Proportional\": 10, \"Integral\": 0, \"SampleTime\": 100"), 1);
    RunRows(h, {{1.0, 0.0, 0, 100}, {3.0, 0.0, 2, 100}});  // 1 per second towards 100
    h.SetDec(1, "LowLimit", 30.0);
    RunRows(h, {{4.0, 0.0, 31, 100}, {5.0, 0.0, 32, 100}});
}

TEST(PIDRegulatorv2, TheTrapezoidIntegralIsReportedActive) {
    // Xp 50 (K 2), Ti 100, dead band 0.5, dead zone 0: a step of error 3, then one of 0.2.
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulatorv2,
                      "\"Proportional\": 50, \"Integral\": 100, \"Derivative\": 1e-9, \"IntegrErrLimit\": 0.5, "
                      "\"Damping\": 0, \"SetPoint\": 0"),
              1);
    h.SetDec(1, "Temperature", -3.0);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Bool(1, "IntegralActive"), 1);
    EXPECT_NEAR(h.Dec(1, "Output"), 6.03, 1e-6);
    h.SetDec(1, "Temperature", -0.2);
    h.PassAt(2.0, -1);
    EXPECT_EQ(h.Bool(1, "IntegralActive"), 0);
    EXPECT_NEAR(h.Dec(1, "Output"), 0.4 + 0.03 + 0.2, 1e-6);
}

TEST(PIDRegulatorv2, TuningInputsRetuneAndADerivativeOfZeroOrLessIsNotTaken) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kPIDRegulatorv2,
                      "\"Proportional\": 50, \"Integral\": 0, \"Damping\": 0, \"DeadZone\": 0"),
              1);
    RunRows(h, {{1.0, 19.0, 4, 4}});    // K 2, error 1: P 2 + I 1 + D 1
    h.SetDec(1, "Proportional", 25.0);  // K 4; the integral is kept
    RunRows(h, {{2.0, 19.0, 6, 6}});    // P 4 + I 2 + D 0
    // A Derivative of -1 is not taken, so the retune for Proportional 50 goes through (taken, it
    // would make the whole tuning refused and K stay 4: 19).
    h.SetDec(1, "Derivative", -1.0);
    h.SetDec(1, "Proportional", 50.0);
    RunRows(h, {{3.0, 17.0, 13, 13}});  // P 6 + I 5 + D 1 x 2
    h.SetDec(1, "Derivative", 2.0);
    RunRows(h, {{4.0, 17.0, 14, 14}});  // P 6 + I 8 + D 2 x 0
    RunRows(h, {{5.0, 16.0, 22, 22}});  // P 8 + I 12 + D 2 x 1
}

// ---- Thermostat ----

TEST(Thermostat, SwitchesAtTheHysteresisEitherSideOfTheSetpoint) {
    const struct {
        const char* what;
        const char* constants;
        std::vector<std::pair<double, int>> steps;  // temperature, Active after it
    } cases[] = {
        {"heating",
         "",
         {{21, 0}, {18.5, 0}, {18, 1}, {19, 1}, {21.9, 1}, {22, 0}, {20, 0}, {17, 1}, {30, 0}}},
        {"cooling",
         "\"Cooling\": true",
         {{21, 0}, {22, 1}, {19, 1}, {18.1, 1}, {18, 0}, {21, 0}, {25, 1}}},
        {"a setpoint of 5 and no hysteresis",
         "\"SetPoint\": 5, \"Hysteresis\": 0",
         {{6, 0}, {5, 1}, {5.01, 0}, {4.99, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadOne(h, kThermostat, c.constants), 1);
        double now = 1.0;
        for (const auto& [temperature, active] : c.steps) {
            SCOPED_TRACE(temperature);
            h.SetDec(1, "Temperature", temperature);
            h.PassAt(now++, -1);
            EXPECT_EQ(h.Bool(1, "Active"), active);
            EXPECT_EQ(h.Bool(1, "Error"), 0);
        }
    }
}

TEST(Thermostat, ATemperatureThatIsNotANumberSetsErrorAndClearsActive) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kThermostat, ""), 1);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 0) << "unwired: nothing happens";
    h.SetDec(1, "Temperature", 15.0);
    h.PassAt(2.0, -1);
    ASSERT_EQ(h.Bool(1, "Active"), 1);
    h.SetDec(1, "Temperature", kNaN);
    h.PassAt(3.0, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 0);
    EXPECT_EQ(h.Bool(1, "Error"), 1);
    h.SetDec(1, "Temperature", 19.0);  // in the band: Active keeps its (cleared) state
    h.PassAt(4.0, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 0);
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    // Unwired again: both outputs stay as they are.
    h.SetDec(1, "Temperature", kNaN);
    h.PassAt(5.0, -1);
    h.Unwire(1, "DEC", "Temperature");
    h.PassAt(6.0, -1);
    EXPECT_EQ(h.Bool(1, "Error"), 1);
}

TEST(Thermostat, WiredSetPointAndHysteresisReplaceTheConstants) {
    LogicHarness h;
    ASSERT_EQ(LoadOne(h, kThermostat, "\"SetPoint\": 20, \"Hysteresis\": 2"), 1);
    h.SetDec(1, "Temperature", 19.0);
    h.SetDec(1, "SetPoint", 22.0);
    h.SetDec(1, "Hysteresis", 1.0);
    h.PassAt(1.0, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 1) << "19 <= 22 - 1";
    h.SetDec(1, "Temperature", 23.0);
    h.PassAt(2.0, -1);
    EXPECT_EQ(h.Bool(1, "Active"), 0) << "23 >= 22 + 1";
}
