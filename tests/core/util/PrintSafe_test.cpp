// The console form of outside bytes: printable ASCII as itself, everything else as \xNN, and a
// short buffer that ends before a form that does not fit rather than in the middle of one.
#include <gtest/gtest.h>

#include <string>

#include "core/util/PrintSafe.h"

TEST(PrintSafe, ControlBytesAndBytesAbove7eAreShownAsHex) {
    const std::string in("a \x1b[2J\r\n~\x7f\x80\xff\0z", 14);
    char out[64];
    EXPECT_EQ(in.size(), PrintSafe_Text(in.data(), in.size(), out, sizeof out));
    EXPECT_STREQ("a \\x1b[2J\\x0d\\x0a~\\x7f\\x80\\xff\\x00z", out);
}

TEST(PrintSafe, AShortBufferStopsBeforeAFormThatDoesNotFit) {
    char out[6];
    EXPECT_EQ(2u, PrintSafe_Text("ab\x01", 3, out, sizeof out));  // "ab" + "\x01" would need 7
    EXPECT_STREQ("ab", out);
    EXPECT_EQ(0u, PrintSafe_Text("a", 1, out, 1));
    EXPECT_STREQ("", out);
}
