#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "devices/modbus/ModbusRTU.h"
#include "devices/modbus/ModbusRTUCRC.h"
#include "tests/devices/modbus/ModbusLine.h"
#include "tests/support/TestSupport.h"

using vz::test::TestClock;
using namespace vz::test::modbus;

namespace {

// Steps until the line carries `frames` writes or `limit` ms passed; true when it does.
bool RunUntilWritten(Rig& rig, TestClock& clock, size_t bytes, uint64_t limit) {
    // Counts bytes since the rig was made, not write calls: a request with four data bytes is
    // complete at 8 (address, function, 4 data, 2 CRC). Going 1 ms at a time stops the clock close
    // to the moment of the write, which the time-out tests need as their starting point.
    for (uint64_t i = 0; i < limit && rig.line.written.size() < bytes; ++i) rig.Run(clock, 1);
    return rig.line.written.size() >= bytes;
}

}  // namespace

TEST(ModbusRTUCRC, PublishedVectorsAndTables) {
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    // 0x4B37 is the well-known check value of CRC-16/MODBUS for the nine ASCII digits; the
    // terminating zero is left out by the length 9.
    EXPECT_EQ(ModbusRTUCRC_Calculate(check, 9), 0x4B37);
    // Read 10 holding registers from address 0 of slave 1: the CRC bytes are C5 CD.
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    // The low byte goes on the wire first, so the bytes C5 CD read back as the number 0xCDC5.
    EXPECT_EQ(ModbusRTUCRC_Calculate(request, sizeof request), 0xCDC5);
    // The first entries of the Modbus serial line's table pair.
    EXPECT_EQ((std::vector<uint8_t>(ModbusRTUCRC_HIGH.begin(), ModbusRTUCRC_HIGH.begin() + 4)),
              (std::vector<uint8_t>{0x00, 0xC1, 0x81, 0x40}));
    EXPECT_EQ((std::vector<uint8_t>(ModbusRTUCRC_LOW.begin(), ModbusRTUCRC_LOW.begin() + 4)),
              (std::vector<uint8_t>{0x00, 0xC0, 0xC1, 0x01}));
    // The fixed seed makes a failure repeatable. Lengths run from 1 to 80 bytes, so an empty input
    // is not covered here.
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> d(rng() % 80 + 1);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(ModbusRTUCRC_Calculate(d.data(), d.size()), Crc(d, d.size()));
    }
}

// A missing channel (null) and a cleared one both fall back to UI8(1), while a given one keeps its
// type as well as its number: UI16(7) does not become UI8(7).
TEST(ModbusRTU, InitializeCopiesTheChannelAndDisposeFrees) {
    Console out;
    ModbusRTU engine;
    ASSERT_EQ(ModbusRTU_Initialize(&engine, nullptr), 0);
    EXPECT_STREQ(ComValue_ToString(&engine.m_Channel), "UI8(1)");
    char line[64];
    std::snprintf(line, sizeof line, "ModbusRTU_Initialize: %p\r\n", static_cast<void*>(&engine));
    EXPECT_NE(out.Text().find(line), std::string::npos);
    ComValue none;
    ComValue_Clear(&none);
    ASSERT_EQ(ModbusRTU_Initialize(&engine, &none), 0);
    EXPECT_STREQ(ComValue_ToString(&engine.m_Channel), "UI8(1)");
    const ComValue seven = UI16(7);
    ASSERT_EQ(ModbusRTU_Initialize(&engine, &seven), 0);
    EXPECT_STREQ(ComValue_ToString(&engine.m_Channel), "UI16(7)");
    EXPECT_EQ(ModbusRTU_GetMaxSize(&engine, nullptr), 255);

    ModbusRTU* heap = nullptr;
    // Makes the allocation inside ModbusRTU_InitializePtr fail, which must give -1 and leave the
    // caller's pointer null. The setting has to be taken back with 0 before the next call, which
    // is expected to succeed.
    WAllocator_FailAfter(1);
    EXPECT_EQ(ModbusRTU_InitializePtr(&seven, &heap), -1);
    WAllocator_FailAfter(0);
    EXPECT_EQ(heap, nullptr);
    ASSERT_EQ(ModbusRTU_InitializePtr(&seven, &heap), 0);
    ASSERT_NE(heap, nullptr);
    // The expected text is built before the dispose call, because that call sets the pointer to
    // null and the address would be lost.
    std::snprintf(line, sizeof line, "ModbusRTU_Dispose: %p\r\n", static_cast<void*>(heap));
    ModbusRTU_DisposePtr(&heap);
    EXPECT_EQ(heap, nullptr);
    EXPECT_NE(out.Text().find(line), std::string::npos);
}

TEST(ModbusRTU, RequestIsFramedAndItsAnswerPairedWithIt) {
    TestClock clock;
    Console out;
    const ComValue channel = UI8(4);
    Rig rig(&channel);
    // Asks slave 1 with function 3 for two registers, under message ID 77 and with a time-out of
    // 300 ms. The ID never goes on the wire; the engine has to remember it for the answer.
    rig.upper.outbox.push_back(Request(1, 3, {0x00, 0x00, 0x00, 0x02}, 77, 300));
    ASSERT_TRUE(RunUntilWritten(rig, clock, 8, 50));
    EXPECT_EQ(rig.line.opens, 1);
    EXPECT_EQ(rig.line.written, WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));

    rig.line.Inject(WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}));
    // 120 ms leaves time for the silence that ends the frame and is still well inside the time-out
    // of 300 ms.
    rig.Run(clock, 120);
    const auto answers = rig.upper.OfType(9);
    ASSERT_EQ(answers.size(), 1u);
    const Seen& a = answers[0];
    EXPECT_EQ(a.messageID, "UI16(77)");
    // In an answer the slave's address is the source and the destination stays empty; in a request
    // heard from the line it is the other way round. The session instance carries the channel
    // given at initialization.
    EXPECT_EQ(a.source, "UI8(1)");
    EXPECT_EQ(a.destination, "NONE()");
    EXPECT_EQ(a.method, "UI8(3)");
    EXPECT_EQ(a.sessionInstance, "UI8(4)");
    EXPECT_EQ(a.ack, ModbusRTU_AckWord);
    EXPECT_EQ(a.transportState, 8u);
    // Address, function and CRC are taken off: the 9 bytes on the wire leave 5, beginning with the
    // byte count 4.
    EXPECT_EQ(a.body, (std::vector<uint8_t>{0x04, 0x00, 0x01, 0x00, 0x02}));
    EXPECT_TRUE(rig.upper.OfType(8).empty());
}

// The wait shows in the times at which the engine asks the layer above for its next message.
// Time-outs of 300 and 5000 ms are used as given, while 0 and 6000 are replaced by 1000 ms.
TEST(ModbusRTU, PendingRequestHoldsTheNextOneUntilItsDeadline) {
    struct Case {
        uint64_t timeout;
        uint64_t wait;
    } cases[] = {{0, 1000}, {300, 300}, {5000, 5000}, {6000, 1000}};
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        // At this speed the 8 bytes take about 0.7 ms, so the wire time hardly shifts the measured
        // wait.
        rig.line.baud = 115200;
        rig.upper.outbox.push_back(Request(9, 4, {0x00, 0x01, 0x00, 0x01}, 5, c.timeout));
        ASSERT_TRUE(RunUntilWritten(rig, clock, 8, 50));
        const uint64_t sent = clock.Monotonic();
        // Serves as an index into the recorded call times: entries from here on belong to calls
        // made after the request went out.
        const int callsAtSend = rig.upper.nextCalls;
        rig.Run(clock, c.wait + 20);
        // The first time the layer above is asked again.
        uint64_t asked = 0;
        for (size_t i = static_cast<size_t>(callsAtSend); i < rig.upper.nextCallTimes.size() && !asked; ++i)
            asked = rig.upper.nextCallTimes[i];
        ASSERT_NE(asked, 0u) << c.timeout;
        // The margins of 1 ms below and 10 ms above absorb the whole-millisecond clock and the
        // engine's passes. For a time-out of 300 the next call has to come 299 to 310 ms after the
        // send.
        EXPECT_GE(asked, sent + c.wait - 1) << c.timeout;
        EXPECT_LE(asked, sent + c.wait + 10) << c.timeout;
    }
}

TEST(ModbusRTU, LateAnswerAndPeerRequestsComeUpAsRequests) {
    TestClock clock;
    Console out;
    Rig rig;
    rig.upper.outbox.push_back(Request(1, 3, {0x00, 0x00, 0x00, 0x01}, 12, 100));
    ASSERT_TRUE(RunUntilWritten(rig, clock, 8, 50));
    // 150 ms is past the time-out of 100 ms, so the request is given up before its answer arrives.
    rig.Run(clock, 150);
    rig.line.Inject(WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}));
    rig.Run(clock, 100);
    rig.line.Inject(WithCrc({0x11, 0x06, 0x00, 0x02, 0x00, 0x2A}));
    rig.Run(clock, 100);

    EXPECT_TRUE(rig.upper.OfType(9).empty());
    const auto requests = rig.upper.OfType(8);
    ASSERT_EQ(requests.size(), 2u);
    // Requests from the line get numbers of the engine's own, counted from 0 in order of arrival.
    // The late answer therefore carries 0 and not the 12 of the request it once belonged to.
    EXPECT_EQ(requests[0].messageID, "UI16(0)");
    EXPECT_EQ(requests[0].destination, "UI8(1)");
    EXPECT_EQ(requests[0].source, "NONE()");
    EXPECT_EQ(requests[0].body, (std::vector<uint8_t>{0x02, 0x12, 0x34}));
    EXPECT_EQ(requests[1].messageID, "UI16(1)");
    // The address byte 0x11 is 17 in decimal.
    EXPECT_EQ(requests[1].destination, "UI8(17)");
    EXPECT_EQ(requests[1].method, "UI8(6)");
}

TEST(ModbusRTU, AnswerAfterTheDeadlineIsNotPairedEvenBeforeTheNextRequestIsAsked) {
    // The layer above stops offering requests once its request is out, so no write phase gives
    // the pending one up: the receiver alone has to see that the deadline has passed.
    TestClock clock;
    Console out;
    Rig rig;
    rig.line.baud = 115200;  // a frame ends 5 ms after its last byte
    rig.upper.outbox.push_back(Request(1, 3, {0x00, 0x00, 0x00, 0x01}, 21, 200));
    ASSERT_TRUE(RunUntilWritten(rig, clock, 8, 50));
    // Without this function the engine has nobody to ask for a message. It is put back below just
    // long enough to send the second request.
    rig.engine.m_FuncOut.next = nullptr;
    rig.Run(clock, 150);
    rig.line.Inject(WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}));  // in time
    rig.Run(clock, 100);
    rig.upper.outbox.clear();
    rig.engine.m_FuncOut.next = Upper::Next;
    rig.upper.outbox.push_back(Request(1, 3, {0x00, 0x00, 0x00, 0x01}, 22, 200));
    // The request goes out somewhere within these 60 ms. The 250 ms that follow exceed its
    // time-out of 200 ms even if it left at the very end.
    rig.Run(clock, 60);
    rig.engine.m_FuncOut.next = nullptr;
    rig.Run(clock, 250);
    rig.line.Inject(WithCrc({0x01, 0x03, 0x02, 0x00, 0x02}));  // late
    rig.Run(clock, 100);

    const auto answers = rig.upper.OfType(9);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].messageID, "UI16(21)");
    const auto requests = rig.upper.OfType(8);
    // The late answer must still come up, as a request with the engine's own number 0, instead of
    // being paired with ID 22.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].messageID, "UI16(0)");
    EXPECT_EQ(requests[0].destination, "UI8(1)");
    EXPECT_EQ(requests[0].body, (std::vector<uint8_t>{0x02, 0x00, 0x02}));
}

// Puts an unusable message in front of a good one. The good one has to get through, which shows
// that the bad one is neither written nor left pending. The 253-byte body fails on size: 1 address
// + 1 function + 253 + 2 CRC = 257 bytes, one more than an RTU frame may have.
TEST(ModbusRTU, MessagesThatCannotBeFramedAreDropped) {
    ComValue text;
    ComValue_Clear(&text);
    ASSERT_EQ(ComValue_SetString(&text, "3", 0), 0);
    struct Case {
        const char* name;
        Outgoing message;
    } cases[] = {
        {"UI16 destination", [] { auto o = Request(1, 3, {0, 0, 0, 1}, 1); o.destination = UI16(1); return o; }()},
        {"acknowledgement word not 3", [] { auto o = Request(1, 3, {0, 0, 0, 1}, 1); o.ack = 2; return o; }()},
        {"method as text", [&] { auto o = Request(1, 3, {0, 0, 0, 1}, 1); o.method = text; return o; }()},
        {"body of 253 bytes", [] { auto o = Request(1, 16, std::vector<uint8_t>(253, 7), 1); o.ownBody = true; return o; }()},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        rig.upper.outbox.push_back(c.message);
        rig.upper.outbox.push_back(Request(2, 3, {0, 0, 0, 1}, 2));
        rig.Run(clock, 100);
        // Only the good message behind it reaches the line, at once (nothing waits for an answer).
        EXPECT_EQ(rig.line.written, WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01})) << c.name;
    }

    // A body the layer above keeps in memory of its own is framed as well, up to 252 bytes.
    TestClock clock;
    Console out;
    Rig rig;
    // The largest body that fits: 1 + 1 + 252 + 2 = 256 bytes.
    auto own = Request(3, 16, std::vector<uint8_t>(252, 0x5A), 4);
    own.ownBody = true;
    rig.upper.outbox.push_back(own);
    rig.line.baud = 115200;
    rig.Run(clock, 100);
    std::vector<uint8_t> want = {0x03, 0x10};
    want.insert(want.end(), 252, 0x5A);
    EXPECT_EQ(rig.line.written, WithCrc(want));
}

// Delivers one frame in two pieces with a gap between them, once short enough to be bridged and
// once long enough to end the frame. At 9600 baud t3.5 is 35 bits / 9600 = 3.65 ms, so a gap of 3
// ms joins and 5 ms splits.
TEST(ModbusRTU, FrameEndsAfterThreeAndAHalfCharacterTimesOfSilence) {
    // t3.5: 3.65 ms at 9600 baud, 1.82 ms at 19200, fixed 1.75 ms above. The clock reads whole
    // milliseconds, so a gap ends a frame from the next millisecond after t3.5 on.
    struct Case {
        uint32_t baud;
        uint64_t joins;   // a gap (ms) that keeps the frame together
        uint64_t splits;  // a gap (ms) that ends it
    } cases[] = {{9600, 3, 5}, {19200, 1, 3}, {38400, 1, 3}, {115200, 1, 3}};
    const auto frame = WithCrc({0x05, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03});
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            TestClock clock;
            Console out;
            Rig rig;
            rig.line.baud = c.baud;
            // Lets the engine open the line and start listening before the first bytes come in.
            rig.Run(clock, 5);
            rig.line.Inject({frame.begin(), frame.begin() + 4});
            rig.Run(clock, split ? c.splits : c.joins);
            rig.line.Inject({frame.begin() + 4, frame.end()});
            rig.Run(clock, 200);
            const auto requests = rig.upper.OfType(8);
            if (split) {
                // The 11 bytes fall apart into 4 and 7, and neither part ends in a matching CRC,
                // so nothing reaches the layer above.
                EXPECT_TRUE(requests.empty()) << c.baud;
                EXPECT_NE(out.Text().find("ModbusRTU CRC_ERROR!"), std::string::npos) << c.baud;
            } else {
                ASSERT_EQ(requests.size(), 1u) << c.baud;
                EXPECT_EQ(requests[0].body, (std::vector<uint8_t>{0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03})) << c.baud;
            }
        }
    }
}

TEST(ModbusRTU, BadFramesArePrintedAndDropped) {
    // The printed numbers are the CRC with the low byte first: C5 CE is read as 0xCEC5 = 52933,
    // while the calculated 0xCDC5 is 52677. The three-byte frame is turned down on its size,
    // before a CRC is looked at.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string printed;
    } cases[] = {
        {"three bytes", {0x01, 0x03, 0x00}, "ModbusRTU SIZE_ERROR! (3): 01:03:00\r"},
        {"CRC wrong", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCE},
         "ModbusRTU CRC_ERROR! (read = 52933, calc = 52677): 01:03:00:00:00:0a:c5:ce\r"},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        rig.Run(clock, 5);
        rig.line.Inject(c.bytes);
        rig.Run(clock, 200);
        EXPECT_TRUE(rig.upper.OfType(8).empty()) << c.name;
        EXPECT_NE(out.Text().find(c.printed), std::string::npos) << c.name << ": " << out.Text();
    }

    // More than a frame can hold: the buffer ends the frame, and both parts are dropped.
    TestClock clock;
    Console out;
    Rig rig;
    rig.Run(clock, 5);
    rig.line.Inject(std::vector<uint8_t>(300, 0x42));
    rig.Run(clock, 300);
    const std::string text = out.Text();
    EXPECT_NE(text.find("ModbusRTU: Buffer full!\r"), std::string::npos);
    EXPECT_NE(text.find("ModbusRTU CRC_ERROR!"), std::string::npos);
    EXPECT_TRUE(rig.upper.OfType(8).empty());
    // The engine must go on reading after the overflow; bytes left here would mean that it had
    // stalled on the full buffer.
    EXPECT_TRUE(rig.line.inbound.empty());
}

// The first report comes at once and not after a second of silence, so 3500 ms hold four of them:
// at about 0, 1000, 2000 and 3000 ms.
TEST(ModbusRTU, QuietBusIsReportedOnceASecond) {
    TestClock clock;
    Console out;
    const ComValue channel = UI16(7);
    Rig rig(&channel);
    const uint64_t start = clock.Monotonic();
    rig.Run(clock, 3500);
    const auto reports = rig.upper.OfType(1);
    ASSERT_EQ(reports.size(), 4u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].sessionInstance, "UI16(7)");
        EXPECT_TRUE(reports[i].body.empty());
        EXPECT_GE(reports[i].now, start + 1000 * i);
        EXPECT_LE(reports[i].now, start + 1000 * i + 10);
    }
    // The total equals the number of type 1 messages, so nothing else was sent up on the quiet
    // bus.
    EXPECT_EQ(rig.upper.received.size(), 4u);
}

TEST(ModbusRTU, OpenIsRetriedEverySecondAndNothingRunsWithoutALine) {
    TestClock clock;
    Console out;
    Rig rig;
    // The first two attempts to open the line fail with these results and the third succeeds. With
    // a second between attempts they fall at about 0, 1000 and 2000 ms, which makes three opens
    // within 2500 ms.
    rig.line.openResults = {1, 3};
    rig.Run(clock, 2500);
    EXPECT_EQ(rig.line.opens, 3);
    EXPECT_GT(rig.line.reads, 0);
    const int reads = rig.line.reads;
    rig.Run(clock, 100);
    EXPECT_GT(rig.line.reads, reads);

    // No baud rate, or no baud-rate operation: the engine does not start.
    Rig silent;
    silent.line.baud = 0;
    silent.Run(clock, 100);
    Rig noBaud;
    noBaud.engine.m_GetBaudRate = nullptr;
    noBaud.Run(clock, 100);
    // Counts of opens cannot be negative, so a sum of 0 means that neither engine tried to open
    // its line.
    EXPECT_EQ(silent.line.opens + noBaud.line.opens, 0);
    EXPECT_TRUE(silent.upper.received.empty() && noBaud.upper.received.empty());
}

TEST(ModbusRTU, FrameIsWrittenOverPassesAndFollowedByQuietTime) {
    TestClock clock;
    Console out;
    Rig rig;
    // A budget of 0 makes the line accept no bytes and -1 lifts the limit, so the test decides how
    // much goes out in each pass.
    rig.line.writeBudget = 0;
    rig.Run(clock, 10);
    // With message ID 0 no answer is awaited. The second frame is then held back only by wire time
    // and silence, which is what the test measures.
    rig.upper.outbox.push_back(Request(1, 6, {0x00, 0x01, 0x00, 0x03}, 0));
    rig.upper.outbox.push_back(Request(2, 6, {0x00, 0x01, 0x00, 0x04}, 0));
    // Three bytes a pass.
    for (int i = 0; i < 10; ++i) {
        // Renewed before each pass: the 8 bytes go out as 3 + 3 + 2, in three writes.
        rig.line.writeBudget = 3;
        rig.Run(clock, 1);
    }
    rig.line.writeBudget = -1;
    ASSERT_GE(rig.line.written.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(rig.line.written.begin(), rig.line.written.begin() + 8),
              WithCrc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}));
    // The second frame goes only after the first has left the wire (8 bytes: 8.33 ms at 9600
    // baud) and t3.5 (3.65 ms) have passed.
    rig.Run(clock, 200);
    ASSERT_EQ(rig.line.written.size(), 16u);
    // Three writes for the first frame and at least one for the second.
    ASSERT_GE(rig.line.writes.size(), 4u);
    uint64_t firstStart = rig.line.writes[0].first, secondStart = 0;
    size_t bytes = 0;
    for (const auto& w : rig.line.writes) {
        // The write that starts once 8 bytes have been counted is the first of the second frame;
        // the check on secondStart keeps later writes from replacing it.
        if (bytes >= 8 && !secondStart) secondStart = w.first;
        bytes += w.second.size();
    }
    // 8.33 + 3.65 = 11.98 ms, which is 12 on a clock of whole milliseconds. The upper bound allows
    // for the passes over which the first frame was spread.
    EXPECT_GE(secondStart - firstStart, 12u);
    EXPECT_LE(secondStart - firstStart, 16u);

    // A line that takes nothing for 50 character times loses the frame; the next one goes.
    rig.line.written.clear();
    // 50 characters of 10 bits take 52 ms at 9600 baud, so a stall of 80 ms is past the limit. The
    // frame to address 3 is then dropped and not sent late, when it could run into the next one.
    rig.line.writeBudget = 0;
    rig.upper.outbox.push_back(Request(3, 6, {0x00, 0x01, 0x00, 0x05}, 0));
    rig.Run(clock, 80);
    rig.line.writeBudget = -1;
    rig.upper.outbox.push_back(Request(4, 6, {0x00, 0x01, 0x00, 0x06}, 0));
    rig.Run(clock, 200);
    EXPECT_EQ(rig.line.written, WithCrc({0x04, 0x06, 0x00, 0x01, 0x00, 0x06}));

    // A failing write drops the frame too.
    rig.line.written.clear();
    rig.line.writeResult = -1;
    rig.upper.outbox.push_back(Request(5, 6, {0x00, 0x01, 0x00, 0x07}, 0));
    rig.Run(clock, 100);
    rig.line.writeResult = 0;
    rig.upper.outbox.push_back(Request(6, 6, {0x00, 0x01, 0x00, 0x08}, 0));
    rig.Run(clock, 200);
    // The frame to address 5 is not tried again once writing works; only the one queued afterwards
    // appears.
    EXPECT_EQ(rig.line.written, WithCrc({0x06, 0x06, 0x00, 0x01, 0x00, 0x08}));
}

// A failing read must stop neither the write phase nor the waiting request: the request still goes
// out, and its answer is paired under ID 3 once reading works again.
TEST(ModbusRTU, ReadErrorEndsThePhaseAndTheEngineGoesOn) {
    TestClock clock;
    Console out;
    Rig rig;
    rig.line.readResult = -1;
    rig.upper.outbox.push_back(Request(1, 3, {0x00, 0x00, 0x00, 0x01}, 3));
    rig.Run(clock, 50);
    EXPECT_EQ(rig.line.written, WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_TRUE(rig.upper.received.empty()) << "a failing line is not reported as a quiet one";
    rig.line.readResult = 0;
    rig.line.Inject(WithCrc({0x01, 0x03, 0x02, 0x00, 0x09}));
    rig.Run(clock, 100);
    ASSERT_EQ(rig.upper.OfType(9).size(), 1u);
    EXPECT_EQ(rig.upper.OfType(9)[0].messageID, "UI16(3)");
}

// ---------------------------------------------------------------------------------------------
// Frames on the wire: write() only hands a frame to the driver, which sends it at the line's speed.

namespace {

// A write of `registers` holding registers from 0: 9 + 2 * registers bytes on the wire.
Outgoing WriteRegisters(uint8_t address, uint16_t start, uint16_t registers, uint16_t id, uint64_t timeout) {
    // Start and quantity go high byte first, followed by a byte count that has to fit one byte.
    // With 100 registers the count is 200 and the body 5 + 200 = 205 bytes. Above 123 registers
    // the body would pass the 252 bytes a frame can take.
    std::vector<uint8_t> data = {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start & 0xFF),
                                 static_cast<uint8_t>(registers >> 8), static_cast<uint8_t>(registers & 0xFF),
                                 static_cast<uint8_t>(2 * registers)};
    for (uint16_t i = 0; i < 2 * registers; ++i) data.push_back(static_cast<uint8_t>(i));
    return Request(address, 16, data, id, timeout);
}

}  // namespace

// The end of the wait is 217.7 + 250 = 467.7 ms after the write. Answers at 268 and 460 ms are in
// time and one at 472 ms is not. If the time-out ran from the write itself, the wait would be over
// at 250 ms and the first case would fail.
TEST(ModbusRTU, AnswerTimeOutCountsFromTheEndOfTheRequestOnTheWire) {
    // 100 registers: a request of 209 bytes, 217.7 ms at 9600 baud; a time-out of 250 ms.
    struct Case {
        const char* name;
        uint64_t answerAfterWrite;  // ms from the write() of the request
        bool paired;
    } cases[] = {
        {"while the request is still on the wire + 50 ms", 268, true},
        {"ending just before the end + time-out", 460, true},
        {"after the end + time-out", 472, false},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        rig.upper.outbox.push_back(WriteRegisters(17, 0, 100, 40, 250));
        ASSERT_TRUE(RunUntilWritten(rig, clock, 209, 50)) << c.name;
        const uint64_t written = rig.line.writes.front().first;
        // Runs only for what is left, measured from the recorded time of the write, so the
        // milliseconds spent in RunUntilWritten do not shift the answer.
        rig.Run(clock, written + c.answerAfterWrite - clock.Monotonic());
        rig.line.Inject(WithCrc({17, 16, 0x00, 0x00, 0x00, 100}));
        rig.Run(clock, 30);
        EXPECT_EQ(rig.upper.OfType(9).size(), c.paired ? 1u : 0u) << c.name;
        EXPECT_EQ(rig.upper.OfType(8).size(), c.paired ? 0u : 1u) << c.name;
    }
}

// Measures from the start of one write to the start of the next, so the gap has to hold the whole
// wire time plus t3.5. At 9600 baud that is 217.7 + 3.65 = 221.35 ms, with 5 ms allowed on top for
// the engine's passes.
TEST(ModbusRTU, NextFrameWaitsForTheLastOneToLeaveTheWirePlusThreeAndAHalfCharacters) {
    struct Case {
        uint32_t baud;
        double wireMS;     // 209 bytes
        double silenceMS;  // t3.5
    } cases[] = {{9600, 217.7, 3.65}, {19200, 108.9, 1.82}, {38400, 54.4, 1.75}};
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        rig.line.baud = c.baud;
        // Broadcasts expect no answer: the layer above offers the next one at every write phase.
        for (uint16_t i = 0; i < 4; ++i) rig.upper.outbox.push_back(WriteRegisters(0, i, 100, 0, 0));
        rig.Run(clock, 2000);
        // Four writes for four frames: each frame was taken in one piece, so neighbouring entries
        // can be compared directly.
        ASSERT_EQ(rig.line.writes.size(), 4u) << c.baud;
        for (size_t i = 1; i < rig.line.writes.size(); ++i) {
            const double gap = static_cast<double>(rig.line.writes[i].first - rig.line.writes[i - 1].first);
            EXPECT_GE(gap, c.wireMS + c.silenceMS) << c.baud << " frame " << i;
            EXPECT_LE(gap, c.wireMS + c.silenceMS + 5) << c.baud << " frame " << i;
        }
    }

    // An answer goes no earlier than t3.5 after the last byte heard of the request.
    TestClock clock;
    Console out;
    Rig rig;
    rig.Run(clock, 10);
    rig.line.Inject(WithCrc({17, 3, 0x00, 0x00, 0x00, 0x01}));
    uint64_t heard = 0;
    for (int i = 0; i < 50 && rig.upper.OfType(8).empty(); ++i) {
        // Notes the first step at which the engine has read the line empty, which stands for the
        // last byte heard. Later steps leave the value alone.
        if (rig.line.inbound.empty() && !heard) heard = clock.Monotonic();
        rig.Run(clock, 1);
    }
    ASSERT_EQ(rig.upper.OfType(8).size(), 1u);
    Outgoing answer;
    // Type 9 going down is an answer: the destination holds the address that was asked, 17, and
    // becomes the first byte of the frame.
    answer.type = 9;
    answer.destination = UI8(17);
    answer.method = UI8(3);
    answer.body = {0x02, 0x00, 0x07};
    rig.upper.outbox.push_back(answer);
    rig.Run(clock, 50);
    ASSERT_EQ(rig.line.writes.size(), 1u);
    EXPECT_GE(rig.line.writes[0].first, heard + 4) << "3.65 ms at 9600 baud";
}

// While a request waits, a frame that does not match it is dropped with a message and the wait
// goes on. An exception matches by its function with the top bit set: 0x83 belongs to function 3,
// and 0x84, printed as 132, to function 4. The size counts too: one register means a byte count of
// 2 with two data bytes behind it.
TEST(ModbusRTU, OnlyTheAddressAndFunctionOfTheRequestAnswerIt) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool paired;
        const char* printed;  // nullptr: nothing
    } cases[] = {
        {"its answer", {17, 3, 0x02, 0x00, 0x05}, true, nullptr},
        {"its exception", {17, 0x83, 0x02}, true, nullptr},
        {"another address", {18, 3, 0x02, 0x00, 0x05}, false,
         "ModbusRTU: answer dropped (address 18, function 3; waiting for address 17, function 3)\r\n"},
        {"another function", {17, 4, 0x02, 0x00, 0x05}, false,
         "ModbusRTU: answer dropped (address 17, function 4; waiting for address 17, function 3)\r\n"},
        {"another function's exception", {17, 0x84, 0x02}, false,
         "ModbusRTU: answer dropped (address 17, function 132; waiting for address 17, function 3)\r\n"},
        // The request reads one register: an answer with two is another request's.
        {"an answer of another size", {17, 3, 0x04, 0x00, 0x05, 0x00, 0x06}, false,
         "ModbusRTU: answer dropped (it does not fit the request to address 17, function 3)\r\n"},
        {"a byte count its data does not have", {17, 3, 0x02, 0x00}, false,
         "ModbusRTU: answer dropped (it does not fit the request to address 17, function 3)\r\n"},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        rig.upper.outbox.push_back(Request(17, 3, {0x00, 0x00, 0x00, 0x01}, 31, 500));
        ASSERT_TRUE(RunUntilWritten(rig, clock, 8, 50));
        // Gives the 8 bytes of the request, 8.33 ms at 9600 baud, time to leave the wire before
        // anything is heard.
        rig.Run(clock, 30);
        rig.line.Inject(WithCrc(c.frame));
        rig.Run(clock, 30);
        EXPECT_EQ(rig.upper.OfType(9).size(), c.paired ? 1u : 0u) << c.name;
        // Unlike an answer that comes after the deadline, a mismatch during the wait does not come
        // up as a request.
        EXPECT_TRUE(rig.upper.OfType(8).empty()) << c.name << ": dropped, not handed up as a request";
        if (c.printed) {
            EXPECT_NE(out.Text().find(c.printed), std::string::npos) << c.name << ": " << out.Text();
        } else {
            EXPECT_EQ(out.Text().find("answer dropped"), std::string::npos) << c.name;
        }
        if (c.paired) {
            EXPECT_EQ(rig.upper.OfType(9)[0].messageID, "UI16(31)") << c.name;
            continue;
        }
        // The request still waits: its own answer that follows is taken.
        rig.line.Inject(WithCrc({17, 3, 0x02, 0x00, 0x06}));
        rig.Run(clock, 30);
        ASSERT_EQ(rig.upper.OfType(9).size(), 1u) << c.name;
        EXPECT_EQ(rig.upper.OfType(9)[0].messageID, "UI16(31)") << c.name;
        EXPECT_EQ(rig.upper.OfType(9)[0].body, (std::vector<uint8_t>{0x02, 0x00, 0x06})) << c.name;
    }
}

namespace {

// A line whose reads are let go on late: the pass that read nothing is held up 5 ms before it
// looks at the clock, and meanwhile the rest of the frame comes in.
struct LateLine {
    // The engine's read operation is a plain function whose context is the serial line, so what
    // this reader needs besides is kept in statics. The test has to set them before the first pass
    // that uses the reader.
    static inline TestClock* clock = nullptr;
    static inline SerialLine* line = nullptr;
    static inline std::vector<uint8_t> rest;
    static int Read(void* c, uint8_t* buffer, uint32_t max) {
        const int n = SerialLine::Read(c, buffer, max);
        // Acts once, on the first empty read while a rest is waiting. It still returns 0, so the
        // engine is told that nothing came although the bytes are there by the time it looks at
        // the clock.
        if (n == 0 && !rest.empty()) {
            // 5 ms is more than t3.5 at 9600 baud. An engine that judged the silence by the clock
            // alone would end the frame here.
            clock->Advance(5);
            line->Inject(rest);
            rest.clear();
        }
        return n;
    }
};

}  // namespace

TEST(ModbusRTU, AReadThatWasLetGoOnLateDoesNotEndTheFrame) {
    TestClock clock;
    Console out;
    Rig rig;  // 9600 baud: t3.5 is 3.65 ms
    LateLine::clock = &clock;
    LateLine::line = &rig.line;
    rig.engine.m_Read = LateLine::Read;
    rig.Run(clock, 5);
    const auto frame = WithCrc({0x05, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03});
    rig.line.Inject({frame.begin(), frame.begin() + 5});
    LateLine::rest.assign(frame.begin() + 5, frame.end());
    rig.Run(clock, 1);  // takes the first bytes
    rig.Run(clock, 50);
    LateLine::rest.clear();
    // One message with the complete body shows that the 5 bytes before the delay and the 6 after
    // it were joined.
    ASSERT_EQ(rig.upper.OfType(8).size(), 1u) << out.Text();
    EXPECT_EQ(rig.upper.OfType(8)[0].body, (std::vector<uint8_t>{0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));
    EXPECT_EQ(out.Text().find("CRC_ERROR"), std::string::npos);
}

// Both cases keep address and function the same and change one field. For function 16 the earlier
// echo names start 0x0010 instead of 0x0014 with the same quantity; for function 6 it names the
// same register with the value 0x1233 instead of 0x1234.
TEST(ModbusRTU, AWriteIsAnsweredOnlyByTheEchoOfItsOwnAddressAndQuantity) {
    // A slave slower than the time-out answers an earlier write while a later one waits: the
    // echo tells them apart where address and function cannot.
    struct Case {
        uint8_t function;
        std::vector<uint8_t> request;
        std::vector<uint8_t> earlierEcho;
        std::vector<uint8_t> echo;
    } cases[] = {
        {16, {0x00, 0x14, 0x00, 0x02, 0x04, 0xBE, 0xEF, 0x01, 0x02}, {0x00, 0x10, 0x00, 0x02}, {0x00, 0x14, 0x00, 0x02}},
        {6, {0x00, 0x07, 0x12, 0x34}, {0x00, 0x07, 0x12, 0x33}, {0x00, 0x07, 0x12, 0x34}},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Rig rig;
        rig.upper.outbox.push_back(Request(17, c.function, c.request, 41, 500));
        // Address, function and CRC add 4 bytes to the body: 13 on the wire for function 16 and 8
        // for function 6.
        ASSERT_TRUE(RunUntilWritten(rig, clock, c.request.size() + 4, 50));
        rig.Run(clock, 30);
        std::vector<uint8_t> earlier = {17, c.function};
        earlier.insert(earlier.end(), c.earlierEcho.begin(), c.earlierEcho.end());
        rig.line.Inject(WithCrc(earlier));
        rig.Run(clock, 30);
        EXPECT_TRUE(rig.upper.OfType(9).empty()) << int(c.function);
        EXPECT_TRUE(rig.upper.OfType(8).empty()) << int(c.function);
        EXPECT_NE(out.Text().find("ModbusRTU: answer dropped (it does not fit the request to address 17, function " +
                                  std::to_string(c.function) + ")\r\n"),
                  std::string::npos)
            << out.Text();
        std::vector<uint8_t> own = {17, c.function};
        own.insert(own.end(), c.echo.begin(), c.echo.end());
        rig.line.Inject(WithCrc(own));
        rig.Run(clock, 30);
        // The wrong echo must not have used up the request: the right one still arrives within the
        // 500 ms and is paired under ID 41.
        ASSERT_EQ(rig.upper.OfType(9).size(), 1u) << int(c.function);
        EXPECT_EQ(rig.upper.OfType(9)[0].messageID, "UI16(41)");
        EXPECT_EQ(rig.upper.OfType(9)[0].body, c.echo);
    }
}
