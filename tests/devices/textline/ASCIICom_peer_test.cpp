// The text-line link on a real serial line: a pseudo-terminal pair made by socat, the link on one
// end through the serial port's operations, the test on the other end. Time is the test clock,
// so the link's deadlines pass without waiting; where bytes cross the line the wait is for them to
// arrive, bounded by real time only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/WAllocator.h"
#include "devices/serial/Serial.h"
#include "devices/textline/ASCIICom.h"
#include "tests/support/TestSupport.h"

using vz::test::ReadFile;
using vz::test::SocatPtyPair;
using vz::test::TempWorkDir;
using vz::test::TestClock;
using Console = vz::test::CaptureStdoutShowOnFailure;

namespace {

int SerialOpen(void* c) { return Serial_Open(static_cast<Serial*>(c)); }
int SerialRead(void* c, uint8_t* b, uint32_t n) { return Serial_Read(static_cast<Serial*>(c), b, static_cast<int>(n)); }
int SerialWrite(void* c, const uint8_t* b, uint32_t n) {
    return Serial_Write(static_cast<Serial*>(c), b, static_cast<int>(n));
}
int SerialClose(void* c) { return Serial_Close(static_cast<Serial*>(c)); }

struct SerialLink {
    Serial serial{};
    ASCIICom* link = nullptr;
    SerialLink() {
        EXPECT_EQ(Serial_Initialize(&serial, "a", 9600, 'n', 8, 1), 0);
        EXPECT_EQ(ASCIICom_Initialize(" ", 7, &link), 0);
        link->m_Context = &serial;
        link->m_Open = SerialOpen;
        link->m_Read = SerialRead;
        link->m_Write = SerialWrite;
        link->m_Close = SerialClose;
    }
    ~SerialLink() {
        ASCIICom_Dispose(link);
        wFree(link);
        Serial_Dispose(&serial);
    }
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;
    // Steps the link, one millisecond of the test clock each, until `done` holds: for at most
    // `steps` of them where only the link's own deadlines decide (nothing crosses the line).
    template <typename Pred>
    bool RunUntil(TestClock& clock, int steps, Pred done) {
        for (int i = 0; i < steps; ++i) {
            ASCIICom_Work(link, clock.Monotonic());
            if (done()) return true;
            clock.Advance(1);
        }
        return done();
    }
    // The same until `done` holds where bytes must cross the line: socat carries them in its own
    // time, so the wait is bounded by real time (generous, for a busy machine), not by steps.
    // The link has no deadline while the line works, so the test time that passes meanwhile
    // changes nothing.
    template <typename Pred>
    bool RunUntilCarried(TestClock& clock, Pred done) {
        const uint64_t end = RealMS() + 30000;
        while (RealMS() < end) {
            ASCIICom_Work(link, clock.Monotonic());
            if (done()) return true;
            clock.Advance(1);
            usleep(200);
        }
        return done();
    }
    static uint64_t RealMS() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
    }
};

// What arrived at the far end so far.
std::string Drain(Serial* far) {
    std::string got;
    uint8_t b[64];
    int n;
    while ((n = Serial_Read(far, b, sizeof b)) > 0) got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    return got;
}

}  // namespace

TEST(ASCIIComPeer, AnnouncesItselfCutsTheLineAndReconnectsAfterTheLineWentAway) {
    TempWorkDir dir;
    TestClock clock;
    Console out;
    SocatPtyPair pty;
    ASSERT_TRUE(pty.Start()) << ReadFile("socat.log");
    Serial far{};
    ASSERT_EQ(Serial_Initialize(&far, "b", 9600, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&far), 0);

    SerialLink l;
    std::string heard;
    ASSERT_TRUE(l.RunUntilCarried(clock, [&] { return (heard += Drain(&far)) == " "; })) << heard;
    EXPECT_EQ(l.link->m_State, ASCIICom_STATE_RECEIVE);

    const std::string text = "temp=21.5 rh=40 \x1b[2J ";
    ASSERT_EQ(Serial_Write(&far, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_TRUE(l.RunUntilCarried(clock, [&] { return out.Text().find("Message: \"\\x1b[2J\"") != std::string::npos; }))
        << out.Text();
    const std::string printed = out.Text();
    // "temp=21.5" is longer than the 7-byte buffer: given out in a full piece and the rest.
    EXPECT_NE(printed.find("Warning! ASCIICom buffer full!\r\nMessage: \"temp=21\"\r\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Message: \".5\"\r\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Message: \"rh=40\"\r\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);

    // The line goes away: reads fail, and after 5 s of failures the link closes its port and
    // keeps trying to connect once a second, while the port cannot be opened.
    Serial_Dispose(&far);
    pty.Stop();
    ASSERT_TRUE(l.RunUntil(clock, 8000, [&] {
        return out.Text().find("Opening of the serialport \"a\" failed!") != std::string::npos;
    })) << out.Text();
    EXPECT_NE(out.Text().find("ASCIICom_STATE_DISCONNECTING\r\n"), std::string::npos);

    // A new line under the same name: the link connects again and announces itself once more.
    SocatPtyPair again;
    ASSERT_TRUE(again.Start()) << ReadFile("socat.log");
    Serial far2{};
    ASSERT_EQ(Serial_Initialize(&far2, "b", 9600, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&far2), 0);
    heard.clear();
    EXPECT_TRUE(l.RunUntilCarried(clock, [&] { return (heard += Drain(&far2)) == " "; })) << heard;
    EXPECT_EQ(l.link->m_State, ASCIICom_STATE_RECEIVE);
    Serial_Dispose(&far2);
}
