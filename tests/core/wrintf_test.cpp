/*
 * Checks the line wrintf prints under a fixed clock: the time stamp, the line end it adds, the
 * length limit and the result.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/wrintf.h"
#include "tests/support/TestSupport.h"

TEST(wrintf, TimeStampAndLineEnd) {
    vz::test::TestClock clock(1000, 1704067200123ull);  // 2024-01-01 00:00:00.123 UTC
    struct Case {
        const char* format;
        const char* expect;
    };
    // The milliseconds are dropped. A lone "\n" does not count as a line end, so "\r\n" still
    // follows it; a format of one character gets none.
    const Case cases[] = {
        {"hello", "2024-01-01 00:00:00: hello\r\n"},
        {"hello\r\n", "2024-01-01 00:00:00: hello\r\n"},
        {"x", "2024-01-01 00:00:00: x"},
        {"ab\n", "2024-01-01 00:00:00: ab\n\r\n"},
    };
    for (const Case& c : cases) {
        vz::test::CaptureStdout out;
        wrintf("%s", "");  // the format decides the line end, not the arguments
        std::string empty = out.Text();
        EXPECT_EQ("2024-01-01 00:00:00: \r\n", empty);
        out.Stop();
        vz::test::CaptureStdout out2;
        wrintf(c.format, 0);
        EXPECT_EQ(c.expect, out2.Stop());
    }
}

TEST(wrintf, LongMessageIsCutAt2047) {
    vz::test::TestClock clock;
    std::string big(5000, 'a');
    vz::test::CaptureStdout out;
    wrintf("%s\r\n", big.c_str());
    std::string text = out.Stop();
    // The stamp takes 21 bytes, leaving 2026 for the message, whose own line end is cut off.
    EXPECT_EQ(2047u, text.size());
}

TEST(wrintf, AnswersTheResultOfPrintingTheLineEnd) {
    vz::test::TestClock clock;
    vz::test::CaptureStdout out;
    // The result is 2 for an added "\r\n" and 0 otherwise, not the message length.
    EXPECT_EQ(2, wrintf("added %d", 1));
    EXPECT_EQ(0, wrintf("own\r\n"));
    EXPECT_EQ(0, wrintf("x"));
    EXPECT_EQ("2024-01-01 00:00:00: added 1\r\n2024-01-01 00:00:00: own\r\n2024-01-01 00:00:00: x", out.Stop());
}
