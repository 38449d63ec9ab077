// The relay link: the WebSocket client handshake and its answer checks, frame headers and masks
// on the wire, the slot classes, the frame reader's limits, pings, silences and stalls, the
// status reports of the slots, and the server role against the client role.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/util/base64.h"
#include "network/relay/wLinkLayer.h"
#include "tests/network/relay/RelayTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

// Collects status reports in the order they arrive. The callback finds its log through the slot's
// m_User, so a log has to live for as long as a slot queued with it can still report.
struct StatusLog {
    std::vector<int> statuses;
    static void Callback(wLinkLayer_Message* slot, int status) {
        static_cast<StatusLog*>(slot->m_User)->statuses.push_back(status);
    }
};

// Each test starts with the sample handshake settings in place, and TearDown disposes of the
// arguments so that no setting reaches the next test.
class RelayLink : public ::testing::Test {
protected:
    void SetUp() override { UseSampleHandshakeSettings(); }
    void TearDown() override { Args_Dispose(); }
    // Time moves by hand through Advance, so limits of 10 or 20 seconds are tested without waiting
    // for them.
    TestClock clock;
};

}  // namespace

TEST_F(RelayLink, TheClientRequestsTheUpgradeWithTheSettingsAndAcceptsTheRightAnswer) {
    ClientLink c;
    EXPECT_EQ(wLinkLayer_State_WriteHandshake, c.link.m_State);
    // A single pass writes the whole request and moves the link on to waiting for the answer.
    ASSERT_EQ(0, c.Work());
    const Bytes request = c.pair.a.TakeWritten();
    // The request is compared as one string, so the order of the headers and the closing empty
    // line count as much as their values.
    EXPECT_EQ("GET /Doradoz HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: relay.test:8080\r\n"
              "Pragma: no-cache\r\nCache-Control: no-cache\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n",
              std::string(request.begin(), request.end()));
    EXPECT_EQ(wLinkLayer_State_ReadHandshake, c.link.m_State);

    // The answer in reads of 7 bytes, with a header name in another case and a frame right
    // behind the empty line: the frame is delivered, not lost with the handshake.
    c.pair.a.readChunk = 7;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nSERVER: x\r\n"
                         "sec-websocket-accept: " +
                         std::string(kSampleAccept) + "\r\n\r\n";
    Bytes bytes = ToBytes(answer);
    const Bytes frame = BinaryFrame({1, 2, 3});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    c.pair.a.Inject(bytes);
    // The answer is 119 bytes and the frame a few more. At 7 bytes a read that makes about 18
    // reads, so 40 passes are enough even if each pass reads just once.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(0, c.Work());
    EXPECT_EQ(wLinkLayer_State_Connected, c.link.m_State);
    // The handshake buffer is gone once the link is connected; code that runs in the connected
    // state must not reach for it.
    EXPECT_EQ(nullptr, c.link.m_Handshake);
    ASSERT_EQ(1u, c.received.size());
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ((Bytes{1, 2, 3}), c.received[0]);
}

TEST_F(RelayLink, AnAnswerThatIsNotTheUpgradeFailsTheHandshake) {
    struct Case {
        const char* name;
        std::string answer;
        int error;
        const char* printed;
    };
    const std::string accept = std::string("Sec-WebSocket-Accept: ") + kSampleAccept + "\r\n";
    // The 403 answer carries the right accept value, which shows that the status is checked as
    // well. The last case has the right value too, but the link takes a value only after a colon
    // and a blank. "HTTP" alone has no status word and so gives ShortLine, not BadHandshake. Where
    // printed is null, the output is not looked at.
    const Case cases[] = {
        {"another status", "HTTP/1.1 403 Forbidden\r\n" + accept + "\r\n", wLinkLayer_Error_BadHandshake, nullptr},
        {"a short status line", "HTTP\r\n", wLinkLayer_Error_ShortLine, nullptr},
        {"no accept value", AnswerText(""), wLinkLayer_Error_BadHandshake, nullptr},
        {"a wrong accept value", AnswerText("AAAAAAAAAAAAAAAAAAAAAAAAAAA="), wLinkLayer_Error_BadHandshake,
         "Client handshake key fail!\r\n"},
        {"an accept value without the blank", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept:" +
                                                   std::string(kSampleAccept) + "\r\n\r\n",
         wLinkLayer_Error_BadHandshake, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClientLink c;
        ASSERT_EQ(0, c.Work());
        c.pair.a.Inject(ToBytes(k.answer));
        CaptureStdout out;
        int error = 0;
        // Stops at the first error, so a later pass cannot replace the code under test. A link
        // that reports nothing leaves error at 0 after five passes and fails the comparison.
        for (int i = 0; i < 5 && error == 0; ++i) error = c.Work();
        EXPECT_EQ(k.error, error);
        EXPECT_NE(wLinkLayer_State_Connected, c.link.m_State);
        if (k.printed) {
            EXPECT_NE(std::string::npos, out.Stop().find(k.printed));
        }
    }
}

TEST_F(RelayLink, UnusableHandshakeSettingsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* host;
        const char* key;
        int check;
    };
    // The check returns -1 for the host and -2 for the key. A line break in the host would end the
    // Host header and start another one in the request. The bad keys each miss a different rule:
    // the length of 24 characters, the base64 alphabet, and the 16 decoded bytes. The last of them
    // has 24 characters, but a single padding sign makes it 17 bytes.
    const Case cases[] = {
        {"", kSampleKey, -1},
        {"relay.test\r\nX-Injected: 1", kSampleKey, -1},
        {"relay test", kSampleKey, -1},
        {kHostValue, "", -2},
        {kHostValue, "dGhlIHNhbXBsZSBub25jZQ", -2},        // 23 characters
        {kHostValue, "dGhlIHNhbXBsZSBub25j!Q==", -2},      // not base64
        {kHostValue, "dGhlIHNhbXBsZSBub25jZWU=", -2},      // 17 bytes
        {kHostValue, kSampleKey, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.host) + " / " + k.key);
        // Clears the settings of SetUp and of the round before, so that this case's pair is the
        // only one the link can find.
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("relay_ws_host", k.host));
        ASSERT_EQ(0, Args_Add("relay_ws_key", k.key));
        EXPECT_EQ(k.check, wLinkLayer_CheckClientSettings());
        ClientLink c;
        CaptureStdout out;
        const int r = c.Work();
        if (k.check == 0) {
            EXPECT_EQ(0, r);
            EXPECT_FALSE(c.pair.a.written.empty());
        } else {
            // The refusal comes back from Work as the handshake allocation error, and the empty
            // write buffer shows that not even a part of the request went out.
            EXPECT_EQ(wLinkLayer_Error_HandshakeAlloc, r);
            EXPECT_TRUE(c.pair.a.written.empty());
            EXPECT_NE(std::string::npos, out.Stop().find("no usable relay_ws_host or relay_ws_key"));
        }
    }
}

TEST_F(RelayLink, FrameHeadersCarryTheLengthFormAndAMaskThatTheServerRemoves) {
    struct Case {
        size_t payload;
        size_t header;
        uint8_t lengthByte;  // without the mask bit
    };
    // The header is 2 bytes, plus 0, 2 or 8 bytes of extended length, plus 4 bytes of mask. So 125
    // gives 2+0+4 = 6, 126 gives 2+2+4 = 8, and 65536 gives 2+8+4 = 14. The sizes sit on both
    // sides of each change of form.
    const Case cases[] = {{0, 6, 0}, {1, 6, 1}, {125, 6, 125}, {126, 8, 126}, {65535, 8, 126}, {65536, 14, 127}};
    ClientLink c;
    c.Connect();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        Bytes payload(k.payload);
        // The pattern runs 3, 10, 17 and so on and repeats after 256 bytes, not after 4, so a mask
        // applied at the wrong offset or bytes moved by a few places show up in the comparison.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
        wLinkLayer_Message* slot = c.Queue(payload);
        ASSERT_NE(nullptr, slot);
        // The slot knows its header size before anything is written; the size parsed from the wire
        // below has to agree with it.
        EXPECT_EQ(k.header, slot->m_HeaderSize);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(0, c.Work());
        std::vector<Frame> frames = c.Written();
        ASSERT_EQ(1u, frames.size());
        // 0x82 is the FIN bit together with opcode 2, a whole binary message in one frame.
        EXPECT_EQ(0x82, frames[0].first);
        EXPECT_TRUE(frames[0].masked);
        EXPECT_EQ(k.header, frames[0].headerSize);
        EXPECT_EQ(payload, frames[0].payload);
    }
    // After six frames no slot is still taken; a slot that leaked with each message would show
    // here.
    EXPECT_EQ(0, c.link.m_SlotsInUse);
}

TEST_F(RelayLink, TheLastThreeSlotsAreKeptForControlMessages) {
    ClientLink c;
    std::vector<wLinkLayer_Message*> ordinary;
    // There are 128 slots, so data messages may take 125. A slot counts as taken from its creation
    // on, though nothing here is ever queued.
    for (int i = 0; i < wLinkLayer_OrdinarySlots; ++i) {
        wLinkLayer_Message* m = wLinkLayer_CreateMessage(&c.link, 10, wLinkLayer_ClassData);
        ASSERT_NE(nullptr, m) << i;
        ordinary.push_back(m);
    }
    // Three slots are still free at this point, yet a data message is refused. This keeps room for
    // control messages when data has used up its share.
    EXPECT_EQ(nullptr, wLinkLayer_CreateMessage(&c.link, 10, wLinkLayer_ClassData));
    for (int i = 0; i < 3; ++i) EXPECT_NE(nullptr, wLinkLayer_CreateMessage(&c.link, 10, wLinkLayer_ClassControl)) << i;
    EXPECT_EQ(nullptr, wLinkLayer_CreateMessage(&c.link, 10, wLinkLayer_ClassControl)) << "a 129th message";
    EXPECT_EQ(128, c.link.m_SlotsInUse);
    // A dropped message frees its slot for the next one.
    wLinkLayer_DisposeMessage(&c.link, ordinary[40]);
    // The slot just dropped is the one free slot that a data message may take, so the new message
    // must come back at the same address.
    EXPECT_EQ(ordinary[40], wLinkLayer_CreateMessage(&c.link, 10, wLinkLayer_ClassData));
}

TEST_F(RelayLink, TheReaderDeliversWhatItMayAndReadsPastTheRest) {
    ClientLink c;
    c.Connect();
    const uint8_t mask[4] = {0xA1, 0x22, 0x03, 0xF4};
    Bytes big(10241, 0x55);
    Bytes limit(10240, 0x66);
    // The low 32 bits of this length are zero, so a length cut down to 32 bits would pass for an
    // empty frame.
    Bytes huge = {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0, 0x11, 0x22};  // 2^32 bytes: read past, never allocated
    // All entries go in as one stream, so a reader that loses its place in one of them spoils
    // those behind it. Four come out: {7}, the 10240 bytes, the text and the empty message. In the
    // first entry, 0xC2 is 0x82 with a reserved bit set, and therefore starts no frame.
    std::vector<std::pair<Bytes, const char*>> stream = {
        {Bytes{0x00, 0x13, 0xFF, 0xC2}, "bytes that start no frame are hunted past"},
        {BinaryFrame(big), "one byte above the limit is read past"},
        {BinaryFrame({7}), "the next frame comes through"},
        {BinaryFrame(limit), "the limit itself comes through"},
        {MakeFrame(0x81, ToBytes("text"), mask), "a masked text frame is unmasked"},
        {MakeFrame(0x89, {1, 2}), "a ping is not answered"},
        {MakeFrame(0x8A, {}), "nor a pong"},
        {MakeFrame(0x80, {9}), "a continuation frame is discarded"},
        {MakeFrame(0x02, {9}), "a frame without FIN starts nothing"},
        {BinaryFrame({}), "an empty message is delivered"},
    };
    Bytes all;
    for (auto& [bytes, why] : stream) all.insert(all.end(), bytes.begin(), bytes.end());
    c.pair.a.Inject(all);
    CaptureStdout out;
    // Runs until the stream has been read to its end; the cap of 400 passes turns a reader that is
    // stuck into a failed assertion, not an endless loop.
    for (int i = 0; i < 400 && !c.pair.a.inbound.empty(); ++i) ASSERT_EQ(0, c.Work());
    ASSERT_TRUE(c.pair.a.inbound.empty());
    ASSERT_EQ(4u, c.received.size());
    EXPECT_EQ(Bytes{7}, c.received[0]);
    EXPECT_EQ(limit, c.received[1]);
    EXPECT_EQ(ToBytes("text"), c.received[2]);
    // textFlags runs parallel to received: 1 marks a message that came in a text frame, 0 one from
    // a binary frame.
    EXPECT_EQ(1, c.textFlags[2]);
    EXPECT_EQ(0, c.textFlags[0]);
    EXPECT_TRUE(c.received[3].empty());
    EXPECT_NE(std::string::npos, out.Stop().find("Message discarded!\r\n"));
    EXPECT_TRUE(c.Written().empty()) << "nothing but pings answers the peer";

    // A frame stating more than 4 GiB is consumed, not allocated; a close ends the read.
    c.pair.a.Inject(huge);
    ASSERT_EQ(0, c.Work());
    // The reader is in its skipping state and holds no message buffer: the stated length is
    // counted down, never asked of the allocator.
    EXPECT_EQ(wLinkLayer_Read_Skip, c.link.m_Reader.m_State);
    EXPECT_EQ(nullptr, c.link.m_Reader.m_Message.m_Start);
}

// A peer that announces a frame without end (2^63 bytes) and keeps sending: the link reads past
// it up to 1 MiB and then breaks, and stays broken until it is reset.
TEST_F(RelayLink, AFrameReadPastBeyondOneMebibyteBreaksTheLink) {
    ClientLink c;
    c.Connect();
    // The length field starts with 0x80, which sets its top bit and gives 2^63. These ten bytes
    // are the frame header and are not counted in fed.
    c.pair.a.Inject({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0});
    const Bytes chunk(4096, 0x55);
    uint64_t fed = 0;
    int error = 0;
    // The bound of four times the skip limit ends the loop if the link never breaks; the error
    // comparison then fails.
    while (error == 0 && fed < 4u * wLinkLayer_MaxSkip) {
        // Tops up the stream when it runs low, so that Work has bytes to read and little is left
        // over when the link breaks.
        if (c.pair.a.inbound.size() < 1024) {
            c.pair.a.Inject(chunk);
            fed += chunk.size();
        }
        error = c.Work();
    }
    // Bytes fed less those still waiting are the bytes the link took. It may exceed the limit by
    // the header and by one read chunk, because the limit can be noticed after a read has already
    // gone past it.
    const uint64_t readPast = fed - c.pair.a.inbound.size();
    std::fprintf(stderr, "endless frame: link broken after %llu bytes\n", static_cast<unsigned long long>(readPast));
    EXPECT_EQ(wLinkLayer_Error_FrameTooLong, error);
    EXPECT_LE(readPast, wLinkLayer_MaxSkip + 10 + wLinkLayer_FrameReadChunk);
    EXPECT_EQ(wLinkLayer_Error_FrameTooLong, c.Work()) << "broken until reset, whatever comes";
    // Reset clears the lasting error and takes the link back to the start of the handshake, and
    // the next pass works again.
    EXPECT_EQ(0, wLinkLayer_Reset(&c.link));
    EXPECT_EQ(wLinkLayer_State_WriteHandshake, c.link.m_State);
    EXPECT_EQ(0, c.Work());
}

// A frame that trickles in, a byte a second, never lets the silence run out; it breaks the link
// when it has not ended 10 s after it began.
TEST_F(RelayLink, AFrameThatHasNotEndedTenSecondsAfterItBeganBreaksTheLink) {
    ClientLink c;
    c.Connect();
    // The header announces 100 payload bytes and the first pass reads it, which starts the frame's
    // clock at second 0.
    c.pair.a.Inject({0x82, 100});
    int error = c.Work();
    int seconds = 0;
    while (error == 0 && seconds < 30) {
        clock.Advance(1000);
        ++seconds;
        c.pair.a.Inject({0x01});
        error = c.Work();
    }
    EXPECT_EQ(wLinkLayer_Error_FrameTooLong, error);
    // At 10 seconds the link still holds and at 11 it breaks, because the limit has to be
    // exceeded. By then 11 of the 100 bytes have come, each of them recent enough to keep the
    // silence check quiet.
    EXPECT_EQ(wLinkLayer_FrameTimeS + 1, static_cast<uint32_t>(seconds));
    // A whole frame that merely arrives in pieces within the time comes through.
    ASSERT_EQ(0, wLinkLayer_Reset(&c.link));
    // The link object is used again, so the list is emptied to make the count below stand for the
    // second connection alone.
    c.received.clear();
    c.Connect();
    const Bytes frame = BinaryFrame(Bytes(50, 0x33));
    // The 50 payload bytes and their header go in as six pieces. The first is read at the start of
    // the frame and the last 5 seconds later, well within the 10 allowed.
    for (size_t i = 0; i < frame.size(); i += 10) {
        c.pair.a.Inject(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(i),
                              frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), i + 10))));
        clock.Advance(1000);
        ASSERT_EQ(0, c.Work());
    }
    ASSERT_EQ(1u, c.received.size());
}

// 10,000 frames the link discards print a line a second.
TEST_F(RelayLink, AFloodOfDiscardedFramesPrintsALineASecondWithTheCountLeftOut) {
    ClientLink c;
    c.Connect();
    Bytes flood;
    for (int i = 0; i < 10000; ++i) {
        const Bytes f = MakeFrame(0x80, {9});  // a continuation: fragments are not supported
        flood.insert(flood.end(), f.begin(), f.end());
    }
    c.pair.a.Inject(flood);
    const uint64_t start = SystemMonotonicMS();
    CaptureStdout out;
    // Each pass moves the clock by 10 ms, so the flood is spread over time the line limit can act
    // on; 2000 passes would be 20 seconds.
    for (int i = 0; i < 2000 && !c.pair.a.inbound.empty(); ++i) {
        ASSERT_EQ(0, c.Work());
        clock.Advance(10);
    }
    ASSERT_TRUE(c.pair.a.inbound.empty());
    const std::string text = out.Stop();
    // The elapsed time is rounded up to count the seconds begun: 2500 ms give 3, which allows a
    // line at 0, at 1 and at 2 seconds.
    const uint64_t seconds = (SystemMonotonicMS() - start) / 1000 + 1;
    size_t lines = 0, counted = 0;
    for (size_t at = text.find("Message discarded!\r\n"); at != std::string::npos; at = text.find("Message discarded!\r\n", at + 1))
        ++lines;
    // The marker "... (" is five characters long, so at + 5 is the first digit of the number of
    // lines left out.
    for (size_t at = text.find("... ("); at != std::string::npos; at = text.find("... (", at + 1))
        counted += std::strtoul(text.c_str() + at + 5, nullptr, 10);
    std::fprintf(stderr, "10000 discarded relay frames in %llu s: %zu lines\n", static_cast<unsigned long long>(seconds), lines);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, seconds);
    // Each discarded frame must be accounted for exactly once: printed as a line, counted in a
    // later line, or still held in the log because no further line was due. A sum other than 10000
    // means that frames were lost or counted twice.
    EXPECT_EQ(10000u, lines + counted + c.link.m_DiscardedLog.held);
}

TEST_F(RelayLink, ACloseFrameEndsTheReadWithError1) {
    ClientLink c;
    c.Connect();
    // The two payload bytes are 0x03E8, which is close code 1000, the normal closure.
    Bytes bytes = MakeFrame(0x88, {0x03, 0xE8});
    const Bytes after = BinaryFrame({5});
    // A data frame directly behind the close is there to show that reading stops at the close: it
    // must not be delivered.
    bytes.insert(bytes.end(), after.begin(), after.end());
    c.pair.a.Inject(bytes);
    EXPECT_EQ(wLinkLayer_Error_Closed, c.Work());
    EXPECT_TRUE(c.received.empty());
}

TEST_F(RelayLink, PingsGoOutEveryTwoSecondsAndSilenceEndsTheLinkAfterTwentySeconds) {
    ClientLink c;
    c.Connect();
    // Takes away what was written while connecting, so that the count of pings starts from
    // nothing.
    c.Written(true);
    int pings = 0;
    int error = 0;
    // Pings fall on seconds 2, 4 and so on up to 20, which makes the 10 expected below. Twenty
    // seconds of silence are still allowed; the 21st ends the link, and that pass sends no ping.
    for (int second = 1; second <= 21 && error == 0; ++second) {
        clock.Advance(1000);
        error = c.Work();
        for (const Frame& f : c.Written(true)) {
            EXPECT_EQ(0x89, f.first);
            EXPECT_TRUE(f.masked) << "a client masks its pings too";
            EXPECT_TRUE(f.payload.empty());
            ++pings;
        }
        if (second <= 20) {
            EXPECT_EQ(0, error) << second;
        }
    }
    EXPECT_EQ(wLinkLayer_Error_Silence, error);
    EXPECT_EQ(10, pings);
    // Any byte from the server restarts the count.
    c.pair.a.Inject(MakeFrame(0x8A, {}));
    // The silence is worked out afresh on each pass and not kept as a state, so the link carries
    // on without a reset. An overlong frame is different: its error stays until the link is reset.
    EXPECT_EQ(0, c.Work());
}

TEST_F(RelayLink, AHandshakeThatCannotBeWrittenStallsAndAnAnswerThatNeverComesFallsSilent) {
    {
        ClientLink c;
        // The stream takes zero bytes and reports no error, which is a full buffer and not a lost
        // connection.
        c.pair.a.writeChunk = 0;
        // The passes at 0 to 5 seconds are accepted, and the one after the loop, at 6 seconds, is
        // the first past the stall limit.
        for (int s = 0; s <= 5; ++s) {
            EXPECT_EQ(0, c.Work()) << s;
            clock.Advance(1000);
        }
        EXPECT_EQ(wLinkLayer_Error_HandshakeStall, c.Work());
        c.pair.a.writeChunk = -1;
        // Now the stream fails outright, and the same link reports the write error in place of the
        // stall.
        c.pair.a.writeResult = -1;
        EXPECT_EQ(wLinkLayer_Error_Write, c.Work());
    }
    {
        ClientLink c;
        ASSERT_EQ(0, c.Work());
        // The silence limit covers the wait for the answer too, with the same edge: 20 seconds
        // pass and 21 do not.
        clock.Advance(20000);
        EXPECT_EQ(0, c.Work());
        clock.Advance(1000);
        EXPECT_EQ(wLinkLayer_Error_Silence, c.Work());
    }
}

TEST_F(RelayLink, SlotsReportStartedThenWrittenOrFailedAndAreFreedAfter) {
    ClientLink c;
    c.Connect();
    StatusLog ok, failed, dropped, never;
    ASSERT_NE(nullptr, c.Queue({1, 2, 3}, StatusLog::Callback, &ok));
    ASSERT_EQ(0, c.Work());
    // Status 0 says that writing has started and 1 that the frame is completely out; the slot is
    // free afterwards.
    EXPECT_EQ((std::vector<int>{0, 1}), ok.statuses);
    EXPECT_EQ(0, c.link.m_SlotsInUse);

    ASSERT_NE(nullptr, c.Queue({4}, StatusLog::Callback, &failed));
    c.pair.a.writeResult = -1;
    EXPECT_EQ(wLinkLayer_Error_Write, c.Work());
    // Status 2 is a failure. The frame had started, so 0 comes before it, and the slot is given up
    // and not tried again.
    EXPECT_EQ((std::vector<int>{0, 2}), failed.statuses);
    EXPECT_EQ(0, c.link.m_SlotsInUse);

    // A link found lost lets every queued slot go with a failure; an unqueued one silently.
    ASSERT_NE(nullptr, c.Queue({5}, StatusLog::Callback, &dropped));
    ASSERT_NE(nullptr, wLinkLayer_CreateMessage(&c.link, 3, wLinkLayer_ClassData));
    wLinkLayer_Disconnected(&c.link);
    // This message had not started, so its failure comes without a 0 ahead of it. A callback
    // cannot count on seeing 0 first.
    EXPECT_EQ((std::vector<int>{2}), dropped.statuses);
    EXPECT_EQ(0, c.link.m_SlotsInUse);
    // Losing the link is also passed down: the stream below is disconnected exactly once.
    EXPECT_EQ(1, c.pair.a.disconnects);
    EXPECT_TRUE(never.statuses.empty());
}

TEST_F(RelayLink, FramesGoOutInTheOrderTheirSlotsWereQueuedWhateverTheSlots) {
    ClientLink c;
    c.Connect();
    ASSERT_NE(nullptr, c.Queue({0}));
    ASSERT_EQ(0, c.Work());  // slot 0 written: the next search would start at slot 1
    wLinkLayer_Message* slots[4];
    for (auto& slot : slots) ASSERT_NE(nullptr, slot = wLinkLayer_CreateMessage(&c.link, 1, wLinkLayer_ClassData));
    // Queueing goes 2, 0, 3, 1, so the payloads must leave as 12, 10, 13, 11. Sending by slot
    // position would give 10, 11, 12, 13.
    const int order[4] = {2, 0, 3, 1};
    for (int i : order) {
        // On a fresh message m_Cursor points at the place for the payload, so the caller writes
        // there before queueing.
        slots[i]->m_Cursor[0] = static_cast<uint8_t>(10 + i);
        wLinkLayer_EnqueueMessage(&c.link, slots[i], nullptr, nullptr);
    }
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, c.Work());
    std::vector<Frame> frames = c.Written();
    ASSERT_EQ(5u, frames.size());
    // The first frame on the wire is the {0} sent at the start, hence i + 1.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes{static_cast<uint8_t>(10 + order[i])}, frames[i + 1].payload) << i;
}

TEST_F(RelayLink, AFrameBrokenOffByAResetGoesOutWholeOnTheNextConnection) {
    ClientLink c;
    c.Connect();
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    StatusLog log;
    ASSERT_NE(nullptr, c.Queue(payload, StatusLog::Callback, &log));
    // The frame is 8 + 300 = 308 bytes, so one pass with this limit leaves it cut after 100.
    c.pair.a.writeChunk = 100;
    ASSERT_EQ(0, c.Work());
    ASSERT_EQ(100u, c.pair.a.TakeWritten().size());
    // Reset keeps the queued slot, but the new connection knows nothing of the 100 bytes already
    // sent, so the frame has to start again from its header. The payload comparison below would
    // also catch a payload masked twice.
    ASSERT_EQ(0, wLinkLayer_Reset(&c.link));
    c.pair.a.writeChunk = -1;
    c.Connect();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, c.Work());
    std::vector<Frame> frames = c.Written();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(payload, frames[0].payload);
    // Status 0 comes once per attempt and 1 once at the end, so a callback has to put up with a
    // repeated start.
    EXPECT_EQ((std::vector<int>{0, 0, 1}), log.statuses);
}

TEST_F(RelayLink, APingWaitsUntilAFrameInFlightIsOut) {
    ClientLink c;
    c.Connect();
    c.Written(true);
    Bytes payload(5000, 0xAB);
    ASSERT_NE(nullptr, c.Queue(payload));
    // The frame takes 5000 + 8 bytes, which is six passes at 1000 each. Pings fall due during that
    // time, and one sent at once would land in the middle of the payload.
    c.pair.a.writeChunk = 1000;
    Bytes wire;
    for (int i = 0; i < 8; ++i) {
        clock.Advance(1000);  // a ping is due on every second call
        ASSERT_EQ(0, c.Work());
        Bytes w = c.pair.a.TakeWritten();
        wire.insert(wire.end(), w.begin(), w.end());
    }
    size_t consumed = 0;
    std::vector<Frame> frames = ParseFrames(wire, &consumed);
    // The bytes parse without a remainder, so the wire holds whole frames and ends on a frame
    // boundary.
    EXPECT_EQ(wire.size(), consumed);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(0x82, frames[0].first) << "the data frame is not cut by a ping";
    EXPECT_EQ(payload, frames[0].payload);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(0x89, frames[i].first);
}

TEST_F(RelayLink, TheServerRoleAnswersTheClientAndBothExchangeMessages) {
    MemoryStreamPair pair;
    wPhysicalLayer clientPhysical{}, serverPhysical{};
    // The two links share a pair of streams, and what one end writes the other end reads.
    wPhysicalLayer_Setup(&clientPhysical, &pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                         MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
    wPhysicalLayer_Setup(&serverPhysical, &pair.b, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                         MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
    std::vector<Bytes> atClient, atServer;
    auto collect = [](void* user, wLinkLayer_Message* m) {
        static_cast<std::vector<Bytes>*>(user)->emplace_back(m->m_Start, m->m_Start + m->m_Remaining);
    };
    wLinkLayer client{}, server{};
    ASSERT_EQ(0, wLinkLayer_Initialize(&client, &clientPhysical, wLinkLayer_Role_Client, collect, &atClient));
    ASSERT_EQ(0, wLinkLayer_Initialize(&server, &serverPhysical, wLinkLayer_Role_Server, collect, &atServer));
    // The roles mirror each other: the server begins by reading, so the client's request has to
    // come first.
    EXPECT_EQ(wLinkLayer_State_ReadHandshake, server.m_State);
    // The links are worked in turn because each can go on only with what the other has written.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, wLinkLayer_Work(&client));
        ASSERT_EQ(0, wLinkLayer_Work(&server));
    }
    ASSERT_EQ(wLinkLayer_State_Connected, client.m_State);
    ASSERT_EQ(wLinkLayer_State_Connected, server.m_State);
    // The path /Doradoz leaves the base64 mode off; the next test turns it on.
    EXPECT_EQ(0, server.m_Base64);
    auto send = [](wLinkLayer* link, const Bytes& payload) {
        wLinkLayer_Message* m = wLinkLayer_CreateMessage(link, payload.size(), wLinkLayer_ClassData);
        ASSERT_NE(nullptr, m);
        std::memcpy(m->m_Cursor, payload.data(), payload.size());
        wLinkLayer_EnqueueMessage(link, m, nullptr, nullptr);
    };
    send(&client, {1, 2, 3, 4});
    // With 200 bytes, above 125, the server's frame takes the two-byte length form, while the
    // client's 4 bytes use the short one.
    send(&server, Bytes(200, 9));
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, wLinkLayer_Work(&client));
        ASSERT_EQ(0, wLinkLayer_Work(&server));
    }
    ASSERT_EQ(1u, atServer.size());
    EXPECT_EQ((Bytes{1, 2, 3, 4}), atServer[0]);
    ASSERT_EQ(1u, atClient.size());
    EXPECT_EQ(Bytes(200, 9), atClient[0]);
    wLinkLayer_Dispose(&client);
    wLinkLayer_Dispose(&server);
}

TEST_F(RelayLink, TheServerRoleChecksTheRequestAndTurnsOnBase64ForItsPath) {
    struct Case {
        const char* name;
        std::string request;
        int error;  // of the read that sees the end of the request
        const char* printed;
    };
    // Adds the Host line and the closing empty line, so each header passed in has to bring its own
    // line end.
    auto request = [](const std::string& line, const std::string& headers) {
        return line + "\r\nHost: x\r\n" + headers + "\r\n";
    };
    // The values differ from the plain form on purpose: "WebSocket" in another case, and "Upgrade"
    // as the second item of a list. Both have to be accepted.
    const std::string good = "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " +
                             std::string(kSampleKey) + "\r\n";
    // A request line needs a method, a path and a version, so "GET /x" is as short as "GET" and
    // gives ShortLine. The wrong method has all three words and fails as a bad handshake. The case
    // without a key is the one whose printed line is checked.
    const Case cases[] = {
        {"a good request", request("GET /Doradoz HTTP/1.1", good), 0, nullptr},
        {"the base64 path", request("GET /bs64 HTTP/1.1", good), 0, nullptr},
        {"no key", request("GET / HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
         wLinkLayer_Error_BadHandshake, "No request key :D\r\n"},
        {"no upgrade", request("GET / HTTP/1.1", "Connection: Upgrade\r\nSec-WebSocket-Key: k\r\n"),
         wLinkLayer_Error_BadHandshake, nullptr},
        {"another upgrade", request("GET / HTTP/1.1", "Upgrade: h2c\r\n"), wLinkLayer_Error_BadHandshake, nullptr},
        {"another connection", request("GET / HTTP/1.1", "Connection: close\r\n"), wLinkLayer_Error_BadHandshake,
         nullptr},
        {"another method", request("POST / HTTP/1.1", good), wLinkLayer_Error_BadHandshake, nullptr},
        {"no path", request("GET /x", good), wLinkLayer_Error_ShortLine, nullptr},
        {"a short line", request("GET", good), wLinkLayer_Error_ShortLine, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MemoryStreamPair pair;
        wPhysicalLayer physical{};
        wPhysicalLayer_Setup(&physical, &pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                             MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
        std::vector<Bytes> got;
        wLinkLayer server{};
        ASSERT_EQ(0, wLinkLayer_Initialize(&server, &physical, wLinkLayer_Role_Server,
                                           [](void* u, wLinkLayer_Message* m) {
                                               static_cast<std::vector<Bytes>*>(u)->emplace_back(
                                                   m->m_Start, m->m_Start + m->m_Remaining);
                                           },
                                           &got));
        // The test plays the client itself: it injects the request into the server's stream and
        // reads the answer from the same end.
        pair.a.Inject(ToBytes(k.request));
        CaptureStdout out;
        int error = 0;
        for (int i = 0; i < 5 && error == 0; ++i) error = wLinkLayer_Work(&server);
        EXPECT_EQ(k.error, error);
        if (k.printed) {
            EXPECT_NE(std::string::npos, out.Stop().find(k.printed));
        }
        if (k.error == 0) {
            EXPECT_EQ(wLinkLayer_State_Connected, server.m_State);
            const Bytes answer = pair.a.TakeWritten();
            EXPECT_EQ(std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") +
                          kSampleAccept + "\r\nUpgrade: websocket\r\n\r\n",
                      std::string(answer.begin(), answer.end()));
            const bool base64 = k.request.find("/bs64") != std::string::npos;
            EXPECT_EQ(base64 ? 1 : 0, server.m_Base64);
            if (base64) {
                // Out: the payload as base64 text in a text frame; in: a text frame decoded.
                wLinkLayer_Message* m = wLinkLayer_CreateMessage(&server, 3, wLinkLayer_ClassData);
                ASSERT_NE(nullptr, m);
                std::memcpy(m->m_Cursor, "abc", 3);
                wLinkLayer_EnqueueMessage(&server, m, nullptr, nullptr);
                ASSERT_EQ(0, wLinkLayer_Work(&server));
                std::vector<Frame> frames = ParseFrames(pair.a.TakeWritten());
                ASSERT_FALSE(frames.empty());
                // 0x81 is FIN with opcode 1, text. The last frame is taken, so one ahead of it
                // would do no harm.
                EXPECT_EQ(0x81, frames.back().first);
                EXPECT_EQ(ToBytes("YWJj"), frames.back().payload);
                const uint8_t mask[4] = {1, 2, 3, 4};
                // The way in is the reverse: the masked text is unmasked and decoded, and the
                // receiver gets 3 bytes from 4 characters.
                pair.a.Inject(MakeFrame(0x81, ToBytes("eHl6"), mask));
                ASSERT_EQ(0, wLinkLayer_Work(&server));
                ASSERT_EQ(1u, got.size());
                EXPECT_EQ(ToBytes("xyz"), got[0]);
            }
        }
        wLinkLayer_Dispose(&server);
    }
}

TEST(RelayPhysicalLayer, StreamResultsAreCountedAndAStreamErrorReadsAsSilence) {
    // A stream whose answers are set by the test; reads and writes leave the buffer untouched and
    // return the same set result.
    struct Stream {
        int connect = 0;
        int result = 0;
        static int Connect(void* s, uint64_t) { return static_cast<Stream*>(s)->connect; }
        static int Read(void* s, uint8_t*, uint32_t) { return static_cast<Stream*>(s)->result; }
        static int Write(void* s, const uint8_t*, uint32_t) { return static_cast<Stream*>(s)->result; }
        static int Disconnect(void*) { return 1; }
    } stream;
    wPhysicalLayer layer;
    wPhysicalLayer_Initialize(&layer);
    uint8_t buffer[8];
    // After Initialize there are no stream functions yet, and each operation fails with -1.
    EXPECT_EQ(-1, wPhysicalLayer_Connect(&layer));
    EXPECT_EQ(-1, wPhysicalLayer_Read(&layer, buffer, 8));
    EXPECT_EQ(-1, wPhysicalLayer_Write(&layer, buffer, 8));
    wPhysicalLayer_Setup(&layer, &stream, Stream::Connect, Stream::Read, Stream::Write, Stream::Disconnect);
    // Pairs of the stream's answer and the layer's: 0 and 2 both count as connected, 3 and -1 as
    // failed.
    const int connects[][2] = {{0, 1}, {2, 1}, {3, -1}, {-1, -1}};
    for (auto [answer, expected] : connects) {
        stream.connect = answer;
        EXPECT_EQ(expected, wPhysicalLayer_Connect(&layer)) << answer;
    }
    // Each row is the stream's result, then what a read and a write make of it. A negative result
    // reads as 0, as if nothing had come, but is passed on as -1 for a write. A dead stream
    // therefore shows on the next write or through the link's silence limit.
    const int transfers[][3] = {{5, 5, 5}, {0, 0, 0}, {-1, 0, -1}, {-2, 0, -1}, {3, 3, 3}};
    for (auto [result, read, write] : transfers) {
        stream.result = result;
        EXPECT_EQ(read, wPhysicalLayer_Read(&layer, buffer, 8)) << result;
        EXPECT_EQ(write, wPhysicalLayer_Write(&layer, buffer, 8)) << result;
    }
    // 5 + 3 = 8 in each direction; the zero and the negative results leave the counters alone.
    EXPECT_EQ(8u, layer.m_BytesRead);
    EXPECT_EQ(8u, layer.m_BytesWritten);
    stream.connect = 0;
    EXPECT_EQ(1, wPhysicalLayer_Connect(&layer));
    EXPECT_EQ(0u, layer.m_BytesRead) << "a new connection counts afresh";
    wPhysicalLayer_Dispose(&layer);
    // The stream would still answer 3 here, so the -1 shows that Dispose has detached it.
    EXPECT_EQ(-1, wPhysicalLayer_Read(&layer, buffer, 8));
}
