// Two MS/TP nodes of this system on a paced RS-485 line: the line drains at its baud rate as a real
// one does, so a node that counts a frame as gone once written, or that answers too soon, talks
// over a frame still on the wire. The runs are short here (a few seconds per speed); the
// field-bus bench runs the same for a minute per speed.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/devices/mstp/MstpPacedRun.h"

using namespace vz::test::mstp;

namespace {

class MSTPPacedLine : public ::testing::TestWithParam<std::tuple<uint32_t, uint16_t>> {};

std::string Describe(const PacedRunFigures& f) {
    return "baud " + std::to_string(f.baud) + ", " + std::to_string(f.frameBytes) + " bytes: " +
           std::to_string(f.frames) + " frames, " + std::to_string(f.invalid) + " invalid, " +
           std::to_string(f.collisions) + " collisions, " + std::to_string(f.tokens) + " tokens (" +
           std::to_string(f.tokensToSelf) + " to self), " + std::to_string(f.requests) + " requests (" +
           std::to_string(f.replies) + " replied, " + std::to_string(f.postponed) + " postponed, " +
           std::to_string(f.unanswered) + " unanswered, longest " + std::to_string(f.maxReplyMS) + " ms), " +
           std::to_string(f.shortGaps) + " short gaps (least " + std::to_string(f.minGapMS) + " ms, own " +
           std::to_string(f.minOwnGapMS) + " ms)\n" + f.anomalies;
}

}  // namespace

TEST_P(MSTPPacedLine, TwoNodesShareTheLineWithoutCollisionsOrInvalidFrames) {
    const auto [baud, bytes] = GetParam();
    // Long enough for several turns with the longest frames at the lowest speed.
    const double seconds = baud < 19200 ? 6.0 : 3.0;
    const PacedRunFigures f = RunPacedRing(baud, bytes, seconds);
    SCOPED_TRACE(Describe(f));
    ASSERT_GT(f.frames, 0) << "the bus did not start";
    EXPECT_EQ(f.collisions, 0);
    EXPECT_EQ(f.invalid, 0);
    EXPECT_EQ(f.tokensToSelf, 0);
    EXPECT_GT(f.tokens, 4);
    // Every frame waits the turnaround of 40 bit times after the other node's frame.
    EXPECT_EQ(f.shortGaps, 0);
    // Data went both ways, and every request was answered or postponed within the reply delay.
    EXPECT_GT(f.delivered[0], 0);
    EXPECT_GT(f.delivered[1], 0);
    EXPECT_GT(f.requests, 1);
    EXPECT_EQ(f.unanswered, 0);
    EXPECT_GT(f.replies, 0);
    EXPECT_GT(f.postponed, 0);
    EXPECT_LT(f.maxReplyMS, 250.0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, MSTPPacedLine,
                         ::testing::Combine(::testing::Values(9600u, 38400u),
                                            ::testing::Values(uint16_t{200}, uint16_t{480})),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "baud_" +
                                    std::to_string(std::get<1>(info.param)) + "bytes";
                         });
