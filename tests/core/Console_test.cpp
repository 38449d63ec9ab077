#include <gtest/gtest.h>

#include <cstdint>

#include "core/Console.h"

// The console loop looks for a key only every 50 ms of the monotonic clock, however many passes
// run in between, and at once in its first pass.
TEST(Console, KeyPollRunsAtMostEvery50ms) {
    struct Step {
        uint64_t now;
        int due;
    };
    const Step steps[] = {
        {1000, 1},  // the first pass looks at once
        {1000, 0}, {1001, 0}, {1049, 0},  // passes inside the interval do not
        {1050, 1},                          // 50 ms after the last look
        {1051, 0}, {1099, 0},
        {1300, 1},  // a long pass: due once, and the interval counts from this look
        {1349, 0}, {1350, 1},
        {1200, 1},  // a clock that went back does not silence the keys
        {1249, 0}, {1250, 1},
    };
    ConsoleKeyPoll poll{};
    for (const Step& s : steps) EXPECT_EQ(s.due, Console_KeyPollDue(&poll, s.now)) << "at " << s.now;
}

TEST(Console, KeyPollAtMonotonicZeroStillLooks) {
    // A test clock may start at 0: the first look must not depend on the time being non-zero.
    ConsoleKeyPoll poll{};
    EXPECT_EQ(1, Console_KeyPollDue(&poll, 0));
    EXPECT_EQ(0, Console_KeyPollDue(&poll, 49));
    EXPECT_EQ(1, Console_KeyPollDue(&poll, 50));
}
