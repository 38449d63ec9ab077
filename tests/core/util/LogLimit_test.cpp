// A line a peer can repeat is printed at most once a second; the count of the ones left out
// comes before the next one printed.
#include <gtest/gtest.h>

#include <string>

#include "core/util/LogLimit.h"
#include "tests/support/TestSupport.h"

TEST(LogLimit, AtMostOneLineASecondAndTheHeldCountBeforeTheNext) {
    LogLimit limit{};
    vz::test::CaptureStdout out;
    int printed = 0;
    for (uint64_t t = 5000; t < 7500; t += 10) printed += LogLimit_Allow(&limit, t);  // 250 calls in 2.5 s
    EXPECT_EQ(3, printed);  // at 5000, 6000 and 7000
    EXPECT_EQ(49u, limit.held);
    EXPECT_EQ("... (99 more)\r\n... (99 more)\r\n", out.Stop());
}

TEST(LogLimit, AClockStartedAgainOpensANewSecond) {
    LogLimit limit{};
    EXPECT_EQ(1, LogLimit_Allow(&limit, 90000));
    EXPECT_EQ(0, LogLimit_Allow(&limit, 90500));
    vz::test::CaptureStdout out;
    EXPECT_EQ(1, LogLimit_Allow(&limit, 1000));
    EXPECT_EQ("... (1 more)\r\n", out.Stop());
}
