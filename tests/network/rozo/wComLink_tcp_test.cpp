// The link on the program's own TCP client, as the central-server client runs it: connect,
// read, write and disconnect are the client's stream operations, the far side is a connection
// accepted by a TCPServer on 127.0.0.1. Time is the test clock; the polls only let the kernel
// deliver what was written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/rozo/wComLink.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPClient.h"
#include "network/stream/TCPServer.h"
#include "tests/network/rozo/LinkTestUtil.h"
#include "tests/network/rozo/StackTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Adapters from the link's untyped stream pointer to a Socket, for a stack that runs directly on
// an accepted connection instead of on a TCPClient.
int SocketRead(void* s, uint8_t* buffer, uint32_t max) { return Socket_Read(static_cast<Socket*>(s), buffer, max); }
int SocketWrite(void* s, const uint8_t* bytes, uint32_t n) { return Socket_Write(static_cast<Socket*>(s), bytes, n); }

// Client, server and test share one thread, so nothing moves unless a helper drives it: Pass works
// the link, AcceptUpTo works the server, and FarRead and FarWrite use the newest accepted socket.
// SetUp leaves one connection established, with the link's first pass done.
class LinkOverTcpClient : public ::testing::Test {
protected:
    CaptureStdout out;
    TestClock clock;
    TCPServer server{};
    // The fixture disposes what is still listed here in TearDown. A test that closes a socket
    // itself must also take it off the list, because Far() relies on the last entry being open.
    std::vector<Socket*> accepted;
    TCPClient client{};
    wComLink link{};
    UpperLayer upper;

    // The context is the fixture pointer that SetUp handed to TCPServer_Initialize.
    static int OnAccept(Socket* socket, void* context) {
        static_cast<LinkOverTcpClient*>(context)->accepted.push_back(socket);
        return 0;
    }
    void SetUp() override {
        ASSERT_EQ(0, TCPServer_Initialize(&server, 1, this));
        ASSERT_EQ(0, TCPServer_SetBindAddress(&server, "127.0.0.1"));
        const int port = FreePort();
        // The server has to listen before the first pass, or the client's connect would be refused
        // and the link would wait out its retry time.
        ASSERT_EQ(0, TCPServer_Listen(&server, static_cast<uint16_t>(port), OnAccept));
        ASSERT_EQ(0, TCPClient_Initialize(&client, "127.0.0.1", port));
        wComLink_Initialize(&link, &client, TCPClient_Interface_Connect, TCPClient_Interface_Read,
                            TCPClient_Interface_Write, TCPClient_Interface_Disconnect);
        link.m_FuncOut.user = &upper;
        link.m_FuncOut.next = UpperLayer::Next;
        link.m_FuncOut.received = UpperLayer::Received;
        Pass();  // connects
        ASSERT_TRUE(AcceptUpTo(1));
    }
    void TearDown() override {
        for (Socket*& s : accepted) Socket_DisposePtr(&s);
        TCPClient_Dispose(&client);
        TCPServer_Dispose(&server);
        // Stops the capture in any case, but shows the program's output only for a failed test.
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }

    void Pass() { wComLink_Work(&link, clock.Monotonic()); }
    // n is the number of sockets held in the list, not of new ones. After a test has removed the
    // old socket it waits for 1, while with the old one still listed it waits for 2.
    bool AcceptUpTo(size_t n) {
        for (int i = 0; i < 2000 && accepted.size() < n; ++i)
            if (TCPServer_Work(&server) == 0) poll(nullptr, 0, 1);
        return accepted.size() >= n;
    }
    Socket* Far() { return accepted.back(); }
    // The whole buffer must go out in one call. A failed ASSERT only leaves this helper, so the
    // calling test carries on with the failure recorded.
    void FarWrite(const Bytes& b) { ASSERT_EQ(static_cast<int>(b.size()), Socket_Write(Far(), b.data(), static_cast<uint32_t>(b.size()))); }
    // Doesn't work the link, so it finds only what earlier passes wrote. It can return more than
    // `want`, since it reads up to 1024 bytes at a time, or less once the 2000 rounds are over;
    // callers compare the result.
    Bytes FarRead(size_t want) {
        Bytes got;
        for (int i = 0; i < 2000 && got.size() < want; ++i) {
            uint8_t buf[1024];
            const int n = Socket_Read(Far(), buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            else poll(nullptr, 0, 1);
        }
        return got;
    }
    // The server answers the link's keep-alives for a while, as a working server does.
    void ServeFor(uint64_t ms) {
        // Steps of 100 ms keep the line far from its silence limit. What the link sends is read
        // and dropped, so that it doesn't pile up in the socket.
        for (uint64_t t = 0; t < ms; t += 100) {
            FarWrite(kKeepAlive);
            clock.Advance(100);
            Pass();
            uint8_t drained[1024];
            (void)Socket_Read(Far(), drained, sizeof drained);
        }
    }
    void PassUntilReceived(size_t n, int budgetMS = 2000) {
        // The budget is a number of passes, with a real wait of 1 ms between them; the test clock
        // doesn't move.
        for (int i = 0; i < budgetMS && upper.received.size() < n; ++i) {
            Pass();
            if (upper.received.size() < n) poll(nullptr, 0, 1);
        }
    }
};

TEST_F(LinkOverTcpClient, KeepAliveOnTheWireAndFramesSplitAtEveryByteBoundary) {
    // This keep-alive was written by the pass in SetUp.
    EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(FarRead(5)));
    const Bytes payload = Pattern(40, 9);
    const Bytes f = DataFrame(payload);
    // 40 payload bytes make a frame of 47, so k covers the 46 cuts that leave bytes on both sides.
    for (size_t k = 1; k < f.size(); ++k) {
        upper.received.clear();
        FarWrite(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(k)));
        PassUntilReceived(1, 5);
        EXPECT_TRUE(upper.received.empty()) << k;
        FarWrite(Bytes(f.begin() + static_cast<std::ptrdiff_t>(k), f.end()));
        PassUntilReceived(1);
        ASSERT_EQ(1u, upper.received.size()) << k;
        EXPECT_EQ(payload, upper.received[0]);
    }
    EXPECT_EQ(0u, link.m_RxCount.errors);
}

TEST_F(LinkOverTcpClient, GarbageAndABadFrameCostOneErrorAndTheNextFrameArrives) {
    Bytes bad = DataFrame(Pattern(100, 1));
    // Byte 50 is payload byte 45: the header still checks out and the payload CRC catches the
    // change. The stray bytes around the frame are no start bytes, so they are skipped without
    // counting as errors.
    bad[50] ^= 0x01;
    FarWrite(Concat({{0x00, 0x01, 0x02}, bad, {0x7E}, DataFrame({0x11, 0x22}), DataFrame(Pattern(500, 5))}));
    PassUntilReceived(2);
    ASSERT_EQ(2u, upper.received.size());
    EXPECT_EQ((Bytes{0x11, 0x22}), upper.received[0]);
    EXPECT_EQ(Pattern(500, 5), upper.received[1]);
    EXPECT_EQ(1u, link.m_RxCount.errors);
}

TEST_F(LinkOverTcpClient, PeerThatClosesIsReconnectedAtOnceNotAfterTheSilence) {
    (void)FarRead(5);
    // Only a stream that has lasted for the retry time is renewed at once when it breaks; a
    // younger one would have to wait.
    ServeFor(wComLink_LineTimeoutMS);  // a stream that has proven itself
    Socket_DisposePtr(&accepted.back());
    accepted.pop_back();
    // Meeting the closed stream pulls the deadline back to the current time. The clock is not
    // advanced here, so silence cannot be what ends the loop.
    for (int i = 0; i < 2000 && link.m_LinkDeadline > clock.Monotonic(); ++i) {  // until the closed stream shows
        Pass();
        poll(nullptr, 0, 1);
    }
    Pass();  // renewed in the pass after the closed stream showed
    ASSERT_TRUE(AcceptUpTo(1)) << "no second connection";
    // A renewed line has its deadline in the future again.
    EXPECT_LT(clock.Monotonic(), link.m_LinkDeadline);
    FarWrite(DataFrame({0x42}));
    PassUntilReceived(1);
    ASSERT_EQ(1u, upper.received.size());
    EXPECT_EQ((Bytes{0x42}), upper.received[0]);
}

// A server that serves for a few seconds and then resets every connection it accepts: each new
// stream breaks right after the link wrote its first frame on it, so it counts as used, but it
// is not renewed at once; the link keeps to one connection per retry time.
TEST_F(LinkOverTcpClient, AServerThatServesThenResetsEveryConnectionGetsOneConnectionPerRetryTime) {
    // Three seconds is less than the retry time, so this first stream has not earned an immediate
    // renewal either.
    ServeFor(3000);
    const auto reset = [](Socket*& s) {
        const linger hard{1, 0};  // close with a reset, not a FIN
        (void)setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Socket_DisposePtr(&s);
    };
    const uint64_t start = clock.Monotonic();
    reset(accepted.back());
    accepted.clear();
    std::vector<uint64_t> connectedAt;
    std::vector<Socket*> toReset;  // accepted in the last round: reset once the link wrote on them
    // 2500 rounds of 10 ms test time.
    while (clock.Monotonic() < start + 25000) {
        if (upper.toSend.empty()) upper.toSend.push_back({0x01, 0x02});  // the controller has something to say
        Pass();
        // Comes after Pass on purpose: a socket accepted in one round is reset in the next, when
        // the link has had a pass to write on it.
        for (Socket*& s : toReset) reset(s);
        toReset.clear();
        for (int i = 0; i < 4; ++i) (void)TCPServer_Work(&server);
        for (Socket* s : accepted) {
            connectedAt.push_back(clock.Monotonic());
            toReset.push_back(s);
        }
        accepted.clear();
        clock.Advance(10);
    }
    for (Socket*& s : toReset) reset(s);
    std::fprintf(stderr, "connections in 25 s after the server turned hostile: %zu\n", connectedAt.size());
    EXPECT_GE(connectedAt.size(), 3u) << "the link must keep trying";
    // With a retry time of 6000 ms this is 25000 / 6000 + 1 = 5: one connection at the start of
    // the window and one for each full retry time in it.
    EXPECT_LE(connectedAt.size(), 25000 / wComLink_LineTimeoutMS + 1);
    // Stays at the maximum if there are fewer than two connections, so the gap check means
    // something only together with the lower bound on the count above.
    uint64_t smallestGap = UINT64_MAX;
    for (size_t i = 1; i < connectedAt.size(); ++i) smallestGap = std::min(smallestGap, connectedAt[i] - connectedAt[i - 1]);
    EXPECT_GE(smallestGap, wComLink_LineTimeoutMS);
}

// Lines printed per second of a peer that floods the link with frames it knows are refused:
// headers with a valid CRC and the length 0xFFFF, and data frames the layer above refuses.
TEST_F(LinkOverTcpClient, AFloodOfRefusedFramesPrintsAtMostALineASecondEachWithTheCountLeftOut) {
    // The layer above still records each frame but answers with an error, which is why the frames
    // can be counted below.
    upper.receivedAnswer = -3;
    // Start byte and length only, with the CRC added high byte first. No payload follows: the
    // length is refused as soon as the header is read, so the next frame can start right behind
    // these 5 bytes.
    Bytes oversized{0xFF, 0xFF, 0xFF};
    const uint16_t crc = RefX25(oversized.data(), 3);
    oversized.push_back(static_cast<uint8_t>(crc >> 8));
    oversized.push_back(static_cast<uint8_t>(crc));
    const Bytes refused = DataFrame({0x99});
    constexpr int kEach = 5000;
    const uint64_t start = clock.Monotonic();
    // 50 bursts of 100 pairs give 5000 frames of each sort. Every burst takes three passes of 10
    // ms, so the flood lasts 1500 ms on the test clock.
    for (int i = 0; i < kEach; i += 100) {
        Bytes burst;
        for (int k = 0; k < 100; ++k) burst = Concat({burst, oversized, refused});
        FarWrite(burst);
        for (int pass = 0; pass < 3; ++pass) {
            Pass();
            clock.Advance(10);
        }
    }
    // Takes in what the kernel had not delivered during the timed passes.
    PassUntilReceived(kEach);
    ASSERT_EQ(static_cast<size_t>(kEach), upper.received.size()) << "every frame is still acted on";
    // Counts the begun second too: 1500 ms give 2, so each message may be printed at most twice.
    const uint64_t seconds = (clock.Monotonic() - start) / 1000 + 1;
    const std::string printed = out.Text();
    const auto linesOf = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = printed.find(what); at != std::string::npos; at = printed.find(what, at + 1)) ++n;
        return n;
    };
    const size_t exceeded = linesOf("Warning! wComLink RX exceeded _wComLink->m_MaxSize (500)! > 65535\r\n");
    const size_t refusedLines = linesOf("_wComLink->m_FuncOut.received: -3\r\n");
    // Adds up the counts printed as "... (N": at + 5 skips those five characters and strtoul stops
    // at the first non-digit. Frames held back since the last printed line are still in the `held`
    // fields, so the sum below needs both to reach 10000.
    size_t heldBack = 0;
    for (size_t at = printed.find("... ("); at != std::string::npos; at = printed.find("... (", at + 1))
        heldBack += std::strtoul(printed.c_str() + at + 5, nullptr, 10);
    std::fprintf(stderr, "%d + %d refused frames in %llu s: %zu + %zu lines printed\n", kEach, kEach,
                 static_cast<unsigned long long>(seconds), exceeded, refusedLines);
    EXPECT_GE(exceeded, 1u);
    EXPECT_LE(exceeded, seconds);
    EXPECT_GE(refusedLines, 1u);
    EXPECT_LE(refusedLines, seconds);
    // Nothing is hidden: what was not printed is counted.
    EXPECT_EQ(2u * kEach, exceeded + refusedLines + heldBack + link.m_RxExceededLog.held + link.m_ReceivedLog.held);
}

TEST_F(LinkOverTcpClient, SilentServerIsDisconnectedAndConnectedAgainAfterSixSeconds) {
    (void)FarRead(5);
    // One millisecond short of the limit the connection must still stand; the next millisecond
    // completes the 6000.
    clock.Advance(5999);
    Pass();
    EXPECT_EQ(TCPClient_State_Connected, client.state);
    clock.Advance(1);
    Pass();
    // The dropped connection's socket is still in the list, so the new one is the second, and
    // Far() now means the new one.
    ASSERT_TRUE(AcceptUpTo(2));
    // The pass at 5999 ms already sent a keep-alive, so another second is added to make one due on
    // the new connection.
    clock.Advance(1000);
    Pass();
    EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(FarRead(5)));  // the new connection carries the line
}

TEST(wComStackOverTcpClient, RequestAnsweredAndTypeSixAcknowledgedAcrossARealConnection) {
    CaptureStdout out;
    TestClock clock;
    // Frees the accepted sockets on every way out, also when an ASSERT leaves the test early.
    struct Server {
        std::vector<Socket*> sockets;
        ~Server() {
            for (Socket*& s : sockets) Socket_DisposePtr(&s);
        }
    } peers;
    TCPServer server{};
    ASSERT_EQ(0, TCPServer_Initialize(&server, 1, &peers));
    ASSERT_EQ(0, TCPServer_SetBindAddress(&server, "127.0.0.1"));
    const int port = FreePort();
    ASSERT_EQ(0, TCPServer_Listen(&server, static_cast<uint16_t>(port), [](Socket* s, void* c) {
        static_cast<Server*>(c)->sockets.push_back(s);
        return 0;
    }));
    TCPClient client{};
    ASSERT_EQ(0, TCPClient_Initialize(&client, "127.0.0.1", port));
    {
        // The inner block ends both stacks before the client is disposed and before `peers` frees
        // the socket that `b` runs on.
        Stack a(&client, TCPClient_Interface_Connect, TCPClient_Interface_Read, TCPClient_Interface_Write,
                TCPClient_Interface_Disconnect);
        // Starts the connection, so that the server has something to accept.
        a.Work(clock.Monotonic());
        for (int i = 0; i < 2000 && peers.sockets.empty(); ++i)
            if (TCPServer_Work(&server) == 0) poll(nullptr, 0, 1);
        ASSERT_EQ(1u, peers.sockets.size());
        // The accepted socket is connected already, so there is no connect function, and without a
        // disconnect function closing it stays with `peers`.
        Stack b(peers.sockets[0], nullptr, SocketRead, SocketWrite, nullptr);
        b.handler = AnswerPing;

        EventLog ping, data;
        ping.answerToAnswer = 1;
        a.Send(8, "ping", {'p', 0}, 3000, 0, &ping);
        a.Send(6, "upload", Bytes(450, 0x77), 3000, 0, &data);
        // Runs until both logs show event 12, for at most 300 passes or 3 s of test time. Both
        // ends are worked in each round because an exchange needs passes on either side.
        for (int pass = 0; pass < 300 && (ping.Count(12) == 0 || data.Count(12) == 0); ++pass) {
            a.Work(clock.Monotonic());
            b.Work(clock.Monotonic());
            poll(nullptr, 0, 1);
            clock.Advance(10);
        }
        // Both exchanges open with 1 and finish with 12. Between them the request of type 8 gets
        // event 6, the entry that carries the reply body, while the type 6 message gets event 8.
        EXPECT_EQ((std::vector<int>{1, 6, 12}), ping.Events());
        EXPECT_EQ((std::vector<int>{1, 8, 12}), data.Events());
        ASSERT_GE(ping.entries.size(), 2u);
        EXPECT_EQ((Bytes{'p', 'o', 'n', 'g', 0}), ping.entries[1].replyBody);
        // Nothing arrived twice, and the upload is second, as it was sent.
        ASSERT_EQ(2u, b.got.size());
        EXPECT_EQ(Bytes(450, 0x77), b.gotBodies[1]);
    }
    TCPClient_Dispose(&client);
    TCPServer_Dispose(&server);
}

}  // namespace
