// The Modbus RTU engine on a paced RS-485 line with libmodbus devices: the line drains at its baud
// rate as a real one does, so an engine that counts a frame as gone once written, or that cuts
// frames at the wrong silence, breaks the bus. The runs are short here (a few seconds per speed);
// the field-bus bench runs the same for a minute per speed.
#include <gtest/gtest.h>

#include <string>

#include "tests/devices/modbus/ModbusPacedRun.h"

using namespace vz::test::modbus;
using vz::test::CaptureStdoutShowOnFailure;

namespace {

std::string Describe(const ModbusRunFigures& f) {
    std::string polled;
    for (const auto& [slave, counts] : f.polled)
        polled += " slave " + std::to_string(slave) + ": " + std::to_string(counts.first) + " ok, " +
                  std::to_string(counts.second) + " failed;";
    return "baud " + std::to_string(f.baud) + ": " + std::to_string(f.frames) + " frames (" +
           std::to_string(f.engineFrames) + " of the engine, " + std::to_string(f.joined) + " joined), " +
           std::to_string(f.badFrames) + " bad, " + std::to_string(f.collisions) + " collisions, " +
           std::to_string(f.shortGaps) + " short gaps (least " + std::to_string(f.minGapMS) + " ms after another, " +
           std::to_string(f.minOwnGapMS) + " ms after its own); " + std::to_string(f.requests) + " requests, " +
           std::to_string(f.paired) + " paired, " + std::to_string(f.mispaired) + " mispaired, " +
           std::to_string(f.unanswered) + " unanswered; " + std::to_string(f.answered) + " answered;" + polled +
           "\n" + f.log;
}

class ModbusPacedLine : public ::testing::TestWithParam<uint32_t> {};

}  // namespace

TEST_P(ModbusPacedLine, MasterPairsEveryAnswerOfLongRequests) {
    CaptureStdoutShowOnFailure console;
    MasterRunOptions o;
    o.baud = GetParam();
    o.seconds = 4;
    const ModbusRunFigures f = RunMaster(o);
    SCOPED_TRACE(Describe(f));
    ASSERT_GT(f.requests, 4) << "the slave never answered";
    EXPECT_EQ(f.collisions, 0);
    EXPECT_EQ(f.badFrames, 0);
    EXPECT_EQ(f.joined, 0);
    EXPECT_EQ(f.shortGaps, 0);
    EXPECT_EQ(f.mispaired, 0);
    EXPECT_EQ(f.unanswered, 0);
    EXPECT_EQ(f.paired, f.requests);
}

TEST_P(ModbusPacedLine, SlaveOnASharedLineAnswersEveryRequestForItself) {
    CaptureStdoutShowOnFailure console;
    const ModbusRunFigures f = RunSharedSlave(GetParam(), 4);
    SCOPED_TRACE(Describe(f));
    ASSERT_EQ(f.polled.count(17), 1u) << "the master did not finish";
    EXPECT_GT(f.polled.at(17).first, 4);
    EXPECT_EQ(f.polled.at(17).second, 0);
    EXPECT_GT(f.polled.at(18).first, 4);
    EXPECT_EQ(f.collisions, 0);
    EXPECT_EQ(f.joined, 0);
    EXPECT_EQ(f.shortGaps, 0);
}

TEST_P(ModbusPacedLine, BroadcastsOneAfterTheOtherStaySeparateFrames) {
    CaptureStdoutShowOnFailure console;
    const ModbusRunFigures f = RunBroadcasts(GetParam(), 3);
    SCOPED_TRACE(Describe(f));
    ASSERT_GT(f.engineFrames, 5);
    EXPECT_EQ(f.joined, 0);
    EXPECT_EQ(f.badFrames, 0);
    EXPECT_GE(f.engineFrames + 1, f.requests) << "every broadcast went out as a frame of its own";
    // 3 s of sending are 3 s on the wire, not more: nothing piles up behind the line.
    EXPECT_LE(f.engineFrames, static_cast<int>(3.0 * GetParam() / 10.0 / 209.0) + 2);
}

TEST_P(ModbusPacedLine, LateAnswersAreNeverTakenForTheNextRequest) {
    CaptureStdoutShowOnFailure console;
    const ModbusRunFigures f = RunMaster(LateAnswers(GetParam(), 5));
    SCOPED_TRACE(Describe(f));
    ASSERT_GT(f.requests, 4);
    EXPECT_EQ(f.mispaired, 0);
    EXPECT_GT(f.unanswered, 0);
}

TEST_P(ModbusPacedLine, AnswersFromAnotherAddressAreDroppedAndTheRightOneTaken) {
    CaptureStdoutShowOnFailure console;
    const ModbusRunFigures f = RunMaster(AnswersFromAnotherAddress(GetParam(), 4));
    SCOPED_TRACE(Describe(f));
    ASSERT_GT(f.requests, 4);
    EXPECT_EQ(f.mispaired, 0);
    EXPECT_EQ(f.unanswered, 0);
    EXPECT_EQ(f.paired, f.requests);
    EXPECT_EQ(f.collisions, 0);
    EXPECT_NE(console.Text().find("ModbusRTU: answer dropped (address 18, function 3; waiting for address 17, function 3)"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ModbusPacedLine, ::testing::Values(9600u, 38400u),
                         [](const auto& info) { return std::to_string(info.param) + "baud"; });
