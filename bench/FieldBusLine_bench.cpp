// The field buses on the paced RS-485 line for as long as asked (a minute per case by default):
// two MS/TP nodes at 9600, 19200 and 38400 baud with frames of 200 and 480 data bytes, and the
// Modbus RTU engine as master of a libmodbus slave with long requests, as slave on a line shared
// with a libmodbus master and slave, broadcasting, and next to a slow slave and a broken device.
// The slow tests run the same cases for a few seconds; this prints the figures of long runs.
//
//   FieldBusLine_bench [SECONDS] [mstp|modbus]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/devices/modbus/ModbusPacedRun.h"
#include "tests/devices/mstp/MstpPacedRun.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string only = argc > 2 ? argv[2] : "";
    const uint32_t speeds[] = {9600, 19200, 38400};
    if (only.empty() || only == "mstp") {
        std::printf("MS/TP, two nodes, %.0f s per case\n", seconds);
        std::printf("%6s %5s %7s %7s %10s %7s %8s %9s %9s %9s %10s %10s %11s\n", "baud", "bytes", "frames", "invalid",
                    "collisions", "tokens", "to self", "requests", "replied", "postponed", "unanswered", "reply max",
                    "least gap");
        for (uint32_t baud : speeds) {
            for (uint16_t bytes : {uint16_t{200}, uint16_t{480}}) {
                vz::test::mstp::PacedRunFigures f;
                {
                    vz::test::CaptureStdout quiet;  // the ports' own lines
                    f = vz::test::mstp::RunPacedRing(baud, bytes, seconds);
                }
                std::printf("%6u %5u %7d %7d %10d %7d %8d %9d %9d %9d %10d %7.1f ms %8.2f ms\n", baud, bytes, f.frames,
                            f.invalid, f.collisions, f.tokens, f.tokensToSelf, f.requests, f.replies, f.postponed,
                            f.unanswered, f.maxReplyMS, f.minGapMS);
                if (!f.anomalies.empty()) std::printf("%s", f.anomalies.c_str());
                std::fflush(stdout);
            }
        }
    }
    if (only.empty() || only == "modbus") {
        using namespace vz::test::modbus;
        std::printf("\nModbus RTU, %.0f s per case\n", seconds);
        std::printf("%-26s %6s %7s %5s %10s %6s %9s %7s %9s %10s %11s %s\n", "case", "baud", "frames", "bad",
                    "collisions", "joined", "requests", "paired", "mispaired", "unanswered", "least gap", "polled");
        const auto row = [](const char* name, auto run) {
            ModbusRunFigures f;
            {
                vz::test::CaptureStdout quiet;  // the engine's own lines
                f = run();
            }
            std::string polled;
            for (const auto& [slave, counts] : f.polled)
                polled += " " + std::to_string(slave) + ":" + std::to_string(counts.first) + "/" +
                          std::to_string(counts.first + counts.second);
            std::printf("%-26s %6u %7d %5d %10d %6d %9d %7d %9d %10d %8.2f ms%s\n", name, f.baud, f.frames, f.badFrames,
                        f.collisions, f.joined, f.requests, f.paired, f.mispaired, f.unanswered,
                        f.minGapMS < 1e8 ? f.minGapMS : f.minOwnGapMS, polled.c_str());
            std::fflush(stdout);
        };
        for (uint32_t baud : speeds) {
            MasterRunOptions o;
            o.baud = baud;
            o.seconds = seconds;
            row("master, long requests", [&] { return RunMaster(o); });
            row("slave on a shared line", [&] { return RunSharedSlave(baud, seconds); });
            row("broadcasts", [&] { return RunBroadcasts(baud, seconds); });
            row("late answers (400/300 ms)", [&] { return RunMaster(LateAnswers(baud, seconds)); });
            row("answers from address 18", [&] { return RunMaster(AnswersFromAnotherAddress(baud, seconds)); });
        }
    }
    return 0;
}
