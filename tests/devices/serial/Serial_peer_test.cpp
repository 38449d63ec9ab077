// Two serial ports joined by socat (a pseudo-terminal pair with a real program between them):
// bytes cross both ways through calls that never wait, and when socat goes away both
// sides learn of it and the process runs on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/Args.h"
#include "devices/serial/Serial.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::SocatPtyPair;
using vz::test::TempWorkDir;

// Both ends are driven from one thread, which works only because no call waits: a read or write
// that blocked would keep the other end from ever being served.
TEST(SerialPeer, BytesCrossBothWaysWithoutWaitingAndAVanishedPeerIsSeen) {
    // With the default action a SIGPIPE that got out of a write would end the test program, so
    // reaching the end proves that none did.
    signal(SIGPIPE, SIG_DFL);
    TempWorkDir dir;
    SocatPtyPair socat("lineA", "lineB");
    ASSERT_TRUE(socat.Start()) << vz::test::ReadFile("socat.log");
    Serial a, b;
    ASSERT_EQ(0, Serial_Initialize(&a, "lineA", 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Initialize(&b, "lineB", 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&a));
    ASSERT_EQ(0, Serial_Open(&b));
    EXPECT_EQ(115200u, Serial_GetBaudRate(&a));

    std::string toB(20000, '\0'), toA(20000, '\0');
    for (size_t i = 0; i < toB.size(); i++) {
        // The factors are odd, so each pattern runs through all 256 byte values before it repeats.
        // The two directions differ from the first byte on (7 and 3), so mixed-up ends would be
        // noticed.
        toB[i] = static_cast<char>(i * 31 + 7);
        toA[i] = static_cast<char>(i * 17 + 3);
    }
    std::string gotA, gotB;
    size_t sentA = 0, sentB = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((gotA.size() < toA.size() || gotB.size() < toB.size()) && std::chrono::steady_clock::now() < deadline) {
        if (sentB < toB.size()) {
            // A write may take fewer bytes than offered, or none when the line is full, so the
            // position moves on by n and the rest is offered again. The last full-sized round
            // offers 32 bytes, as 39 times 512 is 19968.
            const int n = Serial_Write(&a, reinterpret_cast<const uint8_t*>(toB.data()) + sentB,
                                       static_cast<int>(std::min<size_t>(512, toB.size() - sentB)));
            ASSERT_GE(n, 0);
            sentB += static_cast<size_t>(n);
        }
        if (sentA < toA.size()) {
            const int n = Serial_Write(&b, reinterpret_cast<const uint8_t*>(toA.data()) + sentA,
                                       static_cast<int>(std::min<size_t>(512, toA.size() - sentA)));
            ASSERT_GE(n, 0);
            sentA += static_cast<size_t>(n);
        }
        uint8_t buf[512];
        int n = Serial_Read(&a, buf, sizeof buf);
        ASSERT_GE(n, 0);
        gotA.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        n = Serial_Read(&b, buf, sizeof buf);
        ASSERT_GE(n, 0);
        gotB.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        usleep(200);
    }
    EXPECT_EQ(toA, gotA);
    EXPECT_EQ(toB, gotB);

    socat.Stop();
    int readA = 0, writeB = 0;
    // The hang-up takes a moment to arrive, so both calls are repeated for about a second until
    // they fail in the same round.
    for (int i = 0; i < 200 && (readA != -1 || writeB != -1); i++) {
        uint8_t buf[16] = {1};
        readA = Serial_Read(&a, buf, sizeof buf);
        writeB = Serial_Write(&b, buf, 1);
        usleep(5000);
    }
    EXPECT_EQ(-1, readA) << "the line's other end went away";
    EXPECT_EQ(-1, writeB);
    Serial_Dispose(&a);
    Serial_Dispose(&b);
}

TEST(SerialPeer, AProgramNeverGetsTheBoardLineByAnyName) {
    TempWorkDir dir;
    SocatPtyPair socat("lineA", "lineB");
    ASSERT_TRUE(socat.Start()) << vz::test::ReadFile("socat.log");
    ASSERT_EQ(0, Args_Add("board_serial", "lineA"));
    char real[4096] = {};
    // The link's target is tried as well as the link, because a comparison of the path texts alone
    // would let the second name through.
    ASSERT_NE(nullptr, realpath("lineA", real));
    CaptureStdout out;
    for (const char* path : {"lineA", static_cast<const char*>(real)}) {
        Serial s;
        ASSERT_EQ(0, Serial_Initialize(&s, path, 9600, 'n', 8, 1));
        Serial_SetProgramPort(&s, 1);
        EXPECT_EQ(Serial_Error_NotAllowed, Serial_Open(&s)) << path;
        Serial_Dispose(&s);
    }
    Serial other;
    ASSERT_EQ(0, Serial_Initialize(&other, "lineB", 9600, 'n', 8, 1));
    Serial_SetProgramPort(&other, 1);
    // The other end of the same pair opens with the same program flag, so the refusals above
    // belong to the reserved line and not to pseudo-terminals as such.
    EXPECT_EQ(0, Serial_Open(&other));
    Serial_Dispose(&other);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("is the I/O board's line")) << text;
    // The arguments are shared by the whole process; left in place, they would reserve a line for
    // the tests that follow.
    Args_Dispose();
}
